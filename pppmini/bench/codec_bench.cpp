// Encode and Decode throughput of PPP frames of 64 and 1500 bytes, each beside memcpy of the same
// bytes in the same run; the ratio to the copy is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frame.h"
#include "link.h"
#include "pppdefs.h"

namespace {

class BenchLink : public CPppLink {
public:
    explicit BenchLink(DWORD accm) { mACCM = accm; }
    bool Reply(CFrame* f) override {
        delete f;
        return true;
    }
    DWORD State(DWORD) override { return 0; }
    BYTE ISServer(int) override { return 0; }
    const DialParams& GetDialParams() override { return mParams; }

private:
    DialParams mParams{};
};

// Payload of IP-like bytes: mostly printable, a few that need stuffing (as real traffic has).
std::vector<BYTE> payload(size_t n) {
    std::vector<BYTE> p(n);
    unsigned x = 12345;
    for (auto& b : p) {
        x = x * 1103515245 + 12345;
        b = static_cast<BYTE>(x >> 16);
    }
    return p;
}

CFrame* makeFrame(size_t n, CPppLink* link) {
    auto p = payload(n);
    return new CFrame(new CBuffer(p.data(), static_cast<DWORD>(p.size())), link, PPP_PROTO_IP);
}

void BM_Encode(benchmark::State& state) {
    BenchLink link(static_cast<DWORD>(state.range(1)));
    CFrame* f = makeFrame(state.range(0), &link);
    for (auto _ : state) {
        CBuffer* out = f->Encode(&link);
        benchmark::DoNotOptimize(out);
        delete out;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f->Length());
    delete f;
}

// Received frames are prepared in batches outside the timed part, so only Decode is measured.
void BM_Decode(benchmark::State& state) {
    BenchLink link(static_cast<DWORD>(state.range(1)));
    CFrame* f = makeFrame(state.range(0), &link);
    CBuffer* enc = f->Encode(&link);
    std::vector<BYTE> wire(enc->Data(), enc->Data() + enc->Length());
    delete enc;
    constexpr int kBatch = 256;
    std::vector<CFrame*> batch(kBatch, nullptr);
    int next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            for (auto& b : batch) {
                delete b;
                b = new CFrame(new CBuffer(wire.data(), static_cast<DWORD>(wire.size())));
            }
            next = 0;
            state.ResumeTiming();
        }
        bool ok = batch[next++]->Decode();
        benchmark::DoNotOptimize(ok);
    }
    for (auto b : batch) delete b;
    state.SetBytesProcessed(int64_t(state.iterations()) * f->Length());
    delete f;
}

void BM_Memcpy(benchmark::State& state) {
    auto src = payload(state.range(0) + CFrame::kOverhead);
    std::vector<BYTE> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * src.size());
}

// Keeps the figures of every run and prints the ratio of each codec run to memcpy of its size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nthroughput (MB/s) and ratio to memcpy of the same bytes:\n");
        for (const char* size : {"64", "1500"}) {
            std::string copy = std::string("BM_Memcpy/") + size;
            if (!rates.count(copy)) continue;
            double c = rates[copy];
            printf("  memcpy %5s bytes: %10.1f MB/s\n", size, c / 1e6);
            for (const auto& [name, v] : rates) {
                if (name.rfind("BM_Memcpy", 0) == 0) continue;
                std::string prefix = name.substr(0, name.find('/') + 1) + size + "/";
                if (name.rfind(prefix, 0) != 0) continue;
                printf("  %-26s %10.1f MB/s  copy/codec = %5.1f\n", name.c_str(), v / 1e6, c / v);
            }
        }
    }

private:
    std::map<std::string, double> rates;
};

}  // namespace

// Arguments: frame payload size, ACCM (0 stuffs only 7D/7E, 0xFFFFFFFF also control characters).
BENCHMARK(BM_Encode)->Args({64, 0})->Args({64, 0xFFFFFFFF})->Args({1500, 0})->Args({1500, 0xFFFFFFFF});
BENCHMARK(BM_Decode)->Args({64, 0})->Args({64, 0xFFFFFFFF})->Args({1500, 0})->Args({1500, 0xFFFFFFFF});
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1500);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
