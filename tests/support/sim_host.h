// The simulated module as tests and benchmarks start it, and the host ends
// that talk to it raw. See sim_fixture.h for the GoogleTest fixture.
#ifndef ORVEX_TESTS_SUPPORT_SIM_HOST_H
#define ORVEX_TESTS_SUPPORT_SIM_HOST_H

#include <cstdint>
#include <string>

#include "sim/sim.h"
#include "tests/support/sockets.h"

namespace orvex::test {

// The simulator a benchmark program shares between its benchmarks: started
// with the default configuration on first use and never stopped (it lives
// until the process ends). Aborts with a message when it cannot start.
orvexsim::Simulator& sharedSimulator();
// A second one, alike, for a benchmark that needs two modules at once (a
// simulator keeps one connection).
orvexsim::Simulator& secondSimulator();

// orvex-sim with one hub as a process of its own, for a benchmark that must
// count only the library's threads: started on first use and ended with the
// program (it ends when its input closes). Its TCP port; 0 when it did not
// start.
uint16_t simProcessPort();

// The path of the orvex-sim program built next to the running test program;
// empty when it cannot be told.
std::string simProgramPath();

} // namespace orvex::test

#endif
