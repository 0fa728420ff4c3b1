// Execution of parsed statements: the condition test, the view, and SELECT, UPDATE, INSERT, DELETE,
// DUMP and the application commands. An error ends a statement; what it changed before stays
// changed (there is no rollback), and the events for those changes have been sent.
#include <cstdio>
#include <cstring>

#include "server/debugout.h"
#include "server/strutil.h"
#include "sql/condnode.h"
#include "sql/csql.h"
#include "sql/sqlerrors.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"
#include "storage/recindex.h"

namespace {
constexpr size_t kLikeTextSize = 260;  // the left value's text form, at most 259 characters
constexpr size_t kWordSize = 64;
constexpr size_t kDumpHeaderSize = CSQL::kAnswerRowSize;

// Each word ends with the TAB that separates the columns in the dump header; a type without a case
// of its own is shown as Integer.
const char* typeWord(SHORT type) {
    switch (type) {
    case BT_STRING:
        return "/String\t";
    case BT_DATETIME:
        return "/Datetime\t";
    case BT_FLOAT:
        return "/Float\t";
    default:
        return "/Integer\t";
    }
}
}  // namespace

// True as soon as one term has no false factor. For A = 1 OR B = 2 AND C = 3 the terms are {A = 1}
// and {B = 2, C = 3}; a record with A 0, B 2, C 3 fails the first and matches by the second.
bool CSQL::evalGroup(CCondNode* node) {
    LONG terms = node->ChildCount();
    // An empty group excludes nothing; without this line it would fall through to false.
    if (terms == 0) return true;
    for (LONG i = 0; i < terms; ++i) {
        CCondNode* term = node->Child(i);
        bool all = true;
        for (LONG k = 0; all && k < term->ChildCount(); ++k) all = evalFactor(term->Child(k));
        if (all) return true;
    }
    return false;
}

bool CSQL::evalFactor(CCondNode* f) {
    // A factor without a left value is a bracketed group, so the two methods call each other once
    // per nesting level.
    if (!f->mLeft) return evalGroup(f);
    if (f->mOp == OP_LIKE) {
        char text[kLikeTextSize];
        f->mLeft->GetText(text, sizeof text);
        if (f->mPattern) return matchLike(text, f->mPattern, false);
        // a column on the right: its text form is the pattern
        char pattern[kLikeTextSize];
        if (!f->mRight) return false;
        f->mRight->GetText(pattern, sizeof pattern);
        return matchLike(text, pattern, false);
    }
    return f->mLeft->Compare(f->mRight, f->mOp);
}

// Works on the shared table values: it loads the record into them, and the condition's nodes read
// them through their pointers. False means either no match or a failed read; callers tell the two
// apart by mReadFailed.
bool CSQL::testRecord(CRecEntry* entry, bool readWhole) {
    mReadFailed = false;
    // Nothing is read here, so the table values still hold whatever was loaded before.
    if (!mCond && !readWhole) return true;
    CPFile* file = mTable->GetFile();
    // Tests the condition on cached values first, so a record that does not match costs no file
    // read. Only the cached columns are loaded at that point: a condition on another column would
    // see the value of an earlier record, so mCachedCond must be false for it.
    if (mCachedCond && entry->IsCached()) {
        if (CyaList* cached = entry->GetCachedVals(false))
            for (LONG i = 0; i < cached->GetCount(); ++i) {
                CColVal* cv = static_cast<CColVal*>(cached->GetAt(i));
                CColVal* tv = cv ? TableValue(cv->GetColDef()) : nullptr;
                if (!tv) printError("cv not found in mAllVals");
                else tv->CopyVal(cv);
            }
        if (mCond && !evalGroup(mCond)) return false;
        // The cached values cover only part of the record; a match is read in full when the caller
        // needs the other columns.
        if (readWhole && !file->ReadData(entry, &mTableVals)) {
            mReadFailed = true;
            return false;
        }
        return true;
    }
    if (!file->ReadData(entry, &mTableVals)) {
        mReadFailed = true;
        return false;
    }
    return !mCond || evalGroup(mCond);
}

// Walks the index once, and the limit counts matches in index order. Sorting comes after the walk,
// so LIMIT 10 with ORDER BY sorts the first 10 matches found. The limit bounds MAX and COUNT in
// the same way.
bool CSQL::createView(CyaObj* subscription, BYTE sendMode) {
    if (mSelect.GetCount() == 0) return SetError(SQLERR_COLUMN_NAME);
    mView.RemoveAll();
    mSortKeys.DeleteAll();
    if (!mTable || !mTable->GetFile()) return SetError(SQLERR_TABLE, "?");
    CRecIndex* index = mTable->GetFile()->GetIndex();
    // a count needs the records only as far as its condition does
    bool whole = mFunction != FN_COUNT;
    // Upper bound for the matches: 500 records with limit 20 give 20, hence room for 20 view
    // entries and 40 sort keys, since sortView asks for twice the count.
    LONG most = index->GetCount();
    if (mLimit >= 0 && mLimit < most) most = mLimit;
    // room at once where it can be had (AddTail tells when memory runs out); a function's result
    // is its text: it keeps no view
    if (mFunction == FN_NONE) {
        mView.Reserve(most);
        if (mOrder.GetCount()) mSortKeys.Reserve(2 * most);
    }
    LONG count = 0;
    for (CRecEntry* e = index->Next(nullptr); e; e = index->Next(e)) {
        // a limit of 0 selects nothing
        if (mLimit >= 0 && count >= mLimit) break;
        if (!testRecord(e, whole)) {
            if (mReadFailed) return SetError(SQLERR_FREE_TEXT, "Reading record failed");
            continue;
        }
        ++count;
        if (mFunction == FN_NONE) {
            LONG before = mView.GetCount();
            mView.AddTail(e);
            if (mView.GetCount() == before) return noMemory();
            // Sending, subscribing and copying the sort key happen inside the walk because the
            // table values hold this record only until the next testRecord.
            if (sendMode) mEnv->SendIfSubscribed(*this, mTable->GetSubs(), sendMode);
            if (subscription) mEnv->AddSubscription(*this, e, subscription);
            if (mOrder.GetCount() && !addSortKey(e)) return false;
        } else if (mFunction == FN_MAX) {
            for (LONG i = 0; i < mSelect.GetCount(); ++i) {
                CColVal* v = static_cast<CColVal*>(mSelect.GetAt(i));
                CColVal* tv = TableValue(v->GetColDef());
                if (!tv) break;
                // Each column keeps its own maximum, so the row can mix records: (3,9) and (7,2)
                // give 7 and 9. The first match fills the values that are not yet set.
                if (!v->IsSet() || tv->Compare(v, OP_GT)) v->CopyVal(tv);
            }
        }
    }
    if (mFunction == FN_MAX) {
        char row[kMaxRowSize];
        // At most 127 characters come out of this buffer, so the row fits into the error text
        // uncut.
        formatRow(row, sizeof row, &mSelect);
        SetResultText(row);
        return true;
    }
    if (mFunction == FN_COUNT) {
        char num[16];
        snprintf(num, sizeof num, "%d", static_cast<int>(count));
        SetResultText(num);
        return true;
    }
    if (count && mOrder.GetCount()) return sortView();
    return true;
}

void CSQL::runSelect() {
    if (!parseSelect()) return logParseError("SQL_SELECT Error", true);
    if (!accessAllowed(SQLCommand::Select, "SELECT")) return;
    createView(nullptr, 0);
    // mErrText also carries the result of MAX and COUNT, which keep no view; testing it first
    // prevents their empty view from being reported as nothing selected.
    if (!mErrText[0] && mEnv->ApplTablesEnabled() && mView.GetCount() == 0) SetError(SQLERR_NONE_SELECTED);
}

void CSQL::runSubscription(SQLCommand cmd, const char* word) {
    if (!parseSelect()) {
        char what[32];
        snprintf(what, sizeof what, "%s Error", word);
        return logParseError(what, false);
    }
    // From here the environment does the work, using the parsed table, columns and condition
    // through this executor.
    mEnv->SubscriptionCommand(*this, cmd);
}

void CSQL::runUpdate() {
    if (!parseUpdate()) return logParseError("SQL_UPDATE Error", false);
    if (!accessAllowed(SQLCommand::Update, "UPDATE")) return;
    if (!mEnv->UpdateAllowed(*this)) {
        SetError(SQLERR_WHERE_MISSING, "IP_ID");
        return;
    }
    CPFile* file = mTable->GetFile();
    CRecIndex* index = file->GetIndex();
    LONG matched = 0;
    for (CRecEntry* e = index->Next(nullptr); e; e = index->Next(e)) {
        // The whole record is needed even without a condition, because WriteValues gets all table
        // values and the columns not assigned must keep their content.
        if (!testRecord(e, true)) {
            if (mReadFailed) {
                SetError(SQLERR_FREE_TEXT, "Reading record failed");
                return;
            }
            continue;
        }
        // Asked while the table values still hold the old record. A false answer keeps the column
        // Wert at its old value, yet the change is still marked and reported.
        bool applyWert = mEnv->UpdateRecord(*this, e);
        ++matched;
        mEnv->ClearMarks(e->GetSubs(false));
        bool changed = false;
        bool write = false;
        for (LONG i = 0; i < mSelect.GetCount(); ++i) {
            CColVal* v = static_cast<CColVal*>(mSelect.GetAt(i));
            CColDef* c = v->GetColDef();
            // Column 0 is the AUTO_ID. The first matching record already ends the statement here,
            // before any WriteValues call, so no record is stored.
            if (c->GetIndex() < 1) {
                printError("Attempt to change AUTO_ID");
                SetError(SQLERR_UPDATE_FIELD, c->GetName());
                return;
            }
            CColVal* tv = TableValue(c);
            // An assignment equal to the stored value is no change: setting 5 where 5 stands
            // writes nothing and sends no event.
            if (!tv || v->IsEqual(tv)) continue;
            changed = true;
            // One changed persistent column is enough to set write; changes to other columns alone
            // reach WriteValues with false.
            if (c->IsPersist()) write = true;
            if (applyWert || !StrEqualNoCase(c->GetName(), "Wert")) tv->CopyVal(v);
            mEnv->MarkSubscriptions(mTable->GetSubs(), c);
            mEnv->MarkSubscriptions(e->GetSubs(false), c);
        }
        // The record was counted in matched before this, so an update that changes nothing still
        // answers OK.
        if (!changed) continue;
        if (!file->WriteValues(e, &mTableVals, write)) {
            printError("update failed");
            SetError(SQLERR_FREE_TEXT, "Update failed");
            return;
        }
        // the cached indexed values follow the record only once it is stored
        if (CyaList* cached = e->IsCached() ? e->GetCachedVals(false) : nullptr)
            for (LONG i = 0; i < cached->GetCount(); ++i) {
                CColVal* cv = static_cast<CColVal*>(cached->GetAt(i));
                if (CColVal* tv = cv ? TableValue(cv->GetColDef()) : nullptr) cv->CopyVal(tv);
            }
        mEnv->RecordUpdated(*this, e);
        // The marks set in the column loop must be in place before these two calls, the first for
        // subscribers of the table and the second for those of this record.
        mEnv->SendIfSubscribed(*this, mTable->GetSubs(), EVT_UPDATED);
        mEnv->SendIfSubscribed(*this, e->GetSubs(false), EVT_UPDATED);
    }
    if (mEnv->ApplTablesEnabled() && matched == 0) SetError(SQLERR_NONE_UPDATED);
    else SetResultText("OK");
}

void CSQL::runInsert() {
    if (!parseInsert()) return logParseError("SQL_INSERT Error", false);
    if (!accessAllowed(SQLCommand::Insert, "INSERT")) return;
    if (!mEnv->InsertAllowed(*this)) {
        SetError(SQLERR_WHERE_MISSING, "IP_ID");
        return;
    }
    if (!mTable->AddDBRecord(&mSelect, &mTableVals)) {
        char row[kInsertFailRowSize];
        formatRow(row, sizeof row, &mTableVals);
        printError(row);
        // an answer without error would read like success
        SetError(SQLERR_FREE_TEXT, "Insert failed");
        return;
    }
    mEnv->SendIfSubscribed(*this, mTable->GetSubs(), EVT_INSERTED);

    CyaList* fill = mTable->GetFillSubs(false);
    WORD percent = mTable->GetFillPercent();
    if (mTable->IsLog() && fill && fill->GetCount() > 0 && percent) {
        CPFile* file = mTable->GetFile();
        // The product is formed in 64 bits so that a large table cannot overflow it. With 80
        // percent of 1000 records the level is 800: at 799 records the notice is cleared, at 800
        // the event is sent once, and further inserts stay silent until an insert finds the count
        // below 800 again.
        long long level = static_cast<long long>(percent) * file->GetMaxRec() / 100;
        if (level > file->GetRecCount()) {
            mTable->SetFillNotice(false);
        } else if (!mTable->GetFillNotice()) {
            mTable->SetFillNotice(true);
            mEnv->SendEvent(*this, fill, EVT_FILL_LEVEL);
        }
    }
    SetResultText("OK");
}

void CSQL::runDelete() {
    if (!parseDelete()) return logParseError("SQL_DELETE Error", false);
    if (!accessAllowed(SQLCommand::Delete, "DELETE")) return;
    CPFile* file = mTable->GetFile();
    bool appl = mEnv->ApplTablesEnabled();
    if (mCond) {
        // createView refuses an empty select list, and DELETE names no columns, so column 0 stands
        // in.
        if (!addValue(&mSelect, mTable->GetCol(0))) return;
        // The subscribers get each record during this walk, while its values can still be read.
        if (!createView(nullptr, EVT_DELETED)) return;
        if (appl && mView.GetCount() == 0) {
            SetError(SQLERR_NONE_DELETED);
            return;
        }
        // Deleting starts only after the walk has ended, so the index does not change under Next.
        for (LONG i = 0; i < mView.GetCount(); ++i)
            if (!file->DeleteRecord(static_cast<CRecEntry*>(mView.GetAt(i)))) {
                // The view may list records that are already deleted, so it is emptied before
                // anyone can read it.
                mView.RemoveAll();
                SetError(SQLERR_FREE_TEXT, "Deleting record failed");
                return;
            }
        mView.RemoveAll();
    } else {
        // without a condition the limit does not count
        LONG n = file->GetRecCount();
        if (appl && n == 0) {
            SetError(SQLERR_NONE_DELETED);
            return;
        }
        if (n > 0 && !file->DelDataAll()) {
            SetError(SQLERR_FREE_TEXT, "Deleting record failed");
            return;
        }
        // One event for the whole table replaces the one per record that the branch with a
        // condition sends.
        mEnv->SendEvent(*this, mTable->GetSubs(), EVT_DELETED);
    }
    SetResultText("OK");
}

void CSQL::dumpTable(CClient* client, CDBTable* table) {
    if (client) {
        char head[kDumpHeaderSize];
        snprintf(head, sizeof head, "\r\nTABELLE:   %s", table->GetName());
        mEnv->Send(client, head, 0xFF, 0);
        size_t len = static_cast<size_t>(snprintf(head, sizeof head, "FELDNAMEN/FELDTYPEN:\r\n"));
        for (LONG i = 0; i < table->GetColCount(); ++i) {
            CColDef* c = table->GetCol(i);
            // One byte less than the room left is offered, which keeps space for the closing
            // carriage return. The filled length ends at 2982 at most, so the return goes to index
            // 2982 and the zero to 2983, the last of the 2984 bytes.
            int n = snprintf(head + len, sizeof head - len - 1, "%s%s", c->GetName(), typeWord(c->GetType()));
            // snprintf may have written part of this column, but len has not moved, so the
            // carriage return and the zero overwrite its beginning.
            if (n < 0 || len + static_cast<size_t>(n) >= sizeof head - 1) break;  // no room for more columns
            len += static_cast<size_t>(n);
        }
        head[len++] = '\r';
        head[len] = 0;
        mEnv->Send(client, head, 0xFF, 0);
    }
    // the table's own name from the catalogue, never the client's text
    char stmt[kWordSize + 32];
    snprintf(stmt, sizeof stmt, "SELECT * FROM %s;", table->GetName());
    const char* outer = mText;
    // Runs as a statement of its own: reset clears the client, the view and the error of the DUMP,
    // and the rows stay in the view for the caller to send.
    doSQL(nullptr, stmt);
    // the SELECT's text is gone with this call
    mText = outer;
    mPos = nullptr;
}

void CSQL::runDump() {
    // Kept in a local because the nested doSQL in dumpTable sets mClient to null.
    CClient* client = mClient;
    char word[kWordSize];
    if (!getToken(word, sizeof word)) return;
    if (StrEqualNoCase(word, "table")) {
        char name[kWordSize];
        if (!getToken(name, sizeof name) || StrEqual(name, ";")) return SetResultText("Tabellenname fehlt");
        CDBTable* t = mCatalogue->FindTable(name);
        if (!t) return SetResultText("Tabelle nicht gefunden");
        dumpTable(client, t);
    } else if (StrEqualNoCase(word, "database")) {
        for (LONG i = 0; i < mCatalogue->GetCount(); ++i) {
            // Sends the rows of the table before, which the next dumpTable would drop. For tables
            // A, B, C the client gets head A, rows A, head B, rows B, head C; the rows of C stay
            // in the view for the final answer.
            if (i > 0 && client) SendRows(client, 0);
            dumpTable(client, mCatalogue->GetAt(i));
        }
    } else {
        SetError(SQLERR_KEYWORD, "?");
    }
}

void CSQL::runAppCommand(AppCommand cmd) {
    // Without application tables the command does nothing and ends without an error.
    if (!mEnv->ApplTablesEnabled()) return;
    char word[kWordSize];
    if (!getToken(word, sizeof word)) word[0] = 0;
    // A remote user behind "#IP" needs the highest right for these: they reboot the controller,
    // reset its dial-in password and switch its programs.
    static const char* const kWords[] = {"REBOOT", "RESET", "DOWNLOADMODE"};
    if (!mEnv->AccessAllowed(*this, SQLCommand::App, kWords[static_cast<int>(cmd)])) {
        SetError(SQLERR_ACCESS, word, kWords[static_cast<int>(cmd)]);
        return;
    }
    const char* outer = mText;
    mEnv->RunAppCommand(*this, cmd, word);
    // the command may have run statements of its own, whose texts are gone now
    mText = outer;
    mPos = nullptr;
}
