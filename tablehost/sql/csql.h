// CSQL: the server's one statement parser and executor. doSQL takes one statement text, parses it
// against the catalogue and executes it; the result stays in the executor (a view of records with
// the select list, a result text, or an error number and text) until the next statement, and the
// answer to the client is built from it. Not locked: every caller holds the server's database lock
// from doSQL to the last packet of the answer.
#pragma once

#include <cstddef>

#include "cyalist.h"
#include "plat/types.h"
#include "sql/sqlenv.h"
#include "storage/executor.h"

class CCondNode;
class CColDef;
class CColVal;
class CDBTable;
class CDBTables;
class CRecEntry;

// A list of records or sort keys that can make room for a known count at once (the view of a
// large table would otherwise grow in small steps, copying itself each time).
class CSQLList : public CyaList {
public:
    bool Reserve(LONG n) { return mCapacity >= n || increase(n - mCapacity); }
};

class CSQL : public IStatementExecutor {
public:
    // A null env stands for a server without clients, access rights, application tables and
    // subscriptions.
    explicit CSQL(CDBTables* catalogue, CSQLEnv* env = nullptr);
    ~CSQL() override;
    CSQL(const CSQL&) = delete;
    CSQL& operator=(const CSQL&) = delete;

    void SetEnv(CSQLEnv* env);
    CSQLEnv* GetEnv() const { return mEnv; }

    // Runs one statement for the client (null: the server itself). True when it ended without an
    // error number; the answer is built from the executor's state either way.
    bool doSQL(CClient* client, const char* text);
    // A statement of the server itself, as the schema's initial lines: no client, and line breaks
    // outside literals count as blanks, since such a statement may go on over several lines.
    bool Execute(const char* sql) override;

    // Results of the last statement.
    BYTE GetErrorNumber() const { return mErrNo; }
    const char* GetErrorText() const { return mErrText; }
    CyaList* GetView() { return &mView; }
    CyaList* GetSelectList() { return &mSelect; }
    CyaList* GetTableValues() { return &mTableVals; }
    CDBTable* GetTable() const { return mTable; }
    CClient* GetClient() const { return mClient; }
    const char* GetStatement() const { return mText ? mText : ""; }
    LONG GetLimit() const { return mLimit; }
    LONG GetFunction() const { return mFunction; }
    BYTE GetAnswerMode() const { return mAnswerMode; }
    void SetAnswerMode(BYTE mode) { mAnswerMode = mode; }
    CCondNode* GetCondition() const { return mCond; }
    // The table value of a column of the statement's table, or null.
    CColVal* TableValue(CColDef* col);

    // Records of the view that the answer carries: the view bounded by the limit.
    LONG AnswerCount();
    // Sends the answer rows (code 0xFF) to the client: flags 0, the last row lastFlags. False at the
    // first packet that cannot be delivered or record that cannot be read.
    bool SendRows(CClient* client, BYTE lastFlags);

    // Stores the low 8 bits of the number with its formatted message (at most 130 characters) and
    // gives false, so that a parser can return it.
    bool SetError(DWORD number, const char* arg1 = nullptr, const char* arg2 = nullptr);
    // A result text without a number ("OK", a count, a MAX row, a few messages).
    void SetResultText(const char* text);

    // Selects the records that match the condition into the view, within the limit, sorted by the
    // ORDER BY columns; computes MAX and COUNT. Each selected record is sent to the table's
    // subscribers when sendMode is not 0 and gets the subscription attached when one is given.
    bool createView(CyaObj* subscription, BYTE sendMode);
    // Whether the record matches the condition; readWhole also leaves it in the table values.
    bool testRecord(CRecEntry* entry, bool readWhole);

    // One row of values, TAB-separated, texts and dates in single quotes; cut before the value that
    // does not fit into size (an error line tells).
    static void formatRow(char* buf, WORD size, CyaList* values);
    // LIKE: % any sequence, _ one character, # one digit, [..] one of, [!..] none of, x-y ranges.
    static bool matchLike(const char* text, const char* pattern, bool caseSensitive);

    // Tokens of the statement text from the parse position.
    void SetParsePosition(const char* text) { mPos = text; }
    const char* GetParsePosition() const { return mPos; }
    bool getToken(char* buf, size_t size);
    bool nextTokenIs(const char* word);
    bool skipToToken(const char* word);

    // Function modes.
    static constexpr LONG FN_NONE = 0;
    static constexpr LONG FN_MAX = 1;
    static constexpr LONG FN_COUNT = 2;

    // Sizes of the error text and of answer rows.
    static constexpr size_t kErrTextSize = 131;
    static constexpr WORD kAnswerRowSize = 2984;
    static constexpr WORD kSubsRowSize = 3000;
    static constexpr WORD kMaxRowSize = 128;
    static constexpr WORD kInsertFailRowSize = 500;

private:
    void reset(CClient* client, const char* text);
    void clearStatement();
    bool setTable(CDBTable* table);
    bool addValue(CyaList* target, CColDef* col);
    bool noMemory();
    bool whereError(DWORD number, const char* text);
    void logParseError(const char* what, bool withStatement);
    bool accessAllowed(SQLCommand kind, const char* word);

    bool parseTable();
    bool parseSelect();
    bool parseUpdate();
    bool parseInsert();
    bool parseDelete();
    bool parseColumnList(CyaList* target);
    bool parseAssignments();
    bool parseWhere();
    bool parseLimit();
    bool parseCondition(CCondNode* parent, int depth);
    bool parseTerm(CCondNode* term, int depth);
    bool parseFactor(CCondNode* factor, int depth);

    bool evalGroup(CCondNode* node);
    bool evalFactor(CCondNode* factor);
    bool addSortKey(CRecEntry* entry);
    bool sortView();

    void runSelect();
    void runSubscription(SQLCommand cmd, const char* word);
    void runUpdate();
    void runInsert();
    void runDelete();
    void runDump();
    void dumpTable(CClient* client, CDBTable* table);
    void runAppCommand(AppCommand cmd);

    CSQLList mView;
    CyaList mSelect;
    BYTE mErrNo;
    char mErrText[kErrTextSize];
    LONG mLimit;
    BYTE mAnswerMode;
    const char* mPos;
    CDBTable* mTable;
    CyaList mTableVals;
    CyaList mOrder;
    CSQLList mSortKeys;
    CCondNode* mCond;
    CClient* mClient;
    LONG mFunction;
    bool mCachedCond;

    CDBTables* mCatalogue;
    CSQLEnv* mEnv;
    const char* mText;
    bool mReadFailed;
};

// The catalogue's factory for its executor; the context is the CSQLEnv (or null).
IStatementExecutor* MakeSQLExecutor(CDBTables* catalogue, void* env);
