// The command line: options may stand anywhere after the command; the
// command's own arguments keep their order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "cli.h"

namespace cli {

std::atomic<bool> gStop{false};

namespace {

void sOnSignal(int) {
    gStop.store(true);
}

const char* const kUsage =
    "orvex - find, inspect and control modules\n"
    "\n"
    "Usage: orvex COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  list                         every module that can be reached: USB, the network, and\n"
    "                               modules that other programs share\n"
    "  info SERIAL                  model, firmware version, build and entity counts\n"
    "  get SERIAL PATH              read one value, e.g. port[3].enabled or system.serialNumber\n"
    "  get SERIAL ENTITY            read every readable option of one entity, e.g. port[3]\n"
    "  set SERIAL PATH VALUE        write one value (or run an action: VALUE is then left out)\n"
    "  watch SERIAL PATH...         stream values and print them with their times until Ctrl-C\n"
    "  pd-log SERIAL CHANNEL        power-delivery traffic of one channel, one record a line\n"
    "  ports                        the devices below the vendor's USB hubs, by hub and port label\n"
    "  serve [SERIAL...]            open the modules and keep them shared until Ctrl-C, so that any\n"
    "                               number of programs reach them through this one process\n"
    "  names [CLASS]                the entity classes, or one class's options, by name\n"
    "\n"
    "SERIAL is the serial number as `orvex list` prints it (eight hex digits); 0 or any takes\n"
    "the first module found. PATH is CLASS[INDEX].OPTION[SUBINDEX]: the index may be left out\n"
    "for 0, the subindex is given exactly when the option takes one (usb.portCurrent[3]).\n"
    "VALUE: a number (decimal or 0x-hex) for numeric options, comma-separated numbers for lists,\n"
    "text or hex:0A0B... for byte sequences.\n"
    "\n"
    "Options:\n"
    "  --json                one JSON object a line on stdout\n"
    "  --tcp HOST:PORT       reach the module at that TCP address (no discovery)\n"
    "  --serial DEV[@BAUD]   reach the module on that serial line (default 115200 baud)\n"
    "  --usb                 look on USB only\n"
    "  --address N           the module at address N on the link (a module behind a hub)\n"
    "  --seconds S           watch, pd-log, serve: stop after S seconds instead of at Ctrl-C\n"
    "  --out FILE            pd-log: write the records to FILE as well\n"
    "  --network             serve: offer the modules to other hosts too (default: this host only)\n"
    "  --http [ADDRESS:]PORT serve: also serve the web dashboard (loopback unless ADDRESS is named)\n"
    "  -v, --verbose         say more (serve: what it serves and each client's arrival)\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit codes: 0 done (list: something found), 1 not found, 2 bad command line, 3 the\n"
    "library or the module reported an error. Errors go to stderr as the error's name and\n"
    "its description. get SERIAL ENTITY lists the options the module does not have\n"
    "(aErrInvalidOption, aErrUnimplemented) and exits 3 when any other read failed; after a\n"
    "time-out it reads no further and says how many options were left unread.\n";

} // namespace

std::string helpText(const std::string&) {
    return kUsage;
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty()) return false;
    int base = 10;
    size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    uint64_t v = 0;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        if (v > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *value = v;
    return true;
}

bool parseSerial(const std::string& text, uint32_t* serial) {
    if (text == "any" || text == "0") {
        *serial = 0;
        return true;
    }
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    if (digits.empty() || digits.size() > 8) return false;
    uint64_t v = 0;
    if (!parseNumber("0x" + digits, 0xFFFFFFFFu, &v)) return false;
    *serial = static_cast<uint32_t>(v);
    return true;
}

bool parseOptions(int argc, char** argv, Options* o) {
    // Options that take a value, and where it goes.
    std::map<std::string, std::string*> valued = {
        {"--tcp", &o->tcp}, {"--serial", &o->serial}, {"--out", &o->out}, {"--http", &o->http}};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json")
            o->json = true;
        else if (a == "-v" || a == "--verbose")
            o->verbose = true;
        else if (a == "-h" || a == "--help")
            o->help = true;
        else if (a == "--usb")
            o->usb = true;
        else if (a == "--network")
            o->network = true;
        else if (a == "--seconds") {
            if (i + 1 >= argc) {
                reportMessage("--seconds needs a number of seconds", kExitUsage);
                return false;
            }
            char* end = nullptr;
            o->seconds = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || o->seconds < 0) {
                reportMessage(std::string("not a number of seconds: ") + argv[i], kExitUsage);
                return false;
            }
        } else if (a == "--address") {
            uint64_t n = 0;
            if (i + 1 >= argc || !parseNumber(argv[i + 1], 254, &n) || n == 0 || (n & 1)) {
                reportMessage("--address needs an even module address, 2 to 254", kExitUsage);
                return false;
            }
            o->address = static_cast<uint8_t>(n);
            ++i;
        } else if (valued.count(a)) {
            if (i + 1 >= argc) {
                reportMessage(a + " needs a value", kExitUsage);
                return false;
            }
            *valued[a] = argv[++i];
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            reportMessage("unknown option " + a + " (see orvex --help)", kExitUsage);
            return false;
        } else if (o->command.empty()) {
            o->command = a;
        } else {
            o->args.push_back(a);
        }
    }
    int transports = (o->tcp.empty() ? 0 : 1) + (o->serial.empty() ? 0 : 1) + (o->usb ? 1 : 0);
    if (transports > 1) {
        reportMessage("--tcp, --serial and --usb exclude each other", kExitUsage);
        return false;
    }
    return true;
}

void installStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = sOnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool shouldStop(double startSeconds, double seconds) {
    if (gStop.load()) return true;
    return seconds > 0 && nowSeconds() - startSeconds >= seconds;
}

} // namespace cli
