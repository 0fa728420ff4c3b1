// Small helpers of the table server on 8-bit text: comparisons, field copy, the date text of values
// and logs, and file deletion and copy through the platform.
#pragma once

#include <cstddef>

#include "plat/time.h"
#include "plat/types.h"

// Exact comparison.
bool StrEqual(const char* a, const char* b);
// Same length, and each character equal after conversion to upper case.
bool StrEqualNoCase(const char* a, const char* b);
// The first n characters compared as StrEqualNoCase does (texts shorter than n must end together).
bool StrEqualNoCaseN(const char* a, const char* b, size_t n);
// Copies field `index` (from 0) of `text`, whose fields are separated by `sep`, into `out`
// (terminated). Result: the field's length, or -1 when it does not fit or there is no such field.
int CopyField(const char* text, char sep, int index, char* out, size_t size);

// "%04d.%02d.%02d.%02d.%02d.%02d": year, month, day, hour, minute, second.
constexpr size_t kDateTextSize = 20;
int FormatDateText(const SYSTEMTIME& st, char* out, size_t size);
// The same for a file time (no time-zone conversion); false when it is no valid date.
bool FormatFileTime(const FILETIME& ft, char* out, size_t size);
// Current local time in the date form.
int FormatLocalNow(char* out, size_t size);

// Controller paths in 8-bit text.
bool DeleteFile8(const char* path);
// Overwrites an existing target.
bool CopyFile8(const char* from, const char* to);
