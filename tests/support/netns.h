// Private network namespaces for the tests that multicast or broadcast: such a
// test must never send on the machine's real interfaces. A test program that
// says ORVEX_NETNS_TEST_MAIN() (instead of linking GoogleTest's main) moves
// itself into a fresh network namespace of its own before any test, and any
// thread, starts: directly when it runs as root, else inside a new user
// namespace that maps the caller to root. Each test then begins with
// ORVEX_REQUIRE_NETNS(), which skips it with the reason where no namespace
// could be made, brings the loopback interface up (with multicast) and removes
// a veth an earlier test of the same run left. addVeth() adds a second
// interface; RemoteHost puts orvex-sim on another host, a second namespace.
#ifndef ORVEX_TESTS_SUPPORT_NETNS_H
#define ORVEX_TESTS_SUPPORT_NETNS_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::test {

// Empty once the process is in its own network namespace, else why it is not.
std::string& netnsProblem();

// Moves the (still single-threaded) process into a new network namespace; empty on success, else the reason.
std::string enterPrivateNetns();

// Runs a shell command quietly (ip from /usr/sbin found); true when it exits 0.
bool sh(const std::string& command);

// Brings the loopback interface up, with multicast, which a fresh namespace's loopback lacks.
bool netnsUp();

// Adds the veth pair ovx0/ovx1 in this namespace, ovx0 with address 192.0.2.<host>/24 and the route for
// 232.0.0.0/8, both ends up: a second interface, on a network of its own.
bool addVeth(int host = 1);

// Another host on the network: orvex-sim in a second network namespace, reached through the veth pair ovx0 (this
// namespace: 192.0.2.1 and 192.0.2.<extra> for each extra address) - ovx1 (the other host: 192.0.2.<host>). The
// simulator listens for TCP and answers discovery there. Destroying the object ends the simulator.
class RemoteHost {
  public:
    // Starts the host with these further orvex-sim arguments; ok() tells whether it runs.
    explicit RemoteHost(const std::vector<std::string>& simArgs, int host = 9, const std::vector<int>& extraLocal = {});
    ~RemoteHost();
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    bool ok() const { return line_.find("tcp_port") != std::string::npos; }
    // orvex-sim's JSON line (what it printed so far, when it failed).
    const std::string& line() const { return line_; }
    // The other host's address as dotted text.
    const std::string& address() const { return address_; }
    // The TCP port orvex-sim reported, 0 when none.
    uint16_t tcpPort() const;

  private:
    std::string readLine(int timeoutMs);

    std::string address_;
    pid_t pid_ = -1;
    int toSim_ = -1;
    int fromSim_ = -1;
    std::string line_;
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
