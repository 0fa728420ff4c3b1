// The rules of the application tables (APPL "Ombrel7") for statements on table IP and the clock
// of table Datum, called from the executor's hooks while a statement runs. They change only the
// statement's own values and the setpoint list; they never run statements themselves.
#pragma once

#include "plat/types.h"

class CColDef;
class CColVal;
class CRecEntry;
class CSQL;

namespace appl {

// IP_ID values from here to kIpIdLast (inclusive) are refused with error 28.
constexpr DWORD kIpIdFirst = 900000;
constexpr DWORD kIpIdLast = 1000000;

// Header word 2 of a request that marks the record's Lst: 4711 -> 1, 4712 -> 3.
constexpr DWORD kLstMark1 = 4711;
constexpr DWORD kLstMark3 = 4712;

// Once per UPDATE after its parse: false refuses it (IP_ID range). On table IP also turns a
// future Wert/Datum pair into a setpoint and prepares the per-record rules.
bool UpdateAllowed(CSQL& sql);
bool InsertAllowed(CSQL& sql);
// Per matching record of an UPDATE of IP: Datum and Lst rules; false keeps the record's Wert.
bool UpdateRecord(CSQL& sql, CRecEntry* entry);
// After a changed record was written: the setpoint list, or the controller's clock for Datum.
void RecordUpdated(CSQL& sql, CRecEntry* entry);

// Helpers shared with the periodic jobs.
CColVal* FindValue(CSQL& sql, const char* colName);  // in the select list, or null
DWORD ValueNumber(const CColVal* v);                  // text form as unsigned number (0 when none)
double ValueFloat(const CColVal* v);
uint64_t ValueFileTime(const CColVal* v);             // a date's file time (0 when unset)
uint64_t LocalNowFileTime();

}  // namespace appl
