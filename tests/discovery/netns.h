// Private network namespaces for the tests that multicast or broadcast: such a
// test must never send on the machine's real interfaces. A test program that
// includes this header and says ORVEX_NETNS_TEST_MAIN() moves itself into a
// fresh network namespace of its own before any test (and any thread) starts:
// directly when it runs as root, else inside a new user namespace that maps
// the caller to root. Only the loopback interface exists there; netnsUp()
// brings it up, addVeth() adds a second interface. Where no namespace can be
// made, ORVEX_REQUIRE_NETNS() skips the test with the reason.
#ifndef ORVEX_TESTS_DISCOVERY_NETNS_H
#define ORVEX_TESTS_DISCOVERY_NETNS_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace orvextest {

// Empty once the process is in its own network namespace, else why it is not.
inline std::string& netnsProblem() {
    static std::string problem = "the private network namespace was not entered";
    return problem;
}

inline bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Moves the (still single-threaded) process into a new network namespace; empty on success, else the reason.
inline std::string enterPrivateNetns() {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return {};
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "cannot make a private network namespace here";
    // Root inside the new user namespace, so the namespace's interfaces can be configured.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return "cannot map the user into the new user namespace";
    }
    return {};
}

// Runs a shell command quietly inside the namespace; true when it exits 0.
inline bool sh(const std::string& command) {
    const std::string line = "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// Brings the loopback interface up (with multicast, which a fresh namespace's loopback lacks).
inline bool netnsUp() {
    return sh("ip link set lo multicast on up");
}

// Adds the veth pair ovx0/ovx1 in this namespace, ovx0 with address 192.0.2.<host>/24 and the route for
// 232.0.0.0/8, both ends up: a second interface on a network of its own.
inline bool addVeth(int host = 1) {
    const std::string a = "192.0.2." + std::to_string(host);
    sh("ip link del ovx0"); // left by an earlier test of the same run
    return sh("ip link add ovx0 type veth peer name ovx1") && sh("ip addr add " + a + "/24 dev ovx0") &&
           sh("ip link set ovx0 up") && sh("ip link set ovx1 up") && sh("ip route add 232.0.0.0/8 dev ovx0");
}

// Path of a program built beside this test program (every program lands at the top of the build tree).
inline std::string builtProgram(const char* name) {
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

// Another host on the network: orvex-sim in a second network namespace, reached through the veth pair
// ovx0 (this namespace, 192.0.2.1 and any extra addresses) - ovx1 (the other host, 192.0.2.<host>). The
// simulator binds its TCP listener and answers discovery there. Destroying it ends the simulator.
class RemoteHost {
  public:
    // Starts the host; ok() tells whether it runs, line() holds orvex-sim's JSON line.
    RemoteHost(const std::vector<std::string>& simArgs, int host = 9, const std::vector<int>& extraLocal = {}) {
        address_ = "192.0.2." + std::to_string(host);
        sh("ip link del ovx0");
        if (!sh("ip link add ovx0 type veth peer name ovx1") || !sh("ip addr add 192.0.2.1/24 dev ovx0") ||
            !sh("ip link set ovx0 up") || !sh("ip route add 232.0.0.0/8 dev ovx0")) {
            return;
        }
        for (int extra : extraLocal) {
            if (!sh("ip addr add 192.0.2." + std::to_string(extra) + "/24 dev ovx0")) return;
        }
        // The child waits until ovx1 has been moved into its namespace, configures it and becomes orvex-sim.
        const std::string script =
            "while ! ip link show ovx1 >/dev/null 2>&1; do sleep 0.02; done; ip link set lo multicast on up && "
            "ip addr add " +
            address_ +
            "/24 dev ovx1 && ip link set ovx1 up && "
            "ip route add 232.0.0.0/8 dev ovx1 && exec \"$0\" \"$@\"";
        std::vector<std::string> args = {"/usr/bin/unshare",
                                         "-n",
                                         "/bin/sh",
                                         "-c",
                                         script,
                                         builtProgram("orvex-sim"),
                                         "--bind",
                                         address_,
                                         "--discovery",
                                         "--discovery-interface",
                                         address_};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string path = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
        char* envp[] = {path.data(), nullptr};
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toSim_ = in[1];
        fromSim_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        if (!sh("ip link set ovx1 netns " + std::to_string(pid_))) return;
        line_ = readLine(10000);
    }
    ~RemoteHost() {
        if (toSim_ >= 0) ::close(toSim_); // orvex-sim ends at the end of its input
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (fromSim_ >= 0) ::close(fromSim_);
    }
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    bool ok() const { return line_.find("tcp_port") != std::string::npos; }
    const std::string& line() const { return line_; }
    const std::string& address() const { return address_; }
    // The TCP port orvex-sim reported, 0 when none.
    uint16_t tcpPort() const {
        const size_t at = line_.find("\"tcp_port\":");
        return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(line_.c_str() + at + 11));
    }

  private:
    std::string readLine(int timeoutMs) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p = {fromSim_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(fromSim_, &c, 1) != 1) break;
            if (c == '\n') return text;
            text += c;
        }
        return text;
    }

    std::string address_;
    pid_t pid_ = -1;
    int toSim_ = -1;
    int fromSim_ = -1;
    std::string line_;
};

} // namespace orvextest

#define ORVEX_REQUIRE_NETNS()                                                                           \
    do {                                                                                                \
        if (!orvextest::netnsProblem().empty()) GTEST_SKIP() << orvextest::netnsProblem();              \
        ASSERT_TRUE(orvextest::netnsUp()) << "cannot bring the namespace's loopback interface up";      \
        orvextest::sh("ip link del ovx0"); /* an earlier test's veth, when one program runs them all */ \
    } while (0)

#define ORVEX_NETNS_TEST_MAIN()                                     \
    int main(int argc, char** argv) {                               \
        orvextest::netnsProblem() = orvextest::enterPrivateNetns(); \
        ::testing::InitGoogleTest(&argc, argv);                     \
        return RUN_ALL_TESTS();                                     \
    }

#endif
