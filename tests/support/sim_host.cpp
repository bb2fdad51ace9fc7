/*
 * Provides simulators that live as long as the calling program, two inside the process and one as
 * a child process. Each is created on first use through a function-local static, so later calls
 * return the same one.
 */
#include "tests/support/sim_host.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

orvexsim::Simulator* sStartedOrAbort() {
    auto* s = new orvexsim::Simulator;
    std::string error;
    if (!s->start({}, &error)) {
        fprintf(stderr, "simulator: %s\n", error.c_str());
        abort();
    }
    return s;
}

} // namespace

orvexsim::Simulator& orvex::test::sharedSimulator() {
    static orvexsim::Simulator* sim = sStartedOrAbort();
    return *sim;
}

orvexsim::Simulator& orvex::test::secondSimulator() {
    static orvexsim::Simulator* sim = sStartedOrAbort();
    return *sim;
}

// The zeroed buffer, read one byte short, supplies the terminator readlink omits. /b/tests/x_test
// becomes /b/tests/orvex-sim.
std::string orvex::test::simProgramPath() {
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    return dir + "/orvex-sim";
}

uint16_t orvex::test::simProcessPort() {
    // Runs once, so a failed start is remembered as 0 and not retried.
    static const uint16_t port = [] {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return uint16_t(0);
        const std::string prog = simProgramPath();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // A copy of in[1] kept here would stop the program from ever seeing its input close.
            close(in[1]);
            close(out[0]);
            execl(prog.c_str(), prog.c_str(), "--model", "hub8", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]); // in[1] stays open for the program's life: the simulator runs until it closes
        // With this copy closed, a program that dies early ends the read loop below, giving port
        // 0.
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        const size_t at = line.find("\"tcp_port\":");
        // 11 is the length of "tcp_port": with its quotes and colon; atoi stops at the first
        // non-digit.
        return at == std::string::npos ? uint16_t(0) : uint16_t(std::atoi(line.c_str() + at + 11));
    }();
    return port;
}
