// File version blocks: the ".k7ver" section that the build embeds (see cmake/k7ver.c.in) is found
// through the ELF section headers, never by searching the file for its magic (this very library
// holds that magic as data), and turned into a self-contained block in the caller's memory:
//
//   0  "K7VI"             4  DWORD size of the whole block
//   8  WORD language     10  WORD code page        12  DWORD number of entries
//   16 entries: WORD key length, WORD value length (characters with terminator), key, value (wide)
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "plat/root.h"
#include "plat/text.h"
#include "plat/version.h"

namespace {

constexpr char kSectionName[] = ".k7ver";
// Five bytes make up the magic, the four letters and the byte 1. The literal's terminating zero is
// not part of it, so parseSection takes sizeof minus one.
constexpr char kSectionMagic[] = "K7VB\001";  // as the build writes it
constexpr char kBlockMagic[4] = {'K', '7', 'V', 'I'};
// 4 bytes magic + 4 size + 2 language + 2 code page + 4 count = 16, so the first entry starts here
// for buildBlock and VerQueryValueW alike.
constexpr size_t kBlockHeader = 16;
constexpr uint64_t kMaxSection = 64 * 1024;      // a version block is a few hundred bytes
// Upper bound on the section-name table, which FindSection loads into memory as a whole.
constexpr uint64_t kMaxStrtab = 16 * 1024 * 1024;

// Parsed form between parseSection and buildBlock. Entries keep the order of the section and may
// repeat a key; a query then returns the first match.
struct VersionInfo {
    WORD lang = 0;
    WORD codePage = 0;
    std::vector<std::pair<std::u16string, std::u16string>> entries;
};

// Owns the descriptor, hence no copies: two owners would close the same one. Open must succeed
// before FindSection, and is called once per object because it overwrites fd_ without closing an
// earlier descriptor.
class ElfFile {
public:
    ElfFile() = default;
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
    ~ElfFile() {
        if (fd_ >= 0) close(fd_);
    }

    // The failures after open() leave the descriptor in fd_ for the destructor to close. Opening a
    // directory read-only succeeds, so the file type has to be tested separately.
    DWORD Open(const std::string& path) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // follows symbolic links
        if (fd_ < 0) return errnoToError(errno);
        struct stat st;
        if (fstat(fd_, &st) != 0) return ERROR_CANTREAD;
        if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        if (!S_ISREG(st.st_mode)) return ERROR_RESOURCE_DATA_NOT_FOUND;
        // Taken once; the range checks in Read and FindSection measure against this value.
        size_ = static_cast<uint64_t>(st.st_size);
        return ERROR_SUCCESS;
    }

    // Reads [off, off + len) of the file; false when it does not lie wholly inside.
    bool Read(uint64_t off, uint64_t len, std::vector<unsigned char>* out) const {
        // Comparing len with the remainder avoids the sum off + len, which could wrap. With size_
        // 100 and off 90, a len of 20 fails because only 10 bytes remain; the first test keeps the
        // subtraction from going below zero.
        if (off > size_ || len > size_ - off) return false;
        out->resize(len);
        size_t done = 0;
        while (done < len) {
            // pread may deliver fewer bytes than asked for, so the loop continues behind what has
            // arrived.
            ssize_t n = pread(fd_, out->data() + done, len - done, static_cast<off_t>(off + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero here means the file became shorter after Open took its size. That counts as
            // failure, since the rest of the buffer holds no file data.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The content of section `name`, or an error code.
    DWORD FindSection(const char* name, std::vector<unsigned char>* out) {
        std::vector<unsigned char> ident;
        // A file too short for the identification or without the ELF magic simply has no version
        // data. Damage found after this point is reported as a bad image instead.
        if (!Read(0, EI_NIDENT, &ident) || memcmp(ident.data(), ELFMAG, SELFMAG) != 0)
            return ERROR_RESOURCE_DATA_NOT_FOUND;
        if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) return ERROR_BAD_EXE_FORMAT;
        if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) return ERROR_BAD_EXE_FORMAT;
        // Both flags must be set before the first u16, u32, u64 or section() call, because they
        // select field layout and byte order.
        wide_ = ident[EI_CLASS] == ELFCLASS64;
        big_ = ident[EI_DATA] == ELFDATA2MSB;

        std::vector<unsigned char> eh;
        if (!Read(0, wide_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), &eh)) return ERROR_BAD_EXE_FORMAT;
        uint64_t shoff = wide_ ? u64(&eh[offsetof(Elf64_Ehdr, e_shoff)]) : u32(&eh[offsetof(Elf32_Ehdr, e_shoff)]);
        // e_shentsize, e_shnum and e_shstrndx are adjacent 16-bit fields in both classes, so one
        // offset plus 2 and 4 reaches all three.
        size_t entOff = wide_ ? offsetof(Elf64_Ehdr, e_shentsize) : offsetof(Elf32_Ehdr, e_shentsize);
        uint64_t entsize = u16(&eh[entOff]);
        uint64_t shnum = u16(&eh[entOff + 2]);
        uint64_t strndx = u16(&eh[entOff + 4]);
        if (shoff == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;  // no section table
        // Larger entries are accepted because the table is walked in steps of entsize. Smaller
        // ones would make section() read past the entry.
        if (entsize < (wide_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr))) return ERROR_BAD_EXE_FORMAT;

        // Section 0 carries the real count and string-table index when they do not fit the header.
        std::vector<unsigned char> sh0;
        if (!Read(shoff, entsize, &sh0)) return ERROR_BAD_EXE_FORMAT;
        if (shnum == 0) shnum = section(sh0.data()).size;
        if (strndx == SHN_XINDEX) strndx = section(sh0.data()).link;
        if (shnum == 0 || strndx == SHN_UNDEF) return ERROR_RESOURCE_DATA_NOT_FOUND;
        // The division bounds the count without overflow: a 6400-byte file with 64-byte entries
        // can hold at most 100. It also keeps shnum * entsize below within size_, and entsize
        // cannot be zero after the check above.
        if (strndx >= shnum || shnum > size_ / entsize) return ERROR_BAD_EXE_FORMAT;

        std::vector<unsigned char> table;
        if (!Read(shoff, shnum * entsize, &table)) return ERROR_BAD_EXE_FORMAT;
        Section strtab = section(&table[strndx * entsize]);
        std::vector<unsigned char> names;
        // A NOBITS section occupies no bytes in the file, so its offset and size describe nothing
        // that could be read.
        if (strtab.type == SHT_NOBITS || strtab.size > kMaxStrtab || !Read(strtab.offset, strtab.size, &names))
            return ERROR_BAD_EXE_FORMAT;

        // The terminator is compared too, 7 bytes for ".k7ver", so a longer name such as ".k7ver2"
        // does not match.
        size_t nameLen = strlen(name) + 1;
        // Entry 0 is reserved by ELF and never names a real section.
        for (uint64_t i = 1; i < shnum; i++) {
            Section s = section(&table[i * entsize]);
            // The offset is checked first so that the subtraction cannot wrap and memcmp stays
            // inside the name table.
            if (s.name >= names.size() || names.size() - s.name < nameLen ||
                memcmp(&names[s.name], name, nameLen) != 0)
                continue;
            // The first section with the name decides; an unusable one ends the search with an
            // error.
            if (s.type == SHT_NOBITS || s.size > kMaxSection) return ERROR_INVALID_DATA;
            if (!Read(s.offset, s.size, out)) return ERROR_BAD_EXE_FORMAT;
            return ERROR_SUCCESS;
        }
        return ERROR_RESOURCE_DATA_NOT_FOUND;
    }

private:
    // Section header in host byte order, with 32-bit offsets and sizes widened, so that
    // FindSection needs one path for both classes.
    struct Section {
        uint32_t name;
        uint32_t type;
        uint64_t offset;
        uint64_t size;
        uint32_t link;
    };

    // ENOTDIR means that a component in the middle of the path is no directory, which differs from
    // a missing file. Unlisted causes, such as running out of descriptors, become ERROR_CANTOPEN.
    static DWORD errnoToError(int e) {
        switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return ERROR_CANTOPEN;
        }
    }

    // Assembles n bytes in the file's byte order, independent of host order and alignment. The
    // bytes 12 34 (hex) give 0x3412 in a little-endian file and 0x1234 in a big-endian one.
    uint64_t get(const unsigned char* p, int n) const {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[big_ ? n - 1 - i : i]) << (8 * i);
        return v;
    }
    uint64_t u16(const unsigned char* p) const { return get(p, 2); }
    uint64_t u32(const unsigned char* p) const { return get(p, 4); }
    uint64_t u64(const unsigned char* p) const { return get(p, 8); }

    // p must point to at least a full section header of the file's class; FindSection ensures this
    // through its entsize check.
    Section section(const unsigned char* p) const {
        Section s;
        if (wide_) {
            s.name = static_cast<uint32_t>(u32(p + offsetof(Elf64_Shdr, sh_name)));
            s.type = static_cast<uint32_t>(u32(p + offsetof(Elf64_Shdr, sh_type)));
            s.offset = u64(p + offsetof(Elf64_Shdr, sh_offset));
            s.size = u64(p + offsetof(Elf64_Shdr, sh_size));
            s.link = static_cast<uint32_t>(u32(p + offsetof(Elf64_Shdr, sh_link)));
        } else {
            s.name = static_cast<uint32_t>(u32(p + offsetof(Elf32_Shdr, sh_name)));
            s.type = static_cast<uint32_t>(u32(p + offsetof(Elf32_Shdr, sh_type)));
            s.offset = u32(p + offsetof(Elf32_Shdr, sh_offset));
            s.size = u32(p + offsetof(Elf32_Shdr, sh_size));
            s.link = static_cast<uint32_t>(u32(p + offsetof(Elf32_Shdr, sh_link)));
        }
        return s;
    }

    int fd_ = -1;
    uint64_t size_ = 0;
    bool wide_ = false;
    bool big_ = false;
};

// The next NUL-terminated text at *pos, or false when the section ends first.
bool nextText(const std::vector<unsigned char>& sec, size_t* pos, std::string* out) {
    // *pos never exceeds the section size, as it moves only to just behind a NUL that was found.
    // At the very end zero bytes are searched and the result is false.
    const void* end = memchr(sec.data() + *pos, 0, sec.size() - *pos);
    if (!end) return false;
    size_t len = static_cast<size_t>(static_cast<const unsigned char*>(end) - (sec.data() + *pos));
    out->assign(reinterpret_cast<const char*>(sec.data() + *pos), len);
    *pos += len + 1;
    return true;
}

// Stops at the first character that is no hex digit and leaves *pos there, so the caller checks
// the separator. In "0407 04E4" the first call yields 0x0407 with *pos at 4, the second 0x04E4
// with *pos at 9.
bool parseHexWord(const std::string& s, size_t* pos, WORD* out) {
    unsigned v = 0;
    size_t digits = 0;
    for (; *pos < s.size() && isxdigit(static_cast<unsigned char>(s[*pos])); ++*pos, ++digits) {
        char c = static_cast<char>(tolower(static_cast<unsigned char>(s[*pos])));
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        // Tested after each digit, so v is at most 0xFFFF before the next multiplication and
        // cannot overflow however many digits follow.
        if (v > 0xFFFF) return false;
    }
    *out = static_cast<WORD>(v);
    return digits > 0;
}

// The section as the build writes it: magic, translation "LLLL CCCC", key/value pairs, empty key.
// The first block counts should the linker have joined several.
bool parseSection(const std::vector<unsigned char>& sec, VersionInfo* info) {
    const size_t magicLen = sizeof kSectionMagic - 1;
    if (sec.size() < magicLen || memcmp(sec.data(), kSectionMagic, magicLen) != 0) return false;
    size_t pos = magicLen;
    std::string text;
    if (!nextText(sec, &pos, &text)) return false;
    size_t t = 0;
    if (!parseHexWord(text, &t, &info->lang) || t >= text.size() || text[t] != ' ') return false;
    t++;
    // Nothing may follow the code page, not even a space.
    if (!parseHexWord(text, &t, &info->codePage) || t != text.size()) return false;
    for (;;) {
        std::string key, value;
        if (!nextText(sec, &pos, &key)) return false;
        // The empty key is the regular end, and bytes behind it are not looked at. A section that
        // runs out before it is rejected, even if the pairs so far were complete.
        if (key.empty()) return true;
        if (!nextText(sec, &pos, &value)) return false;
        info->entries.emplace_back(k7::Widen(key), k7::Widen(value));
    }
}

// These four helpers copy bytes instead of casting, since a caller's block may lie at any address.
// Values are in host byte order on both the writing and the reading side.
void put16(std::vector<unsigned char>* b, size_t at, WORD v) { memcpy(b->data() + at, &v, 2); }
void put32(std::vector<unsigned char>* b, size_t at, DWORD v) { memcpy(b->data() + at, &v, 4); }
WORD get16(const unsigned char* p) {
    WORD v;
    memcpy(&v, p, 2);
    return v;
}
DWORD get32(const unsigned char* p) {
    DWORD v;
    memcpy(&v, p, 4);
    return v;
}

// Computes the full size first, then fills the buffer in a second pass over the same entries. Key
// "A" with value "1.0" takes 4 + 2 * 2 + 2 * 4 = 16 bytes. Lengths must fit a WORD with the
// terminator, which readBlock checks beforehand.
std::vector<unsigned char> buildBlock(const VersionInfo& info) {
    size_t size = kBlockHeader;
    for (const auto& [k, v] : info.entries) size += 4 + 2 * (k.size() + 1) + 2 * (v.size() + 1);
    std::vector<unsigned char> b(size, 0);
    memcpy(b.data(), kBlockMagic, 4);
    put32(&b, 4, static_cast<DWORD>(size));
    put16(&b, 8, info.lang);
    put16(&b, 10, info.codePage);
    put32(&b, 12, static_cast<DWORD>(info.entries.size()));
    size_t at = kBlockHeader;
    for (const auto& [k, v] : info.entries) {
        put16(&b, at, static_cast<WORD>(k.size() + 1));
        put16(&b, at + 2, static_cast<WORD>(v.size() + 1));
        at += 4;
        // c_str() supplies the terminator that is copied along, so a query can hand out a pointer
        // to the text inside the block.
        memcpy(b.data() + at, k.c_str(), 2 * (k.size() + 1));
        at += 2 * (k.size() + 1);
        memcpy(b.data() + at, v.c_str(), 2 * (v.size() + 1));
        at += 2 * (v.size() + 1);
    }
    return b;
}

// The block of a controller file, or an error code.
DWORD readBlock(LPCWSTR file, std::vector<unsigned char>* block) {
    // *block is assigned only on success; each error return leaves it as it was.
    if (!file || !*file) return ERROR_INVALID_PARAMETER;
    ElfFile elf;
    DWORD err = elf.Open(k7::MapPath(file));
    std::vector<unsigned char> sec;
    if (err == ERROR_SUCCESS) err = elf.FindSection(kSectionName, &sec);
    if (err != ERROR_SUCCESS) return err;
    VersionInfo info;
    // Keys and values of the block carry 16-bit lengths.
    if (!parseSection(sec, &info)) return ERROR_INVALID_DATA;
    // The stored length includes the terminator, so 0xFFFE characters are the most that fit,
    // stored as 0xFFFF.
    for (const auto& [k, v] : info.entries)
        if (k.size() >= 0xFFFF || v.size() >= 0xFFFF) return ERROR_INVALID_DATA;
    *block = buildBlock(info);
    return ERROR_SUCCESS;
}

bool equalNoCase(const WCHAR* a, size_t alen, const WCHAR* b, size_t blen) {
    if (alen != blen) return false;
    for (size_t i = 0; i < alen; i++)
        if (towlower16(a[i]) != towlower16(b[i])) return false;
    return true;
}

bool equalNoCase(const std::u16string& a, const char16_t* b) {
    return equalNoCase(a.data(), a.size(), b, std::char_traits<char16_t>::length(b));
}

// "040704E4": exactly eight hex digits, language then code page.
bool parseTranslation(const std::u16string& s, WORD* lang, WORD* cp) {
    // Eight digits fill the 32 bits exactly. "040704E4" becomes 0x040704E4, split into language
    // 0x0407 and code page 0x04E4. The outputs are written only on success.
    if (s.size() != 8) return false;
    DWORD v = 0;
    for (char16_t c : s) {
        unsigned d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return false;
        v = v * 16 + d;
    }
    *lang = static_cast<WORD>(v >> 16);
    *cp = static_cast<WORD>(v & 0xFFFF);
    return true;
}

}  // namespace

// Builds the whole block just to learn its size, and returns 0 with the last error set on failure.
// The handle carries no information and is merely zeroed.
DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
    if (handle) *handle = 0;
    std::vector<unsigned char> block;
    DWORD err = readBlock(file, &block);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(block.size());
}

// Reads the file anew, so a file replaced since the size query may need more room and then fails
// with ERROR_INSUFFICIENT_BUFFER. A larger buffer is fine; the bytes behind the block stay
// untouched.
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD, DWORD size, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<unsigned char> block;
    DWORD err = readBlock(file, &block);
    if (err == ERROR_SUCCESS && size < block.size()) err = ERROR_INSUFFICIENT_BUFFER;
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    memcpy(data, block.data(), block.size());
    return TRUE;
}

// Returns pointers into the caller's block, valid only as long as that memory is. The length
// counts bytes for the translation but characters with terminator for strings. len may be null,
// buffer may not.
BOOL VerQueryValueW(const LPVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* len) {
    if (buffer) *buffer = nullptr;
    if (len) *len = 0;
    const unsigned char* b = static_cast<const unsigned char*>(block);
    if (!b || !subBlock || !buffer || memcmp(b, kBlockMagic, 4) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD size = get32(b + 4);
    // Path components; the leading backslash is optional.
    std::vector<std::u16string> parts;
    std::u16string cur;
    const WCHAR* p = subBlock;
    while (*p == u'\\') p++;
    // "\StringFileInfo\040704E4\FileVersion" yields three parts. A doubled backslash inside the
    // path yields an empty part, which keeps the path from matching.
    for (; *p; p++) {
        if (*p == u'\\') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(*p);
        }
    }
    parts.push_back(cur);

    // Language and code page lie next to each other at offsets 8 and 10, so the pair is returned
    // in place as 4 bytes.
    if (parts.size() == 2 && equalNoCase(parts[0], u"VarFileInfo") && equalNoCase(parts[1], u"Translation")) {
        *buffer = const_cast<unsigned char*>(b + 8);
        if (len) *len = 4;
        return TRUE;
    }
    WORD lang, cp;
    // lang and cp are read only after parseTranslation has set them. The block holds a single
    // translation, and asking for another one ends in not found.
    if (parts.size() == 3 && equalNoCase(parts[0], u"StringFileInfo") && parseTranslation(parts[1], &lang, &cp) &&
        lang == get16(b + 8) && cp == get16(b + 10)) {
        const DWORD count = get32(b + 12);
        size_t at = kBlockHeader;
        std::u16string key;
        // Walks the entries by their lengths. An entry at 16 with lengths 2 and 4 has its key at
        // 20, its value at 24, and the next entry at 32.
        for (DWORD i = 0; i < count && at + 4 <= size; i++) {
            size_t klen = get16(b + at), vlen = get16(b + at + 2);
            size_t keyAt = at + 4, valAt = keyAt + 2 * klen;
            // Lengths include the terminator, so zero is malformed and would make klen - 1 wrap.
            // An entry reaching beyond the block's size also ends the search.
            if (klen == 0 || vlen == 0 || valAt + 2 * vlen > size) break;
            key.resize(klen - 1);
            memcpy(key.data(), b + keyAt, 2 * (klen - 1));
            if (equalNoCase(key.data(), key.size(), parts[2].data(), parts[2].size())) {
                *buffer = const_cast<unsigned char*>(b + valAt);
                if (len) *len = static_cast<UINT>(vlen);
                return TRUE;
            }
            at = valAt + 2 * vlen;
        }
    }
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
}
