// A program run as another process for a test (orvex-sim, mostly): its stdin
// and stdout are pipes the test holds, it can be started with a low limit on
// open files, and waiting for it is bounded, so a program that hangs fails
// its test instead of hanging it. Destroying the object kills and reaps a
// program still running. One thread uses a Process at a time.
#ifndef ORVEX_TESTS_SUPPORT_PROCESS_H
#define ORVEX_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/sockets.h"

namespace orvex::test {

struct Process {
    pid_t pid = -1;
    HostEnd in;  // the program's stdin
    HostEnd out; // the program's stdout (and stderr, when merged)

    struct Options {
        bool mergeStderr = false; // the program's stderr goes to `out` too
        int maxOpenFiles = 0;     // above 0: the program's RLIMIT_NOFILE
    };

    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv (the program's path first); false when it cannot be started.
    bool spawn(const std::vector<std::string>& argv, bool mergeStderr = false);
    bool spawn(const std::vector<std::string>& argv, const Options& options);

    // The next line of its output without the newline; what came before the
    // time-out or the end of its output otherwise.
    std::string line(int timeoutMs);

    // Writes text to its stdin; false when it does not take it (it ended).
    bool write(const std::string& text);

    // Waits up to timeoutMs for the program to end: its exit status, 128 +
    // the signal when a signal ended it, -1 when it still runs afterwards.
    int wait(int timeoutMs = 10000);
};

// This process's threads and open descriptors now (the entries of
// /proc/self/task and /proc/self/fd), for tests that show nothing is left
// behind.
int threadCount();
int descriptorCount();

} // namespace orvex::test

#endif
