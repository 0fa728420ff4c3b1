/*
 * Looks up one value in an ini file. GetSetting loads the whole text through readFile, then walks
 * its lines once, remembering whether the last section header matched. The first matching key
 * wins, and a section that appears twice is searched in both places. Output is written only on
 * success.
 */
#include "getsetting.h"

#include <cstring>
#include <string>

#include "plat/files.h"
#include "plat/text.h"

namespace {

// Ini files are small; a larger file is not one.
constexpr DWORD kMaxIniSize = 1 << 20;

bool readFile(const char* file, std::string* text) {
    WCHAR path[MAX_PATH];
    k7::WidenInto(file, path, MAX_PATH);
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        // Checked before appending, so the text never grows past the limit; an oversized file
        // fails as a whole instead of being cut.
        if (text->size() + got > kMaxIniSize) {
            ok = false;
            break;
        }
        text->append(buf, got);
    }
    CloseHandle(h);
    return ok;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool sameName(const std::string& a, const char* b) {
    if (a.size() != strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast to unsigned keeps characters above 127, such as umlauts, from turning negative
        // before they are widened and lowered.
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (towlower16(k7::Cp1252ToWide(x)) != towlower16(k7::Cp1252ToWide(y))) return false;
    }
    return true;
}

}  // namespace

bool GetSetting(char* output, const char* file, const char* section, const char* key) {
    if (!output || !file || !section || !key) return false;
    std::string text;
    if (!readFile(file, &text)) return false;
    bool inSection = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // For "[ Net ]" the bracket is found at 6, and the 5 characters before it trim to
            // "Net". A header without closing bracket ends the current section.
            inSection = close != std::string::npos && sameName(trim(line.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || !sameName(trim(line.substr(0, eq)), key)) continue;
        std::string value = trim(line.substr(eq + 1));
        // The size check keeps a lone quote from counting as a pair. Blanks inside the quotes
        // survive, since nothing is trimmed afterwards.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        size_t n = value.size() < static_cast<size_t>(kSettingMax) ? value.size() : kSettingMax;
        memcpy(output, value.data(), n);
        output[n] = 0;
        return true;
    }
    return false;
}
