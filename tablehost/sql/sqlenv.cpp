/*
 * Default bodies that let the executor run on the base class alone: the permission calls and
 * UpdateRecord answer true, so nothing is refused or held back, Send reports the packet as
 * undelivered, and the remaining calls do nothing.
 */
#include "sql/sqlenv.h"

bool CSQLEnv::Send(CClient*, const char*, BYTE, BYTE) { return false; }
bool CSQLEnv::AccessAllowed(CSQL&, SQLCommand, const char*) { return true; }
bool CSQLEnv::UpdateAllowed(CSQL&) { return true; }
bool CSQLEnv::InsertAllowed(CSQL&) { return true; }
bool CSQLEnv::UpdateRecord(CSQL&, CRecEntry*) { return true; }
void CSQLEnv::RecordUpdated(CSQL&, CRecEntry*) {}
void CSQLEnv::RunAppCommand(CSQL&, AppCommand, const char*) {}
void CSQLEnv::SubscriptionCommand(CSQL&, SQLCommand) {}
void CSQLEnv::ClearMarks(CyaList*) {}
void CSQLEnv::MarkSubscriptions(CyaList*, CColDef*) {}
void CSQLEnv::SendIfSubscribed(CSQL&, CyaList*, BYTE) {}
void CSQLEnv::SendEvent(CSQL&, CyaList*, BYTE) {}
void CSQLEnv::AddSubscription(CSQL&, CRecEntry*, CyaObj*) {}
