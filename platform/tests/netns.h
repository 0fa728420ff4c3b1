// Test helpers for private network namespaces: a test that binds fixed ports, adds adapters or
// changes routes does so in a namespace of its own (we run as root), so nothing reaches the host's
// network and tests can run side by side. Network commands are run with `ip` (iproute2).
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace k7test {

// Runs a shell command; true when it exits with 0.
inline bool Sh(const std::string& cmd) {
    std::string c = cmd + " >/dev/null 2>&1";
    return system(c.c_str()) == 0;
}

// Moves the calling thread (call it before any thread is started; child processes follow) into
// a new network namespace with only the loopback interface, which is brought up.
inline bool EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET)");
        return false;
    }
    return Sh("ip link set lo up");
}

// A veth pair `name` <-> `peer` in the current namespace, both up; `cidr` ("10.77.0.1/24") goes on
// `name` when given.
inline bool AddVeth(const std::string& name, const std::string& peer, const std::string& cidr = "") {
    if (!Sh("ip link add " + name + " type veth peer name " + peer)) return false;
    if (!cidr.empty() && !Sh("ip addr add " + cidr + " dev " + name)) return false;
    return Sh("ip link set " + name + " up") && Sh("ip link set " + peer + " up");
}

// Output of a shell command (first line of it, without the line end).
inline std::string ShOut(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        if (fgets(buf, sizeof buf, p)) out = buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace k7test
