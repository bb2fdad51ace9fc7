// The orvex command-line tool: what its sources share. The tool uses the
// library's public headers only, as any program a user writes would.
//
// Exit codes (kExit*) tell scripts apart what happened: found and done,
// nothing found, a usage mistake, or a failure the library reported.
#ifndef ORVEX_TOOLS_CLI_H
#define ORVEX_TOOLS_CLI_H

#include <Orvex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cli {

constexpr int kExitOk = 0;       // done; for list: at least one module found
constexpr int kExitNotFound = 1; // no module, or not the one asked for
constexpr int kExitUsage = 2;    // bad command line: unknown command, option name or value
constexpr int kExitError = 3;    // the library or the module answered an error

// What the command line says, whatever the command.
struct Options {
    std::string command;           // a command of the table (commandTable)
    std::vector<std::string> args; // the command's own arguments, in order
    bool json = false;             // one JSON object a line on stdout
    bool verbose = false;          // -v: say more (serve: each client's arrival)
    bool help = false;             // --help: explain and exit
    bool network = false;          // serve: offer the modules to other hosts too
    std::string tcp;               // --tcp HOST:PORT: reach the module there, no discovery
    std::string serial;            // --serial DEV[@BAUD]: reach the module on that line
    bool usb = false;              // --usb: only USB
    std::string out;               // pd-log --out FILE
    double seconds = 0;            // watch/pd-log/serve --seconds S: stop after S seconds (0: at Ctrl-C)
    std::string http;              // serve --http [ADDRESS:]PORT
    uint8_t address = 0;           // --address N: the module at that address on the link (0: the one that answers)
    bool raw = false;              // --raw: integers as the module sent them, no units
    bool all = false;              // get ENTITY --all: the options the module does not answer too
    bool csv = false;              // watch --csv
    double interval = 0;           // watch --interval S: read every S seconds (0: stream)
    uint64_t count = 0;            // watch --count N: stop after N samples (0: no bound)
    double offSeconds = 2;         // power cycle --off-seconds S
    std::string target;            // --target TARGET (else $ORVEX_TARGET): tcp:HOST:PORT, serial:DEV[@BAUD], usb
    bool targeted = false;         // --tcp, --serial, --usb or a target names where the module is
    bool version = false;          // --version
    bool man = false;              // --man: print the manual page
    bool bashCompletion = false;   // --bash-completion: print the completion script
};

// One command of the tool: the help texts, the man page and the completion are made from these.
struct CommandInfo {
    const char* name;      // "get"
    const char* synopsis;  // its arguments, "[SERIAL] PATH..."
    const char* summary;   // one line
    const char* details;   // more, for its own --help and the man page ("" when the summary says it all)
    const char* options;   // the options it takes, space-separated
    const char* completes; // what its arguments are, for completion: words of "serial path class port power"
    int (*run)(const struct Options& options);
};

// One option of the tool.
struct OptionSpec {
    const char* name;  // "--json"
    const char* alias; // "-v", or null
    const char* value; // what it takes ("HOST:PORT"), "" for a flag
    const char* help;  // one line
};

// Every command, in the order help lists them.
std::vector<const CommandInfo*> commandTable();
// The command of that name; null when there is none.
const CommandInfo* findCommand(const std::string& name);
// The manual page (roff) and the bash completion script, both made from the command table.
std::string manPage();
std::string bashCompletion();
// Sets o's transport from a target text (tcp:HOST:PORT, serial:DEV[@BAUD], usb); false when it is none.
bool parseTarget(const std::string& text, Options* o);
// Levenshtein distance, for did-you-mean hints.
size_t editDistance(const std::string& a, const std::string& b);

// Parses argv into *options; false with a message on stderr when the line is wrong, an option the command does
// not take included (--help, --version, --man, --bash-completion and -v go with any).
bool parseOptions(int argc, char** argv, Options* options);
// The text of `orvex --help` (or of one command's help when command is not empty).
std::string helpText(const std::string& command);

// Parses a serial number as the tool prints it (eight hex digits, 0x optional); "any" and "0" mean the first.
bool parseSerial(const std::string& text, uint32_t* serial);
// Parses an unsigned number, decimal or 0x-hex, no larger than max.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* value);

// Set by SIGINT/SIGTERM: long-running commands stop when it turns true.
extern std::atomic<bool> gStop;
// Installs the handlers that set gStop.
void installStopHandlers();
// True once the command has run for seconds (0: never) or gStop is set.
bool shouldStop(double startSeconds, double seconds);
// Seconds on a monotonic clock.
double nowSeconds();

// ---- output ----------------------------------------------------------------

// Writes "orvex: <what>: <aErr name>: <description>" to stderr; returns the exit code for err.
int reportError(const std::string& what, aErr err);
// Writes "orvex: <message>" to stderr and returns code.
int reportMessage(const std::string& message, int code);
// The exit code that err stands for (aErrNotFound: not found; others: error).
int exitCodeOf(aErr err);
// Shows "message..." on stderr while a long wait runs, when stderr is a terminal; cleared by the next line.
void waiting(const std::string& message);
void doneWaiting();
// Eight hex digits.
std::string hex8(uint32_t value);
// Dotted IPv4 text of an address in network byte order.
std::string ipText(uint32_t networkOrder);
// A transport's short name: usb, tcp, serial, shared.
std::string transportName(uint32_t type);
// How to reach a module again from the command line ("--tcp 10.0.0.5:8000").
std::string reachText(const linkSpec& spec);

// ---- connecting ------------------------------------------------------------

// A module found by discovery or named on the command line.
struct Found {
    linkSpec spec{};
};

// Every module the options allow: the one --tcp/--serial names, or those USB, the network and sharing servers
// report. Waits for discovery; never fails (an empty list when nothing answers).
std::vector<Found> findModules(const Options& options);
// Connects module to the module with serial (0: the first found), as the options say. A serial number that is
// no link's own module is looked for behind each directly reachable link the way list does (findOnBus), and
// with --address it is the serial number read at that address that must match. aErrNotFound when no module
// (or not that one) answers, aErrDuplicate when more than one module behind a link answers with that serial
// number, else the connect's result. *spec receives how it was reached; *why, when given, a sentence for the
// user where the result needs one (the places of a duplicate; how to reach a module behind a shared hub).
aErr connectModule(const Options& options, uint32_t serial, Vantrel::Orvex::Module* module, linkSpec* spec,
                   std::string* why = nullptr);

// ---- the modules on one link (bus.cpp) -------------------------------------

// One module that answered on a link: the link's own module or one behind it on its bus.
struct BusModule {
    uint8_t address = 0;
    uint32_t serial = 0;
    uint8_t model = 0; // 0 when the module did not say
    bool own = false;  // the module that answers the link's address query (the one the link is for)
};
// Opens a link of its own from a direct specifier (USB, TCP/IP, serial), asks every even address for its
// serial number and model, and closes the link again. *modules receives those that answered, by address, the
// link's own module marked.
// aErrMode for a specifier of another kind (a sharing server's: it asks one address at a time), aErrConnection
// when the link does not come up, aErrNotFound when nothing answered. Costs one short wait, whatever the bus.
aErr findOnBus(const linkSpec& spec, std::vector<BusModule>* modules);

// One line of orvex list.
struct Listed {
    linkSpec spec{};           // how to reach it; moduleAddress is its address on the link
    uint32_t behind = 0;       // serial number of the module whose link reaches it; 0: its own link
    bool disconnected = false; // a sharing server offers it, but it does not answer through it
};
// Every module the options allow, the modules behind each directly reachable link included (findOnBus). A link
// that a sharing server already holds is left to that server (its entry says whether the module answers).
std::vector<Listed> listModules(const Options& options);

// ---- commands (commands.cpp, serve.cpp) ------------------------------------

// Every module the options reach, each module behind a hub on its own line (address, "behind SERIAL"); a module
// that a sharing server offers but that does not answer through it is marked "disconnected" (json: "status").
int runList(const Options& options);
int runInfo(const Options& options);
// get reads every PATH over one connection. An ENTITY lists the options the module answers and counts those it
// does not have (aErrInvalidOption, aErrInvalidEntity, aErrUnimplemented; --all lists them too); it exits
// kExitError when any other read failed, each failure on stderr; after a time-out it reads no further and says on
// stderr how many options were left unread (a silent module costs one time-out, not one per option).
int runGet(const Options& options);
int runSet(const Options& options);
// watch and pd-log only listen: after a quiet spell (2 s without a sample or a record) they ask the module for its
// serial number, and two unanswered questions in a row end them with kExitError ("does not answer any more")
// rather than a wait in silence for good. watch streams single values only (a byte sequence or a list is
// watched with --interval).
int runWatch(const Options& options);
int runPdLog(const Options& options);
int runPorts(const Options& options);
// Serves every module on each link found, or only those the SERIAL arguments or --address N name. A module
// asked for that is not on the link is reported (exit 1) and nothing is served in its place: serve never
// announces another module under the serial number asked for, nor serves the link's own module for --address.
int runServe(const Options& options);
int runNames(const Options& options);
int runPower(const Options& options);

} // namespace cli

#endif
