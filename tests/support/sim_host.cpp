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

std::string orvex::test::simProgramPath() {
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    return dir + "/orvex-sim";
}
