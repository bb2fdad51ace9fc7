/*
 * Gives a test its own network namespace and runs helper processes, which may sit in a second
 * namespace at the far end of a veth pair. enterPrivateNetns comes before the ip commands, since
 * they change whichever namespace the process is in. RemoteHost builds the pair, starts its
 * command through Child, moves ovx1 to that process and then waits for a ready line. Child owns
 * the process and its two pipes, and its destructor ends the helper by closing its input.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/sim_host.h"

namespace {

bool sWriteFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The id map files take their content in a single write, so a short count is a failure.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

} // namespace

std::string& orvex::test::netnsProblem() {
    // Callers get a reference and can replace the text; until they do, it reports that nothing was
    // entered.
    static std::string problem = "the private network namespace was not entered";
    return problem;
}

std::string orvex::test::enterPrivateNetns() {
    if (std::getenv("ORVEX_NETNS_CHILD")) return {}; // a helper of a test, already in that test's namespace
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return {};
    // Read before unshare, because inside a new user namespace the ids show as the overflow id
    // until they are mapped.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // An unprivileged process must deny setgroups before it may write gid_map. A map line "0 1000
    // 1" makes outside id 1000 appear as 0 inside, for one id.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "cannot make a private network namespace here";
    // Root inside the new user namespace, so that the namespace's interfaces can be configured.
    if (!sWriteFile("/proc/self/setgroups", "deny") ||
        !sWriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !sWriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return "cannot map the user into the new user namespace";
    }
    return {};
}

bool orvex::test::sh(const std::string& command) {
    const std::string line = "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

bool orvex::test::netnsUp() {
    return sh("ip link set lo multicast on up");
}

bool orvex::test::addVeth(int host) {
    const std::string a = "192.0.2." + std::to_string(host);
    // Removes a leftover pair, as deleting one end deletes both; failure only means there was
    // none.
    sh("ip link del ovx0");
    return sh("ip link add ovx0 type veth peer name ovx1") && sh("ip addr add " + a + "/24 brd + dev ovx0") &&
           sh("ip link set ovx0 up") && sh("ip link set ovx1 up") && sh("ip route add 232.0.0.0/8 dev ovx0");
}

orvex::test::Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // posix_spawn wants mutable, null-terminated pointer arrays, so the strings are copied and
    // must not be resized once their pointers are taken.
    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> envText = {"PATH=/usr/sbin:/sbin:/usr/bin:/bin"};
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> ev;
    for (std::string& e : envText) ev.push_back(e.data());
    ev.push_back(nullptr);
    if (av.size() < 2) return;
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the helper, which otherwise would hold its
    // own input open and never see it end. The dup2 copies at 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = ::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    // A failed spawn leaves the pid unspecified; -1 lets later code tell, while the pipe ends
    // still get closed by the destructor.
    if (rc != 0) pid_ = -1;
}

void orvex::test::Child::awaitReady(int timeoutMs) {
    if (pid_ < 0) return;
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fromChild_, POLLIN, 0};
        // The short wait lets the deadline be checked again at least every 100 ms while the helper
        // is silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fromChild_, &c, 1) != 1) break;
        if (c != '\n') {
            text += c;
            continue;
        }
        // Each full line replaces the last one until ok() accepts it, so after a timeout line_
        // still shows the latest output.
        line_ = text;
        if (ok()) return;
        text.clear();
    }
    // Keeps an unfinished last line, such as a message cut off by the helper's exit.
    if (!text.empty()) line_ = text;
}

orvex::test::Child::~Child() {
    if (toChild_ >= 0) ::close(toChild_); // the helper ends at the end of its input
    if (pid_ > 0) {
        int status = 0;
        bool ended = false;
        // Up to 500 polls of 10 ms give the helper about five seconds to leave by itself before it
        // is killed and reaped.
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL); // the one process this object started
            ::waitpid(pid_, &status, 0);
        }
    }
    if (fromChild_ >= 0) ::close(fromChild_);
}

uint16_t orvex::test::Child::tcpPort() const {
    const size_t at = line_.find("\"tcp_port\":");
    // 11 is the length of the key with its quotes and colon, so atoi starts at the value:
    // "tcp_port":5000 gives 5000, and a missing key gives 0.
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(line_.c_str() + at + 11));
}

std::vector<std::string> orvex::test::selfCommand(const std::string& testName) {
    char self[PATH_MAX] = {};
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    return {self, "--gtest_filter=" + testName, "--gtest_also_run_disabled_tests"};
}

const std::vector<std::string>& orvex::test::childEnvironment() {
    // enterPrivateNetns looks for this variable and then stays in the namespace it inherited.
    static const std::vector<std::string> env = {"ORVEX_NETNS_CHILD=1"};
    return env;
}

std::vector<std::string> orvex::test::RemoteHost::simCommand(const std::vector<std::string>& simArgs, int host) {
    const std::string address = "192.0.2." + std::to_string(host);
    std::vector<std::string> c = {simProgramPath(), "--bind", address, "--discovery", "--discovery-interface", address};
    c.insert(c.end(), simArgs.begin(), simArgs.end());
    return c;
}

orvex::test::RemoteHost::RemoteHost(const std::vector<std::string>& command, int host,
                                    const std::vector<int>& extraLocal, const std::vector<std::string>& env) {
    address_ = "192.0.2." + std::to_string(host);
    sh("ip link del ovx0");
    if (command.empty() || !sh("ip link add ovx0 type veth peer name ovx1") ||
        !sh("ip addr add 192.0.2.1/24 brd + dev ovx0") || !sh("ip link set ovx0 up") ||
        !sh("ip route add 232.0.0.0/8 dev ovx0")) {
        return;
    }
    for (int extra : extraLocal) {
        if (!sh("ip addr add 192.0.2." + std::to_string(extra) + "/24 dev ovx0")) return;
    }
    // The child waits until ovx1 has been moved into its namespace, configures it and becomes the program.
    const std::string script =
        "while ! ip link show ovx1 >/dev/null 2>&1; do sleep 0.02; done"
        " && ip link set lo multicast on up"
        " && ip addr add " +
        address_ +
        "/24 brd + dev ovx1"
        " && ip link set ovx1 up"
        " && ip route add 232.0.0.0/8 dev ovx1"
        " && exec \"$0\" \"$@\"";
    // After -c and the script, sh takes the next argument as $0 and the rest as $@, so command's
    // first element is the program run. unshare and sh both exec in place, so the pid stays that
    // of the spawned process, which the interface move and the destructor rely on.
    std::vector<std::string> args = {"/usr/bin/unshare", "-n", "/bin/sh", "-c", script};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> envText = {"ORVEX_REMOTE_ADDRESS=" + address_};
    envText.insert(envText.end(), env.begin(), env.end());
    child_ = std::make_unique<Child>(args, envText);
    if (child_->pid() < 0 || !sh("ip link set ovx1 netns " + std::to_string(child_->pid()))) return;
    child_->awaitReady(10000);
}
