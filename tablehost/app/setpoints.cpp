/*
 * Keeps values for table IP that are to be written at a later time, and writes them once that time
 * has come. Entries arrive from LoadSetpoints or straight through AddSetpoint, and RunDueSetpoints
 * turns each due one into an UPDATE and drops it. All of them work on the one list behind
 * Setpoints, which has no lock of its own, so callers hold the database lock.
 */
#include "app/setpoints.h"

#include <cstdio>
#include <new>

#include "app/applrules.h"
#include "server/debugout.h"
#include "server/strutil.h"
#include "sql/csql.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/pfile.h"
#include "storage/recindex.h"

namespace appl {

namespace {
constexpr WORD DBG_SETPOINT = 0x80;
}

CyaList& Setpoints() {
    // Allocated once and never destroyed, so the list outlives every static object that might
    // still use it at exit.
    static CyaList* list = new CyaList;
    return *list;
}

void AddSetpoint(DWORD id, uint64_t due, float value) {
    CyaList& list = Setpoints();
    // Runs from the end, so removing an entry does not shift those still to be visited.
    for (LONG i = list.GetCount() - 1; i >= 0; --i) {
        CIpUpd* u = static_cast<CIpUpd*>(list.GetAt(i));
        if (u && u->mIpId == id) {
            print(DBG_ALWAYS, "Rem CIpUpd");
            list.Remove(u);
            delete u;
        }
    }
    CIpUpd* u = new (std::nothrow) CIpUpd(id, due, value);
    if (!u) {
        printError("Add CIpUpd: no memory");
        return;
    }
    LONG before = list.GetCount();
    list.AddTail(u);
    if (list.GetCount() == before) {
        printError("Add CIpUpd: list full");
        delete u;
        return;
    }
    printInt(DBG_ALWAYS, "Add CIpUpd", static_cast<int>(id));
}

void LoadSetpoints(CSQL& sql) {
    sql.doSQL(nullptr, "SELECT IP_ID, SollDatum, SollWert FROM IP;");
    CDBTable* t = sql.GetTable();
    if (sql.GetErrorText()[0] || !t || !t->GetFile()) return;
    CColDef* idCol = t->FindCol("IP_ID");
    CColDef* dueCol = t->FindCol("SollDatum");
    CColDef* valCol = t->FindCol("SollWert");
    if (!idCol || !dueCol || !valCol) return;
    CyaList* view = sql.GetView();
    for (LONG i = 0; i < view->GetCount(); ++i) {
        // The view holds only index entries; ReadData brings the record into the table values that
        // the lines below read.
        if (!t->GetFile()->ReadData(static_cast<CRecEntry*>(view->GetAt(i)), sql.GetTableValues())) {
            printError("LoadSetpoints: ReadData failed");
            continue;
        }
        uint64_t due = ValueFileTime(sql.TableValue(dueCol));
        if (due) AddSetpoint(ValueNumber(sql.TableValue(idCol)), due, static_cast<float>(ValueFloat(sql.TableValue(valCol))));
    }
    // RemoveAll only empties the view, whereas DeleteAll would destroy entries that belong to the
    // record index.
    view->RemoveAll();
}

void RunDueSetpoints(CSQL& sql, uint64_t now) {
    CyaList& list = Setpoints();
    char date[kDateTextSize];
    FormatFileTime(k7::MakeFileTime(now), date, sizeof date);
    // The index moves on only past an entry that stays, because a removal brings the next one to
    // the same position.
    for (LONG i = 0; i < list.GetCount();) {
        CIpUpd* u = static_cast<CIpUpd*>(list.GetAt(i));
        if (!u || u->mDue > now) {
            ++i;
            continue;
        }
        char stmt[160];
        // Three columns are set, so UpdateAllowed does not take this for a new setpoint and the
        // list stays untouched during the loop. Clearing SollDatum keeps the next LoadSetpoints
        // from bringing the entry back.
        snprintf(stmt, sizeof stmt, "UPDATE IP SET Wert = %f, Datum = %s, SollDatum = null WHERE ip_id = %d;",
                 static_cast<double>(u->mValue), date, static_cast<int>(u->mIpId));
        print(DBG_SETPOINT, stmt);
        sql.doSQL(nullptr, stmt);
        if (sql.GetErrorNumber() != 0xFF) print(DBG_ALWAYS, "Setpoint:", sql.GetErrorText());
        // The entry goes even when the statement failed, so a failing setpoint is logged once and
        // not tried again.
        list.Remove(u);
        delete u;
    }
}

void DeleteSetpoints() { Setpoints().DeleteAll(); }

}  // namespace appl
