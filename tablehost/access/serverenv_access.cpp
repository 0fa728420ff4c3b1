// The server's access hooks: "#IP" requests and the rights their statements need.
#include "access/access.h"
#include "server/serverenv.h"
#include "server/tabsrv.h"
#include "sql/csql.h"
#include "storage/dbtable.h"

bool CServerEnv::AccessAllowed(CSQL& sql, SQLCommand kind, const char*) {
    if (!mAccess.IsActive()) return true;
    CDBTable* t = sql.GetTable();
    // A statement without a table is judged under an empty name, which with application tables
    // means level 4 for changes. Only an UPDATE hands over its list, so that set columns outside
    // the text scan's range count too.
    BYTE level = requiredLevel(t ? t->GetName() : "", kind, sql.GetStatement(), ApplTablesEnabled(),
                               kind == SQLCommand::Update ? sql.GetSelectList() : nullptr);
    return mAccess.accessAllowed(level);
}

bool CServerEnv::CheckAccessPrefix(char* text) { return mAccess.checkAccessPrefix(text, tabsrv::State().sql); }

void CServerEnv::AccessOff() { mAccess.accessOff(); }

void CServerEnv::AccessTableNamed() { mAccess.invalidateCache(); }
