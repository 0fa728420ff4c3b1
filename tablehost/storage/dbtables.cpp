/*
 * Reads the schema text in one forward pass and builds the catalogue from it. CreateSchema looks
 * for TABLE lines, readTable and readColumn consume the block up to END, and the record file is
 * then opened or made. Only a newly made file gets its SQL lines run, through the executor, while
 * the rest of the schema is still unread. The methods share the position in the text file, so each
 * must leave it where the next one expects to read.
 */
#include "storage/dbtables.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "server/debugout.h"
#include "server/strutil.h"
#include "server/textfile.h"
#include "storage/coldef.h"
#include "storage/dbtable.h"
#include "storage/executor.h"
#include "storage/pfile.h"

namespace {
constexpr size_t kTokenSize = 32;      // schema words: 31 characters
constexpr size_t kLineWordSize = 256;  // first word of a line after a table
constexpr size_t kStatementMax = 254;
// Stands in when the record count behind Log is zero, negative or not a number.
constexpr LONG kDefaultLogMax = 100;
}  // namespace

CDBTables::CDBTables() : mExecutor(nullptr) {}

// The executor first: its values refer to the tables' columns.
CDBTables::~CDBTables() {
    delete mExecutor;
    mTables.DeleteAll();
}

bool CDBTables::doInit(CTextFile* file, ExecutorFactory factory, void* context) {
    print(DBG_ALWAYS, "+CDBTables::doInit");
    delete mExecutor;
    // Must exist before the schema is read, because runInitialSql calls it during that pass. The
    // factory therefore sees a catalogue without the new tables.
    mExecutor = factory ? factory(this, context) : nullptr;
    if (!CreateSchema(file)) {
        printError("CreateSchema failed");
        return false;
    }
    print(DBG_ALWAYS, "-CDBTables::doInit");
    return true;
}

CDBTable* CDBTables::GetAt(LONG index) { return static_cast<CDBTable*>(mTables.GetAt(index)); }

CDBTable* CDBTables::FindTable(const char* name) {
    for (LONG i = 0; i < mTables.GetCount(); ++i) {
        CDBTable* t = GetAt(i);
        if (t && StrEqualNoCase(t->GetName(), name)) return t;
    }
    return nullptr;
}

void CDBTables::ShowFiles() {
    for (LONG i = 0; i < mTables.GetCount(); ++i)
        if (CDBTable* t = GetAt(i); t && t->GetFile()) t->GetFile()->ShowFile();
}

bool CDBTables::CreateSchema(CTextFile* file) {
    if (!file) return false;
    char word[kTokenSize];
    while (!file->AtEnd()) {
        file->GetToken(word, sizeof word);
        if (StrEqual(word, "TABLE")) {
            if (!readTable(file)) return false;
        } else {
            // SQL lines of a table whose file already existed are skipped here, so they do not run
            // again at a later start.
            file->NextLine();
        }
    }
    return true;
}

bool CDBTables::readTable(CTextFile* file) {
    char word[kTokenSize];
    file->GetToken(word, sizeof word);
    CDBTable* table = new (std::nothrow) CDBTable(word);
    if (!table) return false;
    // Added before it is complete: the catalogue then owns it on every failing return, and the
    // initial SQL can find it by name.
    mTables.AddTail(table);

    LONG maxRec = 0;
    file->GetToken(word, sizeof word);
    if (StrEqual(word, "Log")) {
        file->GetToken(word, sizeof word);
        LONG max = atoi(word);
        // Log 0 80 gives 100 records and 80 percent; Log 500 -3 gives 500 and 0. A table without
        // Log passes 0 to CPFile.
        maxRec = max > 0 ? max : kDefaultLogMax;
        file->GetToken(word, sizeof word);
        int percent = atoi(word);
        table->SetLog(static_cast<WORD>(percent < 0 ? 0 : percent));
    }
    file->NextLine();

    while (!file->AtEnd()) {
        file->GetToken(word, sizeof word);
        if (StrEqual(word, "END")) {
            file->NextLine();
            break;
        }
        if (StrEqual(word, "ITEM") && !readColumn(file, table)) return false;
        file->NextLine();
    }

    CPFile* pf = new (std::nothrow) CPFile(table, maxRec);
    if (!pf) return false;
    // Handed over before InitFile, so the table frees it if a later step fails.
    table->SetFile(pf);
    if (pf->InitFile(false)) return true;
    if (pf->InitFailedHard()) {
        // a file that is there but cannot be read is kept for a later start
        printError("Record file not readable:", table->GetName());
        return false;
    }
    if (!pf->MakeFile()) return false;
    runInitialSql(file);
    return true;
}

bool CDBTables::readColumn(CTextFile* file, CDBTable* table) {
    // The column count before AddCol is the new column's position: 0 for the first ITEM, 1 for the
    // second.
    CColDef* col = new (std::nothrow) CColDef(table, table->GetColCount());
    if (!col) return false;
    table->AddCol(col);
    char word[kTokenSize];
    file->GetToken(word, sizeof word);
    if (!col->SetName(word)) return false;

    file->GetToken(word, sizeof word);
    if (StrEqual(word, "I")) {
        col->SetType(BT_INTEGER);
    } else if (StrEqual(word, "N")) {
        col->SetType(BT_NUMBER);
    } else if (word[0] == 'F') {
        // F2 passes 2, F0 passes 0 and a bare F passes -1, so F and F0 are different types of
        // display.
        col->SetType(BT_FLOAT, word[1] ? atoi(word + 1) : -1);
    } else if (StrEqual(word, "DT")) {
        col->SetType(BT_DATETIME);
    } else if (word[0] == 'A') {
        // Only the first letter counts; a length written behind it has no effect.
        col->SetType(BT_STRING);
    } else {
        return printError("Column Type ?:", word);
    }

    file->GetToken(word, sizeof word);
    if (StrEqual(word, "Y")) col->SetFlag(COL_PERSIST);
    else if (!StrEqual(word, "N")) return printError("Persist flag ?:", word);

    for (;;) {
        file->GetToken(word, sizeof word);
        // An empty word or a comment sign ends the options. Options that match none of the
        // branches below are passed over silently.
        if (!word[0] || word[0] == ';') break;
        if (StrEqual(word, "I")) {
            col->SetFlag(COL_INDEXED);
        } else if (word[0] == 'D') {
            // D0 sets the default 0. DDT sets the text DT but no flag, whereas MDT sets both,
            // which is what AddDBRecord tests for the current time.
            if (!col->SetDefault(word + 1)) return false;
        } else if (StrEqual(word, "MDT")) {
            if (!col->SetDefault("DT")) return false;
            col->SetFlag(COL_AUTONOW);
        } else if (word[0] == 'M') {
            return printError("Unknown Makro:", word);
        }
    }
    return true;
}

// The "SQL" lines behind a table whose record file was just made, up to the next "TABLE" line,
// which is left for CreateSchema.
void CDBTables::runInitialSql(CTextFile* file) {
    char word[kLineWordSize];
    while (!file->AtEnd()) {
        // Taken before the word is read, so that stepping back lets CreateSchema meet TABLE again.
        size_t lineStart = file->GetPos();
        file->GetToken(word, sizeof word);
        if (StrEqual(word, "TABLE")) {
            file->SetPos(lineStart);
            return;
        }
        if (StrEqual(word, "SQL")) {
            // from the blank behind the word up to and including the first ';'
            char stmt[kStatementMax + 1];
            const char* p = file->Text() + file->GetPos();
            size_t n = 0;
            // Line ends do not stop the copy, so a statement may span lines. Behind SQL, the text
            // " INSERT x;" gives n = 10, the semicolon included; without one the copy ends at 254
            // characters or at the end of the text.
            while (n < kStatementMax && p[n]) {
                stmt[n] = p[n];
                if (p[n++] == ';') break;
            }
            stmt[n] = 0;
            // Moves past the copied text first, so NextLine drops only the rest of the line it
            // ended on.
            file->SetPos(file->GetPos() + n);
            print(DBG_ALWAYS, stmt);
            if (mExecutor) mExecutor->Execute(stmt);
            else printError("no statement executor:", stmt);
        }
        file->NextLine();
    }
}
