// Character classes of the statement tokenizer, shared by the tokenizer and the parser.
#pragma once

namespace sqltok {

// Bytes below 33 and from 128 on separate tokens (a CR, too, but it is a token of its own).
inline bool IsBlank(unsigned char c) { return c < 33 || c >= 128; }
// One-character tokens.
inline bool IsDelimiter(unsigned char c) {
    switch (c) {
    case '(': case ')': case ',': case ';': case '"': case '=': case '<': case '>': case '\'':
        return true;
    default:
        return false;
    }
}
// The URL-encoded blank "%20" counts as a blank between and after tokens.
inline bool IsEncodedBlank(const unsigned char* p) { return p[0] == '%' && p[1] == '2' && p[2] == '0'; }

}  // namespace sqltok
