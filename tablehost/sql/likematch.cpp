// LIKE patterns. The whole text must match the whole pattern. A "%" is tried with the shortest
// sequence first and widened on a later mismatch; only the last "%" seen needs to be widened, so a
// match costs at most text length times pattern length steps however many "%" the pattern holds.
#include "sql/csql.h"

namespace {

unsigned char fold(unsigned char c, bool caseSensitive) {
    return !caseSensitive && c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// One pattern element at p against the character c. Gives the length of the element (0 for a
// broken bracket group, which matches no character) and whether c matches.
size_t element(const unsigned char* p, unsigned char c, bool cs, bool* match) {
    *match = false;
    switch (*p) {
    case '_':
        *match = true;
        return 1;
    case '#':
        *match = c >= '0' && c <= '9';
        return 1;
    case '[': {
        const unsigned char* q = p + 1;
        bool negate = *q == '!';
        if (negate) ++q;
        bool found = false;
        unsigned char fc = fold(c, cs);
        while (*q && *q != ']') {
            unsigned char lo = fold(*q, cs);
            if (q[1] == '-') {
                if (!q[2] || q[2] == ']') return 0;  // range without an upper end
                unsigned char hi = fold(q[2], cs);
                if (fc >= lo && fc <= hi) found = true;
                q += 3;
            } else {
                if (fc == lo) found = true;
                ++q;
            }
        }
        if (!*q) return 0;  // the pattern ends inside the bracket
        *match = found != negate;
        return static_cast<size_t>(q + 1 - p);
    }
    default:
        *match = fold(*p, cs) == fold(c, cs);
        return 1;
    }
}

}  // namespace

bool CSQL::matchLike(const char* text, const char* pattern, bool caseSensitive) {
    if (!text || !pattern) return false;
    auto t = reinterpret_cast<const unsigned char*>(text);
    auto p = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char* starP = nullptr;  // behind the last "%"
    const unsigned char* starT = nullptr;  // where the text resumes when that "%" takes one more
    for (;;) {
        if (*p == '%') {
            while (*p == '%') ++p;
            starP = p;
            starT = t;
            continue;
        }
        if (!*t) {
            if (!*p) return true;
        } else if (*p) {
            bool match;
            size_t len = element(p, *t, caseSensitive, &match);
            if (len == 0) return false;  // a broken group never matches, wherever it is tried
            if (match) {
                p += len;
                ++t;
                continue;
            }
        }
        if (!starP || !*starT) return false;
        p = starP;
        t = ++starT;
    }
}
