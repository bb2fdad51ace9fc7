// The README's demo program run with its one USB option (--usb SERIAL)
// against a fake USB hub module bridged to the simulated hub and meter: the
// program is a separate process that sees this test's fake USB tree through
// umockdev's preload library, as a user's program sees a real module.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/usb/fake_usb.h"

namespace {

constexpr uint32_t kSerial = 0x5E000001;
constexpr int kDemoWaitMs = 30000;

// The demo built next to this program; empty when it is not there.
std::string sDemoPath() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string demo = dir + "/orvex_demo";
    return access(demo.c_str(), X_OK) == 0 ? demo : "";
}

// Runs the program with args and extra environment; its exit status and what it printed (stdout and
// stderr). The program is killed when it runs past the wait.
int sRun(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
         std::string* output) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDemoWaitMs);
    char buffer[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output->append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UsbDemo, RunsAgainstAHubOnUsb) {
    const std::string demo = sDemoPath();
    if (demo.empty()) GTEST_SKIP() << "orvex_demo is not built next to this test";
    orvexsim::Simulator sim;
    orvexsim::Config config;
    config.modules = {{"hub8", 2, kSerial}, {"pd-meter", 4, 0}};
    config.heartbeatMs = 200; // as a real module sends them
    std::string error;
    ASSERT_TRUE(sim.start(config, &error)) << error;
    orvex::test::FakeUsbTree tree;
    const std::string path = tree.addDevice(tree.addRootHub(1), 1, orvex::test::moduleSpec("5E000001"));
    ASSERT_TRUE(tree.device(path) && tree.device(path)->bridgeTo(sim.tcpPort()));
    ASSERT_TRUE(sim.waitFor([&] { return sim.tcpConnected(); }, 3000));

    std::string output;
    const int status = sRun(demo, {"--usb", "5E000001"},
                            {"UMOCKDEV_DIR=" + tree.rootDir(), "LD_PRELOAD=libumockdev-preload.so.0",
                             // A sanitizer build of the demo must not insist on coming first.
                             "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"},
                            &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Connected to USB module 0x5E000001"), std::string::npos) << output;
    EXPECT_NE(output.find("every request was answered"), std::string::npos) << output;
}

} // namespace
