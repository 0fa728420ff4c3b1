/*
 * Decides whether a statement sent for a remote user may run. checkAccessPrefix cuts the address
 * field off the text, switches the check on with right 0 and takes the user's level from the last
 * address found or, failing that, from table Zugriff through lookup. requiredLevel works out
 * separately which level a statement needs, and accessAllowed compares the two. The prefix must be
 * handled before the statement is judged, since the right it sets stays in force until the check
 * is switched off.
 */
#include "access/access.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "plat/winsock.h"
#include "server/debugout.h"
#include "server/strutil.h"
#include "sql/csql.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/pfile.h"
#include "storage/recindex.h"

namespace {

const char* const kDescriptiveCols[] = {"BEZ", "DIM", "DELTA", "INTERVALL", "ORT", "TYP", "ZUST"};
const char* const kPlantTables[] = {"GW", "ZeitPrg", "Feiertag", "SubSys"};

// The column test of table IP looks at the text from its 15th character up to its 150th.
constexpr size_t kScanFrom = 14;
// This bounds where a word may begin: at index 149 at the latest, while its tail and the "=" may
// lie beyond.
constexpr size_t kScanTo = 150;

bool isPlantTable(const char* t) {
    for (const char* p : kPlantTables)
        if (StrEqualNoCase(t, p)) return true;
    return false;
}

// One of the words at text, then blanks, then "=".
bool columnWordAt(const char* text) {
    for (const char* w : kDescriptiveCols) {
        size_t n = strlen(w);
        // What stands before the word is not looked at, so "MYTYP = 1" matches at its TYP.
        if (!StrEqualNoCaseN(text, w, n)) continue;
        const char* p = text + n;
        while (*p == ' ') ++p;
        if (*p == '=') return true;
    }
    return false;
}

bool namesDescriptiveColumn(const char* text, CyaList* setValues) {
    size_t len = strlen(text);
    for (size_t i = kScanFrom; i < len && i < kScanTo; ++i)
        if (columnWordAt(text + i)) return true;
    // The text scan misses what stands beyond its range or behind a TAB: the columns the statement
    // sets count as well.
    if (setValues)
        for (LONG i = 0; i < setValues->GetCount(); ++i) {
            CColVal* v = static_cast<CColVal*>(setValues->GetAt(i));
            if (!v || !v->GetColDef()) continue;
            for (const char* w : kDescriptiveCols)
                if (StrEqualNoCase(v->GetColDef()->GetName(), w)) return true;
        }
    return false;
}

// The level as stored: a decimal number; what lies outside 0..255 is held to the nearest bound,
// so that -1 or 257 cannot turn into a higher right than written.
BYTE levelOf(const char* text) {
    // A text without a number gives 0, the lowest right; 259 gives 255.
    long v = strtol(text, nullptr, 10);
    if (v < 0) return 0;
    if (v > 255) return 255;
    return static_cast<BYTE>(v);
}

}  // namespace

BYTE requiredLevel(const char* table, SQLCommand kind, const char* text, bool applTables, CyaList* setValues) {
    if (!table) table = "";
    if (!text) text = "";
    // Tested before applTables, so application commands need level 4 in both modes.
    if (kind == SQLCommand::App) return 4;
    if (!applTables) {
        switch (kind) {
        case SQLCommand::Update:
            return 2;
        case SQLCommand::Insert:
        case SQLCommand::Delete:
            return 3;
        default:
            return 1;
        }
    }
    switch (kind) {
    case SQLCommand::Update:
        if (StrEqualNoCase(table, "IP")) return namesDescriptiveColumn(text, setValues) ? 3 : 2;
        return isPlantTable(table) ? 3 : 4;
    case SQLCommand::Insert:
    case SQLCommand::Delete:
        return isPlantTable(table) || StrEqualNoCase(table, "IP") ? 3 : 4;
    default:
        return 1;
    }
}

bool CAccess::checkAccessPrefix(char* text, CSQL* sql) {
    // Right 0 comes first: each failure below then leaves a right under the lowest required level,
    // which is 1.
    mRight = 0;
    mActive = true;
    const char* semi = strchr(text, ';');
    size_t fieldLen = semi ? static_cast<size_t>(semi - text) : strlen(text);
    char field[kFieldMax + 1];
    // A longer field would be cut into a different address.
    bool tooLong = fieldLen > kFieldMax;
    if (!tooLong) {
        memcpy(field, text, fieldLen);
        field[fieldLen] = 0;
    }
    // Without ";" this points at the terminator, and the text becomes empty.
    const char* stmt = semi ? semi + 1 : text + strlen(text);
    // Source and target overlap, hence memmove; the field was copied out before, as this
    // overwrites it.
    memmove(text, stmt, strlen(stmt) + 1);
    if (tooLong || fieldLen == 0) return printError("Access: IP too long");
    print(DBG_ALWAYS, "Access IP", field);
    ULONG addr = inet_addr(field + 3);
    if (addr == INADDR_NONE) {
        print(DBG_ALWAYS, "Access inet_addr failed");
        return false;
    }
    if (mCacheValid && addr == mCachedAddr) {
        mRight = mCachedRight;
        printInt(DBG_ALWAYS, "Access Cache", mRight);
        return true;
    }
    return lookup(addr, sql);
}

bool CAccess::lookup(ULONG addr, CSQL* sql) {
    if (!sql) return printError("Access IP not found");
    // The check is off for the lookup's own SELECT, which needs level 1 and would be refused with
    // right 0. It goes on again before the first return that follows.
    mActive = false;
    sql->doSQL(nullptr, "SELECT * FROM Zugriff;");
    mActive = true;
    CyaList* view = sql->GetView();
    CDBTable* t = sql->GetTable();
    if (sql->GetErrorText()[0] || !t || !t->GetFile()) return printError("Access IP not found");
    printInt(DBG_ALWAYS, "Access IPs in Zugriff", static_cast<int>(view->GetCount()));
    CyaList* vals = sql->GetTableValues();
    for (LONG i = 0; i < view->GetCount(); ++i) {
        if (!t->GetFile()->ReadData(static_cast<CRecEntry*>(view->GetAt(i)), vals)) return printError("Access: read failed");
        // Columns are taken by position, counted from 0, not by name.
        CColVal* ip = static_cast<CColVal*>(vals->GetAt(1));
        CColVal* right = static_cast<CColVal*>(vals->GetAt(2));
        if (!ip || !right) return false;
        char ipText[CColVal::kTextRoom + 64];
        char rightText[CColVal::kTextRoom];
        ip->GetText(ipText, sizeof ipText);
        right->GetText(rightText, sizeof rightText);
        print(DBG_ALWAYS, "Access check IP", ipText);
        // Addresses are compared as numbers. A row that cannot be parsed gives INADDR_NONE, which
        // the caller has already turned away. With duplicate rows the first one wins.
        if (inet_addr(ipText) != addr) continue;
        mCachedAddr = addr;
        mCacheValid = true;
        mCachedRight = mRight = levelOf(rightText);
        printInt(DBG_ALWAYS, "Access Right", mRight);
        return true;
    }
    // A miss is not cached: the same address is searched again next time, and the last address
    // found stays in the cache.
    return printError("Access IP not found");
}

bool CAccess::accessAllowed(BYTE level) {
    if (!mActive || mRight >= level) return true;
    return printError("Access: not allowed");
}
