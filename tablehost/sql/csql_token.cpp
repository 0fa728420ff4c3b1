// Tokens of a statement: blanks and "%20" between tokens are skipped, a CR is a token of its own
// (no grammar rule accepts it), ' and | quote literals without escapes, the delimiters are tokens
// of one character, every other run of characters is a word.
#include <cstring>

#include "server/debugout.h"
#include "server/strutil.h"
#include "sql/csql.h"
#include "sql/sqltoken.h"

using sqltok::IsBlank;
using sqltok::IsDelimiter;
using sqltok::IsEncodedBlank;

namespace {
constexpr size_t kWordSize = 64;

bool tooLong() {
    printError("CSQL::getToken Token > max");
    return false;
}
}  // namespace

bool CSQL::getToken(char* buf, size_t size) {
    if (buf && size > 0) buf[0] = 0;
    if (!mPos) return false;
    auto p = reinterpret_cast<const unsigned char*>(mPos);
    while (*p && *p != '\r') {
        if (IsBlank(*p)) ++p;
        else if (IsEncodedBlank(p)) p += 3;
        else break;
    }
    mPos = reinterpret_cast<const char*>(p);
    if (!*p) {
        print(DBG_STATEMENT, "CSQL::getToken EOT");
        return false;
    }
    if (!buf || size < 1) return tooLong();

    const unsigned char* from = p;
    const unsigned char* to;
    const unsigned char* next;
    if (*p == '\'' || *p == '|') {
        const unsigned char* end = reinterpret_cast<const unsigned char*>(strchr(reinterpret_cast<const char*>(p + 1), *p));
        if (!end) return false;  // literal not closed
        from = p + 1;
        to = end;
        next = end + 1;
    } else if (IsDelimiter(*p)) {
        to = p + 1;
        next = to;
    } else {
        to = p + 1;
        while (*to && !IsBlank(*to) && !IsDelimiter(*to) && !IsEncodedBlank(to)) ++to;
        next = to;
    }
    size_t n = static_cast<size_t>(to - from);
    if (n > size - 1) return tooLong();
    memcpy(buf, from, n);
    buf[n] = 0;
    mPos = reinterpret_cast<const char*>(next);
    return true;
}

bool CSQL::nextTokenIs(const char* word) {
    char tok[kWordSize];
    return getToken(tok, sizeof tok) && StrEqualNoCase(tok, word);
}

bool CSQL::skipToToken(const char* word) {
    char tok[kWordSize];
    while (getToken(tok, sizeof tok))
        if (StrEqualNoCase(tok, word)) return true;
    return false;
}
