// Record files: (1) opening a table after a history of updates, time to a ready index, for 10 000 to
// 100 000 records; (2) durable add and update, per operation, against one fdatasync of a small write
// on the same file system, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plat/filebackend.h"
#include "plat/files.h"
#include "plat/root.h"
#include "plat/text.h"
#include "server/textfile.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"
#include "storage/recindex.h"
#include "testutil.h"

namespace {

const char* kSchema =
    "TABLE Mess\r\n"
    "ITEM AUTO_ID N Y\r\n"
    "ITEM Kanal I Y I\r\n"
    "ITEM Wert F2 Y\r\n"
    "ITEM Zeit DT Y\r\n"
    "ITEM Text A Y\r\n"
    "END\r\n";

bool gSmoke = false;

// Building large files durably would take hours: the set-up writes through a back end whose
// flushes do nothing. Only what is measured uses the real one.
class NoSyncFile : public k7::BackendFile {
public:
    // Takes ownership of the real file and hands everything on to it except Sync.
    explicit NoSyncFile(std::unique_ptr<k7::BackendFile> f) : f_(std::move(f)) {}
    int64_t Read(uint64_t off, void* buf, size_t n, DWORD* err) override { return f_->Read(off, buf, n, err); }
    int64_t Write(uint64_t off, const void* buf, size_t n, DWORD* err) override {
        return f_->Write(off, buf, n, err);
    }
    // Reports success without flushing, which is what makes the set-up fast. Data written this way
    // is not durable.
    bool Sync(DWORD*) override { return true; }
    bool Truncate(uint64_t size, DWORD* err) override { return f_->Truncate(size, err); }
    int64_t Size(DWORD* err) override { return f_->Size(err); }
    int Fd() const override { return f_->Fd(); }

private:
    std::unique_ptr<k7::BackendFile> f_;
};

class NoSyncBackend : public k7::FileBackend {
public:
    std::unique_ptr<k7::BackendFile> Open(const std::string& path, bool writable, bool create, bool truncate,
                                          bool, DWORD* err) override {
        // The caller's unnamed flag is dropped and false is passed on in its place; Create does
        // the same.
        auto f = k7::PosixFileBackend()->Open(path, writable, create, truncate, false, err);
        return f ? std::make_unique<NoSyncFile>(std::move(f)) : nullptr;
    }
    std::unique_ptr<k7::BackendFile> Create(const std::string& path, bool writable, bool, DWORD* err) override {
        auto f = k7::PosixFileBackend()->Create(path, writable, false, err);
        return f ? std::make_unique<NoSyncFile>(std::move(f)) : nullptr;
    }
};

// One device root for the whole run, on the file system to measure.
struct BenchRoot {
    std::string path;
    BenchRoot() {
        const char* dir = getenv("K7_BENCH_DIR");
        // K7_BENCH_DIR chooses the file system to measure. Unset or empty, the current directory
        // is used. It has to be set before MakeTempDir is called.
        setenv("K7_TEST_TMP", dir && *dir ? dir : ".", 1);
        path = k7test::MakeTempDir("tablehost-bench");
        k7::SetRoot(path);
        CreateDirectoryW(u"\\VarnFlash", nullptr);
        CPFile::SetDataDir("\\VarnFlash");
    }
    ~BenchRoot() { k7test::RemoveTree(path); }
};

BenchRoot& Root() {
    // Built on the first call and removed with its directory tree at exit. BuildHistory calls this
    // before it touches a file.
    static BenchRoot r;
    return r;
}

std::unique_ptr<CDBTables> OpenCatalogue() {
    CTextFile f;
    f.SetText(kSchema, strlen(kSchema));
    auto cat = std::make_unique<CDBTables>();
    if (!cat->doInit(&f)) return nullptr;
    return cat;
}

// Owns one value per table column, in column order, so at(1) is Kanal and at(4) is Text. Position
// 0, AUTO_ID, is never filled here.
struct Values {
    CyaList list;
    explicit Values(CDBTable* t) {
        for (LONG i = 0; i < t->GetColCount(); ++i) list.AddTail(new CColVal(t->GetCol(i)));
    }
    ~Values() { list.DeleteAll(); }
    CColVal* at(LONG i) { return static_cast<CColVal*>(list.GetAt(i)); }
    void Fill(std::mt19937& rng) {
        char num[16];
        snprintf(num, sizeof num, "%u", static_cast<unsigned>(rng() % 1000));
        at(1)->SetVal(num);
        snprintf(num, sizeof num, "%u.%02u", static_cast<unsigned>(rng() % 100), static_cast<unsigned>(rng() % 100));
        at(2)->SetVal(num);
        at(3)->SetVal("2024.05.17.08.30.00");
        // one to four blocks, so that updates move records about
        std::string text(rng() % 90, static_cast<char>('a' + rng() % 26));
        at(4)->SetVal(text.c_str());
    }
};

// A table of n records after n updates of random records: the copies lie all over the file.
void BuildHistory(long n) {
    // The root must exist before the first path is used, and the back end must be in place before
    // the catalogue opens its files.
    Root();
    NoSyncBackend fast;
    k7::SetFileBackend(&fast);
    // Drops the table of the previous run, so each history starts from an empty file.
    DeleteFileW(u"\\VarnFlash\\Mess.dat");
    {
        // The inner block closes the catalogue while the fast back end is still installed and
        // alive.
        auto cat = OpenCatalogue();
        CDBTable* t = cat->GetAt(0);
        CPFile* f = t->GetFile();
        // The fixed seed gives the same history on each run, which keeps results comparable.
        std::mt19937 rng(42);
        Values v(t);
        for (long i = 0; i < n; ++i) {
            v.Fill(rng);
            f->AddData(&v.list);
        }
        std::vector<CRecEntry*> entries;
        // Collected once so that a record can be picked by number. The pointers are used again
        // after earlier updates, so this relies on WriteValues leaving the entry objects where
        // they are.
        for (CRecEntry* e = f->GetIndex()->Next(nullptr); e; e = f->GetIndex()->Next(e)) entries.push_back(e);
        for (long i = 0; i < n; ++i) {
            v.Fill(rng);
            f->WriteValues(entries[rng() % entries.size()], &v.list, true);
        }
    }
    // Has to happen before the local back end goes out of scope, or the global setting would point
    // to a dead object. What follows uses the real back end again.
    k7::SetFileBackend(nullptr);
}

// The history is built before the loop and so is not timed. Each iteration opens the catalogue
// anew, and that includes building the index.
void BM_OpenAfterHistory(benchmark::State& state) {
    long n = state.range(0);
    BuildHistory(n);
    LONG blocks = 0;
    for (auto _ : state) {
        auto cat = OpenCatalogue();
        // A table that lost records would open faster and give a flattering time, so the count is
        // checked on each round.
        if (!cat || cat->GetAt(0)->GetFile()->GetRecCount() != n) {
            state.SkipWithError("table not opened whole");
            break;
        }
        blocks = cat->GetAt(0)->GetFile()->GetBlockMap().GetBlkCnt();
        // Closing the catalogue is kept out of the measured time.
        state.PauseTiming();
        cat.reset();
        state.ResumeTiming();
    }
    // Gives the library the size it needs for the linear fit asked for in main.
    state.SetComplexityN(n);
    state.counters["records"] = static_cast<double>(n);
    state.counters["blocks"] = static_cast<double>(blocks);
    // Invariant rate and invert together give time divided by iterations times n: 20 ms per
    // opening of 10 000 records is 2 us per record.
    state.counters["ns_per_record"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                                  benchmark::Counter::kInvert);
}

// The floor of a durable write: one small write and one fdatasync (FlushFileBuffers) of a file on the
// same file system. Measured between the operations of the same loop, so that both see the same
// load of the machine.
class Floor {
public:
    Floor() {
        h_ = CreateFileW(u"\\VarnFlash\\floor.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
        memset(block_, 'x', sizeof block_);
    }
    ~Floor() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;
    bool Ok() const { return h_ != INVALID_HANDLE_VALUE; }
    double Once() {
        auto t0 = std::chrono::steady_clock::now();
        // One byte changes each time, so the block written differs from the one before it.
        block_[0] = static_cast<char>(++n_);
        DWORD put = 0;
        // Always rewrites the same 64 bytes at the start, so after the first round the file no
        // longer grows and the flush has no new size to record.
        SetFilePointer(h_, 0, nullptr, FILE_BEGIN);
        WriteFile(h_, block_, sizeof block_, &put, nullptr);
        FlushFileBuffers(h_);
        total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return total_;
    }
    // Gives 0 before the first round, which avoids a division by zero.
    double Mean() const { return n_ ? total_ / n_ : 0; }

private:
    HANDLE h_;
    char block_[64];
    unsigned n_ = 0;
    double total_ = 0;
};

// Times op() per iteration (manual time) and one fdatasync floor between iterations.
template <class F>
void DurableLoop(benchmark::State& state, F op) {
    // Lives for the whole loop, so opening and closing its file falls outside the timed spans.
    Floor floor;
    if (!floor.Ok()) {
        state.SkipWithError("cannot open the floor file");
        return;
    }
    double opTotal = 0;
    long n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!op()) {
            state.SkipWithError("operation failed");
            break;
        }
        // Taken before the floor write. With manual time only the value given to SetIterationTime
        // counts, so the floor adds nothing to the result.
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(t);
        opTotal += t;
        ++n;
        floor.Once();
    }
    // When the very first operation fails there is no mean to form, and the ratio below would
    // divide by zero.
    if (!n) return;
    state.counters["fdatasync_us"] = floor.Mean() * 1e6;
    // Mean operation over mean floor: 300 us against 150 us gives 2.
    state.counters["x_fdatasync"] = opTotal / n / floor.Mean();
}

// Durable add and update on a table of `records` records (the file grows during the add benchmark).
void BM_DurableAdd(benchmark::State& state) {
    BuildHistory(state.range(0));
    // Opened after BuildHistory has put the real back end back, so the writes timed below are
    // flushed for real.
    auto cat = OpenCatalogue();
    CDBTable* t = cat->GetAt(0);
    Values v(t);
    std::mt19937 rng(1);
    DurableLoop(state, [&] {
        v.Fill(rng);
        return t->GetFile()->AddData(&v.list) != nullptr;
    });
}

void BM_DurableUpdate(benchmark::State& state) {
    BuildHistory(state.range(0));
    auto cat = OpenCatalogue();
    CDBTable* t = cat->GetAt(0);
    CPFile* f = t->GetFile();
    std::vector<CRecEntry*> entries;
    // The entries come from this catalogue's own index; those used while building the history went
    // away with theirs.
    for (CRecEntry* e = f->GetIndex()->Next(nullptr); e; e = f->GetIndex()->Next(e)) entries.push_back(e);
    Values v(t);
    std::mt19937 rng(2);
    DurableLoop(state, [&] {
        v.Fill(rng);
        return f->WriteValues(entries[rng() % entries.size()], &v.list, true);
    });
}

// Keeps the mean real time of every run in nanoseconds, to print the ratios at the end.
class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    std::map<std::string, std::pair<double, double>> floor;  // fdatasync us, ratio
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Skips computed rows such as the complexity fit, and runs that failed or did nothing,
            // since none of them has a time per iteration.
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0) continue;
            // The accumulated time is in seconds over all iterations; a later run of the same name
            // replaces the value.
            ns[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations) * 1e9;
            auto f = r.counters.find("fdatasync_us");
            auto x = r.counters.find("x_fdatasync");
            if (f != r.counters.end() && x != r.counters.end()) floor[r.benchmark_name()] = {f->second, x->second};
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Taken out here, so that the benchmark library sees only its own options.
        if (!strcmp(argv[i], "--smoke")) gSmoke = true;
        else args.push_back(argv[i]);
    }
    // The smoke sizes only show that the code runs; 400 records are too few to judge growth by.
    std::vector<long> sizes = gSmoke ? std::vector<long>{200, 400} : std::vector<long>{10000, 20000, 50000, 100000};
    auto* open = benchmark::RegisterBenchmark("OpenAfterHistory", BM_OpenAfterHistory);
    for (long n : sizes) open->Arg(n);
    open->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
    if (gSmoke) open->Iterations(1);
    auto* add = benchmark::RegisterBenchmark("DurableAdd", BM_DurableAdd);
    auto* upd = benchmark::RegisterBenchmark("DurableUpdate", BM_DurableUpdate);
    for (auto* b : {add, upd}) {
        for (long table : gSmoke ? std::vector<long>{100} : std::vector<long>{1000, 100000}) b->Arg(table);
        // Manual time is required because DurableLoop reports through SetIterationTime.
        b->UseManualTime()->Unit(benchmark::kMicrosecond);
        if (gSmoke) b->Iterations(3);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    auto find = [&](const std::string& prefix) {
        // Matches by prefix because the library may add to a name, as with a fixed iteration
        // count. The map is sorted, so in a full run OpenAfterHistory/10000 is met before
        // OpenAfterHistory/100000, which begins the same way.
        for (const auto& [name, t] : rep.ns)
            if (name.rfind(prefix, 0) == 0) return t;
        // 0 stands for not measured, for example when a filter left that size out; the loop below
        // skips it.
        return 0.0;
    };
    printf("\nDurable write against one fdatasync of a small write, measured in the same loop:\n");
    for (const auto& [name, fx] : rep.floor)
        printf("  %-22s %8.1f us per operation, fdatasync %7.1f us: %.2f x\n", name.c_str(), rep.ns[name] / 1000,
               fx.first, fx.second);
    double first = 0;
    long firstN = 0;
    printf("\nOpening after a history of updates (time to a ready index):\n");
    for (long s : sizes) {
        double t = find("OpenAfterHistory/" + std::to_string(s));
        if (t <= 0) continue;
        // The first size that was measured becomes the base for the growth figures.
        if (!first) {
            first = t;
            firstN = s;
        }
        // If 10 000 records take 20 ms and 100 000 take 220 ms, this prints growth x11.00 for
        // x10.0 records; strictly linear opening would show x10.00.
        printf("  %7ld records %9.2f ms  %6.0f ns/record  growth x%.2f for x%.1f records\n", s, t / 1e6, t / s,
               t / first, static_cast<double>(s) / firstN);
    }
    return 0;
}
