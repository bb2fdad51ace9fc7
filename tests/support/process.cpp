/*
 * Starts a program with pipes on its stdin and stdout, exchanges text with it and collects its
 * exit status. spawn() must come first; it sets pid and hands the pipe ends to `in` and `out`,
 * which line() and write() use. pid stays positive until wait() has reaped the program, and the
 * destructor kills whatever is left.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/timing.h"

orvex::test::Process::~Process() {
    if (pid > 0) {
        ::kill(pid, SIGKILL); // the one process this object started
        ::waitpid(pid, nullptr, 0);
    }
}

bool orvex::test::Process::spawn(const std::vector<std::string>& argv, bool mergeStderr) {
    Options o;
    o.mergeStderr = mergeStderr;
    return spawn(argv, o);
}

bool orvex::test::Process::spawn(const std::vector<std::string>& argv, const Options& options) {
    // A second spawn is refused until wait() has reaped the first program, since overwriting pid
    // would leave that one unreaped.
    if (argv.empty() || pid > 0) return false;
    // A program that ended leaves a pipe without a reader: writing to it must
    // fail (EPIPE) in the test, not end the whole test program.
    ::signal(SIGPIPE, SIG_IGN);
    // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0, 1 and 2
    // survive. Otherwise the program would hold a writer to its own stdin and never see it end.
    int pin[2], pout[2];
    if (::pipe2(pin, O_CLOEXEC) != 0) return false;
    if (::pipe2(pout, O_CLOEXEC) != 0) {
        ::close(pin[0]);
        ::close(pin[1]);
        return false;
    }
    // Built before the fork because growing a vector allocates, which is not async-signal-safe in
    // the child.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const rlimit files{static_cast<rlim_t>(options.maxOpenFiles), static_cast<rlim_t>(options.maxOpenFiles)};
    pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(pin[0], 0);
        ::dup2(pout[1], 1);
        if (options.mergeStderr) ::dup2(pout[1], 2);
        if (options.maxOpenFiles > 0) ::setrlimit(RLIMIT_NOFILE, &files);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pin[0]);
    ::close(pout[1]);
    in = HostEnd(pin[1]);
    out = HostEnd(pout[0]);
    // True only means the fork worked; a failed exec shows up later as exit status 127.
    return pid > 0;
}

// Reading single bytes leaves everything after the newline for the next call. The deadline covers
// the whole line, not each byte.
std::string orvex::test::Process::line(int timeoutMs) {
    std::string s;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int64_t left = msLeft(deadline);
        if (left <= 0) return s;
        const Bytes b = out.read(1, static_cast<int>(left));
        if (b.empty() || b[0] == '\n') return s;
        s.push_back(static_cast<char>(b[0]));
    }
}

bool orvex::test::Process::write(const std::string& text) {
    return in.write(Bytes(text.begin(), text.end()));
}

int orvex::test::Process::wait(int timeoutMs) {
    if (pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Once reaped, the number may belong to another process, so the destructor must not
            // signal it.
            pid = -1;
            // For example, exit(3) gives 3 and SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

int sCountEntries(const char* path) {
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

} // namespace

int orvex::test::threadCount() {
    return sCountEntries("/proc/self/task");
}

// Includes the descriptor opendir itself holds while counting, which cancels out when two counts
// are compared.
int orvex::test::descriptorCount() {
    return sCountEntries("/proc/self/fd");
}
