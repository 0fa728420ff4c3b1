// The server's hooks for the application tables and the periodic jobs.
#include "app/applrules.h"
#include "app/appljobs.h"
#include "server/serverenv.h"
#include "server/settings.h"
#include "server/tabsrv.h"

bool CServerEnv::StartPeriodicJobs() { return appl::StartJobs(this); }

// Not tied to applTables, as the version rows are wanted without APPL too. With no executor there
// is nothing to do.
void CServerEnv::ReadyJobs() {
    if (CSQL* sql = tabsrv::State().sql) appl::ReadyJobs(*sql);
}

void CServerEnv::EndJobs() { appl::EndJobs(); }

// Without applTables the left side is already true, so the rule is not called and the statement
// passes. InsertAllowed and UpdateRecord work the same way.
bool CServerEnv::UpdateAllowed(CSQL& sql) { return !gSettings.applTables || appl::UpdateAllowed(sql); }

bool CServerEnv::InsertAllowed(CSQL& sql) { return !gSettings.applTables || appl::InsertAllowed(sql); }

bool CServerEnv::UpdateRecord(CSQL& sql, CRecEntry* entry) {
    return !gSettings.applTables || appl::UpdateRecord(sql, entry);
}

void CServerEnv::RecordUpdated(CSQL& sql, CRecEntry* entry) {
    if (gSettings.applTables) appl::RecordUpdated(sql, entry);
}

void CServerEnv::RunAppCommand(CSQL& sql, AppCommand cmd, const char* word) {
    if (gSettings.applTables) appl::RunCommand(sql, cmd, word);
}
