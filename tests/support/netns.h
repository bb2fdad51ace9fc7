// Private network namespaces for the tests that multicast or broadcast: such a
// test must never send on the machine's real interfaces. A test program that
// says ORVEX_NETNS_TEST_MAIN() (instead of linking GoogleTest's main) moves
// itself into a fresh network namespace of its own before any test, and any
// thread, starts: directly when it runs as root, else inside a new user
// namespace that maps the caller to root. Each test then begins with
// ORVEX_REQUIRE_NETNS(), which skips it with the reason where no namespace
// could be made, brings the loopback interface up (with multicast) and removes
// a veth an earlier test of the same run left. addVeth() adds a second
// interface; Child runs a program (orvex-sim, or this test program as a helper)
// as another process, and RemoteHost runs one on another host: a second
// namespace behind a veth pair.
#ifndef ORVEX_TESTS_SUPPORT_NETNS_H
#define ORVEX_TESTS_SUPPORT_NETNS_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvex::test {

// Empty once the process is in its own network namespace, else why it is not.
std::string& netnsProblem();

// Moves the (still single-threaded) process into a new network namespace; empty on success, else the reason.
// A helper process that a test started (ORVEX_NETNS_CHILD in its environment) stays in the namespace it was
// started in, which is already private.
std::string enterPrivateNetns();

// Runs a shell command quietly (ip from /usr/sbin found); true when it exits 0.
bool sh(const std::string& command);

// Brings the loopback interface up, with multicast, which a fresh namespace's loopback lacks.
bool netnsUp();

// Adds the veth pair ovx0/ovx1 in this namespace, ovx0 with address 192.0.2.<host>/24 and the route for
// 232.0.0.0/8, both ends up: a second interface, on a network of its own.
bool addVeth(int host = 1);

// A program run as a helper: its stdin and stdout are pipes to the test. It must print a line holding
// "tcp_port":N once it is ready (orvex-sim's JSON line does) and end when its stdin closes. Destroying the
// object closes its stdin and waits for it, killing it after 5 s.
class Child {
  public:
    Child() = default;
    // Starts argv (program path first) with these environment entries (PATH is always set) and waits up to
    // 10 s for its ready line; ok() tells whether it came.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool ok() const { return line_.find("\"tcp_port\":") != std::string::npos; }
    // The ready line, or what the program printed last when it never came.
    const std::string& line() const { return line_; }
    // The TCP port of the ready line, 0 when none.
    uint16_t tcpPort() const;
    pid_t pid() const { return pid_; }
    // Reads lines until the ready line or the time-out.
    void awaitReady(int timeoutMs);

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string line_;
};

// This test program as a helper process: runs the one (usually DISABLED_) test named, in the namespace of the
// caller, with ORVEX_NETNS_CHILD set.
std::vector<std::string> selfCommand(const std::string& testName);
const std::vector<std::string>& childEnvironment();

// Another host on the network: a program in a second network namespace, reached through the veth pair ovx0
// (this namespace: 192.0.2.1, and 192.0.2.<extra> for each extra address) - ovx1 (the other host:
// 192.0.2.<host>, with the route for 232.0.0.0/8 and its loopback up). The program runs as a Child, with
// ORVEX_REMOTE_ADDRESS (the other host's address as dotted text) in its environment.
class RemoteHost {
  public:
    RemoteHost(const std::vector<std::string>& command, int host, const std::vector<int>& extraLocal = {},
               const std::vector<std::string>& env = {});
    // orvex-sim on the other host (host 9), listening for TCP and answering discovery on its address, with
    // these further arguments.
    static std::vector<std::string> simCommand(const std::vector<std::string>& simArgs, int host = 9);
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    bool ok() const { return child_ && child_->ok(); }
    std::string line() const { return child_ ? child_->line() : "not started"; }
    uint16_t tcpPort() const { return child_ ? child_->tcpPort() : 0; }
    // The other host's address as dotted text.
    const std::string& address() const { return address_; }

  private:
    std::string address_;
    std::unique_ptr<Child> child_;
};

} // namespace orvex::test

#define ORVEX_REQUIRE_NETNS()                                                                             \
    do {                                                                                                  \
        if (!orvex::test::netnsProblem().empty()) GTEST_SKIP() << orvex::test::netnsProblem();            \
        ASSERT_TRUE(orvex::test::netnsUp()) << "cannot bring the namespace's loopback interface up";      \
        orvex::test::sh("ip link del ovx0"); /* an earlier test's veth, when one program runs them all */ \
    } while (0)

#define ORVEX_NETNS_TEST_MAIN()                                         \
    int main(int argc, char** argv) {                                   \
        orvex::test::netnsProblem() = orvex::test::enterPrivateNetns(); \
        ::testing::InitGoogleTest(&argc, argv);                         \
        return RUN_ALL_TESTS();                                         \
    }

#endif
