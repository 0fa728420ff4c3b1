/*
 * Holds one column value in its stored form and converts it from and to text. The column
 * definition decides how the bytes are read, so nearly every method branches on GetType. Numbers,
 * floats and dates are little-endian bytes; texts have a heap buffer owned by the value and reused
 * while it is large enough. Setters clear first, so a failed one leaves an empty value. Order is
 * the base of Compare, while IsEqual compares the stored forms.
 */
#include "storage/colval.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plat/time.h"
#include "server/debugout.h"
#include "server/strutil.h"
#include "storage/coldef.h"

namespace {
constexpr size_t kMinTextBuf = 32;
constexpr LONG kMaxPrecision = 99;
constexpr uint32_t kSetByte = 4;  // offset of the set byte of BT_INTEGER and BT_FLOAT

// strcmp promises only the sign of its result, so it is brought to -1, 0 or 1 here.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }
}  // namespace

// def needs its type before this runs, since Clear and SetVal branch on it. A text that does not
// parse leaves the value cleared; call SetVal to learn of the failure.
CColVal::CColVal(CColDef* def, const char* text) : mColDef(def), mBufSize(0), mVal{} {
    if (!def) printError("CColVal::CColVal no column def");
    Clear();
    SetVal(text);
}

// Only texts have a buffer size; the column may already be gone when a value is destroyed.
CColVal::~CColVal() {
    if (mBufSize) delete[] mVal.text;
}

// Type 0 matches no case in the switches: SetVal fails, IsSet is false and GetText gives an empty
// text.
SHORT CColVal::GetType() const { return mColDef ? mColDef->GetType() : 0; }

// A text keeps its buffer for the next SetStr. For the other types zeroing also resets the set
// byte, so integers, floats and dates become null, while a BT_NUMBER becomes 0.
void CColVal::Clear() {
    if (GetType() == BT_STRING) {
        if (mVal.text) mVal.text[0] = 0;
    } else {
        memset(mVal.bytes, 0, sizeof mVal.bytes);
    }
}

bool CColVal::SetVal(const char* text) {
    Clear();
    // Null is a valid way to empty the value and counts as success.
    if (!text) return true;
    switch (GetType()) {
    case BT_NUMBER:
        return parseNumber(text, true);
    case BT_INTEGER:
        return parseNumber(text, false);
    case BT_FLOAT:
        return parseFloat(text);
    case BT_DATETIME:
        return parseDate(text);
    case BT_STRING:
        return SetStr(text);
    default:
        return false;
    }
}

// Signed decimal; the whole text must be the number (leading blanks are skipped). A number that
// does not fit the 32 bits is refused rather than cut.
bool CColVal::parseNumber(const char* text, bool isNumber) {
    const char* what = isNumber ? "BT_NUMBER sscanf error: " : "BT_INTEGER sscanf error: ";
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    // end == text means that no digits were found, as with an empty text; *end catches trailing
    // characters such as in "12x".
    bool ok = end != text && *end == 0 && errno == 0;
    // BT_NUMBER also takes negative numbers: "-1" is stored as 0xFFFFFFFF and read back as
    // 4294967295. BT_INTEGER stops at 2147483647.
    if (ok) ok = v >= INT32_MIN && v <= (isNumber ? static_cast<long long>(UINT32_MAX) : INT32_MAX);
    if (!ok) {
        Clear();
        return printError(what, text);
    }
    PutLE32(mVal.bytes, static_cast<uint32_t>(v));
    if (!isNumber) mVal.bytes[kSetByte] = 1;
    return true;
}

bool CColVal::parseFloat(const char* text) {
    char* end = nullptr;
    float v = strtof(text, &end);
    if (end == text || *end != 0) {
        Clear();
        return printError("BT_FLOAT sscanf error");
    }
    // The bits go through an integer, so that the stored byte order does not depend on the
    // machine.
    uint32_t bits;
    memcpy(&bits, &v, 4);
    PutLE32(mVal.bytes, bits);
    mVal.bytes[kSetByte] = 1;
    return true;
}

// year.month.day.hour.minute.second, widths 4 and 2, one trailing '.' allowed.
bool CColVal::parseDate(const char* text) {
    static const size_t widths[6] = {4, 2, 2, 2, 2, 2};
    WORD f[6];
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        const char* dot = strchr(p, '.');
        size_t len = dot ? static_cast<size_t>(dot - p) : strlen(p);
        // Widths are exact: "2005.06.03.14.05.09" passes, while "2005.6.3" fails at the month. All
        // six fields are required.
        if (len != widths[i]) return false;
        unsigned v = 0;
        for (size_t k = 0; k < len; ++k) {
            if (p[k] < '0' || p[k] > '9') return printError("getWORD sscanf error");
            v = v * 10 + static_cast<unsigned>(p[k] - '0');
        }
        f[i] = static_cast<WORD>(v);
        p += len;
        if (i < 5) {
            if (*p != '.') return false;
            ++p;
        }
    }
    if (*p == '.') ++p;
    if (*p) return false;
    // The two zeros are the day of the week and the milliseconds, which the text does not carry.
    SYSTEMTIME st{f[0], f[1], 0, f[2], f[3], f[4], f[5], 0};
    FILETIME ft;
    // Until here only digits and widths were checked; a month 13 is refused by this call.
    if (!SystemTimeToFileTime(&st, &ft)) return printError("SystemTimeToFileTime failed");
    PutLE64(mVal.bytes, k7::FileTimeValue(ft));
    return true;
}

bool CColVal::SetStr(const char* text) {
    if (GetType() != BT_STRING) return false;
    Clear();
    if (!text) return false;
    // An empty text needs no buffer, as GetStr returns "" without one.
    if (!*text) return true;
    size_t need = strlen(text) + 1;
    if (need > 0xFFFF) return false;  // the buffer size is 16-bit
    // The buffer only grows. Size and pointer are reset together, so that a failed allocation
    // below leaves a consistent empty value.
    if (mVal.text && mBufSize < need) {
        delete[] mVal.text;
        mVal.text = nullptr;
        mBufSize = 0;
    }
    if (!mVal.text) {
        // "abc" needs 4 bytes but gets 32, so later texts of up to 31 characters fit without a new
        // allocation.
        size_t size = need < kMinTextBuf ? kMinTextBuf : need;
        mVal.text = new (std::nothrow) char[size];
        if (!mVal.text) return false;
        mBufSize = static_cast<WORD>(size);
    }
    memcpy(mVal.text, text, need);
    return true;
}

const char* CColVal::GetStr() const {
    if (GetType() != BT_STRING || !mVal.text) return "";
    return mVal.text;
}

// raw must hold the column's record length in stored form, set byte included, or a NUL-terminated
// text for BT_STRING.
bool CColVal::SetData(const void* raw) {
    Clear();
    if (!raw || !mColDef) return false;
    if (GetType() == BT_STRING) {
        SetStr(static_cast<const char*>(raw));
    } else {
        memcpy(mVal.bytes, raw, mColDef->GetLength());
    }
    return true;
}

bool CColVal::CopyVal(const CColVal* other) {
    Clear();
    if (!other || !mColDef) return false;
    bool text = GetType() == BT_STRING;
    // Text and non-text do not mix; between the other types the bytes are taken over without
    // conversion.
    if (text != (other->GetType() == BT_STRING)) return false;
    if (text) {
        SetStr(other->GetStr());
    } else {
        memcpy(mVal.bytes, other->mVal.bytes, mColDef->GetLength());
    }
    return true;
}

// The type must stay the same, because the bytes already stored are read by it.
bool CColVal::SetColDef(CColDef* def) {
    if (!def || !mColDef || def->GetType() != mColDef->GetType()) return false;
    mColDef = def;
    return true;
}

// Numbers and texts have no null state: 0 and "" are values.
bool CColVal::IsSet() const {
    switch (GetType()) {
    case BT_NUMBER:
    case BT_STRING:
        return true;
    case BT_INTEGER:
    case BT_FLOAT:
        return mVal.bytes[kSetByte] != 0;
    case BT_DATETIME:
        return GetLE64(mVal.bytes) != 0;
    default:
        return false;
    }
}

bool CColVal::IsEqual(const CColVal* other) const {
    if (!other || IsSet() != other->IsSet()) return false;
    bool text = GetType() == BT_STRING;
    if (text != (other->GetType() == BT_STRING)) return false;
    if (text) return strcmp(GetStr(), other->GetStr()) == 0;
    if (!mColDef) return true;
    // Stricter than Order for floats: 0.0 and -0.0 have different bytes and are unequal here, but
    // Order returns 0 for them.
    return memcmp(mVal.bytes, other->mVal.bytes, mColDef->GetLength()) == 0;
}

int CColVal::Order(const CColVal* other) const {
    if (!other) return 0;
    SHORT t = GetType();
    if ((t == BT_STRING) != (other->GetType() == BT_STRING)) {
        // A text against a number: the text forms decide (the stored forms cannot be compared).
        char a[kTextRoom], b[kTextRoom];
        GetText(a, sizeof a);
        other->GetText(b, sizeof b);
        // This is character order, not numeric order: the number 10 comes before the text "9".
        return sign(strcmp(a, b));
    }
    const BYTE* x = mVal.bytes;
    const BYTE* y = other->mVal.bytes;
    switch (t) {
    case BT_NUMBER: {
        // The same four bytes order differently by type: 0xFFFFFFFF is the largest BT_NUMBER but
        // -1 as a BT_INTEGER. Comparing instead of subtracting avoids overflow.
        uint32_t a = GetLE32(x), b = GetLE32(y);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    case BT_INTEGER: {
        int32_t a = static_cast<int32_t>(GetLE32(x)), b = static_cast<int32_t>(GetLE32(y));
        return a < b ? -1 : a > b ? 1 : 0;
    }
    case BT_FLOAT: {
        uint32_t ab = GetLE32(x), bb = GetLE32(y);
        float a, b;
        memcpy(&a, &ab, 4);
        memcpy(&b, &bb, 4);
        if (a == b) return 0;
        return a > b ? 1 : -1;  // unordered (NaN) counts as less
    }
    case BT_DATETIME: {
        uint64_t a = GetLE64(x), b = GetLE64(y);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    case BT_STRING:
        return sign(strcmp(GetStr(), other->GetStr()));
    default:
        return 0;
    }
}

bool CColVal::Compare(const CColVal* other, SHORT op) const {
    int c = Order(other);
    switch (op) {
    case OP_EQ:
        return c == 0;
    case OP_NE:
        return c != 0;
    case OP_LT:
        return c < 0;
    case OP_GT:
        return c > 0;
    case OP_LE:
        return c <= 0;
    case OP_GE:
        return c >= 0;
    default:
        return false;
    }
}

// Writes the value as text, always terminated, and returns the number of characters that are in
// out. Unset integers, floats and dates give "null".
int CColVal::GetText(char* out, size_t size) const {
    if (!out || size == 0) return 0;
    out[0] = 0;
    int n = 0;
    switch (GetType()) {
    case BT_NUMBER:
        n = snprintf(out, size, "%lu", static_cast<unsigned long>(GetLE32(mVal.bytes)));
        break;
    case BT_INTEGER:
        if (!IsSet()) n = snprintf(out, size, "null");
        else n = snprintf(out, size, "%ld", static_cast<long>(static_cast<int32_t>(GetLE32(mVal.bytes))));
        break;
    case BT_FLOAT: {
        if (!IsSet()) {
            n = snprintf(out, size, "null");
            break;
        }
        uint32_t bits = GetLE32(mVal.bytes);
        float f;
        memcpy(&f, &bits, 4);
        double v = f;
        // Above 0 the precision is the number of decimals, 0 asks for the exact value, and the
        // default -1 gives the six decimals of "%f".
        LONG p = mColDef->GetPrecision();
        if (p > 0) {
            n = snprintf(out, size, "%.*f", p > kMaxPrecision ? static_cast<int>(kMaxPrecision) : static_cast<int>(p),
                         v);
        } else if (p == 0) {
            // The float's exact value: trailing zeros cut, but at least six decimals.
            char full[kTextRoom];
            snprintf(full, sizeof full, "%.60f", v);
            // 1.5 ends as "1.500000", since the cut stops six places behind the dot. The float
            // nearest to 0.1 keeps its digits: 0.100000001490116119384765625.
            char* dot = strchr(full, '.');
            if (dot) {
                char* last = full + strlen(full) - 1;
                while (last > dot + 6 && *last == '0') *last-- = 0;
            }
            n = snprintf(out, size, "%s", full);
        } else {
            n = snprintf(out, size, "%f", v);
        }
        break;
    }
    case BT_DATETIME: {
        uint64_t v = GetLE64(mVal.bytes);
        // A date that cannot be formatted is shown as "null", like an absent one.
        if (!v || !FormatFileTime(k7::MakeFileTime(v), out, size)) n = snprintf(out, size, "null");
        else n = static_cast<int>(strlen(out));
        break;
    }
    case BT_STRING:
        n = snprintf(out, size, "%s", GetStr());
        break;
    default:
        break;
    }
    if (n < 0) return 0;
    // snprintf returns the length the full text would have had: "abcdef" into 4 bytes gives 6, and
    // 3 is returned.
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}
