// Helpers of the storage tests: capture of the debug output, catalogues from schema text, value
// lists, and an executor that records the statements it is given.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/debugout.h"
#include "server/textfile.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"
#include "storage/executor.h"
#include "storage/pfile.h"
#include "storage/recindex.h"

namespace thtest {

struct DebugLines {
    std::vector<std::string> lines;
    DebugLines() {
        tabsrv::SetDebugCapture([this](const std::string& l) { lines.push_back(l); });
    }
    ~DebugLines() { tabsrv::SetDebugCapture(nullptr); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;
    bool Has(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    bool HasLine(const std::string& whole) const {
        for (const auto& l : lines)
            if (l == whole) return true;
        return false;
    }
    void Clear() { lines.clear(); }
};

class RecordingExecutor : public IStatementExecutor {
public:
    std::vector<std::string>* out;
    explicit RecordingExecutor(std::vector<std::string>* o) : out(o) {}
    bool Execute(const char* sql) override {
        out->push_back(sql);
        return true;
    }
};

inline IStatementExecutor* MakeRecorder(CDBTables*, void* ctx) {
    return new RecordingExecutor(static_cast<std::vector<std::string>*>(ctx));
}

// Schema lines may be written with "\n" only: they are turned into CR LF.
inline std::string Crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

inline std::unique_ptr<CDBTables> LoadSchema(const std::string& text, std::vector<std::string>* sql = nullptr,
                                             bool* ok = nullptr) {
    CTextFile f;
    std::string t = Crlf(text);
    f.SetText(t.data(), t.size());
    auto cat = std::make_unique<CDBTables>();
    bool r = cat->doInit(&f, sql ? MakeRecorder : nullptr, sql);
    if (ok) *ok = r;
    return cat;
}

// One value per column of a table, in column order, owned.
struct Row {
    CyaList list;
    Row(CDBTable* t, const std::vector<const char*>& texts = {}) {
        for (LONG i = 0; i < t->GetColCount(); ++i)
            list.AddTail(new CColVal(t->GetCol(i), i < static_cast<LONG>(texts.size()) ? texts[i] : nullptr));
    }
    ~Row() { list.DeleteAll(); }
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    CColVal* at(LONG i) { return static_cast<CColVal*>(list.GetAt(i)); }
    std::vector<std::string> Texts() {
        std::vector<std::string> v;
        for (LONG i = 0; i < list.GetCount(); ++i) {
            char buf[400];
            at(i)->GetText(buf, sizeof buf);
            v.push_back(buf);
        }
        return v;
    }
};

// Every record of the table in id order, as "text|text..." of all columns (column 0 is the id); a
// record that cannot be read shows as "id|unreadable".
inline std::vector<std::string> Dump(CDBTable* t) {
    std::vector<std::string> out;
    CRecIndex* idx = t->GetFile()->GetIndex();
    for (CRecEntry* e = idx->Next(nullptr); e; e = idx->Next(e)) {
        Row r(t);
        std::string line = std::to_string(e->GetId());
        if (!t->GetFile()->ReadData(e, &r.list)) {
            out.push_back(line + "|unreadable");
            continue;
        }
        line.clear();
        for (const auto& v : r.Texts()) line += (line.empty() ? "" : "|") + v;
        out.push_back(line);
    }
    return out;
}

// Adds a record from texts of all columns but the id.
inline CRecEntry* Add(CDBTable* t, const std::vector<const char*>& texts) {
    std::vector<const char*> all = {nullptr};
    all.insert(all.end(), texts.begin(), texts.end());
    Row r(t, all);
    return t->GetFile()->AddData(&r.list);
}

// Reads the record, changes the columns given (index, text) and stores it.
inline bool Update(CDBTable* t, CRecEntry* e, const std::vector<std::pair<LONG, const char*>>& changes) {
    Row r(t);
    if (!t->GetFile()->ReadData(e, &r.list)) return false;
    for (const auto& c : changes) r.at(c.first)->SetVal(c.second);
    return t->GetFile()->WriteValues(e, &r.list, true);
}

inline CRecEntry* Entry(CDBTable* t, DWORD id) {
    CRecEntry* e = t->GetFile()->GetIndex()->Find(id);
    return e && e->GetId() == id ? e : nullptr;
}

}  // namespace thtest
