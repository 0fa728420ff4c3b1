// CAccess: the rights of remote users. A program that forwards a statement for a remote user puts
// "#IP" address ";" in front of it; the address selects the user's right level from table Zugriff
// (second column the address, third the level), and statements that need a higher level are
// refused. Statements without the prefix are not checked. The state is the process's one, valid
// under DbLock from the prefix to the last packet of its statement's answer.
#pragma once

#include "cyalist.h"
#include "plat/types.h"
#include "sql/sqlenv.h"

class CSQL;

class CAccess {
public:
    CAccess() = default;
    CAccess(const CAccess&) = delete;
    CAccess& operator=(const CAccess&) = delete;

    // Switches the check on with right 0, moves the statement behind the first ";" to the start of
    // the text and looks the address up (on sql, which runs a statement of its own). False when the
    // right could not be found; the statement then runs with right 0.
    bool checkAccessPrefix(char* text, CSQL* sql);
    // The statement's answer has been sent.
    void accessOff() { mActive = false; }
    // Table Zugriff was named: the next "#IP" request reads it again.
    void invalidateCache() { mCacheValid = false; mCachedAddr = 0; }

    // Allowed when the check is off or the right reaches the level; else "Access: not allowed".
    bool accessAllowed(BYTE level);

    bool IsActive() const { return mActive; }
    BYTE Right() const { return mRight; }

    // Fields up to the first ";" longer than this are refused.
    static constexpr size_t kFieldMax = 31;

private:
    bool lookup(ULONG addr, CSQL* sql);

    bool mActive = false;
    BYTE mRight = 0;
    bool mCacheValid = false;
    ULONG mCachedAddr = 0;
    BYTE mCachedRight = 0;
};

// The level a statement needs: kind 1 SELECT, 2 UPDATE, 3 INSERT, 4 DELETE. With the application
// tables some tables need more, and an UPDATE of table IP that names one of its descriptive columns
// (in the text, or among the columns it sets) needs 3.
BYTE requiredLevel(const char* table, SQLCommand kind, const char* text, bool applTables,
                   CyaList* setValues = nullptr);
