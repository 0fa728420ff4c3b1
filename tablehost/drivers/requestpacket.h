// RequestPacket: one request, answer or change event of the table server, a 16-byte header and the
// text. On the request driver the text travels without terminator; inside the server it is always
// terminated. TCP and serial clients carry the same layout internally.
#pragma once

#include <cstddef>
#include <cstring>

#include "plat/types.h"

constexpr size_t kPacketHeaderSize = 16;
constexpr size_t kPacketBufferSize = 3000;
constexpr size_t kPacketTextSize = kPacketBufferSize - kPacketHeaderSize;
// The driver read asks for one byte less than the buffer, so that the text can be terminated.
constexpr size_t kPacketReadSize = kPacketBufferSize - 1;

// Header byte 12 (answer code) and 13 (flags).
constexpr size_t kPacketCodeByte = 12;
constexpr size_t kPacketFlagsByte = 13;
constexpr BYTE kCodeData = 0xFF;
constexpr BYTE kFlagLast = 0x80;
constexpr BYTE kFlagText = 0x40;

struct RequestPacket {
    BYTE header[kPacketHeaderSize];
    char text[kPacketTextSize];

    // Bytes 0-3: the requesting program's number.
    DWORD Id() const {
        DWORD id;
        memcpy(&id, header, sizeof id);
        return id;
    }
    void ClearHeader() { memset(header, 0, sizeof header); }
    void SetAnswer(BYTE code, BYTE flags) {
        header[kPacketCodeByte] = code;
        header[kPacketFlagsByte] = flags;
    }
    size_t TextLength() const { return strnlen(text, kPacketTextSize - 1); }
    // Bounded copy; a longer text is cut.
    void SetText(const char* t) {
        size_t n = t ? strnlen(t, kPacketTextSize - 1) : 0;
        if (n) memcpy(text, t, n);
        text[n] = 0;
    }
};
static_assert(sizeof(RequestPacket) == kPacketBufferSize, "packet layout");
