// The request driver "reqdrv.dll" (plat/reqdrv.h): one server and any number of clients on a Unix
// SOCK_SEQPACKET socket dev/SQLn below the root. Packet boundaries are the socket's own, so every
// ReadFile and WriteFile moves exactly one packet.
#include "plat/reqdrv.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/root.h"

namespace k7 {
namespace {

// The version request copies the terminator too, so the caller needs room for 12 bytes.
constexpr char kVersionText[] = "reqdrv 1.00";
// The server's read comes back empty at least this often, so its main loop can look at its flags.
constexpr DWORD kServerIdleMs = 500;
// Sorts after every real deadline; sliceMs turns it into an endless poll.
constexpr uint64_t kNoDeadline = UINT64_MAX;

// A socket address for a path. Paths too long for sun_path go through /proc/self/fd of their folder.
class Endpoint {
public:
    // Copying is ruled out because the object owns dirFd_. It must also outlive the bind or
    // connect call, since a path through /proc/self/fd resolves only while that descriptor is
    // open.
    Endpoint() = default;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint() {
        if (dirFd_ >= 0) close(dirFd_);
    }
    // Call once per object, as a second long path would overwrite dirFd_. False means the folder
    // cannot be opened or the last name is too long even for the short route.
    bool Make(const std::string& path) {
        memset(&sa_, 0, sizeof sa_);
        sa_.sun_family = AF_UNIX;
        // Strictly less, to leave room for the terminator: with the 108 bytes of Linux, a path of
        // 107 characters is copied directly and one of 108 goes through the folder.
        if (path.size() < sizeof sa_.sun_path) {
            memcpy(sa_.sun_path, path.c_str(), path.size() + 1);
        } else {
            size_t slash = path.rfind('/');
            if (slash == std::string::npos) return false;
            dirFd_ = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dirFd_ < 0) return false;
            int n = snprintf(sa_.sun_path, sizeof sa_.sun_path, "/proc/self/fd/%d/%s", dirFd_,
                             path.c_str() + slash + 1);
            if (n < 0 || static_cast<size_t>(n) >= sizeof sa_.sun_path) return false;
        }
        // The length covers the family field, the path and its terminator, not the whole
        // structure.
        len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(sa_.sun_path) + 1);
        return true;
    }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&sa_); }
    socklen_t len() const { return len_; }

private:
    sockaddr_un sa_{};
    socklen_t len_ = 0;
    int dirFd_ = -1;
};

// Milliseconds for one poll towards a deadline of the platform clock; -1 without deadline, 0 when
// the deadline has passed.
int sliceMs(uint64_t deadline) {
    if (deadline == kNoDeadline) return -1;
    int64_t ns = clock::RealWaitNs(deadline);
    if (ns <= 0) return 0;
    // Rounds up, so a remainder of 1 ns waits 1 ms. Rounding down would return 0, which callers
    // take as a deadline that has passed.
    return static_cast<int>((ns + 999999) / 1000000);
}

// INFINITE must be singled out, or it would count as an ordinary, finite number of milliseconds.
uint64_t deadlineAfter(DWORD ms) { return ms == INFINITE ? kNoDeadline : clock::NowMs() + ms; }

// One open handle, which starts without a role. REQDRV_IOCTL_SETSERVER makes it the server: it
// binds the socket, and a thread then accepts clients into clients_ while Read and Write serve
// them by number. Without that request, the first Read or Write connects it as a client, after
// which it can no longer become the server. Close wakes all waits through wakeFd_, and waiting
// calls return ERROR_OPERATION_ABORTED.
class ReqInstance : public devices::DeviceInstance {
public:
    // Takes over wakeFd, which the destructor closes.
    ReqInstance(std::string name, int wakeFd) : name_(std::move(name)), wakeFd_(wakeFd) {
        path_ = RootFile("dev/" + name_);
    }
    ~ReqInstance() override {
        // Close joins the accept thread first; only then may epollFd_ and wakeFd_ go, as that
        // thread uses both.
        Close();
        if (sock_ >= 0) close(sock_);
        if (epollFd_ >= 0) close(epollFd_);
        close(wakeFd_);
    }
    ReqInstance(const ReqInstance&) = delete;
    ReqInstance& operator=(const ReqInstance&) = delete;

    bool IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                   DWORD* err) override {
        if (returned) *returned = 0;
        switch (code) {
        case REQDRV_IOCTL_VERSION:
            if (!out || outSize < sizeof kVersionText) return fail(err, ERROR_INSUFFICIENT_BUFFER);
            memcpy(out, kVersionText, sizeof kVersionText);
            if (returned) *returned = sizeof kVersionText;
            return true;
        case REQDRV_IOCTL_SETIDSTR: {
            // Exactly four bytes are kept; a longer input is accepted and the rest ignored.
            if (!in || inSize < sizeof idStr_) return fail(err, ERROR_INVALID_PARAMETER);
            std::lock_guard<std::mutex> l(mu_);
            memcpy(idStr_, in, sizeof idStr_);
            return true;
        }
        case REQDRV_IOCTL_GETIDSTR: {
            if (!out || outSize < sizeof idStr_) return fail(err, ERROR_INSUFFICIENT_BUFFER);
            std::lock_guard<std::mutex> l(mu_);
            memcpy(out, idStr_, sizeof idStr_);
            if (returned) *returned = sizeof idStr_;
            return true;
        }
        case REQDRV_IOCTL_READTIMEOUT: {
            if (!in || inSize < sizeof(DWORD)) return fail(err, ERROR_INVALID_PARAMETER);
            DWORD ms;
            // Copied rather than cast, since the caller's buffer need not be aligned. Calls
            // already waiting keep the deadline they computed at their start.
            memcpy(&ms, in, sizeof ms);
            readTimeout_ = ms;
            return true;
        }
        case REQDRV_IOCTL_SETSERVER:
            return becomeServer(err);
        default:
            return fail(err, ERROR_INVALID_FUNCTION);
        }
    }

    bool Read(void* buf, DWORD n, DWORD* got, DWORD* err) override {
        *got = 0;
        if (!buf && n) return fail(err, ERROR_INVALID_PARAMETER);
        if (isServer_) return serverRead(static_cast<unsigned char*>(buf), n, got, err);
        return clientRead(buf, n, got, err);
    }

    bool Write(const void* buf, DWORD n, DWORD* put, DWORD* err) override {
        *put = 0;
        // The lower bound matters to serverWrite, which takes the client number from the start of
        // the packet without a size check of its own.
        if (!buf || n < REQDRV_HEADER_SIZE || n > REQDRV_MAX_PACKET) return fail(err, ERROR_INVALID_PARAMETER);
        if (isServer_) return serverWrite(buf, n, put, err);
        return clientWrite(buf, n, put, err);
    }

    void Close() override {
        // Only the first call does the work, so the destructor may call Close again after an
        // explicit one.
        if (closed_.exchange(true)) return;
        uint64_t one = 1;
        // Wakes every call waiting on this instance and the accept thread; the counter stays set.
        ssize_t w = write(wakeFd_, &one, sizeof one);
        (void)w;
        // Must come before mu_ is taken: the accept thread locks mu_ for each new client, so
        // joining it under the lock could deadlock. It also ends that thread's use of listenFd_
        // before the close below.
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard<std::mutex> l(mu_);
        for (auto& c : clients_) close(c.second);
        clients_.clear();
        if (listenFd_ >= 0) {
            close(listenFd_);
            listenFd_ = -1;
            // Remove our endpoint, but not one a later server made (it cannot: we hold the lock).
            struct stat st;
            if (lstat(path_.c_str(), &st) == 0 && st.st_dev == sockDev_ && st.st_ino == sockIno_)
                unlink(path_.c_str());
        }
        // Released after the socket file is removed. In the other order a new server could bind in
        // between.
        if (lockFd_ >= 0) {
            close(lockFd_);
            lockFd_ = -1;
        }
        // The descriptor itself is closed by the destructor: another thread may still be polling it.
        if (sock_ >= 0) shutdown(sock_, SHUT_RDWR);
    }

private:
    static bool fail(DWORD* err, DWORD code) {
        *err = code;
        return false;
    }
    static int noSocket(DWORD* err, DWORD code) {
        *err = code;
        return -1;
    }

    // ---- server ----

    bool becomeServer(DWORD* err) {
        std::lock_guard<std::mutex> l(mu_);
        // Asking again is harmless and succeeds.
        if (isServer_) return true;
        if (sock_ >= 0) return fail(err, ERROR_NOT_SUPPORTED);  // already connected as a client
        // The lock tells a live server from a socket file left behind by one that died.
        int lockFd = open(RootFile("run/reqdrv-" + name_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lockFd < 0) return fail(err, ERROR_ACCESS_DENIED);
        // Does not wait: if another open descriptor holds the lock, a server is running. The
        // kernel drops the lock when its holder dies, so the lock file itself may stay behind.
        if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            close(lockFd);
            return fail(err, ERROR_ALREADY_EXISTS);
        }
        Endpoint ep;
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        int ep0 = epoll_create1(EPOLL_CLOEXEC);
        bool ok = fd >= 0 && ep0 >= 0 && ep.Make(path_);
        if (ok) {
            // Bind fails on an existing path, so a leftover file has to go. The lock taken above
            // shows that no live server owns it.
            unlink(path_.c_str());
            ok = bind(fd, ep.addr(), ep.len()) == 0 && listen(fd, 64) == 0;
        }
        // Remembers the identity of the file just created, which Close compares before it unlinks
        // the path.
        struct stat st;
        ok = ok && lstat(path_.c_str(), &st) == 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;  // client numbers are never 0
        // With the wake descriptor in the same set, Close ends a server read that sits in
        // epoll_wait.
        ok = ok && epoll_ctl(ep0, EPOLL_CTL_ADD, wakeFd_, &ev) == 0;
        if (!ok) {
            DWORD code = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
            if (fd >= 0) close(fd);
            if (ep0 >= 0) close(ep0);
            close(lockFd);
            return fail(err, code);
        }
        sockDev_ = st.st_dev;
        sockIno_ = st.st_ino;
        lockFd_ = lockFd;
        listenFd_ = fd;
        epollFd_ = ep0;
        // Set only after the descriptors are stored, because Read and Write test it without the
        // lock and go straight to them.
        isServer_ = true;
        acceptor_ = std::thread([this] { acceptLoop(); });
        return true;
    }

    void acceptLoop() {
        while (!closed_) {
            pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int r = poll(p, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the listener, so closing wins over a client arriving at the same
            // moment.
            if (p[1].revents) return;
            if (p[0].revents & (POLLERR | POLLNVAL)) return;
            if (!(p[0].revents & POLLIN)) continue;
            // Non-blocking, so that no client can stall the server while mu_ is held.
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors and the like: do not spin, try again a little later.
                if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                    // Waiting on wakeFd_ instead of sleeping lets Close cut the 100 ms short.
                    pollfd w{wakeFd_, POLLIN, 0};
                    poll(&w, 1, 100);
                }
                continue;
            }
            std::lock_guard<std::mutex> l(mu_);
            // Numbers count upwards and are not handed out again until the counter wraps. After
            // 0xFFFFFFFF it becomes 0, which the loop skips because 0 marks the wake event.
            uint32_t id = nextId_;
            while (id == 0 || clients_.count(id)) id++;
            nextId_ = id + 1;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = id;
            // The descriptor enters epoll before clients_. A reader that sees its event at once
            // still finds the entry, because it must first wait for mu_, held here.
            if (closed_ || epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                continue;
            }
            clients_[id] = fd;
        }
    }

    // mu_ held.
    void dropClientLocked(uint32_t id) {
        auto it = clients_.find(id);
        if (it == clients_.end()) return;
        // Taken out of epoll before the close, while the descriptor number still means this
        // client.
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second, nullptr);
        close(it->second);
        clients_.erase(it);
    }

    bool serverRead(unsigned char* buf, DWORD n, DWORD* got, DWORD* err) {
        // A read time-out shorter than the idle time shortens the wait; a longer one, or INFINITE,
        // has no effect on the server.
        DWORD idle = std::min<DWORD>(kServerIdleMs, readTimeout_);
        // Empty after the idle time on the platform clock, and never later than that in real time.
        uint64_t deadline = clock::NowMs() + idle;
        auto realEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle);
        for (;;) {
            if (closed_) return fail(err, ERROR_OPERATION_ABORTED);
            int ms = sliceMs(deadline);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            realEnd - std::chrono::steady_clock::now()).count();
            // Success with *got still 0 is how an idle period is reported. The deadline here is
            // finite, so ms is never -1.
            if (ms == 0 || left <= 0) return true;
            ms = static_cast<int>(std::min<long long>(ms, left));
            epoll_event ev;
            int r = epoll_wait(epollFd_, &ev, 1, ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                return fail(err, ERROR_READ_FAULT);
            }
            if (r == 0) continue;
            // Events carry the client number rather than the descriptor, whose value could by now
            // belong to a newer connection.
            uint32_t id = static_cast<uint32_t>(ev.data.u64);
            if (id == 0) return fail(err, ERROR_OPERATION_ABORTED);
            std::lock_guard<std::mutex> l(mu_);
            auto it = clients_.find(id);
            // The client may have been dropped between the wait and the lock.
            if (it == clients_.end()) continue;
            // MSG_TRUNC makes recv return the full packet length even when buf is smaller. One
            // packet is taken per call; epoll is level-triggered, so packets still queued are
            // reported again next time.
            ssize_t len = recv(it->second, buf, n, MSG_DONTWAIT | MSG_TRUNC);
            if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (len <= 0) {
                // The client has gone (our clients never send empty packets).
                dropClientLocked(id);
                continue;
            }
            DWORD copied = std::min<DWORD>(static_cast<DWORD>(len), n);
            // Overwrites the first four bytes of the packet with the client number, whatever the
            // client put there. The server sends the number back at the same place, and
            // serverWrite finds the client by it.
            if (copied) memcpy(buf, &id, std::min<DWORD>(copied, sizeof id));
            *got = copied;
            // The caller gets the first n bytes with *got set; the remainder of that packet is
            // discarded by the socket.
            if (static_cast<size_t>(len) > n) return fail(err, ERROR_MORE_DATA);
            return true;
        }
    }

    bool serverWrite(const void* buf, DWORD n, DWORD* put, DWORD* err) {
        uint32_t id;
        memcpy(&id, buf, sizeof id);
        std::lock_guard<std::mutex> l(mu_);
        auto it = clients_.find(id);
        if (it == clients_.end()) return fail(err, ERROR_DEVICE_NOT_CONNECTED);
        // Never waits, as mu_ is held and a slow client would block the accept thread and reads. A
        // full queue is reported as ERROR_BUSY and the client is kept. MSG_NOSIGNAL turns SIGPIPE
        // into EPIPE.
        ssize_t r = send(it->second, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r == static_cast<ssize_t>(n)) {
            *put = n;
            return true;
        }
        if (r >= 0) return fail(err, ERROR_WRITE_FAULT);
        switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ENOBUFS:
        case EINTR:
            return fail(err, ERROR_BUSY);
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
            dropClientLocked(id);
            return fail(err, ERROR_DEVICE_NOT_CONNECTED);
        case EMSGSIZE:
            return fail(err, ERROR_INVALID_PARAMETER);
        default:
            return fail(err, ERROR_WRITE_FAULT);
        }
    }

    // ---- client ----

    // The connected socket, connecting on first use; -1 with the error set.
    int clientSocket(DWORD* err) {
        // Held throughout, so two threads making their first call share one connection. The
        // returned descriptor may be used without the lock, as it stays open until the destructor.
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return noSocket(err, ERROR_OPERATION_ABORTED);
        if (lost_) return noSocket(err, ERROR_DEVICE_NOT_CONNECTED);
        if (sock_ >= 0) return sock_;
        Endpoint ep;
        if (!ep.Make(path_)) return noSocket(err, ERROR_DEVICE_NOT_CONNECTED);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return noSocket(err, ERROR_TOO_MANY_OPEN_FILES);
        int r;
        do {
            r = connect(fd, ep.addr(), ep.len());
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            // No socket file or nobody listening on it: there is no server.
            close(fd);
            // Nothing is stored on this path, so a later call tries again once a server is there.
            // Only an established connection that breaks sets lost_.
            return noSocket(err, ERROR_DEVICE_NOT_CONNECTED);
        }
        // Done after connecting, so that connect itself completes or fails instead of returning
        // while in progress.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sock_ = fd;
        return sock_;
    }

    // Waits until fd is ready for `events`: 1 ready, 0 time-out, -1 closed meanwhile.
    int waitFor(int fd, short events, uint64_t deadline) {
        for (;;) {
            if (closed_) return -1;
            int ms = sliceMs(deadline);
            if (ms == 0) return 0;
            pollfd p[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
            int r = poll(p, 2, ms);
            if (r < 0 && errno != EINTR) return -1;
            // A poll that ran out proves nothing about the platform clock; the loop asks sliceMs
            // again, and only that decides the time-out.
            if (r <= 0) continue;
            if (p[1].revents) return -1;
            // Hang-ups and errors count as ready too; the caller's next send or recv then reports
            // the actual cause.
            if (p[0].revents) return 1;
        }
    }

    void markLost() {
        std::lock_guard<std::mutex> l(mu_);
        lost_ = true;
    }

    bool clientWrite(const void* buf, DWORD n, DWORD* put, DWORD* err) {
        int fd = clientSocket(err);
        if (fd < 0) return false;
        // Fixed once, so repeated waits share one time limit. The read time-out also governs
        // writes.
        uint64_t deadline = deadlineAfter(readTimeout_);
        for (;;) {
            // Tried before any waiting, so even a time-out of 0 sends when there is room.
            ssize_t r = send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r == static_cast<ssize_t>(n)) {
                *put = n;
                return true;
            }
            if (r >= 0) return fail(err, ERROR_WRITE_FAULT);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                int w = waitFor(fd, POLLOUT, deadline);
                if (w == 0) return fail(err, ERROR_TIMEOUT);
                if (w < 0) return fail(err, ERROR_OPERATION_ABORTED);
                continue;
            }
            if (errno == EMSGSIZE) return fail(err, ERROR_INVALID_PARAMETER);
            markLost();
            return fail(err, ERROR_DEVICE_NOT_CONNECTED);
        }
    }

    bool clientRead(void* buf, DWORD n, DWORD* got, DWORD* err) {
        int fd = clientSocket(err);
        if (fd < 0) return false;
        uint64_t deadline = deadlineAfter(readTimeout_);
        for (;;) {
            ssize_t len = recv(fd, buf, n, MSG_DONTWAIT | MSG_TRUNC);
            if (len > 0) {
                *got = std::min<DWORD>(static_cast<DWORD>(len), n);
                if (static_cast<size_t>(len) > n) return fail(err, ERROR_MORE_DATA);
                return true;
            }
            if (len < 0 && errno == EINTR) continue;
            if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                int w = waitFor(fd, POLLIN, deadline);
                if (w == 0) return fail(err, ERROR_TIMEOUT);
                if (w < 0) return fail(err, ERROR_OPERATION_ABORTED);
                continue;
            }
            // Close shuts the socket down, which looks like an end of stream here. The flag keeps
            // that from being reported as a lost server.
            if (closed_) return fail(err, ERROR_OPERATION_ABORTED);
            // End of stream: the server has gone.
            markLost();
            return fail(err, ERROR_DEVICE_NOT_CONNECTED);
        }
    }

    // Names both files of the endpoint: SQL1 uses dev/SQL1 for the socket and run/reqdrv-SQL1.lock
    // for the lock.
    std::string name_;
    std::string path_;
    int wakeFd_;
    // Guards clients_, nextId_, idStr_ and lost_, and the choice between server and client role.
    std::mutex mu_;
    // Set once and never cleared; atomic because the waiting loops read it without the lock.
    std::atomic<bool> closed_{false};
    std::atomic<DWORD> readTimeout_{INFINITE};
    char idStr_[4] = {};
    // Server side. isServer_ changes once, under mu_, before any packet moves.
    std::atomic<bool> isServer_{false};
    int lockFd_ = -1;
    int listenFd_ = -1;
    int epollFd_ = -1;
    dev_t sockDev_ = 0;
    ino_t sockIno_ = 0;
    std::thread acceptor_;
    std::unordered_map<uint32_t, int> clients_;
    uint32_t nextId_ = 1;
    // Client side: the connection, made once; a lost one stays lost.
    int sock_ = -1;
    bool lost_ = false;
};

class ReqDriver : public devices::Driver {
public:
    // Only SQLn: other drivers own the other endpoints under dev/.
    bool Present(const std::string& name) override {
        // The length test refuses names such as SQL10; the fourth character itself is not checked.
        if (name.size() != 4 || name.compare(0, 3, "SQL") != 0) return false;
        struct stat st;
        // Only asks whether the path exists. Whether a server answers there shows when
        // clientSocket connects.
        return lstat(RootFile("dev/" + name).c_str(), &st) == 0;
    }
    std::unique_ptr<devices::DeviceInstance> Open(const std::string& name, DWORD access, DWORD* err) override {
        (void)access;
        // The only resource made at opening. No connection is attempted, so a server can open its
        // endpoint before the socket file exists. Nothing reads the counter, so one write keeps
        // the descriptor readable for good.
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            *err = ERROR_TOO_MANY_OPEN_FILES;
            return nullptr;
        }
        return std::make_unique<ReqInstance>(name, wake);
    }
};

// Runs during static initialisation, so the driver is registered without an explicit call; nothing
// reads the constant itself.
[[maybe_unused]] const bool kRegistered = [] {
    devices::AddDriver("reqdrv.dll", std::make_shared<ReqDriver>());
    return true;
}();

}  // namespace
}  // namespace k7
