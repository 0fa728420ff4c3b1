// Text of the controller: 8-bit code page 1252 everywhere, 16-bit wide text (WCHAR = char16_t) at the
// operating-system calls. Conversions, wide-string helpers and the printf-style formatter that knows
// the controller's conversions (%s same width, %S other width, %a 8-bit text in any format).
#pragma once

#include <cstdarg>
#include <string>

#include "plat/types.h"

namespace k7 {

// Code page 1252 <-> UTF-16. Bytes without a mapping in 1252 (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to
// the same code point; wide characters without a 1252 form become '?'.
WCHAR Cp1252ToWide(unsigned char c);
unsigned char WideToCp1252(WCHAR w);
std::u16string Widen(const char* s);
std::u16string Widen(const std::string& s);
std::string Narrow(const WCHAR* s);
std::string Narrow(const std::u16string& s);
// UTF-8 (Linux file names, terminal output) <-> wide text. Bytes that are not UTF-8 are read as code
// page 1252.
std::string WideToUtf8(const std::u16string& s);
std::u16string Utf8ToWide(const std::string& s);
// Bounded copies: always terminated when size > 0; results are the number of characters copied.
size_t WidenInto(const char* s, WCHAR* out, size_t size);
size_t NarrowInto(const WCHAR* s, char* out, size_t size);

// printf-style formatting into a fixed buffer, always terminated (size > 0). Results are the length
// of the formatted text before truncation. Narrow: %s 8-bit, %S wide, %a 8-bit. Wide: %s wide,
// %S 8-bit, %a 8-bit. %c is a character of the format's width, %C of the other width. Integer
// conversions d i u x X o with flags, width, precision and the modifiers h l ll I64 (l is 32 bits as on
// the controller, for LONG and DWORD; ll and I64 are 64 bits); e f g; p; %%. Unknown conversions are
// copied as they stand (there is no %n).
int Format(char* buf, size_t size, const char* fmt, ...);
int VFormat(char* buf, size_t size, const char* fmt, va_list ap);
int FormatW(WCHAR* buf, size_t size, const WCHAR* fmt, ...);
int VFormatW(WCHAR* buf, size_t size, const WCHAR* fmt, va_list ap);
std::string StrFormat(const char* fmt, ...);
std::u16string StrFormatW(const WCHAR* fmt, ...);

}  // namespace k7

// Wide-string functions of the controller's C library, for WCHAR (char16_t) text.
size_t wcslen(const WCHAR* s);
WCHAR* wcscpy(WCHAR* d, const WCHAR* s);
WCHAR* wcsncpy(WCHAR* d, const WCHAR* s, size_t n);
WCHAR* wcscat(WCHAR* d, const WCHAR* s);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* f);
WCHAR* wcsstr(WCHAR* s, const WCHAR* f);
WCHAR towupper16(WCHAR c);
WCHAR towlower16(WCHAR c);

#define CP_ACP 0
// Code page conversions at the call boundary (code page 1252 for CP_ACP). Counts include the
// terminator when the input length is -1; a size of 0 asks for the needed size.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, WCHAR* dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* src, int srcLen, char* dst, int dstLen,
                        const char* defChar, BOOL* usedDef);
