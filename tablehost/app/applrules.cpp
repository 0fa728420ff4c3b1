/*
 * Applies the rules for writes to table IP and turns a client's change of table Datum into a new
 * system clock. UpdateAllowed begins each UPDATE by clearing gUpd and filling it from the parsed
 * values, UpdateRecord reads it for each matching record, and RecordUpdated reads it after a
 * write. The hooks need that order and one UPDATE at a time, since gUpd is a single shared object
 * with no lock of its own. Its wert and datum point into the executor's select list, so they hold
 * only for the statement in hand.
 */
#include "app/applrules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/setpoints.h"
#include "clients/client.h"
#include "plat/time.h"
#include "server/debugout.h"
#include "server/strutil.h"
#include "sql/csql.h"
#include "storage/coldef.h"
#include "storage/coltypes.h"
#include "storage/colval.h"
#include "storage/dbtable.h"

namespace appl {

namespace {

// Rules of the UPDATE of IP in hand. The select list is the executor's; values added here go with
// it at the next statement.
struct IpUpdate {
    bool active = false;
    bool setpoint = false;     // Wert/Datum went to SollWert/SollDatum
    CColVal* wert = nullptr;   // given Wert
    CColVal* datum = nullptr;  // given Datum, or the one added here
    bool datumAdded = false;
    CColVal* givenDatum = nullptr;  // copy of the Datum as the statement gave it
};
IpUpdate gUpd;

void resetUpdate() {
    // Only givenDatum is owned here; wert and datum belong to the select list, so they are simply
    // forgotten.
    delete gUpd.givenDatum;
    gUpd = IpUpdate{};
}

bool isTable(CSQL& sql, const char* name) {
    CDBTable* t = sql.GetTable();
    return t && StrEqualNoCase(t->GetName(), name);
}

CColVal* tableValue(CSQL& sql, const char* colName) {
    CDBTable* t = sql.GetTable();
    CColDef* c = t ? t->FindCol(colName) : nullptr;
    return c ? sql.TableValue(c) : nullptr;
}

// Looks at the IP_ID the statement assigns, not at the record's own. An UPDATE that names IP_ID
// only in its WHERE gives false here, and an unset value counts as 0.
bool ipIdInRange(CSQL& sql) {
    CColVal* v = FindValue(sql, "IP_ID");
    if (!v) return false;
    DWORD id = ValueNumber(v);
    return id >= kIpIdFirst && id <= kIpIdLast;
}

DWORD headerWord2(CSQL& sql) {
    CClient* c = sql.GetClient();
    RequestPacket* p = c ? c->GetPacket() : nullptr;
    if (!p) return 0;
    return GetLE32(p->header + 4);
}

// Sets (adding when absent) the statement's value of a column.
CColVal* setValue(CSQL& sql, const char* colName, const char* text) {
    CColVal* v = FindValue(sql, colName);
    if (!v) {
        CDBTable* t = sql.GetTable();
        CColDef* c = t ? t->FindCol(colName) : nullptr;
        if (!c) return nullptr;
        v = new (std::nothrow) CColVal(c);
        if (!v) return nullptr;
        // The list count shows whether AddTail took the value. If it did not, the value is still
        // owned here and has to be deleted.
        LONG before = sql.GetSelectList()->GetCount();
        sql.GetSelectList()->AddTail(v);
        if (sql.GetSelectList()->GetCount() == before) {
            delete v;
            return nullptr;
        }
    }
    v->SetVal(text);
    return v;
}

void setClock(CSQL& sql) {
    char row[100];
    CSQL::formatRow(row, sizeof row, sql.GetTableValues());
    print(DBG_ALWAYS, "SetTime:", row);
    WORD f[6];
    for (int i = 0; i < 6; ++i) {
        char field[9];
        // Field index 0 is skipped: fields 1 to 6 are year, month, day, hour, minute and second.
        if (CopyField(row, '\t', i + 1, field, sizeof field) < 0) {
            printError("SetTime: field missing");
            return;
        }
        f[i] = static_cast<WORD>(strtoul(field, nullptr, 10));
    }
    // The third member is the day of the week, which SetLocalTime ignores, so 0 will do.
    SYSTEMTIME st{f[0], f[1], 0, f[2], f[3], f[4], f[5], 0};
    if (!SetLocalTime(&st)) printErrorInt("SetLocalTime failed", static_cast<int>(GetLastError()));
}

}  // namespace

CColVal* FindValue(CSQL& sql, const char* colName) {
    CyaList* list = sql.GetSelectList();
    for (LONG i = 0; i < list->GetCount(); ++i) {
        CColVal* v = static_cast<CColVal*>(list->GetAt(i));
        if (v && v->GetColDef() && StrEqualNoCase(v->GetColDef()->GetName(), colName)) return v;
    }
    return nullptr;
}

// Goes through the text form, and strtoul stops at the first character that is no digit: "12.5"
// gives 12.
DWORD ValueNumber(const CColVal* v) {
    if (!v || !v->IsSet()) return 0;
    char text[CColVal::kTextRoom];
    v->GetText(text, sizeof text);
    return static_cast<DWORD>(strtoul(text, nullptr, 10));
}

double ValueFloat(const CColVal* v) {
    if (!v || !v->IsSet()) return 0;
    char text[CColVal::kTextRoom];
    v->GetText(text, sizeof text);
    return strtod(text, nullptr);
}

uint64_t ValueFileTime(const CColVal* v) {
    if (!v || v->GetType() != BT_DATETIME || !v->IsSet()) return 0;
    return GetLE64(v->GetData());
}

// The local time is packed without a shift to UTC, so it compares directly with the local dates
// held in the table.
uint64_t LocalNowFileTime() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return k7::FileTimeValue(ft);
}

bool UpdateAllowed(CSQL& sql) {
    resetUpdate();
    if (!isTable(sql, "IP")) return true;
    if (ipIdInRange(sql)) return false;
    gUpd.active = true;

    CyaList* list = sql.GetSelectList();
    CColVal* wert = FindValue(sql, "Wert");
    CColVal* datum = FindValue(sql, "Datum");
    // Exactly these two columns and a Datum strictly later than now make a setpoint. Wert = 4 with
    // Datum in 2032 is then written as SollWert = 4 and SollDatum in 2032, and the current Wert
    // stays.
    if (list->GetCount() == 2 && wert && datum && ValueFileTime(datum) > LocalNowFileTime()) {
        CDBTable* t = sql.GetTable();
        CColDef* sollWert = t->FindCol("SollWert");
        CColDef* sollDatum = t->FindCol("SollDatum");
        if (sollWert && sollDatum && wert->SetColDef(sollWert) && datum->SetColDef(sollDatum)) {
            gUpd.setpoint = true;
            return true;
        }
    }
    gUpd.wert = wert;
    gUpd.datum = datum;
    if (datum) {
        // UpdateRecord overwrites the Datum in the select list for each record, so the given one
        // has to be kept apart to compare with and to restore.
        gUpd.givenDatum = new (std::nothrow) CColVal(datum->GetColDef());
        if (gUpd.givenDatum) gUpd.givenDatum->CopyVal(datum);
    }
    if (sql.GetClient()) {
        DWORD mark = headerWord2(sql);
        if (mark == kLstMark1) setValue(sql, "Lst", "1");
        else if (mark == kLstMark3) setValue(sql, "Lst", "3");
    }
    return true;
}

bool InsertAllowed(CSQL& sql) { return !(isTable(sql, "IP") && ipIdInRange(sql)); }

bool UpdateRecord(CSQL& sql, CRecEntry*) {
    if (!gUpd.active || !isTable(sql, "IP")) return true;
    if (sql.GetClient() && gUpd.wert) {
        CColVal* stored = tableValue(sql, "Datum");
        CColVal* storedWert = tableValue(sql, "Wert");
        // Datum is stamped with the present time when Wert really changes and the statement brings
        // no new Datum. With Wert = 3, a record holding 1 is stamped, while one already holding 3
        // gets its own Datum back, not the stamp left by the record before it.
        bool wertChanges = storedWert && !gUpd.wert->IsEqual(storedWert);
        bool sameDatum = !gUpd.givenDatum || (stored && gUpd.givenDatum->IsEqual(stored));
        if (wertChanges && sameDatum && stored) {
            char now[kDateTextSize];
            FormatLocalNow(now, sizeof now);
            if (!gUpd.datum) {
                gUpd.datum = setValue(sql, "Datum", now);
                gUpd.datumAdded = gUpd.datum != nullptr;
            } else {
                gUpd.datum->SetVal(now);
            }
        } else if (gUpd.datum) {
            // this record keeps its Datum, or gets the one the statement gave
            gUpd.datum->CopyVal(gUpd.datumAdded || !gUpd.givenDatum ? stored : gUpd.givenDatum);
        }
    }
    // A record in a non-zero state (or a table without one) keeps its value.
    CColVal* zust = FindValue(sql, "Zust");
    // A Zust given by the statement counts before the stored one, so setting Zust = 0 together
    // with Wert lets the new Wert through.
    if (!zust) zust = tableValue(sql, "Zust");
    if (!zust) return false;
    return ValueFloat(zust) == 0;
}

void RecordUpdated(CSQL& sql, CRecEntry*) {
    if (gUpd.setpoint && isTable(sql, "IP")) {
        CColVal* id = tableValue(sql, "IP_ID");
        CColVal* due = tableValue(sql, "SollDatum");
        CColVal* value = tableValue(sql, "SollWert");
        // The list entry is built from the record's values after the write. A SollDatum of 0 means
        // unset and adds nothing.
        if (id && ValueFileTime(due)) AddSetpoint(ValueNumber(id), ValueFileTime(due), static_cast<float>(ValueFloat(value)));
        return;
    }
    if (sql.GetClient() && isTable(sql, "Datum")) setClock(sql);
}

}  // namespace appl
