/*
 * Keeps what the schema declares for one column and owns copies of its name and default text, each
 * cut to 31 characters. The setters replace the old copy and return false when memory runs out.
 */
#include "storage/coldef.h"

#include <cstring>
#include <new>

namespace {
constexpr size_t kNameMax = 31;

char* dupText(const char* s, size_t max) {
    size_t n = strnlen(s, max);
    char* d = new (std::nothrow) char[n + 1];
    if (!d) return nullptr;
    memcpy(d, s, n);
    d[n] = 0;
    return d;
}
}  // namespace

CColDef::CColDef(CDBTable* table, LONG index)
    : mName(nullptr), mLength(0), mType(0), mPrecision(-1), mTable(table), mIndex(index), mDefault(nullptr),
      mFlags(0) {}

CColDef::~CColDef() {
    delete[] mName;
    delete[] mDefault;
}

bool CColDef::SetName(const char* name) {
    delete[] mName;
    mName = dupText(name ? name : "", kNameMax);
    return mName != nullptr;
}

void CColDef::SetType(SHORT type, LONG precision) {
    mType = type;
    mPrecision = precision;
    // Integers and floats need 8 bytes because their set byte lies at offset 4, behind the 32-bit
    // value.
    mLength = type == BT_NUMBER || type == BT_STRING ? 4 : 8;
}

bool CColDef::SetDefault(const char* text) {
    delete[] mDefault;
    mDefault = dupText(text ? text : "", kNameMax);
    return mDefault != nullptr;
}
