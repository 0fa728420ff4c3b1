// k7sh: command-line client of the controller's maintenance shell (TCP port 4212), for people and
// scripts on the PC.
//
//   k7sh [-p port] [-q] [-r] [-y] [-x] [-c command | -s local remote | -g remote local]... host
//
// Shows the shell's banner (not with -q), then carries out each -c command, -s (send a local file
// to the controller) and -g (fetch a controller file) in turn, or else sends the lines of standard
// input, and prints every answer as it arrives (line ends as LF, or as sent with -r). The shell's
// live sign is answered by itself and not shown.
//
// Transfers run over a second connection, the data channel. When the controller already has the
// file, -y answers its question with "continue" (overwrite); without -y the file is left alone and
// the transfer counts as failed. -x starts each sent file on the controller afterwards. Progress
// goes to standard error: a bar on a terminal, else one plain line per transfer (not with -q). A
// fetched file is written beside its target and renamed into place only when it came complete.
// Controller paths cannot hold '-' or '/' (the shell reads them as options).
//
// Exit status: 0 when every command and transfer succeeded, 1 when one was answered "???" or a
// transfer failed, 2 when the shell could not be reached, the connection ended early or the
// arguments were wrong.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

const char kLiveSign[] = "LiveSign";
const char kOk[] = "ok\r\n";
const char kFail[] = "???\r\n";

// Blocks of a transfer: a flag byte and up to 1024 data bytes to the controller, up to 1025
// bytes from it.
constexpr size_t kSendData = 1024;
constexpr size_t kGetBlock = 1025;
// A data channel that stays silent this long has failed.
constexpr int kDataTimeoutMs = 60000;

struct Action {
    enum Kind { kCommand, kSend, kGet } kind;
    std::string a, b;  // command; local, remote (send); remote, local (get)
};

struct Options {
    std::string host;
    int port = 4212;
    bool quiet = false;
    bool raw = false;
    bool overwrite = false;
    bool start = false;
    std::vector<Action> actions;
};

int usage() {
    fprintf(stderr, "usage: k7sh [-p port] [-q] [-r] [-y] [-x] [-c command | -s local remote | -g remote local]... host\n");
    return 2;
}

double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The shell reads '-' and '/' as the start of an option, so a path with one would be cut there.
bool controllerPathOk(const std::string& p) {
    if (p.empty() || p.find_first_of("-/\r\n") != std::string::npos) {
        fprintf(stderr, "k7sh: %s: a controller path must not be empty or hold '-' or '/'\n", p.c_str());
        return false;
    }
    return true;
}

int dial(const Options& o) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(o.port);
    int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "k7sh: %s: %s\n", o.host.c_str(), gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) fprintf(stderr, "k7sh: cannot connect to %s port %d: %s\n", o.host.c_str(), o.port, strerror(errno));
    return fd;
}

class Session {
public:
    Session(int fd, const Options& o) : fd_(fd), o_(o) {}

    bool sendLine(const std::string& line, bool hidden) {
        std::string out = line + "\r\n";
        for (size_t off = 0; off < out.size();) {
            ssize_t n = send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        pending_.push_back(hidden);
        return true;
    }

    // Reads what is there (blocking up to `ms`, -1 for ever); false when the connection ended.
    bool receive(int ms) {
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r < 0) return errno == EINTR;
        if (r == 0) return true;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buf_.append(buf, static_cast<size_t>(n));
        process();
        return true;
    }

    // Until the banner has come; false when the connection ended first.
    bool banner() {
        for (;;) {
            size_t c = buf_.find("Connected to: ");
            size_t e = c == std::string::npos ? c : buf_.find("\r\n", c);
            if (e != std::string::npos) {
                if (!o_.quiet) print(buf_.substr(0, e + 2));
                buf_.erase(0, e + 2);
                return true;
            }
            if (!receive(-1)) return false;
        }
    }

    bool waiting() const { return !pending_.empty(); }
    bool anyFailed() const { return failed_; }
    void markFailed() { failed_ = true; }
    int fd() const { return fd_; }
    // The answer to the last command that was not hidden, and whether it ended with "ok".
    const std::string& lastAnswer() const { return lastAnswer_; }
    bool lastGood() const { return lastGood_; }

private:
    void print(const std::string& text) {
        std::string out;
        for (char c : text)
            if (o_.raw || c != '\r') out += c;
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
    }

    // Answers end with the shell's final line; a live sign is answered and left out.
    void process() {
        for (size_t p; (p = buf_.find(kLiveSign)) != std::string::npos;) {
            buf_.erase(p, strlen(kLiveSign));
            sendLine("LiveAccept", true);
        }
        while (!pending_.empty()) {
            size_t ok = buf_.find(kOk), fail = buf_.find(kFail);
            size_t end;
            bool good;
            if (ok != std::string::npos && (fail == std::string::npos || ok < fail)) {
                end = ok + strlen(kOk);
                good = true;
            } else if (fail != std::string::npos) {
                end = fail + strlen(kFail);
                good = false;
            } else {
                break;
            }
            bool hidden = pending_.front();
            pending_.pop_front();
            if (!hidden) {
                lastAnswer_ = buf_.substr(0, end);
                lastGood_ = good;
                print(lastAnswer_);
                if (!good) failed_ = true;
            }
            buf_.erase(0, end);
        }
        // Text that answers no command (messages of the shell) is shown as it comes.
        if (pending_.empty() && !buf_.empty() && seenBanner_) {
            print(buf_);
            buf_.clear();
        }
    }

public:
    bool seenBanner_ = false;

private:
    int fd_;
    const Options& o_;
    std::string buf_;
    std::deque<bool> pending_;  // per command sent: hidden (a live-sign answer)?
    bool failed_ = false;
    std::string lastAnswer_;
    bool lastGood_ = false;
};

// Waits until every command sent so far is answered.
bool drain(Session& s) {
    while (s.waiting())
        if (!s.receive(-1)) return false;
    return true;
}

// The second connection of a transfer: lines and raw bytes from one stream.
class DataChannel {
public:
    explicit DataChannel(int fd) : fd_(fd) {}
    ~DataChannel() {
        if (fd_ >= 0) close(fd_);
    }
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    bool sendAll(const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool sendText(const char* t) { return sendAll(t, strlen(t)); }
    // One line without its CR LF; false when the channel ended (or stayed silent) first. With
    // `nothing` set, the channel ended before any byte came.
    bool readLine(std::string* line, bool* nothing = nullptr) {
        size_t e;
        while ((e = buf_.find('\n')) == std::string::npos) {
            if (!fill()) {
                if (nothing) *nothing = buf_.empty();
                return false;
            }
        }
        *line = buf_.substr(0, e);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buf_.erase(0, e + 1);
        return true;
    }
    // Up to n bytes, as they come (what is buffered first); 0 when the channel ended.
    size_t readSome(char* out, size_t n) {
        if (buf_.empty() && !fill()) return 0;
        size_t k = std::min(n, buf_.size());
        memcpy(out, buf_.data(), k);
        buf_.erase(0, k);
        return k;
    }

private:
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        int r;
        while ((r = poll(&p, 1, kDataTimeoutMs)) < 0 && errno == EINTR) {
        }
        if (r <= 0) return false;
        char b[8192];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    int fd_;
    std::string buf_;
};

// Progress of one transfer on standard error.
class Progress {
public:
    Progress(const Options& o, std::string what, uint64_t total)
        : on_(!o.quiet), tty_(isatty(2) != 0), what_(std::move(what)), total_(total), t0_(seconds()) {}
    void update(uint64_t done) {
        done_ = done;
        if (!on_ || !tty_) return;
        double now = seconds();
        if (now - lastDraw_ < 0.1 && done < total_) return;
        lastDraw_ = now;
        const int width = 30;
        int pct = total_ ? static_cast<int>(done * 100 / total_) : 100;
        int fill = pct * width / 100;
        fprintf(stderr, "\r%s [%.*s%*s] %3d%% %s", what_.c_str(), fill, "##############################",
                width - fill, "", pct, rate(now).c_str());
        fflush(stderr);
    }
    void finish(bool ok) {
        if (!on_) return;
        double now = seconds();
        if (tty_) fprintf(stderr, "\n");
        if (ok)
            fprintf(stderr, "%s: %llu bytes in %.2f s (%s)\n", what_.c_str(), static_cast<unsigned long long>(done_),
                    now - t0_, rate(now).c_str());
        else
            fprintf(stderr, "%s: failed after %llu bytes\n", what_.c_str(), static_cast<unsigned long long>(done_));
    }

private:
    std::string rate(double now) const {
        double dt = now - t0_;
        char b[32];
        snprintf(b, sizeof b, "%.2f MB/s", dt > 0 ? static_cast<double>(done_) / dt / 1e6 : 0.0);
        return b;
    }
    bool on_, tty_;
    std::string what_;
    uint64_t total_, done_ = 0;
    double t0_, lastDraw_ = 0;
};

// Result of a transfer.
enum class Transfer { kOk, kFailed, kConnectionEnded };

// "copy": the local file to the controller; kOk only when it arrived complete. The shell's answer
// on the command channel has been printed by then.
Transfer sendFile(Session& s, const Options& o, const std::string& local, const std::string& remote) {
    int in = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "k7sh: %s: %s\n", local.c_str(), in < 0 ? strerror(errno) : "not a regular file");
        if (in >= 0) close(in);
        return Transfer::kFailed;
    }
    bool ok = false;
    Progress bar(o, local + " -> " + remote, static_cast<uint64_t>(st.st_size));
    if (!s.sendLine("copy " + remote + (o.start ? " -x" : ""), false)) {
        close(in);
        return Transfer::kConnectionEnded;
    }
    {
        int fd = dial(o);
        if (fd >= 0) {
            DataChannel d(fd);
            std::string line;
            bool go = d.readLine(&line);
            if (go && line == "exists") {
                go = o.overwrite;
                if (!o.overwrite) fprintf(stderr, "k7sh: %s exists on the controller (-y overwrites it)\n", remote.c_str());
                d.sendText(o.overwrite ? "continue\r\n" : "no\r\n");
            } else if (go && line != "cont") {
                go = false;
            }
            go = go && d.readLine(&line) && line == "ok";
            // One block ahead, so that the last one carries the flag '0'.
            char cur[1 + kSendData], next[kSendData];
            ssize_t nextLen = go ? read(in, next, kSendData) : -1;
            uint64_t sent = 0;
            while (go && nextLen >= 0) {
                size_t len = static_cast<size_t>(nextLen);
                memcpy(cur + 1, next, len);
                nextLen = len ? read(in, next, kSendData) : 0;
                if (nextLen < 0) break;
                cur[0] = nextLen == 0 ? '0' : '1';
                if (!d.sendAll(cur, len + 1) || !d.readLine(&line)) break;
                sent += len;
                bar.update(sent);
                if (cur[0] == '0') {
                    ok = line == "done";
                    break;
                }
                if (line != "ack") break;
            }
        }
    }
    close(in);
    if (!drain(s)) return Transfer::kConnectionEnded;
    ok = ok && s.lastGood();
    bar.finish(ok);
    return ok ? Transfer::kOk : Transfer::kFailed;
}

// "getfile": the controller file into `local`, by way of a file beside it.
Transfer getFile(Session& s, const Options& o, const std::string& remote, const std::string& local) {
    const std::string part = local + ".part";
    int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "k7sh: %s: %s\n", part.c_str(), strerror(errno));
        return Transfer::kFailed;
    }
    bool complete = false;
    uint64_t got = 0;
    Progress bar(o, remote + " -> " + local, 0);
    if (!s.sendLine("getfile " + remote, false)) {
        close(out);
        unlink(part.c_str());
        return Transfer::kConnectionEnded;
    }
    {
        int fd = dial(o);
        if (fd >= 0) {
            DataChannel d(fd);
            std::string line;
            bool nothing = false;
            if (!d.readLine(&line, &nothing)) {
                complete = nothing;  // an empty file sends nothing at all
            } else if (line.compare(0, 5, "size ") == 0) {
                const uint64_t size = strtoull(line.c_str() + 5, nullptr, 10);
                bar = Progress(o, remote + " -> " + local, size);
                char buf[kGetBlock];
                bool broken = false;
                // Blocks of 1025 bytes, each acknowledged before the shell sends the next.
                while (got < size && !broken) {
                    size_t want = static_cast<size_t>(std::min<uint64_t>(kGetBlock, size - got));
                    size_t have = 0;
                    while (have < want) {
                        size_t n = d.readSome(buf + have, want - have);
                        if (n == 0) break;
                        have += n;
                    }
                    if (have < want || write(out, buf, have) != static_cast<ssize_t>(have) || !d.sendText("ack\r\n"))
                        broken = true;
                    got += have;
                    bar.update(got);
                }
                complete = !broken;
            }
        }
    }
    bool written = close(out) == 0;
    if (!drain(s)) {
        unlink(part.c_str());
        return Transfer::kConnectionEnded;
    }
    const bool ok = complete && written && s.lastGood() && s.lastAnswer().compare(0, 12, "successfully") == 0 &&
                    rename(part.c_str(), local.c_str()) == 0;
    if (!ok) unlink(part.c_str());
    bar.finish(ok);
    return ok ? Transfer::kOk : Transfer::kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-p" && i + 1 < argc) {
            o.port = atoi(argv[++i]);
        } else if (a == "-c" && i + 1 < argc) {
            o.actions.push_back({Action::kCommand, argv[i + 1], ""});
            ++i;
        } else if (a == "-s" && i + 2 < argc) {
            o.actions.push_back({Action::kSend, argv[i + 1], argv[i + 2]});
            if (!controllerPathOk(argv[i + 2])) return usage();
            i += 2;
        } else if (a == "-g" && i + 2 < argc) {
            o.actions.push_back({Action::kGet, argv[i + 1], argv[i + 2]});
            if (!controllerPathOk(argv[i + 1])) return usage();
            i += 2;
        } else if (a == "-y") {
            o.overwrite = true;
        } else if (a == "-x") {
            o.start = true;
        } else if (a == "-q") {
            o.quiet = true;
        } else if (a == "-r") {
            o.raw = true;
        } else if (!a.empty() && a[0] != '-' && o.host.empty()) {
            o.host = a;
        } else {
            return usage();
        }
    }
    if (o.host.empty() || o.port <= 0 || o.port > 65535) return usage();

    int fd = dial(o);
    if (fd < 0) return 2;
    Session s(fd, o);
    if (!s.banner()) {
        fprintf(stderr, "k7sh: connection closed before the banner\n");
        return 2;
    }
    s.seenBanner_ = true;

    if (!o.actions.empty()) {
        for (const auto& a : o.actions) {
            bool ok = true;
            if (a.kind == Action::kCommand) {
                ok = s.sendLine(a.a, false) && drain(s);
            } else {
                Transfer t = a.kind == Action::kSend ? sendFile(s, o, a.a, a.b) : getFile(s, o, a.a, a.b);
                if (t == Transfer::kFailed) s.markFailed();
                ok = t != Transfer::kConnectionEnded;
            }
            if (!ok) {
                fprintf(stderr, "k7sh: connection ended\n");
                return 2;
            }
        }
        close(fd);
        return s.anyFailed() ? 1 : 0;
    }

    // Lines of standard input, one command each; the connection is watched meanwhile so that live
    // signs are answered while the user types.
    std::string in;
    bool eof = false;
    for (;;) {
        if (eof && !s.waiting()) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        int n = poll(p, eof || s.waiting() ? 1 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) {
            if (!s.receive(0)) {
                if (s.waiting() || !eof) {
                    // "exit" is answered and then the shell hangs up: that is a normal end.
                    close(fd);
                    return s.waiting() ? 2 : (s.anyFailed() ? 1 : 0);
                }
                break;
            }
        }
        if (!eof && !s.waiting() && (p[1].revents & (POLLIN | POLLHUP))) {
            char buf[1024];
            ssize_t got = read(0, buf, sizeof buf);
            if (got <= 0) {
                eof = true;
                if (!in.empty()) {
                    s.sendLine(in, false);
                    in.clear();
                }
                continue;
            }
            in.append(buf, static_cast<size_t>(got));
            size_t nl = in.find('\n');
            if (nl != std::string::npos) {
                std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty() && !s.sendLine(line, false)) break;
            }
        }
        // Further complete lines that are already read wait until this answer is in.
        while (!s.waiting() && in.find('\n') != std::string::npos) {
            size_t nl = in.find('\n');
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) s.sendLine(line, false);
        }
    }
    close(fd);
    return s.anyFailed() ? 1 : 0;
}
