// Record files under power loss and I/O errors. A scripted sequence of adds, updates and deletes
// runs against a fault-injecting file back end that loses power after the n-th write (in full, or
// torn after a few bytes), for every n; the files are then reopened as the crash left them. Every
// record whose call had returned must be there with its latest values, the record of the call that
// was cut off may show its old or its new state, and no record may read back as anything else.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plat/filebackend.h"
#include "storage/coldef.h"
#include "storage/pfile.h"
#include "storage/recindex.h"
#include "storage/test_support.h"
#include "testutil.h"

using k7::FaultyFileBackend;

namespace {

std::string WideSchema() {
    std::string s = "TABLE W\nITEM AUTO_ID N Y\n";
    for (int i = 0; i < 32; ++i) s += "ITEM C" + std::to_string(i) + " I Y\n";
    return s + "END\n";
}

// T: records of several blocks with texts crossing blocks; L: a Log table of 3; W: one block of 268
// bytes, so that its datalen needs both bytes.
const std::string kSchema = std::string(
                                "TABLE T\nITEM AUTO_ID N Y\nITEM Zahl I Y I\nITEM Wert F2 Y\nITEM Zeit DT Y\n"
                                "ITEM Text A Y\nITEM Text2 A Y\nEND\n"
                                "TABLE L Log 3 80\nITEM AUTO_ID N Y\nITEM A I Y\nITEM Msg A Y\nEND\n") +
                            WideSchema();

enum class Kind { Add, Update, Delete, DelAll };

struct Op {
    Kind kind;
    const char* table;
    DWORD id;                                     // update, delete
    std::vector<std::pair<LONG, std::string>> v;  // column -> text (add: all columns from 1)
};

std::string Long(char c, size_t n) { return std::string(n, c); }

std::vector<Op> Script() {
    std::vector<std::pair<LONG, std::string>> wide, wide2;
    for (LONG i = 1; i <= 32; ++i) {
        wide.push_back({i, std::to_string(i * 3)});
        wide2.push_back({i, std::to_string(-i)});
    }
    return {
        {Kind::Add, "T", 0, {{1, "1"}, {2, "1.5"}, {3, "2005.06.03.14.22.08"}, {4, "abc"}, {5, ""}}},
        {Kind::Add, "T", 0, {{1, "2"}, {4, Long('b', 60)}, {5, "x"}}},
        {Kind::Add, "L", 0, {{1, "10"}, {2, "eins"}}},
        {Kind::Add, "L", 0, {{1, "20"}, {2, Long('z', 40)}}},
        {Kind::Update, "T", 1, {{4, Long('c', 40)}, {2, "2.25"}}},
        {Kind::Add, "L", 0, {{1, "30"}}},
        {Kind::Update, "T", 2, {{4, "short"}}},
        {Kind::Add, "W", 0, wide},
        {Kind::Add, "L", 0, {{1, "40"}, {2, "trims the first"}}},
        {Kind::Update, "W", 1, wide2},
        {Kind::Delete, "T", 1, {}},
        {Kind::Add, "T", 0, {{1, "3"}, {4, Long('d', 250)}, {5, Long('e', 100)}}},
        {Kind::Update, "T", 3, {{1, "33"}}},
        {Kind::Update, "L", 3, {{2, Long('u', 70)}}},
        {Kind::Add, "L", 0, {{1, "50"}}},
        {Kind::Add, "W", 0, wide2},
        {Kind::Delete, "W", 1, {}},
        {Kind::Update, "T", 2, {{3, "2030.01.01.00.00.00"}, {5, Long('f', 30)}}},
        {Kind::DelAll, "T", 0, {}},
        {Kind::Add, "T", 0, {{1, "4"}, {4, "after all were deleted"}}},
        {Kind::Update, "T", 1, {{4, Long('g', 80)}}},
        {Kind::Delete, "L", 4, {}},
    };
}

using Rows = std::map<DWORD, std::string>;  // id -> "id|text|text..."

std::map<std::string, Rows> DumpAll(CDBTables* cat) {
    std::map<std::string, Rows> out;
    for (LONG i = 0; i < cat->GetCount(); ++i) {
        CDBTable* t = cat->GetAt(i);
        for (const auto& row : thtest::Dump(t)) out[t->GetName()][static_cast<DWORD>(std::stoul(row))] = row;
    }
    return out;
}

std::string Join(const std::vector<std::string>& texts) {
    std::string s;
    for (const auto& t : texts) s += (s.empty() ? "" : "|") + t;
    return s;
}

// What the records should be: the state after the last call that returned, and the states that the
// call that was cut off may leave.
struct Model {
    std::map<std::string, Rows> rows;
    std::map<std::string, std::map<DWORD, std::set<std::string>>> maybe;  // "" = absent
    std::map<std::string, bool> allOrNothing;  // DelDataAll in flight: the old rows, or none at all

    static std::string RowText(CDBTable* t, DWORD id, const std::vector<std::pair<LONG, std::string>>& v,
                               const std::string* base) {
        thtest::Row r(t);
        if (base) {
            // start from the row's current texts
            size_t pos = 0;
            for (LONG i = 0; i < t->GetColCount(); ++i) {
                size_t bar = base->find('|', pos);
                std::string part = base->substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
                pos = bar == std::string::npos ? base->size() : bar + 1;
                if (part != "null") r.at(i)->SetVal(part.c_str());
            }
        }
        for (const auto& c : v) r.at(c.first)->SetVal(c.second.c_str());
        r.at(0)->SetVal(std::to_string(id).c_str());
        return Join(r.Texts());
    }
};

class CrashTest : public ::testing::Test {
protected:
    void TearDown() override {
        k7::SetFileBackend(nullptr);
        CPFile::SetWriteThrough(false);
        CPFile::SetDataDir("");
    }

    struct Run {
        std::unique_ptr<k7test::ScratchRoot> root;
        std::unique_ptr<FaultyFileBackend> faulty;
        std::unique_ptr<CDBTables> cat;
        Model model;
        size_t ops = 0;       // calls that returned success
        bool cut = false;     // a call failed (or power went during it)
        uint64_t writes = 0;  // writes the script made
    };

    static std::unique_ptr<CDBTables> Open() {
        bool ok = false;
        auto cat = thtest::LoadSchema(kSchema, nullptr, &ok);
        EXPECT_TRUE(ok);
        return cat;
    }

    // Runs the script until the first failing call. `inject` arms the back end after the files
    // were made.
    static void RunScript(Run& run, const std::function<void(FaultyFileBackend&)>& inject) {
        run.root = std::make_unique<k7test::ScratchRoot>("crash");
        CPFile::SetDataDir("\\VarnFlash");
        run.faulty = std::make_unique<FaultyFileBackend>();
        k7::SetFileBackend(run.faulty.get());
        run.cat = Open();
        run.faulty->Reset();
        inject(*run.faulty);
        for (const Op& op : Script()) {
            CDBTable* t = run.cat->FindTable(op.table);
            Rows& rows = run.model.rows[op.table];
            bool ok = false;
            DWORD id = op.id;
            std::string before = rows.count(id) ? rows[id] : "";
            std::string after;
            DWORD victim = 0;  // record a Log insert pushes out
            switch (op.kind) {
            case Kind::Add: {
                std::vector<const char*> texts(t->GetColCount(), nullptr);
                for (const auto& c : op.v) texts[c.first] = c.second.c_str();
                thtest::Row r(t, texts);
                r.at(0)->SetVal(nullptr);
                id = static_cast<DWORD>(t->GetFile()->GetIndex()->GetHighId() + 1);
                if (t->GetFile()->GetRecCount() == 0) id = 1;
                if (t->GetFile()->GetMaxRec() > 0 && t->GetFile()->GetRecCount() >= t->GetFile()->GetMaxRec())
                    victim = t->GetFile()->GetIndex()->First()->GetId();
                after = Model::RowText(t, id, op.v, nullptr);
                CRecEntry* e = t->GetFile()->AddData(&r.list);
                ok = e != nullptr;
                if (ok) {
                    EXPECT_EQ(e->GetId(), id);
                }
                break;
            }
            case Kind::Update:
                after = Model::RowText(t, id, op.v, &before);
                ok = thtest::Update(t, thtest::Entry(t, id), [&] {
                    std::vector<std::pair<LONG, const char*>> ch;
                    for (const auto& c : op.v) ch.push_back({c.first, c.second.c_str()});
                    return ch;
                }());
                break;
            case Kind::Delete:
                ok = t->GetFile()->DeleteRecord(thtest::Entry(t, id));
                break;
            case Kind::DelAll:
                ok = t->GetFile()->DelDataAll();
                break;
            }
            bool lost = run.faulty->PowerLost();
            if (!ok) {
                // cut off: either state may be on file
                auto& m = run.model.maybe[op.table];
                switch (op.kind) {
                case Kind::Add:
                    m[id] = {"", after};
                    if (victim) m[victim] = {"", rows[victim]};
                    break;
                case Kind::Update:
                    m[id] = {before, after};
                    break;
                case Kind::Delete:
                    m[id] = {before, ""};
                    break;
                case Kind::DelAll:
                    run.model.allOrNothing[op.table] = true;
                    break;
                }
                run.cut = true;
                break;
            }
            ++run.ops;
            switch (op.kind) {
            case Kind::Add:
                rows[id] = after;
                if (victim) {
                    if (thtest::Entry(t, victim)) run.model.maybe[op.table][victim] = {"", rows[victim]};
                    rows.erase(victim);
                }
                break;
            case Kind::Update:
                rows[id] = after;
                break;
            case Kind::Delete:
                rows.erase(id);
                break;
            case Kind::DelAll:
                rows.clear();
                break;
            }
            if (lost) {
                run.cut = true;
                break;
            }
        }
        run.writes = run.faulty->Writes();
    }

    // Reopens the files as they are now and compares them with the model.
    static void Verify(Run& run, const std::string& where) {
        run.cat.reset();
        run.faulty->Crash();
        run.faulty->Reset();
        run.cat = Open();
        auto got = DumpAll(run.cat.get());
        for (const char* name : {"T", "L", "W"}) {
            Rows& want = run.model.rows[name];
            Rows& have = got[name];
            auto& maybe = run.model.maybe[name];
            if (run.model.allOrNothing[name] && have.empty()) continue;
            std::set<DWORD> ids;
            for (auto& [id, row] : want) ids.insert(id);
            for (auto& [id, row] : have) ids.insert(id);
            for (auto& [id, s] : maybe) ids.insert(id);
            for (DWORD id : ids) {
                std::string h = have.count(id) ? have[id] : "";
                if (maybe.count(id)) {
                    EXPECT_TRUE(maybe[id].count(h)) << where << " table " << name << " id " << id << ": " << h;
                } else {
                    std::string w = want.count(id) ? want[id] : "";
                    EXPECT_EQ(h, w) << where << " table " << name << " id " << id;
                }
            }
        }
    }

    // After a crash the files go on working: change every record, reopen, then delete them all, and
    // nothing may come back.
    static void Recover(Run& run, const std::string& where) {
        for (LONG i = 0; i < run.cat->GetCount(); ++i) {
            CDBTable* t = run.cat->GetAt(i);
            CPFile* f = t->GetFile();
            for (CRecEntry* e = f->GetIndex()->Next(nullptr); e; e = f->GetIndex()->Next(e))
                ASSERT_TRUE(thtest::Update(t, e, {{1, "77"}})) << where;
            ASSERT_TRUE(thtest::Add(t, {"78"})) << where;
        }
        auto changed = DumpAll(run.cat.get());
        run.cat.reset();
        run.cat = Open();
        EXPECT_EQ(DumpAll(run.cat.get()), changed) << where;
        for (LONG i = 0; i < run.cat->GetCount(); ++i) {
            CPFile* f = run.cat->GetAt(i)->GetFile();
            while (CRecEntry* e = f->GetIndex()->First()) ASSERT_TRUE(f->DeleteRecord(e)) << where;
        }
        run.cat.reset();
        run.cat = Open();
        for (LONG i = 0; i < run.cat->GetCount(); ++i) EXPECT_EQ(run.cat->GetAt(i)->GetFile()->GetRecCount(), 0) << where;
        run.cat.reset();
    }

    void PowerLossAtEveryWrite(bool writeThrough, const std::vector<int64_t>& tears) {
        CPFile::SetWriteThrough(writeThrough);
        Run full;
        RunScript(full, [](FaultyFileBackend&) {});
        ASSERT_FALSE(full.cut);
        ASSERT_EQ(full.ops, Script().size());
        Verify(full, "no fault");
        uint64_t total = full.writes;
        ASSERT_GT(total, 40u);
        RecordProperty("writes", static_cast<int>(total));
        full.cat.reset();
        for (int64_t torn : tears) {
            for (uint64_t n = 1; n <= total; ++n) {
                Run run;
                RunScript(run, [&](FaultyFileBackend& f) { f.PowerLossAfterWrite(n, torn); });
                std::string where = "write " + std::to_string(n) + " torn " + std::to_string(torn);
                ASSERT_TRUE(run.faulty->PowerLost()) << where;
                Verify(run, where);
                if (HasFailure()) return;
                Recover(run, where);
                if (HasFailure()) return;
            }
        }
    }
};

TEST_F(CrashTest, PowerLossAfterEveryWrite) { PowerLossAtEveryWrite(false, {-1}); }

TEST_F(CrashTest, PowerLossAfterEveryWriteThroughWriteTornAnywhere) {
    PowerLossAtEveryWrite(true, {-1, 0, 1, 2, 5, 11, 12, 13, 40, 100, 300});
}

// Left-over blocks of a deleted record keep its id and update counts. When the id comes back after a
// restart, a torn first copy of the new record must not be completed by them.
TEST_F(CrashTest, ReusedIdIsNotCompletedByOldBlocks) {
    CPFile::SetWriteThrough(true);
    const char* schema = "TABLE T\nITEM AUTO_ID N Y\nITEM Text A Y\nEND\n";
    for (int64_t torn : {36, 50, 72, 108, 144}) {
        k7test::ScratchRoot root("reuse");
        CPFile::SetDataDir("\\VarnFlash");
        FaultyFileBackend faulty;
        k7::SetFileBackend(&faulty);
        auto cat = thtest::LoadSchema(schema);
        CDBTable* t = cat->GetAt(0);
        ASSERT_TRUE(thtest::Add(t, {"one"}));                          // block 0
        ASSERT_TRUE(thtest::Add(t, {std::string(80, 'o').c_str()}));  // blocks 1-5, count 1
        ASSERT_TRUE(thtest::Update(t, thtest::Entry(t, 2), {{1, std::string(80, 'p').c_str()}}));  // 6-10
        ASSERT_TRUE(t->GetFile()->DeleteRecord(thtest::Entry(t, 2)));
        cat = thtest::LoadSchema(schema);  // id 2 is free again; the new copy goes to blocks 1-5
        t = cat->GetAt(0);
        faulty.Reset();
        faulty.PowerLossAfterWrite(1, torn);
        std::string fresh(80, 'n');
        EXPECT_FALSE(thtest::Add(t, {fresh.c_str()}));
        cat.reset();
        faulty.Crash();
        faulty.Reset();
        cat = thtest::LoadSchema(schema);
        std::vector<std::string> rows = thtest::Dump(cat->GetAt(0));
        EXPECT_TRUE(rows == std::vector<std::string>{"1|one"} ||
                    rows == (std::vector<std::string>{"1|one", "2|" + fresh}))
            << torn << ": " << rows.back();
        cat.reset();
        k7::SetFileBackend(nullptr);
    }
}

TEST_F(CrashTest, FailedWritesAndFlushesLeaveTheOldState) {
    Run full;
    RunScript(full, [](FaultyFileBackend&) {});
    uint64_t writes = full.writes;
    uint64_t flushes = full.faulty->Flushes();
    full.cat.reset();
    for (auto op : {FaultyFileBackend::Op::Write, FaultyFileBackend::Op::Flush, FaultyFileBackend::Op::Read}) {
        uint64_t total = op == FaultyFileBackend::Op::Write ? writes : op == FaultyFileBackend::Op::Flush ? flushes : 40;
        for (uint64_t n = 1; n <= total; ++n) {
            Run run;
            RunScript(run, [&](FaultyFileBackend& f) { f.FailNth(op, n); });
            std::string where = "op " + std::to_string(static_cast<int>(op)) + " n " + std::to_string(n);
            if (!run.cut) continue;  // the fault hit a write whose failure is not reported
            // the old copy stays readable at once, before any restart
            auto now = DumpAll(run.cat.get());
            for (auto& [name, rows] : now)
                for (auto& [id, row] : rows) {
                    EXPECT_EQ(row.find("unreadable"), std::string::npos) << where << " " << name << " " << row;
                    if (!run.model.maybe[name].count(id)) {
                        EXPECT_EQ(row, run.model.rows[name][id]) << where;
                    }
                }
            Verify(run, where);
            if (HasFailure()) return;
            Recover(run, where);
            if (HasFailure()) return;
        }
    }
}

}  // namespace
