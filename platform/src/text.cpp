/*
 * Converts text between code page 1252 bytes, UTF-16 and UTF-8, and supplies a printf-style
 * formatter and wide string functions for a 16-bit WCHAR. The byte and wide conversions rest on
 * one pair of character mappings, Cp1252ToWide and WideToCp1252. The public format functions lead
 * into the template vformat, which parses a conversion, builds its text in wide form for putPadded
 * and sends characters to a Sink; floating point goes through snprintf instead. The Sink counts
 * characters even when they no longer fit, and StrFormat and StrFormatW use that count to size a
 * second pass. The global functions at the end work on 16-bit units and report Win32 errors
 * through SetLastError.
 */
#include "plat/text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwctype>

namespace k7 {
namespace {

// 0x80..0x9F of code page 1252; unmapped bytes keep their value.
const WCHAR kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

// One byte gives exactly one unit, so lengths stay equal. Outside 0x80..0x9F the byte value is
// already the code point; inside, 0x80 picks kHigh[0], which is 0x20AC.
WCHAR Cp1252ToWide(unsigned char c) {
    if (c >= 0x80 && c < 0xA0) return kHigh[c - 0x80];
    return c;
}

// Searches the same table backwards: 0x20AC is found at index 0 and gives 0x80. A unit without a
// byte becomes '?', so a surrogate pair comes out as two question marks.
unsigned char WideToCp1252(WCHAR w) {
    if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) return static_cast<unsigned char>(w);
    for (int i = 0; i < 32; i++)
        if (kHigh[i] == w) return static_cast<unsigned char>(0x80 + i);
    return '?';
}

std::u16string Widen(const char* s) {
    std::u16string r;
    // Null reads as empty text.
    if (!s) return r;
    for (; *s; s++) r.push_back(Cp1252ToWide(static_cast<unsigned char>(*s)));
    return r;
}
// Goes through c_str(), so the text ends at the first embedded zero.
std::u16string Widen(const std::string& s) { return Widen(s.c_str()); }

std::string Narrow(const WCHAR* s) {
    std::string r;
    if (!s) return r;
    for (; *s; s++) r.push_back(static_cast<char>(WideToCp1252(*s)));
    return r;
}
std::string Narrow(const std::u16string& s) { return Narrow(s.c_str()); }

// size counts units including the terminator. The result is the number of units stored, not the
// number needed: "abcdef" into size 4 stores "abc" and returns 3. With size 0 nothing is written,
// not even the terminator.
size_t WidenInto(const char* s, WCHAR* out, size_t size) {
    if (size == 0) return 0;
    size_t n = 0;
    if (s)
        for (; s[n] && n + 1 < size; n++) out[n] = Cp1252ToWide(static_cast<unsigned char>(s[n]));
    out[n] = 0;
    return n;
}

// Same contract as WidenInto. One unit gives one byte, so the index n serves both source and
// target.
size_t NarrowInto(const WCHAR* s, char* out, size_t size) {
    if (size == 0) return 0;
    size_t n = 0;
    if (s)
        for (; s[n] && n + 1 < size; n++) out[n] = static_cast<char>(WideToCp1252(s[n]));
    out[n] = 0;
    return n;
}

std::string WideToUtf8(const std::u16string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t c = s[i];
        // Only a high surrogate directly followed by a low one is joined. A lone surrogate falls
        // through and is written as a three-byte sequence.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra i++ then skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        }
        if (c < 0x80) {
            r.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            r.push_back(static_cast<char>(0xC0 | (c >> 6)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            r.push_back(static_cast<char>(0xE0 | (c >> 12)));
            r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            r.push_back(static_cast<char>(0xF0 | (c >> 18)));
            r.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return r;
}

// Accepts UTF-8 mixed with 8-bit text: a byte that does not start a complete sequence is read as
// code page 1252, so no input is rejected.
std::u16string Utf8ToWide(const std::string& s) {
    std::u16string r;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t c;
        int extra;
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        else { r.push_back(Cp1252ToWide(b)); i++; continue; }  // not UTF-8: the controller's 8-bit text
        // i + extra is the index of the last byte the sequence needs. If it lies past the end,
        // only the lead byte is taken as 8-bit text; this check also keeps the loop below inside
        // the string.
        if (extra && i + extra >= s.size()) { r.push_back(Cp1252ToWide(b)); i++; continue; }
        bool ok = true;
        for (int k = 1; k <= extra; k++) {
            unsigned char n = static_cast<unsigned char>(s[i + k]);
            if ((n & 0xC0) != 0x80) { ok = false; break; }
            // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            c = (c << 6) | (n & 0x3F);
        }
        // Only the lead byte is consumed, so the bytes after it are decoded afresh. E4 20 41 gives
        // U+00E4, a space and 'A'.
        if (!ok) { r.push_back(Cp1252ToWide(b)); i++; continue; }
        i += extra + 1;
        if (c >= 0x10000) {
            // Splits into a surrogate pair: 0x1F600 leaves 0xF600, which gives D83D and DE00.
            c -= 0x10000;
            r.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            r.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            r.push_back(static_cast<char16_t>(c));
        }
    }
    return r;
}

namespace {

// Output sink of the formatter: counts everything, stores what fits.
template <class Ch>
struct Sink {
    Ch* buf;
    // Capacity in characters, not bytes, with the terminator included.
    size_t size;
    // Characters put so far, stored or not; after formatting this is the full length of the text.
    size_t n = 0;
    void put(Ch c) {
        // Written as n + 1 < size to keep the last slot for the terminator and to store nothing
        // when size is 0.
        if (n + 1 < size) buf[n] = c;
        n++;
    }
    void finish() {
        if (size == 0) return;
        // Six characters into size 4 end with the terminator at index 3; text that fits gets it
        // right behind its last character.
        buf[n < size ? n : size - 1] = 0;
    }
};

// Widths and precisions beyond this are taken as this (no text of the system comes near it).
constexpr int kMaxField = 1 << 20;

// One parsed conversion. vformat starts a fresh one at every '%', so no flag carries over to the
// next.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    // -1 means not given. For the precision this differs from 0, which cuts a string to nothing
    // and prints no digits for the number zero.
    int width = -1, prec = -1;
    int len = 0;  // 0 int, 1 long (32 bits, as on the controller), 2 long long, -1 short, -2 char, 3 size_t
};

// Writes body padded to the width. Text longer than the width is not cut. numeric allows zero
// padding, which strings and characters do not get even with the '0' flag.
template <class Ch>
void putPadded(Sink<Ch>& out, const std::u16string& body, const Spec& sp, bool numeric) {
    // body is in wide form; narrowed on output for 8-bit sinks.
    size_t len = body.size();
    size_t pad = (sp.width > 0 && static_cast<size_t>(sp.width) > len) ? sp.width - len : 0;
    auto emit = [&](char16_t c) {
        if constexpr (sizeof(Ch) == 1)
            out.put(static_cast<Ch>(WideToCp1252(c)));
        else
            out.put(static_cast<Ch>(c));
    };
    if (!sp.left && !(sp.zero && numeric)) for (size_t i = 0; i < pad; i++) emit(u' ');
    size_t start = 0;
    // With "%06d" and -42 the body "-42" needs three more characters: the sign goes out first,
    // then "000", then "42", giving "-00042". start marks how much of the body is already written.
    // The '-' flag overrides '0'.
    if (!sp.left && sp.zero && numeric) {
        // zeros go behind the sign or the 0x prefix
        if (len && (body[0] == u'-' || body[0] == u'+' || body[0] == u' ')) { emit(body[0]); start = 1; }
        if (len >= start + 2 && body[start] == u'0' && (body[start + 1] == u'x' || body[start + 1] == u'X')) {
            emit(body[start]); emit(body[start + 1]); start += 2;
        }
        for (size_t i = 0; i < pad; i++) emit(u'0');
    }
    for (size_t i = start; i < len; i++) emit(body[i]);
    if (sp.left) for (size_t i = 0; i < pad; i++) emit(u' ');
}

// Widens bytes without the code page table, which is enough for the hex digits that %p passes in.
std::u16string fromAscii(const char* s) {
    std::u16string r;
    for (; *s; s++) r.push_back(static_cast<unsigned char>(*s));
    return r;
}

// Shared body of the narrow and wide formatter. Returns the full length of the text without the
// terminator, even if the buffer was too small, so a caller sees truncation when the result is not
// below size. A null format gives empty text and 0.
template <class Ch>
int vformat(Ch* buf, size_t size, const Ch* fmt, va_list ap) {
    Sink<Ch> out{buf, size};
    if (!fmt) { out.finish(); return 0; }
    constexpr bool wide = sizeof(Ch) == 2;
    for (const Ch* p = fmt; *p; p++) {
        if (*p != '%') { out.put(*p); continue; }
        // Kept so that an unknown conversion can be copied out from its '%'.
        const Ch* start = p;
        p++;
        Spec sp;
        for (;; p++) {
            if (*p == '-') sp.left = true;
            else if (*p == '+') sp.plus = true;
            else if (*p == ' ') sp.space = true;
            else if (*p == '#') sp.alt = true;
            else if (*p == '0') sp.zero = true;
            else break;
        }
        if (*p == '*') {
            int w = va_arg(ap, int);
            // A negative width argument means left alignment with its absolute value. INT_MIN has
            // no positive counterpart in int, so it takes the limit directly.
            if (w < 0) { sp.left = true; w = w == INT_MIN ? kMaxField : -w; }
            sp.width = std::min(w, kMaxField);
            p++;
        } else {
            // Clamping after every digit keeps the next multiplication by ten within int, however
            // long the number is.
            while (*p >= '0' && *p <= '9') { sp.width = std::min((sp.width < 0 ? 0 : sp.width) * 10 + (*p - '0'), kMaxField); p++; }
        }
        if (*p == '.') {
            p++;
            // A '.' without digits means precision 0.
            sp.prec = 0;
            // A negative precision argument stays negative and so counts as not given.
            if (*p == '*') { sp.prec = std::min(va_arg(ap, int), kMaxField); p++; }
            else while (*p >= '0' && *p <= '9') { sp.prec = std::min(sp.prec * 10 + (*p - '0'), kMaxField); p++; }
        }
        // Repeated letters step the length: h gives -1 and hh -2, l gives 1 and ll 2. The tests
        // for I64 and I32 stop at the first mismatch, so they do not read past the terminator.
        for (;;) {
            if (*p == 'h') { sp.len = sp.len == -1 ? -2 : -1; p++; }
            else if (*p == 'l') { sp.len = sp.len == 1 ? 2 : 1; p++; }
            else if (*p == 'L' || *p == 'q') { sp.len = 2; p++; }
            else if (*p == 'z' || *p == 't' || *p == 'j') { sp.len = 3; p++; }
            else if (*p == 'I' && p[1] == '6' && p[2] == '4') { sp.len = 2; p += 3; }
            else if (*p == 'I' && p[1] == '3' && p[2] == '2') { sp.len = 0; p += 3; }
            else break;
        }
        Ch conv = *p;
        // A format that ends inside a conversion ends the output there; the unfinished piece is
        // not copied.
        if (!conv) { p--; break; }
        switch (conv) {
            case '%': out.put('%'); break;
            case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
                bool sgn = conv == 'd' || conv == 'i';
                unsigned long long v;
                bool neg = false;
                if (sgn) {
                    long long s;
                    // The type read must match what the caller passed, or the arguments after it
                    // are read wrongly. So a long is fetched as a long and only then cut to 32
                    // bits.
                    if (sp.len == 2) s = va_arg(ap, long long);
                    else if (sp.len == 3) s = va_arg(ap, ptrdiff_t);
                    else if (sp.len == 1) s = static_cast<int32_t>(va_arg(ap, long));
                    else s = va_arg(ap, int);
                    // Short and char arguments arrive promoted to int and are cut back here: 65535
                    // with %hd prints -1.
                    if (sp.len == -1) s = static_cast<short>(s);
                    if (sp.len == -2) s = static_cast<signed char>(s);
                    neg = s < 0;
                    // Negated as unsigned, since the smallest long long has no positive
                    // counterpart.
                    v = neg ? 0ull - static_cast<unsigned long long>(s) : static_cast<unsigned long long>(s);
                } else {
                    if (sp.len == 2) v = va_arg(ap, unsigned long long);
                    else if (sp.len == 3) v = va_arg(ap, size_t);
                    else if (sp.len == 1) v = static_cast<uint32_t>(va_arg(ap, unsigned long));
                    else v = va_arg(ap, unsigned int);
                    if (sp.len == -1) v = static_cast<unsigned short>(v);
                    if (sp.len == -2) v = static_cast<unsigned char>(v);
                }
                char digits[80];
                int nd = 0;
                unsigned base = (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : 10;
                const char* dig = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                // Digits are collected lowest first and written out in reverse below. Zero yields
                // none, so its "0" comes from minDigits, and precision 0 prints nothing. The
                // longest case, 64 bits in octal, takes 22 digits.
                while (v) { digits[nd++] = dig[v % base]; v /= base; }
                int minDigits = sp.prec >= 0 ? sp.prec : 1;
                std::u16string body;
                if (neg) body.push_back(u'-');
                else if (sgn && sp.plus) body.push_back(u'+');
                else if (sgn && sp.space) body.push_back(u' ');
                // nd is 0 for the value zero, which therefore gets no 0x prefix.
                if (sp.alt && base == 16 && nd) { body.push_back(u'0'); body.push_back(conv == 'X' ? u'X' : u'x'); }
                // Forces one leading zero: 8 has the octal digits "10", so minDigits becomes 3 and
                // the result is "010".
                if (sp.alt && base == 8) minDigits = std::max(minDigits, nd + 1);
                // Precision zeros go into the growing body, not into digits, so a large precision
                // cannot overrun that array.
                for (int i = nd; i < minDigits; i++) body.push_back(u'0');
                for (int i = nd - 1; i >= 0; i--) body.push_back(static_cast<char16_t>(digits[i]));
                Spec s2 = sp;
                // A given precision switches off zero padding: "%08.3d" with 5 prints five spaces
                // and "005".
                if (sp.prec >= 0) s2.zero = false;
                putPadded(out, body, s2, true);
                break;
            }
            case 'c': case 'C': {
                int c = va_arg(ap, int);
                std::u16string body;
                // %c takes a character of the format's own width, %C one of the other width, and l
                // forces a wide one.
                if ((conv == 'c' && wide) || (conv == 'C' && !wide) || sp.len == 1)
                    body.push_back(static_cast<char16_t>(c));
                else
                    body.push_back(Cp1252ToWide(static_cast<unsigned char>(c)));
                putPadded(out, body, sp, false);
                break;
            }
            case 's': case 'S': case 'a': {
                // which width does the argument have?
                bool argWide;
                // Here %a is a byte string in both formatters, not the hexadecimal floating point
                // of standard C.
                if (conv == 'a') argWide = false;
                else if (sp.len == 1) argWide = true;
                else if (sp.len == -1) argWide = false;
                else argWide = (conv == 's') == wide;
                std::u16string body;
                if (argWide) {
                    const WCHAR* s = va_arg(ap, const WCHAR*);
                    if (!s) s = u"(null)";
                    for (size_t i = 0; s[i] && (sp.prec < 0 || i < static_cast<size_t>(sp.prec)); i++) body.push_back(s[i]);
                } else {
                    const char* s = va_arg(ap, const char*);
                    if (!s) s = "(null)";
                    for (size_t i = 0; s[i] && (sp.prec < 0 || i < static_cast<size_t>(sp.prec)); i++)
                        body.push_back(Cp1252ToWide(static_cast<unsigned char>(s[i])));
                }
                putPadded(out, body, sp, false);
                break;
            }
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
                double d = sp.len == 2 ? static_cast<double>(va_arg(ap, long double)) : va_arg(ap, double);
                // Holds a rebuilt format for snprintf. Five flags, two numbers of at most seven
                // digits (kMaxField is 1048576), the signs around them and the terminator need 23
                // characters.
                char f[32];
                int k = 0;
                f[k++] = '%';
                if (sp.left) f[k++] = '-';
                if (sp.plus) f[k++] = '+';
                if (sp.space) f[k++] = ' ';
                if (sp.alt) f[k++] = '#';
                if (sp.zero) f[k++] = '0';
                f[k] = 0;
                char tmp[128];
                if (sp.width >= 0 && sp.prec >= 0) snprintf(f + k, sizeof f - k, "%d.%d%c", sp.width, sp.prec, static_cast<char>(conv));
                else if (sp.width >= 0) snprintf(f + k, sizeof f - k, "%d%c", sp.width, static_cast<char>(conv));
                else if (sp.prec >= 0) snprintf(f + k, sizeof f - k, ".%d%c", sp.prec, static_cast<char>(conv));
                else snprintf(f + k, sizeof f - k, "%c", static_cast<char>(conv));
                // snprintf applies width and flags itself, so putPadded is not used here. The
                // result is the full length even when tmp is too small.
                int len = snprintf(tmp, sizeof tmp, f, d);
                if (len < 0) break;
                if (static_cast<size_t>(len) < sizeof tmp) {
                    for (int q = 0; q < len; q++) out.put(static_cast<Ch>(static_cast<unsigned char>(tmp[q])));
                } else {
                    // Needed for long results: "%f" of 1e200 has 208 characters. The format and
                    // value are unchanged, so the second call yields the same length.
                    std::string big(static_cast<size_t>(len) + 1, '\0');
                    snprintf(big.data(), big.size(), f, d);
                    for (int q = 0; q < len; q++) out.put(static_cast<Ch>(static_cast<unsigned char>(big[q])));
                }
                break;
            }
            case 'p': {
                void* v = va_arg(ap, void*);
                char tmp[32];
                // At least eight upper case hex digits, without a 0x prefix.
                snprintf(tmp, sizeof tmp, "%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(v)));
                putPadded(out, fromAscii(tmp), sp, false);
                break;
            }
            default:
                // unknown conversion: copy it as it stands
                for (const Ch* q = start; q <= p; q++) out.put(*q);
                break;
        }
    }
    out.finish();
    return static_cast<int>(out.n);
}

}  // namespace

int VFormat(char* buf, size_t size, const char* fmt, va_list ap) { return vformat<char>(buf, size, fmt, ap); }
// size is in WCHAR units, not bytes.
int VFormatW(WCHAR* buf, size_t size, const WCHAR* fmt, va_list ap) { return vformat<WCHAR>(buf, size, fmt, ap); }

int Format(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = VFormat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int FormatW(WCHAR* buf, size_t size, const WCHAR* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = VFormatW(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

std::string StrFormat(const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    // The first pass uses up ap, so the possible second pass needs its own copy, taken beforehand.
    va_copy(ap2, ap);
    char small[256];
    int n = VFormat(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string r;
    // 255 characters still fit beside the terminator; from 256 on the text is formatted again into
    // a string of the right size.
    if (n < static_cast<int>(sizeof small)) {
        r.assign(small, n);
    } else {
        // One extra character makes room for the terminator that the formatter writes; the last
        // resize drops it again.
        r.resize(n + 1);
        VFormat(r.data(), n + 1, fmt, ap2);
        r.resize(n);
    }
    va_end(ap2);
    return r;
}

std::u16string StrFormatW(const WCHAR* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    WCHAR small[256];
    int n = VFormatW(small, 256, fmt, ap);
    va_end(ap);
    std::u16string r;
    if (n < 256) {
        r.assign(small, n);
    } else {
        r.resize(n + 1);
        VFormatW(r.data(), n + 1, fmt, ap2);
        r.resize(n);
    }
    va_end(ap2);
    return r;
}

}  // namespace k7

// These functions take 16-bit WCHAR text, which the C library's wchar_t functions of the same
// names do not accept.
size_t wcslen(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}
WCHAR* wcscpy(WCHAR* d, const WCHAR* s) {
    WCHAR* r = d;
    // Copies the terminator too. The caller must provide room for it, as there is no size to check
    // against.
    while ((*d++ = *s++)) {}
    return r;
}
WCHAR* wcsncpy(WCHAR* d, const WCHAR* s, size_t n) {
    size_t i = 0;
    for (; i < n && s[i]; i++) d[i] = s[i];
    // Fills the rest with zeros. If s has n or more units, d gets no terminator.
    for (; i < n; i++) d[i] = 0;
    return d;
}
WCHAR* wcscat(WCHAR* d, const WCHAR* s) {
    wcscpy(d + wcslen(d), s);
    return d;
}
int wcscmp(const WCHAR* a, const WCHAR* b) {
    while (*a && *a == *b) { a++; b++; }
    return static_cast<int>(*a) - static_cast<int>(*b);
}
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // Also stops where both strings end together; the difference is then 0.
        if (a[i] != b[i] || !a[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    }
    return 0;
}
// Letters of code page 1252: ASCII, Latin-1 and the pairs 0x8A/0x9A, 0x8C/0x9C, 0x8E/0x9E, 0x9F/0xFF.
WCHAR towupper16(WCHAR c) {
    if (c >= u'a' && c <= u'z') return c - 32;
    // These letters lie 32 above their capitals. 0xF7 is the division sign and has no case; 0xFF
    // has its capital outside Latin-1 and is handled below.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    switch (c) {
        case 0x0161: return 0x0160;
        case 0x0153: return 0x0152;
        case 0x017E: return 0x017D;
        case 0x00FF: return 0x0178;
        default: return c;
    }
}
WCHAR towlower16(WCHAR c) {
    if (c >= u'A' && c <= u'Z') return c + 32;
    // 0xD7 is the multiplication sign, not a letter.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    switch (c) {
        case 0x0160: return 0x0161;
        case 0x0152: return 0x0153;
        case 0x017D: return 0x017E;
        case 0x0178: return 0x00FF;
        default: return c;
    }
}
int _wcsicmp(const WCHAR* a, const WCHAR* b) {
    for (;; a++, b++) {
        // Folding to lower case also decides the order: '_' (0x5F) sorts before all ASCII letters,
        // as they compare from 0x61 up.
        WCHAR x = towlower16(*a), y = towlower16(*b);
        if (x != y || !x) return static_cast<int>(x) - static_cast<int>(y);
    }
}
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        WCHAR x = towlower16(a[i]), y = towlower16(b[i]);
        if (x != y || !x) return static_cast<int>(x) - static_cast<int>(y);
    }
    return 0;
}
const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
    for (;; s++) {
        // Tested before the end check, so searching for 0 finds the terminator.
        if (*s == c) return s;
        if (!*s) return nullptr;
    }
}
// The cast to const selects the overload above; without it this function would call itself.
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
    const WCHAR* r = nullptr;
    for (;; s++) {
        // Runs on to the end and keeps the last match; here too, searching for 0 gives the
        // terminator.
        if (*s == c) r = s;
        if (!*s) return r;
    }
}
WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* f) {
    size_t n = wcslen(f);
    if (!n) return s;
    // Near the end of s, wcsncmp stops at its terminator, so a longer f does not cause reads past
    // it.
    for (; *s; s++)
        if (wcsncmp(s, f, n) == 0) return s;
    return nullptr;
}
WCHAR* wcsstr(WCHAR* s, const WCHAR* f) { return const_cast<WCHAR*>(wcsstr(static_cast<const WCHAR*>(s), f)); }

// The code page and flags are ignored: the bytes are taken as code page 1252 whatever is asked
// for.
int MultiByteToWideChar(UINT, DWORD, const char* src, int srcLen, WCHAR* dst, int dstLen) {
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Length -1 means zero-terminated text, and the terminator is converted and counted. With an
    // explicit length none is added.
    size_t n = srcLen < 0 ? strlen(src) + 1 : static_cast<size_t>(srcLen);
    // A target size of 0 asks only for the length needed: "abc" with -1 gives 4.
    if (dstLen == 0) return static_cast<int>(n);
    if (static_cast<size_t>(dstLen) < n) {
        // A short target is still filled to its end, without a terminator, before the call reports
        // failure.
        for (int i = 0; i < dstLen; i++) dst[i] = k7::Cp1252ToWide(static_cast<unsigned char>(src[i]));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < n; i++) dst[i] = k7::Cp1252ToWide(static_cast<unsigned char>(src[i]));
    return static_cast<int>(n);
}

int WideCharToMultiByte(UINT, DWORD, const WCHAR* src, int srcLen, char* dst, int dstLen, const char* defChar,
                        BOOL* usedDef) {
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = srcLen < 0 ? wcslen(src) + 1 : static_cast<size_t>(srcLen);
    // Cleared before the length query returns, so a query reports FALSE without looking at the
    // characters.
    if (usedDef) *usedDef = FALSE;
    if (dstLen == 0) return static_cast<int>(n);
    size_t m = std::min(n, static_cast<size_t>(dstLen));
    for (size_t i = 0; i < m; i++) {
        unsigned char c = k7::WideToCp1252(src[i]);
        // '?' is both a real character and the mark for an unmappable one; only the source unit
        // tells them apart. Without defChar the '?' stays.
        if (c == '?' && src[i] != u'?') {
            if (defChar) c = static_cast<unsigned char>(*defChar);
            if (usedDef) *usedDef = TRUE;
        }
        dst[i] = static_cast<char>(c);
    }
    // The part that fits has been written by now, but the result is 0, as in the opposite
    // direction.
    if (m < n) { SetLastError(ERROR_INSUFFICIENT_BUFFER); return 0; }
    return static_cast<int>(n);
}
