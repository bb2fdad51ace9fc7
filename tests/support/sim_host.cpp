/*
 * Gives benchmarks one lazily started simulator and finds the simulator program in the running
 * program's own directory.
 */
#include "tests/support/sim_host.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

orvexsim::Simulator& orvex::test::sharedSimulator() {
    static orvexsim::Simulator* sim = [] {
        auto* s = new orvexsim::Simulator;
        std::string error;
        if (!s->start({}, &error)) {
            fprintf(stderr, "simulator: %s\n", error.c_str());
            abort();
        }
        return s;
    }();
    return *sim;
}

std::string orvex::test::simProgramPath() {
    char self[PATH_MAX] = {};
    // readlink adds no terminating zero, so the last byte of the zeroed buffer is held back for
    // it.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    return dir + "/orvex-sim";
}
