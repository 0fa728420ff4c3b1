// sqlq: the table server's own command-line client for local programs and people. Sends statements
// and "#" commands over the request driver and prints every answer packet with its code and flags,
// and change events as they arrive.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "plat/root.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "sqlclient.h"

namespace {

// The defaults and exit codes named here repeat Options and Status; change them together.
const char kHelp[] =
    "Usage: sqlq [options] [REQUEST...]\n"
    "Sends statements and \"#\" commands to the table server over the request driver SQL0: and\n"
    "prints every answer packet as it arrives. Each REQUEST argument is one request; without\n"
    "arguments the requests are read from standard input, one per line (empty lines are skipped).\n"
    "Each request is sent when the last packet of the previous answer has arrived. Before it ends,\n"
    "sqlq sends \"#CLOSE\" so that the server forgets this client.\n"
    "\n"
    "Output: one line per packet, \"[cc ff] text\": cc the answer code and ff the flags, two hex\n"
    "digits each, then a blank and the text (nothing for an empty text). Code ff is data or a\n"
    "result; any other code is an error number. Flags: 00 a row that more rows follow, 80 the last\n"
    "packet of an answer, c0 a text or message without number, 84 the answer to a subscription\n"
    "command. Change events arrive unasked with flags 01 updated, 02 inserted, 03 deleted, 04 initial\n"
    "row, 05 fill level reached. Line breaks inside a text are shown as \\r and \\n.\n"
    "\n"
    "Options:\n"
    "  -r, --root DIR         device root (default: $K7_ROOT; one of them is needed)\n"
    "  -t, --timeout SEC      wait at most SEC seconds for each packet of an answer (default 10)\n"
    "  -w, --listen SEC       after the last answer keep printing change events for SEC seconds\n"
    "                         (0: until interrupted)\n"
    "  -n, --numbers          show the number of the request a packet belongs to (header bytes 4-7,\n"
    "                         counted from 1): \"[cc ff #n] text\"\n"
    "  -u, --utf8             the terminal speaks UTF-8: requests are converted to code page 1252\n"
    "                         and answers back (otherwise bytes pass unchanged)\n"
    "  -e, --stop-on-error    stop at the first answer with an error code\n"
    "      --no-close         do not send \"#CLOSE\" before ending\n"
    "  -V, --version          print the version and end\n"
    "  -h, --help             this text\n"
    "\n"
    "Exit status: 0 done; 1 bad usage or a request too long; 2 the server cannot be reached;\n"
    "3 an answer did not come in time or the connection was lost; 4 stopped at an error (-e).\n";

// These are the exit codes of the program. Callers test them as "if (r)", so kOk has to stay 0.
enum Status { kOk = 0, kUsage = 1, kUnreachable = 2, kLost = 3, kErrorAnswer = 4 };

volatile std::sig_atomic_t gInterrupted = 0;
// Only sets the flag, as little else is allowed in a signal handler. The waiting loops and main
// look at it.
extern "C" void onInterrupt(int) { gInterrupted = 1; }

struct Options {
    std::string root;
    DWORD timeoutMs = 10000;
    bool listen = false;
    DWORD listenMs = 0;  // 0: until interrupted
    bool numbers = false;
    bool utf8 = false;
    bool stopOnError = false;
    bool close = true;
    std::vector<std::string> requests;
};

bool parseSeconds(const char* s, DWORD* ms) {
    char* end = nullptr;
    double v = strtod(s, &end);
    // Refuses an empty text, trailing characters, negative numbers and, through the negated
    // comparison, NaN. The upper limit keeps the result in a DWORD: 4000000 s are 4000000000 ms,
    // below 4294967295. "1.5" gives 1500.
    if (!*s || *end || !(v >= 0) || v > 4000000) return false;
    *ms = static_cast<DWORD>(v * 1000 + 0.5);
    return true;
}

// 0: go on; otherwise the exit status (-1: print nothing and end with 0).
int parseArgs(int argc, char** argv, Options* o) {
    bool noMore = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // A lone "-" and an empty argument count as requests, and so does everything after "--",
        // which lets a request start with a dash.
        if (noMore || a.empty() || a[0] != '-' || a == "-") {
            o->requests.push_back(a);
            continue;
        }
        // Takes the following argument as the option's value and moves i past it, so the loop does
        // not see it again. The "--root=DIR" form is not split and ends up as an unknown option.
        auto value = [&](const char** v) {
            if (i + 1 >= argc) {
                fprintf(stderr, "sqlq: %s needs a value\n", a.c_str());
                return false;
            }
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--") {
            noMore = true;
        } else if (a == "-h" || a == "--help") {
            fputs(kHelp, stdout);
            return -1;
        } else if (a == "-V" || a == "--version") {
            puts("sqlq 1.00");
            return -1;
        } else if (a == "-r" || a == "--root") {
            if (!value(&v)) return kUsage;
            o->root = v;
        } else if (a == "-t" || a == "--timeout") {
            if (!value(&v)) return kUsage;
            if (!parseSeconds(v, &o->timeoutMs)) {
                fprintf(stderr, "sqlq: bad time-out \"%s\"\n", v);
                return kUsage;
            }
        } else if (a == "-w" || a == "--listen") {
            if (!value(&v)) return kUsage;
            if (!parseSeconds(v, &o->listenMs)) {
                fprintf(stderr, "sqlq: bad listening time \"%s\"\n", v);
                return kUsage;
            }
            o->listen = true;
        } else if (a == "-n" || a == "--numbers") {
            o->numbers = true;
        } else if (a == "-u" || a == "--utf8") {
            o->utf8 = true;
        } else if (a == "-e" || a == "--stop-on-error") {
            o->stopOnError = true;
        } else if (a == "--no-close") {
            o->close = false;
        } else {
            fprintf(stderr, "sqlq: unknown option %s (see sqlq --help)\n", a.c_str());
            return kUsage;
        }
    }
    return 0;
}

// One conversation with the server: Open first, then any number of Request calls, then perhaps
// Listen, and End last. Its int results are Status values, apart from kNoPacket, which stays
// inside the class.
class Session {
public:
    explicit Session(const Options& o) : o_(o) {}

    int Open() {
        if (!conn_.Open()) return unreachable();
        return kOk;
    }

    // One request and its whole answer. kOk to go on.
    int Request(std::string text) {
        // Converted before the length check, because the limit counts the bytes sent: "ä" is two
        // bytes in UTF-8 but one in code page 1252.
        if (o_.utf8) text = k7::Narrow(k7::Utf8ToWide(text));
        if (text.size() > sqlclient::kMaxRequestText) {
            fprintf(stderr, "sqlq: request too long (%zu bytes, at most %zu)\n", text.size(),
                    sqlclient::kMaxRequestText);
            return kUsage;
        }
        if (!send(text)) {
            // The server is reached only by the first send, so a missing one shows up here and not
            // in Open. Once a request has gone out, the same error means a lost connection.
            if (!sent_ && conn_.LastError() == ERROR_DEVICE_NOT_CONNECTED) return unreachable();
            return lost();
        }
        sent_ = true;
        // Waiting after "#CLOSE" would only run into the time-out.
        if (!sqlclient::ExpectsAnswer(text)) return kOk;
        bool error = false;
        for (;;) {
            sqlclient::Packet p;
            // The time-out applies to each packet, so a long answer may take longer in total; an
            // event arriving in between starts it anew.
            int r = next(&p, o_.timeoutMs);
            if (r == kNoPacket) {
                if (gInterrupted) return kLost;
                fprintf(stderr, "sqlq: no answer within %.1f s\n", o_.timeoutMs / 1000.0);
                return kLost;
            }
            if (r != kOk) return r;
            print(p);
            // Events can arrive in the middle of an answer. They are printed but neither end it
            // nor count as its error.
            if (sqlclient::EventOf(p.flags) != sqlclient::Event::None) continue;
            // The error is only remembered, so the answer is read to its last packet. Leaving
            // early would make the next request take the rest for its own answer.
            if (sqlclient::IsError(p.code)) error = true;
            if (sqlclient::IsLast(p.flags)) break;
        }
        return error && o_.stopOnError ? kErrorAnswer : kOk;
    }

    // Prints events until the listening time is over or the user interrupts.
    int Listen() {
        // Unsigned subtraction keeps the elapsed time right when the tick count wraps. With 500 ms
        // to listen and 450 passed, the next wait is 50 instead of 200.
        DWORD start = GetTickCount();
        while (!gInterrupted) {
            DWORD wait = 200;
            if (o_.listenMs) {
                DWORD passed = GetTickCount() - start;
                if (passed >= o_.listenMs) break;
                wait = std::min<DWORD>(wait, o_.listenMs - passed);
            }
            sqlclient::Packet p;
            int r = next(&p, wait);
            if (r == kNoPacket) continue;
            if (r != kOk) return r;
            print(p);
        }
        return kOk;
    }

    void End() {
        // Left out when no request got through or the connection failed. After a mere time-out
        // lost_ is still false, so the server is told. The result is ignored, as the connection
        // closes either way.
        if (o_.close && sent_ && !lost_) send("#CLOSE");
        conn_.Close();
    }

private:
    // Negative, so it cannot be mistaken for a Status.
    static constexpr int kNoPacket = -1;

    // Requests are numbered in header bytes 4-7, so answers and events show what they belong to.
    bool send(const std::string& text) {
        uint8_t tag[8] = {};
        // The first request gets 1. Requests refused as too long never come here and use up no
        // number. Only bytes 0-3 of the tag are filled, in the machine's byte order, and print
        // reads them back the same way.
        uint32_t n = ++seq_;
        memcpy(tag, &n, sizeof n);
        return conn_.Send(text, tag);
    }

    int unreachable() {
        fprintf(stderr, "sqlq: cannot reach the table server: %s\n", conn_.ErrorText().c_str());
        return kUnreachable;
    }
    int lost() {
        fprintf(stderr, "sqlq: %s\n", conn_.ErrorText().c_str());
        // Keeps End from sending "#CLOSE" over a connection that has failed.
        lost_ = true;
        return kLost;
    }

    // Waits up to ms for a packet, looking at interruptions now and then.
    int next(sqlclient::Packet* p, DWORD ms) {
        // Reads in slices of at most 200 ms, so that an interruption is noticed soon even under a
        // long time-out. kNoPacket means either time over or interrupted; the caller checks
        // gInterrupted to tell which. With ms 0 it returns without reading.
        DWORD start = GetTickCount();
        for (;;) {
            if (gInterrupted) return kNoPacket;
            DWORD passed = GetTickCount() - start;
            if (passed >= ms) return kNoPacket;
            auto r = conn_.Read(p, std::min<DWORD>(200, ms - passed));
            if (r == sqlclient::Connection::ReadResult::Packet) return kOk;
            if (r == sqlclient::Connection::ReadResult::Failed) return lost();
        }
    }

    void print(const sqlclient::Packet& p) {
        std::string line;
        if (o_.numbers) {
            uint32_t n;
            memcpy(&n, p.tag, sizeof n);
            line = k7::StrFormat("[%02x %02x #%u]", p.code, p.flags, n);
        } else {
            line = k7::StrFormat("[%02x %02x]", p.code, p.flags);
        }
        if (!p.text.empty()) {
            line += ' ';
            std::string text = o_.utf8 ? k7::WideToUtf8(k7::Widen(p.text)) : p.text;
            // Line breaks are escaped to keep one packet on one line, which lets scripts read the
            // output line by line.
            for (char c : text) {
                if (c == '\r') line += "\\r";
                else if (c == '\n') line += "\\n";
                else line += c;
            }
        }
        line += '\n';
        // Written by length, so a zero byte in the text does not cut it short, and flushed so that
        // a reader on a pipe sees each packet at once.
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    }

    // A reference, so the options must outlive the session; main declares them first.
    const Options& o_;
    sqlclient::Connection conn_;
    uint32_t seq_ = 0;
    bool sent_ = false;
    bool lost_ = false;
};

// True for an empty text as well. main removes a trailing carriage return beforehand, since that
// is not counted as blank here.
bool blankLine(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t') return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int rc = parseArgs(argc, argv, &o);
    if (rc < 0) return kOk;
    if (rc) return rc;
    // The option wins over the environment, which is then not looked at.
    if (!o.root.empty()) {
        k7::SetRoot(o.root);
    } else {
        const char* env = getenv("K7_ROOT");
        // Without a root the platform would take the current folder and make dev/ and run/ there.
        if (!env || !*env) {
            fprintf(stderr, "sqlq: no device root: set K7_ROOT or use --root DIR\n");
            return kUsage;
        }
    }
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    Session s(o);
    rc = s.Open();
    if (rc) return rc;
    int status = kOk;
    // Returns whether to go on. If the second of three requests is too long, the first and third
    // are still sent and the exit status is 1, because a later kOk does not overwrite it; a later
    // failure does.
    auto run = [&](const std::string& req) {
        int r = s.Request(req);
        if (r == kUsage) {
            status = kUsage;  // this request is skipped, the others go on
            return true;
        }
        if (r) status = r;
        return r == kOk && !gInterrupted;
    };
    // Requests on the command line replace standard input altogether. They are sent as given,
    // while blank lines from the input are skipped.
    if (!o.requests.empty()) {
        for (const std::string& req : o.requests)
            if (!run(req)) break;
    } else {
        std::string line;
        while (!gInterrupted && std::getline(std::cin, line)) {
            // Lines from a file with CR LF endings keep the CR after getline, and it would be sent
            // as part of the request.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (blankLine(line)) continue;
            if (!run(line)) break;
        }
    }
    // A skipped request does not prevent listening, but a lost connection, a time-out or a stop
    // through -e does.
    if (o.listen && (status == kOk || status == kUsage)) {
        int r = s.Listen();
        if (r) status = r;
    }
    // Reached on each path once Open has succeeded, also after an error or interruption, so the
    // server can forget this client.
    s.End();
    return status;
}
