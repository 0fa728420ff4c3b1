// CTextFile: the scanner of DBSchema.txt. Holds the whole file in memory behind a zero byte and hands
// out tokens line by line. Lines end with CR LF: a token read at the CR is empty and marks the end of
// the line, and NextLine moves on behind the LF.
#pragma once

#include <cstddef>

#include "cyalist.h"
#include "plat/types.h"

class CTextFile : public CyaObj {
public:
    CTextFile();
    ~CTextFile() override;
    CTextFile(const CTextFile&) = delete;
    CTextFile& operator=(const CTextFile&) = delete;

    // Reads the whole file (8-bit path of at most 64 characters); position at its start.
    bool Open(const char* path);
    // The same for a text in memory (the reader keeps its own copy).
    bool SetText(const char* text, size_t len);
    void Close();

    bool AtEnd() const;
    void NextLine();
    // Next token into buf (at most size - 1 characters, always terminated); empty at a line end.
    void GetToken(char* buf, size_t size);

    // Position in the text, for readers that look ahead or take raw text.
    size_t GetPos() const { return mPos; }
    void SetPos(size_t pos);
    const char* Text() const { return mText; }
    size_t Length() const { return mLen; }

private:
    HANDLE mFile;
    char* mText;
    size_t mLen;
    size_t mPos;
};
