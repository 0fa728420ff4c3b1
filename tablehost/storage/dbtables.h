// CDBTables: the table catalogue of the server, read from the schema in DBSchema.txt. Builds every
// table with its columns, opens or makes its record file, and hands the initial "SQL" lines of a
// table whose file was made anew to the statement executor. One instance for the process; it owns
// the tables and the executor.
#pragma once

#include "cyalist.h"
#include "plat/types.h"

class CDBTable;
class CTextFile;
class IStatementExecutor;

class CDBTables : public CyaObj {
public:
    // Makes the server's statement executor for this catalogue.
    using ExecutorFactory = IStatementExecutor* (*)(CDBTables* catalogue, void* context);

    CDBTables();
    ~CDBTables() override;
    CDBTables(const CDBTables&) = delete;
    CDBTables& operator=(const CDBTables&) = delete;

    // Creates the executor (none without a factory: "SQL" lines are then only logged), then reads
    // the schema.
    bool doInit(CTextFile* file, ExecutorFactory factory = nullptr, void* context = nullptr);
    bool CreateSchema(CTextFile* file);

    CDBTable* GetAt(LONG index);
    LONG GetCount() { return mTables.GetCount(); }
    // First table of that name, letter case ignored.
    CDBTable* FindTable(const char* name);
    void ShowFiles();
    IStatementExecutor* GetExecutor() { return mExecutor; }

private:
    bool readTable(CTextFile* file);
    bool readColumn(CTextFile* file, CDBTable* table);
    void runInitialSql(CTextFile* file);

    CyaList mTables;
    IStatementExecutor* mExecutor;
};
