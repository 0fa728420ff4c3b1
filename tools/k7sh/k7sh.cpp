// k7sh: command-line client of the controller's maintenance shell (TCP port 4212), for people and
// scripts on the PC.
//
//   k7sh [-p port] [-q] [-r] [-c command]... host
//
// Shows the shell's banner (not with -q), then sends each -c command in turn, or else the lines of
// standard input, and prints every answer as it arrives (line ends as LF, or as sent with -r).
// The shell's live sign is answered by itself and not shown. Exit status: 0 when every command
// was answered "ok", 1 when one was answered "???", 2 when the shell could not be reached or the
// connection ended early.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

const char kLiveSign[] = "LiveSign";
const char kOk[] = "ok\r\n";
const char kFail[] = "???\r\n";

struct Options {
    std::string host;
    int port = 4212;
    bool quiet = false;
    bool raw = false;
    std::vector<std::string> commands;
};

int usage() {
    fprintf(stderr, "usage: k7sh [-p port] [-q] [-r] [-c command]... host\n");
    return 2;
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
    int fd() const { return fd_; }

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
                print(buf_.substr(0, end));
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
};

// Waits until every command sent so far is answered.
bool drain(Session& s) {
    while (s.waiting())
        if (!s.receive(-1)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-p" && i + 1 < argc) {
            o.port = atoi(argv[++i]);
        } else if (a == "-c" && i + 1 < argc) {
            o.commands.push_back(argv[++i]);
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

    if (!o.commands.empty()) {
        for (const auto& c : o.commands) {
            if (!s.sendLine(c, false) || !drain(s)) {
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
