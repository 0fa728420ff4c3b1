// The table server beside SQLite behind a minimal line server of the same protocol shape
// (sqlite_lineserver.cpp): statements per second and latency over TCP with 1 and with 16
// concurrent clients, for a SELECT of one row by an indexed column and for a durable INSERT; the
// table server also through the request driver. Both servers run in the same go, on the same file
// system, and the ratios are printed. Runs in a private network namespace of its own (root needed).
//
//   bench_tablehost [--seconds S] [--rows N] [--smoke]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "plat/sync.h"
#include "sqlclient.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTablehostPort = 5050;
constexpr int kSqlitePort = 5051;

// The statements sent to both servers name Kanal, Wert and Text, so these columns must stay the
// same in this schema and in the SQLite one below.
const char kSchema[] =
    "DIR_DATA \\VarnFlash\\data\r\n"
    "WINSOCK\r\n"
    "TABLE Mess\r\nITEM AUTO_ID N Y\r\nITEM Kanal I Y I\r\nITEM Wert F2 Y\r\nITEM Text A Y\r\nEND\r\n";
const char kSqliteSchema[] =
    "CREATE TABLE IF NOT EXISTS Mess (AUTO_ID INTEGER PRIMARY KEY, Kanal INTEGER, Wert REAL, Text TEXT);"
    "CREATE INDEX IF NOT EXISTS MessKanal ON Mess(Kanal);";

struct Options {
    double seconds = 2.0;
    int rows = 1000;
    bool smoke = false;
};

// Returns right after the fork without waiting for the program to be ready; the retries in
// LineClient::Connect bridge the start-up time. When execv fails, the child ends with code 127,
// and the caller notices only because nobody answers on the port.
pid_t spawn(const std::vector<std::string>& args, const std::string& root) {
    // Unflushed stdio text would be copied into the child by fork and could then be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("K7_ROOT", root.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A blocking TCP client of the line protocol.
class LineClient {
public:
    // Tries again every 20 ms until waitMs has passed, so it can be called while the server is
    // still starting. At least one attempt is made, even with waitMs 0. Each attempt takes a new
    // socket, since a socket whose connect failed cannot be relied on for another try.
    bool Connect(int port, int waitMs) {
        auto end = Clock::now() + std::chrono::milliseconds(waitMs);
        do {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            close(fd_);
            // Marks the descriptor as closed, so that the destructor does not close the same
            // number again.
            fd_ = -1;
            usleep(20000);
        } while (Clock::now() < end);
        return false;
    }
    ~LineClient() {
        if (fd_ >= 0) close(fd_);
    }
    // One statement; its answer up to the empty line (an answer without rows is that line alone).
    bool Ask(const std::string& stmt, std::string* answer) {
        std::string line = stmt + "\r\n";
        // The socket is blocking and the statements are short, so a partial send counts as a
        // failure and is not continued.
        if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
        answer->clear();
        char buf[4096];
        for (;;) {
            // The end is looked for in the collected text, not in the last piece received, because
            // TCP may split the closing CR LF CR LF between two reads. This works as long as one
            // statement is outstanding at a time: bytes of a second answer behind the first would
            // hide the end.
            if (*answer == "\r\n" || (answer->size() >= 4 && answer->compare(answer->size() - 4, 4, "\r\n\r\n") == 0))
                return true;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // Zero means the server closed the connection, a negative value an error; answer may
            // then hold part of a reply.
            if (n <= 0) return false;
            answer->append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

enum class Op { Select, Insert };
enum class Path { Tcp, ReqDrv };

struct Result {
    double perSecond = 0;
    double p50ms = 0;
    double p99ms = 0;
    long errors = 0;
    // Tells a case that was not measured, shown as dashes, from one that was measured and gave
    // zeros.
    bool ran = false;
};

std::string statement(Op op, int worker, long i, int rows) {
    char s[160];
    if (op == Op::Select) {
        // Spreads the selects over the preloaded values 1 to rows without a random generator, so
        // both servers are asked the same sequence. With 1000 rows, worker 1 and i = 2 give 7919 +
        // 209458 = 217377, modulo 1000 is 377, so k is 378.
        long k = 1 + (static_cast<long>(worker) * 7919 + i * 104729) % rows;
        snprintf(s, sizeof s, "SELECT Kanal, Wert FROM Mess WHERE Kanal = %ld;", k);
    } else {
        // Shared by all workers and carried on from case to case, so each insert gets a Kanal
        // value of its own, far above the preloaded ones for ordinary row counts.
        static std::atomic<long> next{10000000};
        snprintf(s, sizeof s, "INSERT INTO Mess (Kanal, Wert, Text) VALUES (%ld, %d.25, 'Messung %d');", next++,
                 worker, worker);
    }
    return s;
}

// A select must bring at least one row: its two columns are separated by a TAB, which an empty
// answer lacks. An insert must answer exactly OK.
bool answerOk(Op op, const std::string& a) { return op == Op::Select ? a.find('\t') != std::string::npos : a == "OK\r\n\r\n"; }

// `clients` threads, each asking one statement after the other until the time is up.
Result run(Path path, int port, Op op, int clients, const Options& o) {
    // Each worker appends to its own vector and the outer one is never resized, so no lock is
    // needed; the vectors are merged after the joins.
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<long> errors{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Not atomic: it is written before go is set and read by the workers only after they have seen
    // go, and that order makes the value visible to them.
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (int w = 0; w < clients; ++w) {
        threads.emplace_back([&, w] {
            LineClient tcp;
            sqlclient::Connection drv;
            bool ok = path == Path::Tcp ? tcp.Connect(port, 5000) : drv.Open();
            // Counted before the result is looked at. A worker that could not connect must be
            // counted too, or the wait for ready below would never end.
            ready++;
            if (!ok) {
                errors++;
                return;
            }
            while (!go) std::this_thread::yield();
            std::string answer;
            for (long i = 0; Clock::now() < end; ++i) {
                std::string stmt = statement(op, w, i, o.rows);
                auto t0 = Clock::now();
                bool good = false;
                if (path == Path::Tcp) {
                    good = tcp.Ask(stmt, &answer) && answerOk(op, answer);
                } else if (drv.Send(stmt)) {
                    sqlclient::Packet p;
                    // An answer may consist of several packets. Reading up to the one flagged as
                    // last keeps the remainder from being taken for the answer to the next
                    // statement.
                    while (drv.Read(&p, 10000) == sqlclient::Connection::ReadResult::Packet) {
                        good = p.code == sqlclient::kCodeData;
                        if (sqlclient::IsLast(p.flags)) break;
                    }
                }
                lat[static_cast<size_t>(w)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                // A worker stops at its first failure, so errors counts failed workers, at most
                // one each, and not failed statements.
                if (!good) {
                    errors++;
                    break;
                }
            }
        });
    }
    while (ready < clients) std::this_thread::yield();
    // The clock starts only when all workers have connected or given up, which keeps connection
    // set-up out of the figures.
    auto start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    go = true;
    for (auto& t : threads) t.join();
    // Measured after the joins instead of taken from o.seconds, because a statement begun just
    // before the end still runs to its answer and is counted.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    Result r;
    r.ran = true;
    r.errors = errors;
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.perSecond = static_cast<double>(all.size()) / elapsed;
    // Percentiles are picked by index from the sorted times: 200 samples give entries 100 and 198,
    // a single sample gives entry 0 for both.
    r.p50ms = all[all.size() / 2];
    r.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

// Fills the table through the line protocol, one row for each Kanal from 1 to rows, which is the
// range the selects draw from. The long connect wait covers the server's start.
bool preload(int port, int rows) {
    LineClient c;
    if (!c.Connect(port, 20000)) return false;
    std::string a;
    for (int k = 1; k <= rows; ++k) {
        char s[128];
        snprintf(s, sizeof s, "INSERT INTO Mess (Kanal, Wert, Text) VALUES (%d, %d.5, 'Kanal %d');", k, k, k);
        if (!c.Ask(s, &a) || a != "OK\r\n\r\n") {
            fprintf(stderr, "preload on port %d failed at %d: %s\n", port, k, a.c_str());
            return false;
        }
    }
    return true;
}

void cell(const Result& r) {
    if (!r.ran) {
        printf("  %9s %8s %8s", "-", "-", "-");
        return;
    }
    printf("  %9.0f %8.3f %8.3f", r.perSecond, r.p50ms, r.p99ms);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") {
            o.smoke = true;
            o.seconds = 0.2;
            o.rows = 20;
        } else if (a == "--seconds" && i + 1 < argc) {
            // An option without its value fails the argc test and ends in the usage message. Text
            // that is not a number becomes 0 and is refused by the range check after the loop.
            o.seconds = atof(argv[++i]);
        } else if (a == "--rows" && i + 1 < argc) {
            o.rows = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: bench_tablehost [--seconds S] [--rows N] [--smoke]\n");
            return 1;
        }
    }
    // statement() takes a remainder by rows, so zero must not get through.
    if (o.rows < 1 || o.seconds <= 0) return 1;
    // Port 5050 is fixed: a namespace of our own, with an adapter address for the server to find.
    if (!k7test::EnterPrivateNetwork() || !k7test::AddVeth("thb0", "thb1", "10.79.0.1/24")) {
        fprintf(stderr, "bench_tablehost: needs a private network namespace (run as root)\n");
        return 1;
    }
    // A write to a closed connection now returns an error instead of ending the benchmark. Ignored
    // signals stay ignored across fork and exec, so the servers inherit this.
    signal(SIGPIPE, SIG_IGN);

    k7test::ScratchRoot root("bench-th");
    // The schema has to be in place before the table server is started on this root.
    root.write("VarnFlash/DBSchema.txt", kSchema);
    std::string dbDir = root.at("sqlite");
    if (!k7test::Sh("mkdir -p " + dbDir)) return 1;
    pid_t th = spawn({TABLEHOST_PATH}, root.path());
    // The line server creates the schema before it listens, so a successful connect means that the
    // table exists.
    pid_t sq = spawn({SQLITE_LINESERVER_PATH, dbDir + "/bench.db", std::to_string(kSqlitePort), kSqliteSchema},
                     root.path());
    int status = 0;
    // A failed preload only sets the status and does not return, so that both child processes are
    // still killed and reaped below.
    if (!preload(kTablehostPort, o.rows) || !preload(kSqlitePort, o.rows)) status = 1;

    if (status == 0) {
        printf("tablehost (%s build) beside SQLite %s behind a line server of the same shape\n", BUILD_TYPE,
               SQLITE_VERSION_TEXT);
        printf("%d rows preloaded, %.1f s per measurement, root %s\n", o.rows, o.seconds, root.path().c_str());
        printf("durable writes: tablehost flushes every record write; SQLite WAL with synchronous=FULL\n\n");
        printf("%-7s %-7s %3s  %9s %8s %8s  %9s %8s %8s  %s\n", "path", "stmt", "cl", "th st/s", "p50 ms", "p99 ms",
               "sq st/s", "p50 ms", "p99 ms", "tablehost/SQLite");
        // Selects first: a select walks the table's index, so every select runs on the same rows.
        const struct {
            Path path;
            Op op;
            int clients;
        } cases[] = {
            {Path::Tcp, Op::Select, 1},    {Path::Tcp, Op::Select, 16},    {Path::ReqDrv, Op::Select, 1},
            {Path::ReqDrv, Op::Select, 16}, {Path::Tcp, Op::Insert, 1},    {Path::Tcp, Op::Insert, 16},
            {Path::ReqDrv, Op::Insert, 1}, {Path::ReqDrv, Op::Insert, 16},
        };
        for (const auto& c : cases) {
            // The servers are measured one after the other, so they do not compete for the
            // processor and the disk under load.
            Result t = run(c.path, kTablehostPort, c.op, c.clients, o);
            Result s;
            // The request driver reaches the table server only; s then keeps ran = false and its
            // columns and the ratio print as dashes.
            if (c.path == Path::Tcp) s = run(c.path, kSqlitePort, c.op, c.clients, o);
            printf("%-7s %-7s %3d", c.path == Path::Tcp ? "tcp" : "reqdrv", c.op == Op::Select ? "select" : "insert",
                   c.clients);
            cell(t);
            cell(s);
            // A ratio above 1 means that the table server handled more statements per second; the
            // test avoids a division by zero.
            if (s.ran && s.perSecond > 0)
                printf("  %.2f", t.perSecond / s.perSecond);
            else
                printf("  -");
            printf("\n");
            if (t.errors || s.errors) {
                fprintf(stderr, "errors: tablehost %ld, SQLite %ld\n", t.errors, s.errors);
                status = 1;
            }
        }
    }
    kill(th, SIGKILL);
    kill(sq, SIGKILL);
    // Waiting after the kill makes sure both servers are gone before the scratch root goes out of
    // scope.
    waitpid(th, nullptr, 0);
    waitpid(sq, nullptr, 0);
    return status;
}
