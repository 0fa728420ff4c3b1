/*
 * Turns registry text into a tree of keys and values and back, and holds the case-blind lookups on
 * that tree. Parse joins continued lines, lets each section header choose the current key, and
 * hands the remaining lines to parseValueLine, which fills a Value with raw little-endian bytes.
 * Serialize walks the same tree through writeKey and writeValue, which pick a readable type only
 * when the stored bytes have exactly its shape and otherwise fall back to hex. Names and texts are
 * UTF-16 in memory and UTF-8 in the text. No state survives a call, so the tree belongs wholly to
 * the caller.
 */
#include "registry_format.h"

#include <cstdio>
#include <cstring>

#include "plat/registry.h"
#include "plat/text.h"

namespace k7::reg {
namespace {

// Both tables are indexed by RootId and must keep the order of that enum. Parse accepts either
// spelling; Serialize writes the long one.
const char* const kRootNames[kRootCount] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
                                            "HKEY_USERS"};
const char* const kRootShort[kRootCount] = {"HKLM", "HKCU", "HKCR", "HKU"};

// Folds ASCII letters only, so the result does not depend on the locale. It serves root names and
// type words; key and value names go through NameEquals.
bool asciiEqualNoCase(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// '\r' counts as a blank so that lines ending in CR LF lose it in trim. '\n' is absent because
// Parse has already split on it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) b++;
    while (e > b && isSpace(s[e - 1])) e--;
    return s.substr(b, e - b);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF. For example, 0x20AC takes the three-byte branch and gives
// E2 82 AC.
void appendUtf8(std::string* out, uint32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Code points from 0x10000 up become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
// bits give D83D and whose lower ten give DE00.
void appendWide(std::u16string* out, uint32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out->push_back(static_cast<char16_t>(c));
    }
}

// One character of file text at s[*i]. Bytes that are not valid UTF-8 are read as code page 1252,
// so a file saved by a Windows editor still reads as meant.
void decodeChar(const std::string& s, size_t* i, std::u16string* out) {
    unsigned char b = static_cast<unsigned char>(s[*i]);
    if (b < 0x80) {
        out->push_back(b);
        (*i)++;
        return;
    }
    // Number of continuation bytes the lead byte announces. A byte that cannot lead, such as 0x80
    // to 0xBF, gives -1 and drops to the code page fallback.
    int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (extra > 0 && *i + static_cast<size_t>(extra) < s.size()) {
        // Keeps the payload bits of the lead byte: mask 0x1F, 0x0F or 0x07 for one, two or three
        // continuation bytes.
        uint32_t c = b & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; ok && k <= extra; k++) {
            unsigned char n = static_cast<unsigned char>(s[*i + k]);
            if ((n & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (n & 0x3F);
        }
        // Smallest code point each length may carry. This refuses overlong forms: C0 80 decodes to
        // 0, which is below 0x80.
        static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (ok && c >= kMin[extra] && c <= 0x10FFFF && !(c >= 0xD800 && c < 0xE000)) {
            appendWide(out, c);
            *i += extra + 1;
            return;
        }
    }
    // Consumes just the one byte, so the bytes after a broken sequence are decoded afresh and
    // callers looping on *i still advance.
    out->push_back(Cp1252ToWide(b));
    (*i)++;
}

// Quoted text starting at s[*i] == '"'.
bool parseQuoted(const std::string& s, size_t* i, std::u16string* out, std::string* why) {
    // On success *i ends just past the closing quote. On failure *why is set, and neither *i nor
    // *out is meant for further use.
    out->clear();
    (*i)++;
    while (*i < s.size()) {
        char c = s[*i];
        if (c == '"') {
            (*i)++;
            return true;
        }
        if (c != '\\') {
            decodeChar(s, i, out);
            continue;
        }
        // A lone backslash at the end of the line has nothing to escape, so it is reported as a
        // missing closing quote.
        if (*i + 1 >= s.size()) break;
        char e = s[*i + 1];
        *i += 2;
        switch (e) {
            case '"': out->push_back(u'"'); break;
            case '\\': out->push_back(u'\\'); break;
            case 'n': out->push_back(u'\n'); break;
            case 'r': out->push_back(u'\r'); break;
            case 't': out->push_back(u'\t'); break;
            case 'u': {
                uint32_t v = 0;
                for (int k = 0; k < 4; k++) {
                    int d = *i < s.size() ? hexDigit(s[*i]) : -1;
                    if (d < 0) {
                        *why = "\\u needs four hex digits";
                        return false;
                    }
                    v = v * 16 + static_cast<uint32_t>(d);
                    (*i)++;
                }
                // The value is one UTF-16 unit, not a code point. Half a surrogate pair is
                // therefore accepted, which lets the escapes written by quote for unpaired halves
                // read back unchanged.
                out->push_back(static_cast<char16_t>(v));
                break;
            }
            default:
                *why = std::string("unknown escape \\") + e;
                return false;
        }
    }
    *why = "text without closing quote";
    return false;
}

void skipSpaces(const std::string& s, size_t* i) {
    while (*i < s.size() && isSpace(s[*i])) (*i)++;
}

// Only blanks or a comment may follow a value.
bool atEnd(const std::string& s, size_t i) {
    skipSpaces(s, &i);
    return i >= s.size() || s[i] == ';' || s[i] == '#';
}

// Low byte first, as in the registry's own data: 'A' becomes 41 00.
void putWide(std::vector<uint8_t>* d, const std::u16string& t) {
    for (char16_t c : t) {
        d->push_back(static_cast<uint8_t>(c & 0xFF));
        d->push_back(static_cast<uint8_t>(c >> 8));
    }
}

// An odd last byte is left out; callers that care about it check the size first.
std::u16string wideOf(const std::vector<uint8_t>& d) {
    std::u16string r;
    for (size_t i = 0; i + 1 < d.size(); i += 2) r.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
    return r;
}

// Reads name, '=', type, ':' and data in that order. On failure *v may be half filled, so the
// caller must drop it.
bool parseValueLine(const std::string& s, Value* v, std::string* why) {
    size_t i = 0;
    if (s[0] == '@') {
        v->name.clear();
        i = 1;
    } else if (s[0] == '"') {
        if (!parseQuoted(s, &i, &v->name, why)) return false;
    } else {
        *why = "a value line starts with \"name\" or @";
        return false;
    }
    skipSpaces(s, &i);
    if (i >= s.size() || s[i] != '=') {
        *why = "'=' expected after the value name";
        return false;
    }
    i++;
    skipSpaces(s, &i);
    // The name is already consumed, so a colon inside it cannot be mistaken for this one, and
    // colons in the data come later.
    size_t colon = s.find(':', i);
    if (colon == std::string::npos) {
        *why = "type expected (sz:, expand_sz:, multi_sz:, dword:, hex:, hex(N):)";
        return false;
    }
    std::string type = trim(s.substr(i, colon - i));
    i = colon + 1;
    skipSpaces(s, &i);
    v->data.clear();
    if (asciiEqualNoCase(type, "sz") || asciiEqualNoCase(type, "expand_sz")) {
        v->type = asciiEqualNoCase(type, "sz") ? REG_SZ : REG_EXPAND_SZ;
        std::u16string t;
        if (i >= s.size() || s[i] != '"') {
            *why = "quoted text expected";
            return false;
        }
        if (!parseQuoted(s, &i, &t, why)) return false;
        // The terminator is part of the stored data: "ab" takes six bytes.
        t.push_back(0);
        putWide(&v->data, t);
    } else if (asciiEqualNoCase(type, "multi_sz")) {
        v->type = REG_MULTI_SZ;
        std::u16string all;
        bool first = true;
        // Each text carries its own terminator, and one more closes the list: "a","b" gives a 0 b
        // 0 0, ten bytes. With no texts only the closing one remains, two bytes.
        while (!atEnd(s, i)) {
            if (!first) {
                if (s[i] != ',') {
                    *why = "',' expected between texts";
                    return false;
                }
                i++;
                skipSpaces(s, &i);
            }
            std::u16string t;
            // Also reached after a trailing comma, which is an error rather than an empty text.
            if (i >= s.size() || s[i] != '"') {
                *why = "quoted text expected";
                return false;
            }
            if (!parseQuoted(s, &i, &t, why)) return false;
            all += t;
            all.push_back(0);
            skipSpaces(s, &i);
            first = false;
        }
        all.push_back(0);
        putWide(&v->data, all);
        // The loop ended because atEnd held, so the shared check for trailing text below is not
        // needed.
        return true;
    } else if (asciiEqualNoCase(type, "dword")) {
        v->type = REG_DWORD;
        uint32_t x = 0;
        int digits = 0;
        while (i < s.size() && hexDigit(s[i]) >= 0) {
            x = x * 16 + static_cast<uint32_t>(hexDigit(s[i]));
            digits++;
            i++;
        }
        // Extra digits would have pushed the high ones out of x, so the count decides, not the
        // value.
        if (digits == 0 || digits > 8) {
            *why = "dword needs 1 to 8 hex digits";
            return false;
        }
        // Little-endian: dword:0000000a is stored as 0a 00 00 00.
        for (int k = 0; k < 4; k++) v->data.push_back(static_cast<uint8_t>(x >> (8 * k)));
    } else if (asciiEqualNoCase(type, "hex") || (type.size() > 5 && asciiEqualNoCase(type.substr(0, 4), "hex(") &&
                                                 type.back() == ')')) {
        if (type.size() == 3) {
            v->type = REG_BINARY;
        } else {
            uint32_t t = 0;
            size_t k = 4;
            // Digits run from index 4 to just before ')'. For hex(7) the loop reads index 4 and
            // stops at 5, where k + 1 equals the size of 6. A bad digit or a ninth one breaks out
            // early and fails the test below.
            for (; k + 1 < type.size(); k++) {
                int d = hexDigit(type[k]);
                if (d < 0 || k > 11) break;
                t = t * 16 + static_cast<uint32_t>(d);
            }
            if (k + 1 != type.size()) {
                *why = "hex(N) needs a hex type number";
                return false;
            }
            v->type = t;
        }
        bool first = true;
        while (!atEnd(s, i)) {
            if (!first) {
                if (s[i] != ',') {
                    *why = "',' expected between bytes";
                    return false;
                }
                i++;
                skipSpaces(s, &i);
            }
            // Needs two digits for every byte, so "1,2" is refused and must be written "01,02".
            int h = i < s.size() ? hexDigit(s[i]) : -1;
            int l = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
            if (h < 0 || l < 0) {
                *why = "bytes are two hex digits each";
                return false;
            }
            v->data.push_back(static_cast<uint8_t>(h * 16 + l));
            i += 2;
            skipSpaces(s, &i);
            first = false;
        }
        return true;
    } else {
        *why = "unknown type '" + type + "'";
        return false;
    }
    if (!atEnd(s, i)) {
        *why = "unexpected text after the value";
        return false;
    }
    return true;
}

// Inverse of parseQuoted: every escape produced here is one it understands.
std::string quote(const std::u16string& t) {
    std::string r = "\"";
    for (size_t i = 0; i < t.size(); i++) {
        uint32_t c = t[i];
        if (c == '"') r += "\\\"";
        else if (c == '\\') r += "\\\\";
        else if (c == '\n') r += "\\n";
        else if (c == '\r') r += "\\r";
        else if (c == '\t') r += "\\t";
        else if (c < 0x20 || c == 0x7F || (c >= 0xDC00 && c < 0xE000) ||
                 (c >= 0xD800 && c < 0xDC00 && !(i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] < 0xE000))) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            r += b;
        } else if (c >= 0xD800 && c < 0xDC00) {
            // The test above has ensured that a low surrogate follows. D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600; the extra i++ skips the second half.
            appendUtf8(&r, 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00u));
            i++;
        } else {
            appendUtf8(&r, c);
        }
    }
    r += "\"";
    return r;
}

// Section headers have no quotes or escapes, as Parse only runs decodeChar over key names, so
// quote cannot be used here.
std::string keyNameText(const std::u16string& n) {
    std::string r;
    for (size_t i = 0; i < n.size(); i++) {
        uint32_t c = n[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n.size() && n[i + 1] >= 0xDC00 && n[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (n[i + 1] - 0xDC00u);
            i++;
        }
        appendUtf8(&r, c);
    }
    return r;
}

// The texts of a well-formed multi-string, or false when the data has another shape.
bool multiTexts(const std::vector<uint8_t>& d, std::vector<std::u16string>* out) {
    if (d.size() < 2 || d.size() % 2) return false;
    std::u16string u = wideOf(d);
    size_t n = u.size();
    if (u[n - 1] != 0) return false;
    size_t i = 0;
    // Stops before the final unit, which is the terminator of the list. Since that unit is zero,
    // the inner scan cannot run past the end.
    while (i < n - 1) {
        size_t start = i;
        while (u[i] != 0) i++;
        // An empty text, or a last text without a terminator of its own, could not be rebuilt from
        // the readable form. For example, a 0 alone is refused and written as hex.
        if (i == start || i == n - 1) return false;
        out->push_back(u.substr(start, i - start));
        i++;
    }
    return true;
}

// Accepts exactly one zero, at the very end. A text with a zero inside or no terminator is
// refused, so writeValue keeps its bytes as hex.
bool plainText(const std::vector<uint8_t>& d, std::u16string* out) {
    if (d.size() < 2 || d.size() % 2) return false;
    std::u16string u = wideOf(d);
    if (u.back() != 0) return false;
    u.pop_back();
    if (u.find(char16_t(0)) != std::u16string::npos) return false;
    *out = u;
    return true;
}

void writeValue(std::string* out, const Value& v) {
    *out += v.name.empty() ? std::string("@") : quote(v.name);
    *out += "=";
    std::u16string text;
    std::vector<std::u16string> texts;
    if (v.type == REG_DWORD && v.data.size() == 4) {
        // The top byte is widened to unsigned before the shift, since it can reach bit 31.
        uint32_t x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
        char b[16];
        snprintf(b, sizeof b, "%08x", x);
        *out += "dword:";
        *out += b;
    } else if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && plainText(v.data, &text)) {
        *out += v.type == REG_SZ ? "sz:" : "expand_sz:";
        *out += quote(text);
    } else if (v.type == REG_MULTI_SZ && multiTexts(v.data, &texts)) {
        *out += "multi_sz:";
        for (size_t i = 0; i < texts.size(); i++) {
            if (i) *out += ",\\\n  ";
            *out += quote(texts[i]);
        }
    } else {
        char b[24];
        if (v.type == REG_BINARY) snprintf(b, sizeof b, "hex:");
        else snprintf(b, sizeof b, "hex(%x):", v.type);
        *out += b;
        for (size_t i = 0; i < v.data.size(); i++) {
            // Breaks the line after every 24 bytes. The comma stays before the backslash, so the
            // joined line reads as one list.
            if (i) *out += (i % 24 == 0) ? ",\\\n  " : ",";
            snprintf(b, sizeof b, "%02x", v.data[i]);
            *out += b;
        }
    }
    *out += "\n";
}

// A root without values gets no header, but an empty subkey does, because the header is the only
// record that the key exists.
void writeKey(std::string* out, const std::string& path, const Key& k, bool isRoot) {
    if (!isRoot || !k.values.empty()) {
        *out += "\n[" + path + "]\n";
        for (const Value& v : k.values) writeValue(out, v);
    }
    // Subkeys come after the key's own values, since a value line belongs to the nearest header
    // above it.
    for (const auto& s : k.subkeys) writeKey(out, path + "\\" + keyNameText(s->name), *s, false);
}

}  // namespace

// Compares unit by unit, so names of different length in UTF-16 units never match.
bool NameEquals(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i] && towlower16(a[i]) != towlower16(b[i])) return false;
    return true;
}

Key* Key::FindSub(const std::u16string& n) const {
    for (const auto& s : subkeys)
        if (NameEquals(s->name, n)) return s.get();
    return nullptr;
}

// Does not look for an existing name; call FindSub first, as Parse does. The returned pointer
// survives later additions, because the vector holds pointers to keys.
Key* Key::AddSub(const std::u16string& n) {
    subkeys.push_back(std::make_unique<Key>());
    subkeys.back()->name = n;
    return subkeys.back().get();
}

// Frees the key with everything below it, so pointers into that subtree become invalid.
bool Key::RemoveSub(const std::u16string& n) {
    for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
        if (NameEquals((*it)->name, n)) {
            subkeys.erase(it);
            return true;
        }
    }
    return false;
}

// The result points into the vector of values and is invalid once a value is added or removed.
Value* Key::FindValue(const std::u16string& n) {
    for (auto& v : values)
        if (NameEquals(v.name, n)) return &v;
    return nullptr;
}

bool Key::RemoveValue(const std::u16string& n) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (NameEquals(it->name, n)) {
            values.erase(it);
            return true;
        }
    }
    return false;
}

void Tree::Clear() {
    for (auto& r : roots) {
        r.values.clear();
        r.subkeys.clear();
    }
}

const char* RootName(int root) { return root >= 0 && root < kRootCount ? kRootNames[root] : "?"; }

void NormaliseData(DWORD type, std::vector<uint8_t>* d) {
    if (d->size() % 2) return;
    // Tests the back-th UTF-16 unit from the end, reading the size anew so that units just
    // inserted count.
    auto lastIsZero = [&](size_t back) {
        size_t n = d->size();
        return n >= 2 * back && (*d)[n - 2 * back] == 0 && (*d)[n - 2 * back + 1] == 0;
    };
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        if (!lastIsZero(1)) d->insert(d->end(), {0, 0});
    } else if (type == REG_MULTI_SZ) {
        if (!lastIsZero(1)) d->insert(d->end(), {0, 0});
        // The size test leaves an empty list with a single terminator. The text a without any
        // terminator passes both steps and becomes a 0 0.
        if (d->size() >= 4 && !lastIsZero(2)) d->insert(d->end(), {0, 0});
    }
}

void Parse(const std::string& textIn, Tree* tree, std::vector<std::string>* problems) {
    tree->Clear();
    std::string text = textIn;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    // Split into lines; a value line ending in a backslash goes on in the next line.
    std::vector<std::pair<int, std::string>> lines;
    size_t pos = 0;
    // Counts physical lines; a joined line keeps the number of its first part for messages.
    int lineNo = 0;
    bool joining = false;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        lineNo++;
        pos = nl + 1;
        if (joining) {
            // A continuation is appended before the checks for blank and comment lines, so it is
            // never skipped as one. Its leading blanks are already trimmed.
            lines.back().second += line;
        } else {
            if (line.empty() || line[0] == ';' || line[0] == '#') {
                if (nl == text.size()) break;
                continue;
            }
            lines.push_back({lineNo, line});
        }
        std::string& cur = lines.back().second;
        // Headers never continue, as a backslash there separates key names.
        joining = cur[0] != '[' && !cur.empty() && cur.back() == '\\';
        if (joining) cur.pop_back();
        if (nl == text.size()) break;
    }

    Key* current = nullptr;
    for (auto& [no, line] : lines) {
        char where[32];
        snprintf(where, sizeof where, "line %d: ", no);
        if (line[0] == '[') {
            // Cleared first, so values below a bad header are reported instead of landing in the
            // previous key.
            current = nullptr;
            // Searching from the right allows ']' inside a key name.
            size_t close = line.rfind(']');
            if (close == std::string::npos || !atEnd(line, close + 1)) {
                problems->push_back(std::string(where) + "section without ']'");
                continue;
            }
            std::string path = line.substr(1, close - 1);
            std::vector<std::string> parts;
            size_t p = 0;
            for (;;) {
                size_t bs = path.find('\\', p);
                std::string part = path.substr(p, bs == std::string::npos ? std::string::npos : bs - p);
                // Doubled, leading and trailing backslashes add no empty names.
                if (!part.empty()) parts.push_back(part);
                if (bs == std::string::npos) break;
                p = bs + 1;
            }
            int root = -1;
            for (int r = 0; r < kRootCount && !parts.empty(); r++)
                if (asciiEqualNoCase(parts[0], kRootNames[r]) || asciiEqualNoCase(parts[0], kRootShort[r])) root = r;
            if (root < 0) {
                problems->push_back(std::string(where) + "unknown root key; its values are ignored");
                continue;
            }
            Key* k = &tree->roots[root];
            for (size_t j = 1; j < parts.size(); j++) {
                std::u16string n;
                for (size_t b = 0; b < parts[j].size();) decodeChar(parts[j], &b, &n);
                Key* s = k->FindSub(n);
                // Keys are reused, so a section that appears twice is merged and missing parents
                // are created on the way.
                k = s ? s : k->AddSub(n);
            }
            current = k;
            continue;
        }
        if (!current) {
            problems->push_back(std::string(where) + "value outside a valid section");
            continue;
        }
        Value v;
        std::string why;
        if (!parseValueLine(line, &v, &why)) {
            problems->push_back(std::string(where) + why);
            continue;
        }
        // For a repeated name the last line wins, while the value keeps its first position and
        // spelling.
        if (Value* old = current->FindValue(v.name)) {
            old->type = v.type;
            old->data = std::move(v.data);
        } else {
            current->values.push_back(std::move(v));
        }
    }
}

std::string Serialize(const Tree& tree) {
    std::string out =
        "; Registry of the controller. [ROOT\\Key\\Sub] starts a key; its values follow as\n"
        "; \"Name\"=sz:\"text\" | expand_sz:\"text\" | multi_sz:\"a\",\"b\" | dword:0000000a | hex:01,02 |\n"
        "; hex(N):... (type N); @ names the unnamed value. A value line ending in \\ goes on in the next.\n";
    for (int r = 0; r < kRootCount; r++) writeKey(&out, kRootNames[r], tree.roots[r], true);
    return out;
}

}  // namespace k7::reg
