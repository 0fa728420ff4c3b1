// Throughput of the shell's file transfer over loopback: "copy" (PC to controller) and "getfile"
// (controller to PC) of one file with the k7sh client, beside nc moving the same file over
// loopback in the same run. Runs in a private network namespace of its own (needs root).
//
//   k7shell_transfer_bench [--mb N] [--runs R] [--smoke]
//
// Each figure is the median of R runs. "copy" writes through to the medium on the controller side
// (every block is durable when it is acknowledged); nc only moves the bytes into the page cache.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Starts a program; stdin/stdout from/to files when given.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const char* in = nullptr,
            const char* out = nullptr) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (const auto& e : env) putenv(strdup(e.c_str()));
    if (in) {
        int fd = open(in, O_RDONLY);
        dup2(fd, 0);
    }
    int fd = open(out ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 2);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
}

int waitFor(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int run(const std::vector<std::string>& argv) { return waitFor(spawn(argv)); }

std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 20, runs = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mb" && i + 1 < argc) mb = atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = atoi(argv[++i]);
        else if (a == "--smoke") mb = 1, runs = 1;
        else {
            fprintf(stderr, "usage: k7shell_transfer_bench [--mb N] [--runs R] [--smoke]\n");
            return 2;
        }
    }
    if (mb <= 0 || runs <= 0) return 2;
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
        perror("k7shell_transfer_bench: a private network namespace is needed (root)");
        return 1;
    }

    const char* tmp = getenv("K7_TEST_TMP");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/k7bench.XXXXXX";
    mkdir(tmp && *tmp ? tmp : "/tmp", 0755);
    if (!mkdtemp(base.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = base + "/root", src = base + "/src.bin", back = base + "/back.bin",
                      ncOut = base + "/nc.bin";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/VarnFlash").c_str(), 0755);

    const size_t size = static_cast<size_t>(mb) << 20;
    std::string content(size, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : content) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::ofstream(src, std::ios::binary) << content;

    pid_t shell = spawn({K7SHELL_PATH}, {"K7_ROOT=" + root});
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = run({K7SH_PATH, "-q", "-c", "LiveAccept", "127.0.0.1"}) == 0;
        if (!up) usleep(50000);
    }
    int rc = 0;
    if (!up) {
        fprintf(stderr, "k7shell_transfer_bench: the shell did not come up\n");
        rc = 1;
    }

    std::vector<double> copyT, getT, ncT;
    for (int r = 0; r < runs && rc == 0; ++r) {
        double t0 = now();
        int a = run({K7SH_PATH, "-q", "-y", "-s", src, "\\VarnFlash\\bench.bin", "127.0.0.1"});
        copyT.push_back(now() - t0);
        t0 = now();
        int b = run({K7SH_PATH, "-q", "-g", "\\VarnFlash\\bench.bin", back, "127.0.0.1"});
        getT.push_back(now() - t0);
        if (a != 0 || b != 0 || readAll(root + "/VarnFlash/bench.bin") != content || readAll(back) != content) {
            fprintf(stderr, "k7shell_transfer_bench: transfer failed (copy %d, getfile %d) or content differs\n", a, b);
            rc = 1;
            break;
        }

        // nc: a listener writing to a file, a sender that ends at the end of the file.
        pid_t listener = spawn({"nc", "-l", "127.0.0.1", "5555"}, {}, nullptr, ncOut.c_str());
        usleep(100000);
        t0 = now();
        int s = -1;
        for (int i = 0; i < 50 && s != 0; ++i) {
            s = waitFor(spawn({"nc", "-N", "127.0.0.1", "5555"}, {}, src.c_str()));
            if (s != 0) usleep(20000);
        }
        int l = waitFor(listener);
        ncT.push_back(now() - t0);
        if (s != 0 || l != 0 || readAll(ncOut) != content) {
            fprintf(stderr, "k7shell_transfer_bench: nc failed (%d, %d) or content differs\n", s, l);
            rc = 1;
        }
    }

    if (rc == 0) {
        const double mbytes = static_cast<double>(size) / 1e6;
        const double nc = mbytes / median(ncT);
        printf("k7shell transfer over loopback, %d MiB file, median of %d run(s), %s build\n", mb, runs, BUILD_TYPE);
        printf("%-10s %10s %12s %12s\n", "what", "seconds", "MB/s", "x nc");
        for (auto [name, v] : {std::pair{"copy", &copyT}, {"getfile", &getT}, {"nc", &ncT}}) {
            double rate = mbytes / median(*v);
            printf("%-10s %10.3f %12.2f %12.4f\n", name, median(*v), rate, rate / nc);
        }
    }

    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    std::string rm = "rm -rf '" + base + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "k7shell_transfer_bench: could not remove %s\n", base.c_str());
    return rc;
}
