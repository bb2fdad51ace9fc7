// The orvex-sim program run as a process: its JSON line, its commands on stdin
// and on a control socket, its arguments, and its control loop under hostile
// clients: a client that sends and never reads, more clients than it serves,
// no descriptors left, and a line longer than it takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sim_host.h"
#include "tests/support/sockets.h"

using orvex::test::Bytes;
using orvex::test::HostEnd;
using orvex::test::Process;

namespace {

constexpr int kWait = 2000;
// Generous: bounds that only a program that hangs or spins ever reaches.
constexpr int kHang = 10000;

uint16_t sJsonPort(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(json.c_str() + at + key.size() + 3));
}

// A number field of a JSON text such as the counters answer; -1 when absent.
long long sJsonNumber(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::atoll(json.c_str() + at + key.size() + 3);
}

TEST(SimProgram, PrintsItsEndpointsTakesCommandsAndStopsOnSigterm) {
    const std::string prog = orvex::test::simProgramPath();
    if (::access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "orvex-sim not built next to the tests";
    Process c;
    ASSERT_TRUE(c.spawn({prog, "--model", "hub8", "--model", "pd-meter@4", "--tcp-port", "0", "--pty"}));
    const std::string json = c.line(5000);
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.front(), '{');
    const uint16_t port = sJsonPort(json, "tcp_port");
    ASSERT_NE(port, 0) << json;
    EXPECT_NE(json.find("\"pty\":\"/dev/pts/"), std::string::npos) << json;
    EXPECT_NE(json.find("\"discovery_port\":0"), std::string::npos) << json;

    HostEnd host = orvex::test::connectLoopback(port);
    ASSERT_TRUE(host.valid());
    ASSERT_TRUE(host.write({0x04, 0x02, 23, 7}));
    EXPECT_EQ(host.read(4, kWait), (Bytes{0x04, 0x02, 23, 7}));

    ASSERT_TRUE(c.in.write(Bytes{'s', 'i', 'l', 'e', 'n', 't', ' ', 'o', 'n', '\n'}));
    EXPECT_EQ(c.line(kWait), "ok");
    ASSERT_TRUE(host.write({0xAD, 0x00}));
    EXPECT_TRUE(host.read(2, 100).empty());
    const std::string bad = "frobnicate\n";
    ASSERT_TRUE(c.in.write(Bytes(bad.begin(), bad.end())));
    EXPECT_EQ(c.line(kWait).rfind("error: ", 0), 0u);

    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(), 0);
}

TEST(SimProgram, ControlSocketWithoutStdinAndEndOfStdin) {
    const std::string prog = orvex::test::simProgramPath();
    if (::access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "orvex-sim not built next to the tests";
    char dir[] = "/tmp/orvex-sim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/control";
    {
        Process c;
        ASSERT_TRUE(c.spawn({prog, "--no-stdin", "--control", path}));
        const std::string json = c.line(5000);
        EXPECT_NE(json.find("\"control\":\"" + path + "\""), std::string::npos) << json;
        c.in.close(); // ignored with --no-stdin
        HostEnd ctl = orvex::test::connectUnix(path);
        ASSERT_TRUE(ctl.valid());
        const std::string cmds = "set 2 3 2 0 1\nget 2 3 2 0\nget 8 3 2 0\nquit\n";
        ASSERT_TRUE(ctl.write(Bytes(cmds.begin(), cmds.end())));
        std::string answers;
        for (;;) {
            const Bytes b = ctl.read(4096, kWait);
            if (b.empty()) break;
            answers.append(b.begin(), b.end());
        }
        EXPECT_EQ(answers.rfind("ok\nok 1\nerror: ", 0), 0u) << answers;
        EXPECT_EQ(answers.substr(answers.size() - 3), "ok\n") << answers; // the quit
        EXPECT_EQ(c.wait(), 0);
        EXPECT_NE(::access(path.c_str(), F_OK), 0); // the socket file is gone
    }
    {
        Process c;
        ASSERT_TRUE(c.spawn({prog}));
        EXPECT_FALSE(c.line(5000).empty());
        c.in.close();
        EXPECT_EQ(c.wait(), 0);
    }
    ::rmdir(dir);
}

TEST(SimProgram, HelpAndBadArguments) {
    const std::string prog = orvex::test::simProgramPath();
    if (::access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "orvex-sim not built next to the tests";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* mustSay;
    } cases[] = {
        {{"--help"}, 0, "--heartbeat-ms"},
        {{"--model", "no-such-model"}, 2, "no-such-model"},
        {{"--model", "hub8@3"}, 2, "address"},
        {{"--bogus"}, 2, "--bogus"},
    };
    for (const auto& cs : cases) {
        std::vector<std::string> args{prog};
        args.insert(args.end(), cs.args.begin(), cs.args.end());
        Process c;
        ASSERT_TRUE(c.spawn(args, true));
        c.in.close();
        std::string all;
        for (;;) {
            const Bytes b = c.out.read(4096, 5000);
            if (b.empty()) break;
            all.append(b.begin(), b.end());
        }
        EXPECT_EQ(c.wait(), cs.exitCode) << cs.args[0];
        EXPECT_NE(all.find(cs.mustSay), std::string::npos) << all;
    }
}

// ---- the control loop under hostile clients ----------------------------------

// orvex-sim with a control socket in a directory of its own.
class SimControl : public ::testing::Test {
  protected:
    // The program serves at most this many control clients at once.
    static constexpr int kMaxClients = 16;

    void SetUp() override {
        prog = orvex::test::simProgramPath();
        if (::access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "orvex-sim not built next to the tests";
        char d[] = "/tmp/orvex-sim-control-XXXXXX";
        ASSERT_NE(::mkdtemp(d), nullptr);
        dir = d;
        path = dir + "/control";
    }
    void TearDown() override {
        if (dir.empty()) return;
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    // Starts orvex-sim on the control socket with these further arguments
    // and, above 0, that limit on its open files.
    void start(const std::vector<std::string>& extra, int maxOpenFiles = 0) {
        std::vector<std::string> args{prog, "--control", path};
        args.insert(args.end(), extra.begin(), extra.end());
        Process::Options o;
        o.maxOpenFiles = maxOpenFiles;
        ASSERT_TRUE(sim.spawn(args, o));
        const std::string json = sim.line(kHang);
        ASSERT_NE(json.find("\"control\":\"" + path + "\""), std::string::npos) << json;
    }
    // Sends one command on a control connection; the line that answers it,
    // empty when none came in time.
    static std::string ask(HostEnd& client, const std::string& command) {
        // A client that is refused may find its write failing and the answer
        // waiting all the same, so the answer is read whatever the write did.
        const std::string text = command + "\n";
        (void)client.write(Bytes(text.begin(), text.end()));
        std::string line;
        for (;;) {
            const Bytes b = client.read(1, kHang);
            if (b.empty() || b[0] == '\n') return line;
            line.push_back(static_cast<char>(b[0]));
        }
    }

    std::string prog, dir, path;
    Process sim;
};

// A client that sends commands and never reads its answers used to hold the
// whole control loop in a blocking write: other clients went unanswered and
// SIGTERM was not taken. Now its answers wait for it up to a bound, and past
// that bound it is dropped.
TEST_F(SimControl, AClientThatNeverReadsIsDroppedAndTheOthersAreServed) {
    start({"--no-stdin"});
    HostEnd greedy = orvex::test::connectUnix(path);
    ASSERT_TRUE(greedy.valid());
    ASSERT_EQ(::fcntl(greedy.fd(), F_SETFL, O_NONBLOCK), 0);
    // Far more answers than the socket's buffers and the bound hold (each
    // counters answer is several hundred bytes); sent until it is taken or
    // refused, for two seconds at the most.
    std::string burst;
    for (int i = 0; i < 5000; ++i) burst += "counters\n";
    size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sent < burst.size() && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::send(greedy.fd(), burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{greedy.fd(), POLLOUT, 0};
            ::poll(&p, 1, 50);
        } else {
            break; // dropped already
        }
    }
    HostEnd other = orvex::test::connectUnix(path);
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(ask(other, "help").rfind("ok ", 0), 0u);
    // Behind what was already on its way, the greedy client reads the close.
    EXPECT_TRUE(greedy.waitClosed(kHang));
    ::kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait(kHang), 0);
}

// The program used to take any number of control clients. One past the cap is
// told so and closed, and a client leaving makes room for the next.
TEST_F(SimControl, ClientsPastTheCapAreToldAndClosed) {
    start({"--no-stdin"});
    std::vector<HostEnd> clients;
    for (int i = 0; i < kMaxClients; ++i) {
        clients.push_back(orvex::test::connectUnix(path));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_EQ(ask(clients.back(), "help").rfind("ok ", 0), 0u) << "client " << i;
    }
    HostEnd extra = orvex::test::connectUnix(path);
    ASSERT_TRUE(extra.valid());
    EXPECT_EQ(ask(extra, "help").rfind("error: too many control clients", 0), 0u);
    EXPECT_TRUE(extra.waitClosed(kHang));
    clients.pop_back();
    HostEnd next = orvex::test::connectUnix(path);
    ASSERT_TRUE(next.valid());
    EXPECT_EQ(ask(next, "help").rfind("ok ", 0), 0u);
    EXPECT_EQ(sJsonNumber(ask(next, "counters"), "control_clients"), kMaxClients);
}

// With no descriptor left, a failed accept leaves the connection queued and
// the listener readable: the program used to retry at once, spinning at full
// speed. Now it pauses after each failure (one per 100 ms), and serves the
// queued clients once descriptors are free again.
TEST_F(SimControl, NoDescriptorsLeftPausesAcceptsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks in the program open files as they go and
    // misreport when none can be had; the plain and TSan builds run it.
    GTEST_SKIP() << "under AddressSanitizer+UBSan the program's sanitizer runtime needs descriptors of its own";
#endif
    start({}, 12); // a handful of descriptors beyond the ones it starts with
    // Connections until it has taken all it can and the backlog is full too
    // (for a second at the most): the last ones wait in the backlog.
    std::vector<HostEnd> clients;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (clients.size() < 40 && std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        HostEnd c(fd);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            clients.push_back(std::move(c));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // backlog full: let it accept
        }
    }
    ASSERT_GT(clients.size(), 5u);
    // Time in which a spinning loop fails its accept many thousand times.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(sim.write("counters\n"));
    const std::string counters = sim.line(kHang);
    const long long failures = sJsonNumber(counters, "control_accept_failures");
    EXPECT_GE(failures, 1) << counters; // it did run out of descriptors
    EXPECT_LT(failures, 100) << counters;
    clients.clear();
    HostEnd late = orvex::test::connectUnix(path);
    ASSERT_TRUE(late.valid());
    EXPECT_EQ(ask(late, "help").rfind("ok ", 0), 0u);
    sim.in.close();
    EXPECT_EQ(sim.wait(kHang), 0);
}

// A line past the 65536-byte limit used to end the program with status 0, as
// if stdin had ended. It is answered with an error line and skipped, and the
// next line is a command again.
TEST(SimProgram, ALineOverTheLimitIsAnsweredWithAnErrorAndSkipped) {
    const std::string prog = orvex::test::simProgramPath();
    if (::access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "orvex-sim not built next to the tests";
    Process c;
    ASSERT_TRUE(c.spawn({prog}));
    ASSERT_FALSE(c.line(kHang).empty());
    ASSERT_TRUE(c.write(std::string(70000, 'x') + "\nhelp\n"));
    EXPECT_EQ(c.line(kHang), "error: line longer than 65536 bytes, ignored");
    EXPECT_EQ(c.line(kHang).rfind("ok ", 0), 0u);
    // The same for a line that is long and ends in the same read as it began.
    ASSERT_TRUE(c.write(std::string(65537, 'y') + "\n"));
    EXPECT_EQ(c.line(kHang), "error: line longer than 65536 bytes, ignored");
    ASSERT_TRUE(c.write("get 2 3 9 0\n"));
    EXPECT_EQ(c.line(kHang).rfind("ok ", 0), 0u);
    c.in.close();
    EXPECT_EQ(c.wait(kHang), 0);
}
} // namespace
