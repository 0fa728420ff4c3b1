// CSQL: reset, dispatch of the command word, results and answer rows.
#include "sql/csql.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "server/debugout.h"
#include "server/strutil.h"
#include "sql/condnode.h"
#include "sql/sqlerrors.h"
#include "sql/sqlstats.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"
#include "storage/recindex.h"

namespace {

constexpr size_t kCommandSize = 16;

// An executor without an environment points here, so mEnv is never null and its calls need no
// check.
CSQLEnv gNoEnv;

// A sort key: one selected record and copies of its ORDER BY values.
class CSortKey : public CyaObj {
public:
    explicit CSortKey(CRecEntry* entry) : mEntry(entry) {}
    ~CSortKey() override { mVals.DeleteAll(); }
    CSortKey(const CSortKey&) = delete;
    CSortKey& operator=(const CSortKey&) = delete;
    CRecEntry* mEntry;
    // Position k holds the value for column k of mOrder, the pairing that takeLeft relies on.
    CyaList mVals;
};

}  // namespace

namespace tabsrv {
StatementStats& Statements() {
    static StatementStats stats;
    return stats;
}
}  // namespace tabsrv

IStatementExecutor* MakeSQLExecutor(CDBTables* catalogue, void* env) {
    return new (std::nothrow) CSQL(catalogue, static_cast<CSQLEnv*>(env));
}

CSQL::CSQL(CDBTables* catalogue, CSQLEnv* env)
    : mErrNo(SQLERR_NONE), mLimit(-1), mAnswerMode(0), mPos(nullptr), mTable(nullptr), mCond(nullptr),
      mClient(nullptr), mFunction(FN_NONE), mCachedCond(true), mCatalogue(catalogue), mEnv(env ? env : &gNoEnv),
      mText(nullptr), mReadFailed(false) {
    mErrText[0] = 0;
}

CSQL::~CSQL() {
    clearStatement();
    mTableVals.DeleteAll();
}

void CSQL::SetEnv(CSQLEnv* env) { mEnv = env ? env : &gNoEnv; }

void CSQL::clearStatement() {
    // The view only lists records that belong to the table's index, so it is emptied, while the
    // other lists delete their objects. mTable and mTableVals stay, so that the next statement on
    // the same table can reuse them.
    mView.RemoveAll();
    mSelect.DeleteAll();
    mOrder.DeleteAll();
    mSortKeys.DeleteAll();
    delete mCond;
    mCond = nullptr;
}

void CSQL::reset(CClient* client, const char* text) {
    tabsrv::StatementStats& st = tabsrv::Statements();
    st.total.fetch_add(1, std::memory_order_relaxed);
    st.currentSecond.fetch_add(1, std::memory_order_relaxed);
    print(DBG_STATEMENT, text);
    mClient = client;
    // Only the pointer is kept: the caller's text must live as long as the parse position or
    // GetStatement is used.
    mText = text;
    mPos = text;
    mErrNo = SQLERR_NONE;
    mErrText[0] = 0;
    mFunction = FN_NONE;
    mLimit = -1;
    mAnswerMode = 0;
    mReadFailed = false;
    clearStatement();
    mCachedCond = true;
}

bool CSQL::SetError(DWORD number, const char* arg1, const char* arg2) {
    mErrNo = static_cast<BYTE>(number & 0xFF);
    FormatError(mErrText, sizeof mErrText, mErrNo, arg1, arg2);
    return false;
}

void CSQL::SetResultText(const char* text) { snprintf(mErrText, sizeof mErrText, "%s", text ? text : ""); }

// The two WHERE errors whose whole text replaces the table's.
bool CSQL::whereError(DWORD number, const char* text) {
    SetError(number);
    SetResultText(text);
    return false;
}

bool CSQL::noMemory() { return SetError(SQLERR_FREE_TEXT, "Kein Speicher mehr vorhanden"); }

void CSQL::logParseError(const char* what, bool withStatement) {
    if (!withStatement) {
        printError(what, mErrText);
        return;
    }
    char arg[300];
    // The error text takes up to 130 characters and the separator 2, which leaves at least 167 of
    // the 299 usable ones for the statement; the rest is cut.
    snprintf(arg, sizeof arg, "%s: %s", mErrText, GetStatement());
    printError(what, arg);
}

bool CSQL::accessAllowed(SQLCommand kind, const char* word) {
    if (mEnv->AccessAllowed(*this, kind, word)) return true;
    return SetError(SQLERR_ACCESS, mTable ? mTable->GetName() : "", word);
}

// The column index is the position in mTableVals. The definition is compared as well, since a
// column of another table can have the same index.
CColVal* CSQL::TableValue(CColDef* col) {
    if (!col) return nullptr;
    CColVal* v = static_cast<CColVal*>(mTableVals.GetAt(col->GetIndex()));
    return v && v->GetColDef() == col ? v : nullptr;
}

// Prepares one value per column, in column order as TableValue needs it. A rebuild frees the
// values that condition nodes point to, so it must come before the WHERE tree is built. mTable
// stays null until the values are complete, so a failure never leaves a table with half its
// values.
bool CSQL::setTable(CDBTable* table) {
    if (table == mTable && mTableVals.GetCount() == table->GetColCount()) return true;
    mTableVals.DeleteAll();
    mTable = nullptr;
    for (LONG i = 0; i < table->GetColCount(); ++i)
        if (!addValue(&mTableVals, table->GetCol(i))) {
            mTableVals.DeleteAll();
            return false;
        }
    mTable = table;
    return true;
}

bool CSQL::addValue(CyaList* target, CColDef* col) {
    CColVal* v = new (std::nothrow) CColVal(col);
    LONG before = target->GetCount();
    if (v) target->AddTail(v);
    if (!v || target->GetCount() == before) {
        delete v;
        return noMemory();
    }
    return true;
}

bool CSQL::Execute(const char* sql) {
    if (!sql) return doSQL(nullptr, sql);
    size_t n = strlen(sql);
    char* copy = new (std::nothrow) char[n + 1];
    if (!copy) return doSQL(nullptr, sql);
    // Holds the open quote character, ' or |, and only the same one closes the literal. A carriage
    // return between SELECT * and FROM thus becomes a blank, while one inside 'a|b' stays part of
    // the text.
    char quote = 0;
    for (size_t i = 0; i <= n; ++i) {
        char c = sql[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '|') {
            quote = c;
        } else if (c == '\r') {
            c = ' ';
        }
        copy[i] = c;
    }
    bool ok = doSQL(nullptr, copy);
    if (!ok) printError("SQL:", mErrText);
    // nothing of this statement may point into the copy any longer
    mText = nullptr;
    mPos = nullptr;
    delete[] copy;
    return ok;
}

// The run methods return nothing: they leave an error number or a result text behind, and the last
// line turns the number into the return value. A text without a number, such as OK, therefore
// counts as success.
bool CSQL::doSQL(CClient* client, const char* text) {
    reset(client, text ? text : "");
    char cmd[kCommandSize];
    if (!mCatalogue || !getToken(cmd, sizeof cmd)) return SetError(SQLERR_KEYWORD, "?");
    for (char* c = cmd; *c; ++c)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');

    if (StrEqual(cmd, "SELECT")) {
        runSelect();
    } else if (StrEqual(cmd, "SELSUB")) {
        runSubscription(SQLCommand::SelSub, cmd);
    } else if (StrEqual(cmd, "SELCHG")) {
        runSubscription(SQLCommand::SelChg, cmd);
    } else if (StrEqual(cmd, "SELALL")) {
        runSubscription(SQLCommand::SelAll, cmd);
    } else if (StrEqual(cmd, "SELREM")) {
        runSubscription(SQLCommand::SelRem, cmd);
    } else if (StrEqual(cmd, "SELPROZ")) {
        runSubscription(SQLCommand::SelProz, cmd);
    } else if (StrEqual(cmd, "UPDATE")) {
        runUpdate();
    } else if (StrEqual(cmd, "INSERT")) {
        if (!nextTokenIs("INTO")) return SetError(SQLERR_KEYWORD, "INTO");
        runInsert();
    } else if (StrEqual(cmd, "DELETE")) {
        if (!nextTokenIs("FROM")) return SetError(SQLERR_KEYWORD, "FROM");
        runDelete();
    } else if (StrEqual(cmd, "DUMP")) {
        runDump();
    } else if (StrEqual(cmd, "DBSCHEMATYP")) {
        if (mClient) mEnv->Send(mClient, mEnv->DatabaseName(), 0xFF, 0x80);
    } else if (StrEqual(cmd, "REBOOT")) {
        runAppCommand(AppCommand::Reboot);
    } else if (StrEqual(cmd, "RESET")) {
        runAppCommand(AppCommand::Reset);
    } else if (StrEqual(cmd, "DOWNLOADMODE")) {
        runAppCommand(AppCommand::DownloadMode);
    } else {
        return SetError(SQLERR_KEYWORD, "?");
    }
    return mErrNo == SQLERR_NONE;
}

LONG CSQL::AnswerCount() {
    LONG n = mView.GetCount();
    // A negative limit means none: with 10 records in the view, limit 3 gives 3, limit 0 gives 0
    // and limit -1 gives 10.
    return mLimit >= 0 && n > mLimit ? mLimit : n;
}

bool CSQL::SendRows(CClient* client, BYTE lastFlags) {
    LONG n = AnswerCount();
    // Without a table file only an empty answer succeeds. With no rows nothing is sent, so
    // lastFlags does not reach the client either.
    if (!mTable || !mTable->GetFile()) return n == 0;
    char row[kAnswerRowSize];
    for (LONG i = 0; i < n; ++i) {
        CRecEntry* e = static_cast<CRecEntry*>(mView.GetAt(i));
        // through the table values, so that a column named twice shows in both places
        if (!mTable->GetFile()->ReadData(e, &mTableVals)) return printError("SendRows: ReadData failed");
        for (LONG k = 0; k < mSelect.GetCount(); ++k) {
            CColVal* v = static_cast<CColVal*>(mSelect.GetAt(k));
            if (CColVal* tv = TableValue(v->GetColDef())) v->CopyVal(tv);
        }
        formatRow(row, sizeof row, &mSelect);
        if (!mEnv->Send(client, row, 0xFF, i == n - 1 ? lastFlags : 0)) return false;
    }
    return true;
}

void CSQL::formatRow(char* buf, WORD size, CyaList* values) {
    if (!buf || size == 0) return;
    buf[0] = 0;
    if (!values) return;
    size_t len = 0;
    for (LONG i = 0; i < values->GetCount(); ++i) {
        CColVal* v = static_cast<CColVal*>(values->GetAt(i));
        if (!v) continue;
        char tmp[CColVal::kTextRoom];
        const char* text = tmp;
        SHORT type = v->GetType();
        if (type == BT_STRING) text = v->GetStr();
        else v->GetText(tmp, sizeof tmp);
        bool quoted = type == BT_STRING || type == BT_DATETIME;
        size_t tlen = strlen(text);
        // Counts the TAB, the quotes and the text, but not the final zero, hence the >= below.
        // With len 5, a further string abc needs 5 + 1 + 2 + 3 = 11, which fits into a size of 12
        // but not of 11.
        size_t need = len + (i > 0 ? 1 : 0) + (quoted ? 2 : 0) + tlen;
        if (need >= size) {
            printError("Output buffer overflow");
            return;
        }
        if (i > 0) buf[len++] = '\t';
        if (quoted) buf[len++] = '\'';
        memcpy(buf + len, text, tlen);
        len += tlen;
        if (quoted) buf[len++] = '\'';
        // Ending the text after each value leaves a complete shorter row when the next one does
        // not fit.
        buf[len] = 0;
    }
}

// Sort keys hold the record and its ORDER BY values; the view is sorted by one column per pass.
bool CSQL::addSortKey(CRecEntry* entry) {
    CSortKey* key = new (std::nothrow) CSortKey(entry);
    if (!key) return SetError(SQLERR_FREE_TEXT, "Sort failed");
    LONG before = mSortKeys.GetCount();
    mSortKeys.AddTail(key);
    // Until the list holds the key it must be deleted here; from then on mSortKeys owns it, and a
    // later failure leaves it to be freed with the list.
    if (mSortKeys.GetCount() == before) {
        delete key;
        return SetError(SQLERR_FREE_TEXT, "Sort failed");
    }
    for (LONG k = 0; k < mOrder.GetCount(); ++k) {
        CColVal* o = static_cast<CColVal*>(mOrder.GetAt(k));
        CColVal* copy = new (std::nothrow) CColVal(o->GetColDef());
        LONG n = key->mVals.GetCount();
        if (copy) key->mVals.AddTail(copy);
        if (!copy || key->mVals.GetCount() == n) {
            delete copy;
            return SetError(SQLERR_FREE_TEXT, "Sort failed");
        }
        // Takes the value from the table values, so testRecord must have read this whole record
        // just before.
        copy->CopyVal(TableValue(o->GetColDef()));
    }
    return true;
}

namespace {
// Sort's comparison receives just the two items, so the column reaches it through this variable.
thread_local LONG gSortColumn;  // the column of the current pass

bool takeLeft(void* a, void* b) {
    CColVal* x = static_cast<CColVal*>(static_cast<CSortKey*>(a)->mVals.GetAt(gSortColumn));
    CColVal* y = static_cast<CColVal*>(static_cast<CSortKey*>(b)->mVals.GetAt(gSortColumn));
    // OP_LE gives ascending order and lets the left item win a tie, which keeps equal keys in
    // their earlier order. sortView's passes build on that.
    return !x || !y || x->Compare(y, OP_LE);
}
}  // namespace

// One stable pass per ORDER BY column in the order written: the last column listed decides first.
bool CSQL::sortView() {
    LONG n = mSortKeys.GetCount();
    for (LONG k = 0; k < mOrder.GetCount(); ++k) {
        gSortColumn = k;
        // Rows (1,2), (2,1), (1,1) ordered by A, B become (1,2), (1,1), (2,1) after the pass for A
        // and (1,1), (2,1), (1,2) after the pass for B.
        mSortKeys.Sort(takeLeft);
        // A capacity below twice the count is taken as the sign that Sort could not get its
        // working room.
        if (n > 1 && mSortKeys.Capacity() < 2 * n) return SetError(SQLERR_FREE_TEXT, "Sort failed");
    }
    mView.RemoveAll();
    for (LONG i = 0; i < n; ++i) mView.AddTail(static_cast<CSortKey*>(mSortKeys.GetAt(i))->mEntry);
    if (mView.GetCount() != n) return SetError(SQLERR_FREE_TEXT, "Sort failed");
    return true;
}
