/*
 * Loads a text whole and scans it for tokens by moving one position forward. Open and SetText both
 * end with a private copy followed by a zero byte, and the scanning loops stop at that byte
 * instead of comparing with the length. A caller reads tokens until an empty one and then calls
 * NextLine, since GetToken does not pass a CR.
 */
#include "server/textfile.h"

#include <cstring>
#include <new>

#include "plat/files.h"
#include "plat/text.h"

namespace {
constexpr size_t kMaxPath = 64;

// Bytes above 32 as signed 8-bit numbers: the bytes 128 to 255 count as blanks.
inline bool isWordByte(char c) { return static_cast<signed char>(c) > 32; }
}  // namespace

CTextFile::CTextFile() : mFile(INVALID_HANDLE_VALUE), mText(nullptr), mLen(0), mPos(0) {}

CTextFile::~CTextFile() { Close(); }

void CTextFile::Close() {
    if (mFile != INVALID_HANDLE_VALUE) CloseHandle(mFile);
    mFile = INVALID_HANDLE_VALUE;
    delete[] mText;
    mText = nullptr;
    mLen = mPos = 0;
}

bool CTextFile::Open(const char* path) {
    // The old text goes first, so a failed Open leaves an empty reader.
    Close();
    if (!path || strlen(path) > kMaxPath) return false;
    WCHAR wpath[kMaxPath + 1];
    k7::WidenInto(path, wpath, kMaxPath + 1);
    // The handle stays open until Close; meanwhile others may read the file but not open it for
    // writing.
    mFile = CreateFileW(wpath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mFile == INVALID_HANDLE_VALUE) return false;
    DWORD size = GetFileSize(mFile, nullptr);
    if (size == INVALID_FILE_SIZE) {
        Close();
        return false;
    }
    mText = new (std::nothrow) char[size + 1];
    if (!mText) {
        Close();
        return false;
    }
    DWORD got = 0;
    if (!ReadFile(mFile, mText, size, &got, nullptr) || got != size) {
        Close();
        return false;
    }
    mText[size] = 0;
    mLen = size;
    mPos = 0;
    return true;
}

bool CTextFile::SetText(const char* text, size_t len) {
    Close();
    mText = new (std::nothrow) char[len + 1];
    if (!mText) return false;
    if (len) memcpy(mText, text, len);
    mText[len] = 0;
    mLen = len;
    return true;
}

// A zero byte inside the text ends it too, even before mLen.
bool CTextFile::AtEnd() const { return !mText || mText[mPos] == 0; }

// Clamped to mLen, where the zero byte stands, so that mText[mPos] stays readable.
void CTextFile::SetPos(size_t pos) { mPos = pos <= mLen ? pos : mLen; }

void CTextFile::NextLine() {
    if (!mText) return;
    while (mText[mPos] && mText[mPos] != '\n') ++mPos;
    if (mText[mPos] == '\n') ++mPos;
}

void CTextFile::GetToken(char* buf, size_t size) {
    if (!buf || size == 0) return;
    buf[0] = 0;
    // Skipping stops at a CR but passes an LF, so a text with bare LF lines reads as one long
    // line.
    if (!mText) return;
    while (mText[mPos] && mText[mPos] != '\r' && !isWordByte(mText[mPos])) ++mPos;
    size_t n = 0;
    if (mText[mPos] == '"') {
        // The closing quote stays: whatever follows on the line is read as a quoted token again.
        ++mPos;
        while (n + 1 < size && mText[mPos] && mText[mPos] != '"' && mText[mPos] != '\r') buf[n++] = mText[mPos++];
    } else {
        while (n + 1 < size && isWordByte(mText[mPos])) buf[n++] = mText[mPos++];
    }
    buf[n] = 0;
}
