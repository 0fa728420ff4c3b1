// CColVal: one typed value of one column. Holds the binary form that the record file stores (8
// bytes; for texts a pointer to an owned buffer), parses and prints the text form that clients use,
// and orders values for WHERE and ORDER BY.
#pragma once

#include <cstddef>

#include "cyalist.h"
#include "plat/types.h"
#include "storage/coltypes.h"

class CColDef;

class CColVal : public CyaObj {
public:
    // A null text leaves the value absent.
    explicit CColVal(CColDef* def, const char* text = nullptr);
    ~CColVal() override;
    CColVal(const CColVal&) = delete;
    CColVal& operator=(const CColVal&) = delete;

    // Clears, then parses the text by the column's type; null leaves the value absent (true).
    bool SetVal(const char* text);
    void Clear();
    // BT_STRING only.
    bool SetStr(const char* text);
    const char* GetStr() const;
    // The stored form (for BT_STRING the slot of the text pointer).
    BYTE* GetData() { return mVal.bytes; }
    const BYTE* GetData() const { return mVal.bytes; }
    // From raw bytes of the stored form; a BT_STRING reads them as text.
    bool SetData(const void* raw);
    bool CopyVal(const CColVal* other);
    // Re-binds to another column of the same type; false for another type.
    bool SetColDef(CColDef* def);
    CColDef* GetColDef() const { return mColDef; }

    bool IsSet() const;
    bool IsEqual(const CColVal* other) const;
    // -1, 0 or +1.
    int Order(const CColVal* other) const;
    // Order, then the operator code (OP_EQ ... OP_GE); other codes give false.
    bool Compare(const CColVal* other, SHORT op) const;
    // Text form into out (always terminated, cut at size - 1); gives the length written.
    int GetText(char* out, size_t size) const;

    SHORT GetType() const;
    // Allocated size of the text buffer.
    WORD GetBufSize() const { return mBufSize; }

    // Room GetText needs for any value but a text.
    static constexpr size_t kTextRoom = 160;

private:
    CColDef* mColDef;
    WORD mBufSize;
    union {
        BYTE bytes[8];
        char* text;
    } mVal;

    bool parseNumber(const char* text, bool isNumber);
    bool parseFloat(const char* text);
    bool parseDate(const char* text);
};
