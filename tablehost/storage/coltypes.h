// Column type codes of the table server and the little-endian helpers of its binary forms.
#pragma once

#include <cstdint>

#include "plat/types.h"

constexpr SHORT BT_NUMBER = 1;    // "N": 32-bit number, always present
constexpr SHORT BT_INTEGER = 2;   // "I": signed 32-bit, set byte
constexpr SHORT BT_FLOAT = 3;     // "F", "Fn": 32-bit IEEE, set byte
constexpr SHORT BT_DATETIME = 4;  // "DT": FILETIME, absent when 0
constexpr SHORT BT_STRING = 5;    // "A...": NUL-terminated text

// Operator codes of Compare.
constexpr SHORT OP_EQ = 1;
constexpr SHORT OP_NE = 2;
constexpr SHORT OP_LT = 3;
constexpr SHORT OP_GT = 4;
constexpr SHORT OP_LE = 5;
constexpr SHORT OP_GE = 6;

inline void PutLE16(BYTE* p, uint16_t v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutLE32(BYTE* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline void PutLE64(BYTE* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline uint16_t GetLE16(const BYTE* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const BYTE* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLE64(const BYTE* p) {
    return static_cast<uint64_t>(GetLE32(p)) | (static_cast<uint64_t>(GetLE32(p + 4)) << 32);
}
