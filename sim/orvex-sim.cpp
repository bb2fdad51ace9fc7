// orvex-sim: runs simulated modules behind a TCP port, a pseudo-terminal and
// a discovery responder, so programs can be developed and tested without
// hardware. It prints one JSON line with its endpoints, then takes control
// commands line by line on stdin (and on an optional control socket).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sim/load.h"
#include "sim/sim.h"

namespace {

// The raw string is printed by --help exactly as it stands, so its line breaks and columns are the
// output. Option names are spelled again in sParseArguments, and command names in Control::run and
// Control::named, so a renamed or added one has to change in both places; a command also belongs
// in the one-line answer to "help".
const char* const kHelp = R"(orvex-sim - simulated modules for developing and testing without hardware

Usage: orvex-sim [options]

Modules (repeat --model for several on one link; the first is the controller,
which answers sync requests, sends heartbeats and answers discovery):
  --model SPEC           SPEC is NAME_OR_FILE[@ADDRESS][#SERIAL]
                           NAME_OR_FILE  a built-in model (see --list-models) or
                                         the path of a model file
                           ADDRESS       even, 2..254; default: 2 for the first
                                         module, then the next free even address
                           SERIAL        decimal or 0x-hex; default: the model's own
                         NAME_OR_FILE[@ADDRESS][#SERIAL]/portN puts a meter
                         behind the controller's port N (pd-meter@4/port1)
                         Without --model one hub8 runs at address 2.
  --list-models          print the built-in model names and exit

Transports:
  --tcp-port PORT        TCP port of the link service (default 0: system-chosen)
  --no-tcp               no TCP listener
  --bind ADDRESS         IPv4 address to listen on (default 127.0.0.1, loopback
                         only; name another address to be reachable from it)
  --pty                  open a pseudo-terminal carrying the serial framing
                         (COBS + CRC-8); open the printed path as a serial port
  --discovery            answer the UDP discovery request of TCP/IP modules
                         (joins a multicast group: use on a test network)
  --discovery-group IP   multicast group (default 232.2.2.2)
  --discovery-port PORT  request port (default 9888)
  --discovery-reply-port PORT
                         port the replies are sent to (default 9889)
  --discovery-interface IP
                         interface address to join the group on (default any)
  --discovery-reply-size N
                         bytes per discovery reply (default 16; fewer cut it
                         short, more pad it with zeros, at most 65507)

Link behaviour:
  --heartbeat-ms MS      send a heartbeat every MS ms (default 0: none)
  --tick-ms MS           period of the modules' own activity (default 5)

Time and scenarios:
  --speed FACTOR         run the modules' clock FACTOR times as fast (0.001 to
                         1000, default 1): loads, rise times, temperatures,
                         streams, logs and scenario steps follow it. Not sped
                         up: the link (heartbeats, delays, TCP, pty) and the
                         host's own time-outs
  --scenario FILE        play timed steps, one per line: "at 2s unplug",
                         "at 3s load port[1] ramp 0.1A 1.5A 2s"; every step is
                         a control command; times count in module time from
                         the start

Control:
  --control ENDPOINT     also take commands on a control socket: a unix socket
                         path, or a TCP port on 127.0.0.1 (0: system-chosen);
                         at most 16 clients at once (one more is answered with
                         an error line and closed), and a client that leaves
                         more than 256 KiB of answers unread is dropped
  --no-stdin             do not read commands from stdin (and do not stop at
                         its end); stop with SIGINT/SIGTERM or "quit"
  --help                 this text

Output: one JSON line on stdout once everything is open, e.g.
  {"tcp_port":40123,"pty":"/dev/pts/5","discovery_port":0,"control":"",
   "modules":[{"address":2,"model":"hub8","serial":1577058305,"model_code":17}]}

Control commands (one per line of at most 65536 bytes, a longer line is
answered with an error and skipped; each is answered with one line, "ok" or
"ok VALUE" or "error: REASON"; numbers are decimal or 0x-hex):
  silent on|off                  stop / resume sending anything at all
  delay MS                       send replies MS ms late (0: on time)
  drop N                         drop every Nth reply (0: none)
  heartbeat MS                   heartbeat period (0: none)
  garbage HEX [tcp|pty]          send raw bytes, e.g. "garbage ff00ab" (no framing)
  send ADDRESS HEX [tcp|pty]     send one packet from ADDRESS (odd allowed)
  odd [ADDRESS]                  send an empty packet from an odd address (default 0x05)
  close                          close the TCP connection in order
  reset                          reset the TCP connection (RST)
  unplug                         stop listening and drop the connection
  plug                           listen again on the same port
  set ADDRESS CMD OPTION INDEX VALUE
                                 set a module value
  get ADDRESS CMD OPTION INDEX   answers "ok VALUE"
  set [ADDRESS] PATH VALUE       the same by catalogue name: set port[3].enabled 0;
                                 VALUE may carry a unit (5V, 0.5A, 2W: micro-units)
  get [ADDRESS] PATH             get port[3].vbusVoltage (signed values signed)
                                 Setting a port's measured voltage sets its supply,
                                 its measured current a constant load
  stream ADDRESS CMD OPTION INDEX MS
                                 send the value unasked every MS ms (0: stop)
  load [ADDRESS] PORT [WORDS]    attach a load to a port (port[3] or 3): current 0.5A,
                                 resistance 10ohm, ramp 0.1A 1.5A 2s, square 0.1A
                                 2.5A 200ms [50%], noise 0.02A, csv FILE, none;
                                 parts add up; without WORDS answers the load
  port [ADDRESS] PORT            answers "ok {...}": on, microvolts, microamps,
                                 power-ons, trips and the load
  attach ADDRESS PORT            put the meter at ADDRESS behind the controller's port
  detach ADDRESS                 take it away (its VBUS reads 0)
  reboot [ADDRESS]               the module resets (saved values back, streams
                                 stop, ports power up again; loads stay)
  speed [FACTOR]                 set or answer the modules' clock speed
  scenario FILE|stop             play a scenario from now, or stop it; without
                                 an argument answers "ok {...}" with its progress
  counters                       answers "ok {...}" with the link counters
                                 and the control clients and failed accepts
  clear                          forget records and counters
  help                           answers "ok" and the command names
  quit                           stop and exit 0

Examples:
  orvex-sim --model hub8 --model pd-meter@4/port1 --heartbeat-ms 1000
  orvex-sim --scenario soak.txt --speed 60
  orvex-sim --model ./my.model --pty --no-tcp
  orvex-sim --model hub8 --tcp-port 9000 --control /tmp/orvex-sim.sock --no-stdin &
  echo "silent on" | socat - UNIX-CONNECT:/tmp/orvex-sim.sock

Exit status: 0 after quit, SIGINT, SIGTERM or the end of stdin; 2 for bad
arguments or a configuration that cannot start; 1 for other failures.
)";

// Accepts s when its text is one number no larger than max. Base 0 lets the prefix choose the
// base, so "0x10" gives 16. The test for '-' is needed because strtoull takes "-1" and wraps it to
// a huge value. *out is written on success alone, so after a failure the caller keeps what it had.
bool sParseNumber(const std::string& s, uint64_t max, uint64_t* out) {
    if (s.empty()) return false;
    // strtoull reports overflow through errno but does not clear it on success; a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || s[0] == '-' || v > max) return false;
    *out = v;
    return true;
}

// Takes the upper limit from the type of the target: ~T(0) cast back to T is the largest value of
// an unsigned T, 255 for uint8_t and 65535 for uint16_t. "256" into a uint8_t is therefore refused
// instead of being cut to 0. Use it with unsigned targets; for a plain int the limit would come
// out as the 64-bit maximum.
template <typename T>
bool sParseAs(const std::string& s, T* out) {
    uint64_t v = 0;
    if (!sParseNumber(s, static_cast<uint64_t>(static_cast<T>(~T(0))), &v)) return false;
    *out = static_cast<T>(v);
    return true;
}

// Drops colons, spaces and commas, then one leading 0x, and reads the rest in pairs: "0xff:00,ab"
// gives the bytes ff 00 ab. An odd number of digits fails. Text with no digits left, such as "0x",
// succeeds with no bytes, so a caller that needs data checks for empty itself. After a bad pair
// *out still holds the bytes converted before it.
bool sParseHex(const std::string& s, std::vector<uint8_t>* out) {
    out->clear();
    std::string h;
    for (char c : s)
        if (c != ':' && c != ' ' && c != ',') h.push_back(c);
    if (h.rfind("0x", 0) == 0) h = h.substr(2);
    if (h.size() % 2) return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        char pair[3] = {h[i], h[i + 1], 0};
        char* end = nullptr;
        const long v = std::strtol(pair, &end, 16);
        if (*end != '\0') return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string sJsonText(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            o.push_back('\\');
            o.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The escape takes six characters and the terminating zero, seven in all, so eight are
            // enough.
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o.push_back(c);
        }
    }
    return o + "\"";
}

struct ModuleSpec {
    std::string model;
    int address = -1; // -1: next free
    // Stays 0 when the text has no #SERIAL, and goes into the configuration like that.
    uint32_t serial = 0;
    int behind = -1; // the controller's port a meter sits behind
};

// NAME_OR_FILE[@ADDRESS][#SERIAL][/portN]; a suffix counts only when it is a
// number, so paths with '@' or '#' in them still work.
bool sParseModuleSpec(const std::string& text, ModuleSpec* spec, std::string* error) {
    // Suffixes are peeled off from the right, so each step sees text that the previous one has
    // already shortened: "pd-meter@4#7/port1" loses /port1, then #7, then @4, and leaves
    // "pd-meter". Changing the order of these steps changes which spellings are understood. On
    // failure *spec may be partly filled, so it is used only after true.
    std::string rest = text;
    uint64_t v = 0;
    const size_t slash = rest.rfind("/port");
    if (slash != std::string::npos && sParseNumber(rest.substr(slash + 5), 255, &v)) {
        spec->behind = static_cast<int>(v);
        rest.resize(slash);
    }
    const size_t hash = rest.rfind('#');
    if (hash != std::string::npos && sParseNumber(rest.substr(hash + 1), 0xFFFFFFFFu, &v)) {
        spec->serial = static_cast<uint32_t>(v);
        rest.resize(hash);
    }
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        // An '@' with a slash somewhere after it belongs to a directory name, as in
        // ./a@b/my.model, and stays in the model text. Other text that is no number is refused, so
        // that a mistyped address shows up as an address error and not as a model that cannot be
        // found.
        const std::string a = rest.substr(at + 1);
        if (sParseNumber(a, 255, &v)) {
            if (v == 0 || (v & 1)) {
                *error = "module address " + a + " must be even and nonzero";
                return false;
            }
            spec->address = static_cast<int>(v);
            rest.resize(at);
        } else if (!a.empty() && a.find('/') == std::string::npos) {
            *error = "module address '" + a + "' is not a number";
            return false;
        }
    }
    // Reached with nothing left when the text was all suffix, for example "@4".
    if (rest.empty()) {
        *error = "empty model in --model " + text;
        return false;
    }
    spec->model = rest;
    return true;
}

// A value for a named set: a number (decimal, 0x-hex, negative as its 32-bit
// pattern) or a quantity with a unit (5V, 0.5A, 2W, 250mA) in micro-units.
bool sParseValue(const std::string& text, uint32_t* out) {
    // The last character picks the branch: V, A or W is handed to parseQuantity as the expected
    // unit, and all other text must be a plain integer. Both branches accept the union of the
    // signed and unsigned 32-bit ranges, because one catalogue value may be signed and another
    // unsigned.
    if (text.empty()) return false;
    const char last = text.back();
    if (last == 'V' || last == 'A' || last == 'W') {
        double v = 0;
        if (!orvexsim::parseQuantity(text, last, &v)) return false;
        // Scales to micro-units and rounds to the nearest integer, with halves away from zero:
        // 0.5A becomes 500000. Negative values go through int64_t to reach their 32-bit pattern,
        // since casting a negative double straight to uint32_t is undefined; -2A becomes -2000000
        // and then 4292967296.
        const double u = v * 1e6;
        if (u < -2147483648.0 || u > 4294967295.0) return false;
        *out = static_cast<uint32_t>(static_cast<int64_t>(u < 0 ? u - 0.5 : u + 0.5));
        return true;
    }
    errno = 0;
    char* end = nullptr;
    // Signed parsing, unlike sParseNumber, so that -1 is accepted here and stored as 0xFFFFFFFF.
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < -2147483648ll || v > 4294967295ll) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Tells a module address or a bare port number from a word or a catalogue path; the limit of 255
// matches the 8-bit addresses that moduleArg reads.
bool sIsNumber(const std::string& s) {
    uint64_t v = 0;
    return sParseNumber(s, 255, &v);
}

// A scenario: timed control commands, in module time from its start.
struct Scenario {
    struct Step {
        // Milliseconds of module time after the start of the scenario, not real time, so the
        // simulator's speed decides how long the wait is.
        uint64_t atMs = 0;
        std::string command;
        // Kept for the message in playScenario: after sorting, the position in the vector no
        // longer tells which line of the file the step came from.
        size_t line = 0;
    };
    std::string file;
    std::vector<Step> steps;
    size_t next = 0;      // the first step not run yet
    uint64_t startMs = 0; // module time the scenario started at
    bool active = false;
    uint64_t failures = 0; // steps answered with an error

    // Reads FILE: "at TIME COMMAND" or "TIME COMMAND" per line, '#' comments;
    // TIME is 2s, 1500ms or a plain number of seconds. Steps run in time order
    // (lines of one time in file order).
    static bool load(const std::string& path, Scenario* out, std::string* error) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (!f) {
            *error = "cannot read scenario " + path + ": " + std::strerror(errno);
            return false;
        }
        // Everything is gathered in a local object and moved to *out at the very end, so a file
        // with one bad line leaves the caller's scenario as it was.
        Scenario sc;
        sc.file = path;
        char buf[4096];
        size_t lineNo = 0;
        bool ok = true;
        while (ok && std::fgets(buf, sizeof buf, f)) {
            ++lineNo;
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // Cuts at the first '#' wherever it stands, so a command in a scenario cannot contain
            // that character.
            const size_t hash = line.find('#');
            if (hash != std::string::npos) line.resize(hash);
            std::istringstream in(line);
            std::string first;
            // Blank lines and lines holding just a comment end here; they still counted in lineNo,
            // which keeps the numbers in messages equal to those of the file.
            if (!(in >> first)) continue;
            // The word "at" is optional. When nothing follows it, the failed read may leave "at"
            // in first, so it is cleared and the test below refuses the line.
            if (first == "at" && !(in >> first)) first.clear();
            double t = 0;
            std::string rest;
            std::getline(in, rest);
            // Removes the blanks between time and command. With nothing but blanks left,
            // find_first_not_of answers npos and the erase empties the string, which the next test
            // reports as a missing command.
            rest.erase(0, rest.find_first_not_of(" \t"));
            // The limit of 1e9 seconds keeps the conversion to milliseconds far inside 64 bits:
            // the largest result is 1e12.
            if (!orvexsim::parseQuantity(first, 's', &t) || t < 0 || t > 1e9 || rest.empty()) {
                *error = path + ":" + std::to_string(lineNo) + ": expected: at TIME COMMAND (e.g. at 2s unplug)";
                ok = false;
                break;
            }
            // Rounds to whole milliseconds: 1.5s is stored as 1500, and 0.0006s as 1.
            sc.steps.push_back({static_cast<uint64_t>(t * 1000 + 0.5), rest, lineNo});
        }
        std::fclose(f);
        if (!ok) return false;
        if (sc.steps.size() > 1000000) {
            *error = path + ": more than 1000000 steps";
            return false;
        }
        // playScenario looks at the next step alone to decide whether anything is due, so the
        // vector has to be in time order. A stable sort is needed to keep lines with equal times
        // in file order; with "at 2s unplug" above "at 2s plug", swapping them would leave the
        // listener closed.
        std::stable_sort(sc.steps.begin(), sc.steps.end(),
                         [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
        *out = std::move(sc);
        return true;
    }
};

// ---- control ---------------------------------------------------------------

struct Control {
    // Turns one command line into one answer line. The main loop uses a single object for stdin,
    // all socket clients and the scenario, so they share its state and a quit from any of them
    // stops the run. The simulator is held by reference and must outlive this object.
    explicit Control(orvexsim::Simulator& s) : sim(s) {}
    orvexsim::Simulator& sim;
    bool quit = false;
    Scenario scenario;           // the scenario playing, if any; kept by the loop
    size_t clients = 0;          // control-socket clients served now; kept by the loop
    uint64_t acceptFailures = 0; // accepts that failed for want of descriptors or memory; kept by the loop

    // Maps the optional last word of "garbage" and "send" to a channel. A missing word arrives as
    // empty text and means all channels; an unknown one answers false and leaves *ch alone.
    static bool channelOf(const std::string& word, orvexsim::Channel* ch) {
        if (word.empty()) {
            *ch = orvexsim::Channel::kAll;
        } else if (word == "tcp") {
            *ch = orvexsim::Channel::kTcp;
        } else if (word == "pty") {
            *ch = orvexsim::Channel::kPty;
        } else {
            return false;
        }
        return true;
    }

    // Joins three sources into one JSON object: the simulator's counters, its present connection
    // state, and the two control-socket figures that the service loop keeps in this object.
    std::string counters() const {
        const orvexsim::Counters c = sim.counters();
        std::ostringstream o;
        o << "{\"packets_in\":" << c.packetsIn << ",\"packets_out\":" << c.packetsOut << ",\"bytes_in\":" << c.bytesIn
          << ",\"bytes_out\":" << c.bytesOut << ",\"sync_requests\":" << c.syncRequests
          << ",\"sync_answers\":" << c.syncAnswers << ",\"route_packets\":" << c.routePackets
          << ",\"last_route\":" << c.lastRoute << ",\"heartbeats_sent\":" << c.heartbeatsSent
          << ",\"heartbeat_answers\":" << c.heartbeatAnswers << ",\"heartbeat_matched\":" << c.heartbeatMatched
          << ",\"module_requests\":" << c.moduleRequests << ",\"unknown_address\":" << c.unknownAddress
          << ",\"replies_dropped\":" << c.repliesDropped << ",\"framing_errors\":" << c.framingErrors
          << ",\"connections_accepted\":" << c.connectionsAccepted << ",\"discovery_requests\":" << c.discoveryRequests
          << ",\"discovery_replies\":" << c.discoveryReplies
          << ",\"tcp_connected\":" << (sim.tcpConnected() ? "true" : "false")
          << ",\"pty_open\":" << (sim.ptyOpen() ? "true" : "false") << ",\"control_clients\":" << clients
          << ",\"control_accept_failures\":" << acceptFailures << "}";
        return o.str();
    }

    // Looks up a module from its address text. A null result comes with *error filled, either
    // because the text is not a number up to 255 or because no module has that address, so callers
    // pass the text on unchanged.
    std::shared_ptr<orvexsim::Module> moduleArg(const std::string& word, std::string* error) const {
        uint8_t a = 0;
        if (!sParseAs(word, &a)) {
            *error = "bad address '" + word + "'";
            return nullptr;
        }
        auto m = sim.module(a);
        if (!m) *error = "no module at address " + word;
        return m;
    }

    // Splits the line at blanks and tries the commands one after another, matching both the name
    // and the number of words. A known name with a wrong count falls through the tests and ends at
    // the last line as an unknown command. Scenario steps come through here too, and playScenario
    // recognises failures by the leading "error", so every failing answer has to begin with that
    // word.
    std::string run(const std::string& line) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string s; in >> s;) w.push_back(s);
        if (w.empty()) return "error: empty command";
        const std::string& c = w[0];
        const size_t n = w.size();
        // Reads an optional word: past the end it answers empty text instead of indexing outside
        // w.
        auto arg = [&](size_t i) { return i < n ? w[i] : std::string(); };
        std::string error;

        if (c == "quit" || c == "exit") {
            // Just sets the flag. The answer still goes back to the sender, and the loops in
            // sTakeInput, playScenario and sServe stop at their next test of it.
            quit = true;
            return "ok";
        }
        if (c == "help")
            return "ok silent delay drop heartbeat garbage send odd close reset unplug plug set get stream load port "
                   "attach detach reboot speed scenario counters clear help quit";
        if (c == "silent" && n == 2 && (w[1] == "on" || w[1] == "off")) {
            sim.setSilent(w[1] == "on");
            return "ok";
        }
        uint32_t u = 0;
        if ((c == "delay" || c == "drop" || c == "heartbeat") && n == 2) {
            // One parse serves all three commands, so the number is checked before any setting is
            // touched.
            if (!sParseAs(w[1], &u)) return "error: bad number '" + w[1] + "'";
            if (c == "delay") sim.setReplyDelayMs(u);
            if (c == "drop") sim.setDropEveryNth(u);
            if (c == "heartbeat") sim.setHeartbeatMs(u);
            return "ok";
        }
        orvexsim::Channel ch{};
        if (c == "garbage" && (n == 2 || n == 3)) {
            std::vector<uint8_t> bytes;
            // Separators alone, or a bare 0x, parse as valid but empty hex; there would be nothing
            // to send, so that is refused here, while "send" accepts it as a packet without data.
            if (!sParseHex(w[1], &bytes) || bytes.empty()) return "error: bad hex bytes '" + w[1] + "'";
            if (!channelOf(arg(2), &ch)) return "error: channel must be tcp or pty";
            return sim.sendRaw(bytes, ch) ? "ok" : "error: no host connected";
        }
        if (c == "send" && (n == 3 || n == 4)) {
            orvexsim::Packet p;
            if (!sParseAs(w[1], &p.address)) return "error: bad address '" + w[1] + "'";
            if (!sParseHex(w[2], &p.data) || p.data.size() > 28) return "error: bad data (hex, at most 28 bytes)";
            if (!channelOf(arg(3), &ch)) return "error: channel must be tcp or pty";
            return sim.sendPacket(p, ch) ? "ok" : "error: no host connected";
        }
        if (c == "odd" && n <= 2) {
            orvexsim::Packet p{0x05, {}};
            // The low bit decides: 0x07 is taken and 0x06 refused. Without an argument the address
            // stays 0x05.
            if (n == 2 && (!sParseAs(w[1], &p.address) || !(p.address & 1))) return "error: address must be odd";
            return sim.sendPacket(p) ? "ok" : "error: no host connected";
        }
        if (c == "close" && n == 1) {
            sim.closeConnection();
            return "ok";
        }
        if (c == "reset" && n == 1) {
            sim.resetConnection();
            return "ok";
        }
        if (c == "unplug" && n == 1) {
            sim.unplug();
            return "ok";
        }
        if (c == "plug" && n == 1) return sim.plug(&error) ? "ok" : "error: " + error;
        if (c == "counters" && n == 1) return "ok " + counters();
        if (c == "clear" && n == 1) {
            sim.clear();
            return "ok";
        }
        // The numeric forms are told from the named ones by word count: set with 6 words and get
        // with 5 are handled here, set with 3 or 4 and get with 2 or 3 in named(). A new form must
        // not reuse one of these counts.
        if ((c == "set" && n == 6) || (c == "get" && n == 5) || (c == "stream" && n == 6)) {
            auto m = moduleArg(w[1], &error);
            if (!m) return "error: " + error;
            uint8_t cmd = 0, option = 0, index = 0;
            if (!sParseAs(w[2], &cmd) || !sParseAs(w[3], &option) || !sParseAs(w[4], &index))
                return "error: command, option and index are numbers 0..255";
            if (c == "get") {
                uint32_t v = 0;
                if (!m->getValue(cmd, option, index, &v, &error)) return "error: " + error;
                return "ok " + std::to_string(v);
            }
            // u is 32 bits wide, so the numeric set takes 0 to 4294967295 and refuses a minus
            // sign; negative values and units belong to the named form.
            if (!sParseAs(w[5], &u)) return "error: bad number '" + w[5] + "'";
            const bool ok = c == "set" ? m->setValue(cmd, option, index, u, &error)
                                       : m->setStreamRate(cmd, option, index, u, &error);
            return ok ? "ok" : "error: " + error;
        }
        // Comes after the numeric forms and before the final error. named() answers true when it
        // recognised the line, even if the command failed, and r then holds the whole answer.
        if (std::string r; named(w, &r)) return r;
        return "error: unknown command or wrong arguments: " + line + " (try help)";
    }

    // The optional ADDRESS of the named forms: the controller unless the first
    // argument is a number followed by more.
    std::shared_ptr<orvexsim::Module> optionalModule(const std::vector<std::string>& w, size_t* first,
                                                     std::string* error) const {
        // A leading number could be an address or, for load and port, the port itself. More words
        // must follow for it to be an address, so "port 3" means port 3 of the controller. For
        // load the second word has to look like a port as well: "load 4 port[1]" and "load 4 3"
        // address module 4, while "load 3 current 0.5A" puts a load on the controller's port 3.
        if (w.size() > 2 && sIsNumber(w[1]) &&
            (w[0] != "load" || w[2].find('[') != std::string::npos || sIsNumber(w[2]))) {
            *first = 2;
            return moduleArg(w[1], error);
        }
        *first = 1;
        auto m = sim.module(sim.controllerAddress());
        if (!m) *error = "no module";
        return m;
    }

    // Named forms and the rig's commands; false when the line is none of them.
    bool named(const std::vector<std::string>& w, std::string* answer) {
        const std::string& c = w[0];
        const size_t n = w.size();
        std::string error;
        // Writes the error and answers true, meaning that the line was recognised and has its
        // answer; returning false would replace the reason with the general unknown-command text.
        auto fail = [&](const std::string& why) {
            *answer = "error: " + why;
            return true;
        };
        if ((c == "set" && (n == 3 || n == 4)) || (c == "get" && (n == 2 || n == 3))) {
            size_t i = 1;
            auto m = optionalModule(w, &i, &error);
            if (!m) return fail(error);
            // The word count allowed for an address that may or may not be there, so it is checked
            // again now that i is known: "set 4 port[3].enabled" has one word left instead of two
            // and is rejected as wrong arguments.
            if ((c == "set" && n - i != 2) || (c == "get" && n - i != 1)) return false;
            orvexsim::ValuePath p;
            if (!m->resolve(w[i], &p, &error)) return fail(error);
            if (c == "get") {
                uint32_t v = 0;
                if (!m->getSubValue(p.cmd, p.option, p.index, p.subindex, &v, &error)) return fail(error);
                *answer = "ok " + (p.isSigned ? std::to_string(static_cast<int32_t>(v)) : std::to_string(v));
                return true;
            }
            uint32_t v = 0;
            if (!sParseValue(w[i + 1], &v)) return fail("bad value '" + w[i + 1] + "' (a number, or with V, A or W)");
            if (!m->setSubValue(p.cmd, p.option, p.index, p.subindex, v, &error)) return fail(error);
            *answer = "ok";
            return true;
        }
        if ((c == "load" || c == "port") && n >= 2) {
            size_t i = 1;
            auto m = optionalModule(w, &i, &error);
            if (!m) return fail(error);
            // Guards w[i] below against a line with no port word left.
            if (i >= n) return false;
            const int port = m->portOf(w[i], &error);
            if (port < 0) return fail(error);
            if (c == "port") {
                if (i + 1 != n) return false;
                orvexsim::PortReading r;
                m->portReading(static_cast<unsigned>(port), &r);
                std::ostringstream o;
                o << "ok {\"port\":" << port << ",\"on\":" << (r.on ? "true" : "false")
                  << ",\"microvolts\":" << r.microvolts << ",\"microamps\":" << r.microamps
                  << ",\"power_ons\":" << r.powerOns << ",\"trips\":" << r.trips
                  << ",\"load\":" << sJsonText(m->loadText(static_cast<unsigned>(port))) << "}";
                *answer = o.str();
                return true;
            }
            // Nothing after the port makes it a question, answered with the present load.
            if (i + 1 == n) {
                *answer = "ok " + m->loadText(static_cast<unsigned>(port));
                return true;
            }
            std::string words;
            // The line was split at blanks, so the load description is put together again with one
            // space between words: "ramp 0.1A 1.5A 2s" reaches setLoad as one text.
            for (size_t k = i + 1; k < n; ++k) words += (words.empty() ? "" : " ") + w[k];
            if (!m->setLoad(static_cast<unsigned>(port), words, &error)) return fail(error);
            *answer = "ok";
            return true;
        }
        if (c == "attach" && n == 3) {
            uint8_t a = 0;
            if (!sParseAs(w[1], &a)) return fail("bad address '" + w[1] + "'");
            // The port word is resolved by the controller, because a meter sits behind one of its
            // ports; the address names the meter.
            auto hub = sim.module(sim.controllerAddress());
            const int port = hub ? hub->portOf(w[2], &error) : -1;
            if (port < 0) return fail(error);
            *answer = sim.attach(a, port, &error) ? "ok" : "error: " + error;
            return true;
        }
        if (c == "detach" && n == 2) {
            uint8_t a = 0;
            if (!sParseAs(w[1], &a)) return fail("bad address '" + w[1] + "'");
            *answer = sim.attach(a, -1, &error) ? "ok" : "error: " + error;
            return true;
        }
        if (c == "reboot" && n <= 2) {
            // moduleArg fills error and the plain lookup does not, which is why the next line has
            // a text of its own for the empty case.
            auto m = n == 2 ? moduleArg(w[1], &error) : sim.module(sim.controllerAddress());
            if (!m) return fail(error.empty() ? "no module" : error);
            m->reboot();
            *answer = "ok";
            return true;
        }
        if (c == "speed" && n <= 2) {
            if (n == 1) {
                std::ostringstream o;
                o << "ok " << sim.speed();
                *answer = o.str();
                return true;
            }
            char* end = nullptr;
            const double f = std::strtod(w[1].c_str(), &end);
            // The first test catches text that does not start with a number, the second one
            // trailing characters such as "2x". The range is left to setSpeed, whose reason is
            // passed on.
            if (end == w[1].c_str() || *end != '\0') return fail("bad speed '" + w[1] + "'");
            *answer = sim.setSpeed(f, &error) ? "ok" : "error: " + error;
            return true;
        }
        if (c == "scenario" && n <= 2) {
            if (n == 1) {
                std::ostringstream o;
                // The progress stays readable after the end or a stop: file, steps and counts are
                // kept until another scenario replaces them, and just "running" turns false.
                o << "ok {\"file\":" << sJsonText(scenario.file) << ",\"steps\":" << scenario.steps.size()
                  << ",\"done\":" << scenario.next << ",\"failures\":" << scenario.failures
                  << ",\"running\":" << (scenario.active ? "true" : "false") << "}";
                *answer = o.str();
                return true;
            }
            if (w[1] == "stop") {
                scenario.active = false;
                *answer = "ok";
                return true;
            }
            // Loaded into a local first, so a file that cannot be read or parsed leaves the
            // scenario now playing untouched.
            Scenario sc;
            if (!Scenario::load(w[1], &sc, &error)) return fail(error);
            startScenario(std::move(sc));
            *answer = "ok";
            return true;
        }
        return false;
    }

    // Replaces the whole object, which also brings next and failures back to 0, and takes the
    // module clock as time zero. The clock is read here and not at loading, so steps count from
    // the moment of playing.
    void startScenario(Scenario sc) {
        scenario = std::move(sc);
        scenario.startMs = sim.moduleTimeMs();
        scenario.active = true;
    }

    // Runs the steps that are due; answers the real ms until the next one
    // (-1: none). A step's error goes to stderr with its line.
    int playScenario() {
        if (!scenario.active) return -1;
        while (scenario.active && !quit && scenario.next < scenario.steps.size()) {
            const Scenario::Step st = scenario.steps[scenario.next]; // a copy: the step may start another scenario
            const uint64_t now = sim.moduleTimeMs() - scenario.startMs;
            if (now < st.atMs) {
                // Converts module time to real time by dividing by the speed: a step at 2000 ms
                // with the clock at 1500 ms and speed 10 is 50 ms away, answered as 51. The extra
                // millisecond makes up for the cut-off fraction, which would otherwise cause a
                // round with time-out 0. Waits are capped at 100 ms, after which the distance is
                // worked out afresh.
                const double real = double(st.atMs - now) / sim.speed();
                return real > 100 ? 100 : static_cast<int>(real) + 1;
            }
            // Moves on before running the step: if the command starts another scenario, next
            // already belongs to that one and must stay 0, or its first step would be skipped.
            ++scenario.next;
            const std::string r = run(st.command);
            if (r.rfind("error", 0) == 0) {
                ++scenario.failures;
                std::fprintf(stderr, "orvex-sim: %s:%zu: %s: %s\n", scenario.file.c_str(), st.line, st.command.c_str(),
                             r.c_str());
            }
        }
        scenario.active = false;
        return -1;
    }
};

// Limits of the control loop, so that no client can stall it, fill the
// memory or make it spin.
constexpr size_t kMaxLine = 65536;            // longest command line taken
// Checked after each attempt to send, so it limits what the client has left unread and not the
// size of one answer that it takes at once.
constexpr size_t kMaxHeldOutput = 256 * 1024; // answers held for a control client that does not read them
constexpr size_t kMaxControlClients = 16;     // control-socket clients served at once
constexpr int kAcceptBackoffMs = 100;         // pause after an accept failed for want of descriptors or memory

// A line-oriented peer: stdin (answers go to stdout, written at once), or one
// control-socket client (non-blocking: its answers wait in `output` until it
// takes them, so a client that does not read stalls nobody). Used by the
// main thread only.
struct Peer {
    int in = -1;
    int out = -1;
    // Decides three things: how answers are written, whether the descriptor is closed on removal,
    // and whether the peer counts towards kMaxControlClients.
    bool socket = false;   // a control-socket client (in == out)
    std::string pending;   // bytes read that do not end a line yet
    std::string output;    // answers not taken yet (sockets only)
    bool skipping = false; // dropping the rest of an over-long line
    // A mark instead of an immediate removal, because sServe pairs peers with poll entries by
    // index and erasing one in the middle of a round would shift the rest.
    bool gone = false;     // closed and removed at the end of this round
};

// Repeats after partial writes and interruptions until everything is out, so it blocks while the
// reader of the descriptor is slow. A result of 0 counts as failure, as retrying it could loop
// forever.
bool sWriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t k = ::write(fd, s.data() + done, s.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// Hands a client as much of its held answers as it takes now.
void sFlushPeer(Peer& p) {
    while (!p.output.empty()) {
        // MSG_DONTWAIT keeps the main thread from blocking on this client, and MSG_NOSIGNAL turns
        // a closed connection into an error code instead of SIGPIPE.
        const ssize_t k = ::send(p.out, p.output.data(), p.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            p.output.erase(0, static_cast<size_t>(k));
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        // The socket buffer is full. The rest stays in output, which makes sServe ask for POLLOUT
        // on this peer and call here again once there is room.
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        p.gone = true; // the client went away
        return;
    }
}

// Delivers one answer by the kind of peer. A failed write to stdout marks the stdin peer as gone,
// and as sServe ends when stdin is lost, a closed stdout ends the run as well.
void sAnswer(Peer& p, const std::string& line) {
    if (!p.socket) {
        if (!sWriteAll(p.out, line + "\n")) p.gone = true;
        return;
    }
    p.output += line;
    p.output += '\n';
    // Tries at once instead of waiting for the next poll, so that a client which reads gets its
    // answer without another round; this is also how the "ok" to a quit is sent before the loop
    // ends.
    sFlushPeer(p);
    if (p.output.size() > kMaxHeldOutput) p.gone = true; // it does not read its answers
}

// Reads what the peer sent and answers every whole line. A line longer than
// kMaxLine is answered with one error line and skipped up to its end.
void sTakeInput(Peer& p, Control& control) {
    char buf[4096];
    // One read per call, at most 4096 bytes, so a peer that sends a lot takes turns with the
    // others; what is left makes poll report it again.
    const ssize_t k = ::read(p.in, buf, sizeof buf);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // 0 is the end of the stream. Text still in pending without its newline is not run.
    if (k <= 0) {
        p.gone = true;
        return;
    }
    p.pending.append(buf, static_cast<size_t>(k));
    const std::string tooLong = "error: line longer than " + std::to_string(kMaxLine) + " bytes, ignored";
    // Several lines may have arrived together. The loop stops after a quit, so lines behind it are
    // not run, and after a failed answer, as nobody is left to hear the next one.
    while (!p.gone && !control.quit) {
        const size_t nl = p.pending.find('\n');
        if (nl == std::string::npos) {
            // While skipping, the bytes are thrown away as they come, which keeps pending small
            // however long the line grows. The error was already sent when skipping began, so the
            // line gets one answer.
            if (p.skipping) {
                p.pending.clear();
            } else if (p.pending.size() > kMaxLine) {
                sAnswer(p, tooLong);
                p.pending.clear();
                p.skipping = true;
            }
            return;
        }
        std::string line = p.pending.substr(0, nl);
        p.pending.erase(0, nl + 1);
        if (p.skipping) {
            p.skipping = false; // the end of the over-long line
            continue;
        }
        // Catches a long line whose newline came with the same read that took it over the limit,
        // so that the test without a newline above did not see it. Its end is known here, and no
        // skipping is needed.
        if (line.size() > kMaxLine) {
            sAnswer(p, tooLong);
            continue;
        }
        // Lets peers that end lines with CR LF work; the length was tested with the CR still
        // counted.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are passed over without an answer, so a client that counts answers must not
        // count them.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        sAnswer(p, control.run(line));
    }
}

// Opens the listening socket for control clients and answers its descriptor, or -1 with *error
// set. Text that parses as 0 to 65535 is a TCP port, all else a path: "9000" is a port and
// "./9000" a unix socket. *shown gets the endpoint as callers should use it. sCloseService repeats
// the same test to know whether there is a path to remove.
int sOpenControl(const std::string& endpoint, std::string* shown, std::string* error) {
    uint64_t port = 0;
    if (sParseNumber(endpoint, 65535, &port)) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // For SO_REUSEADDR, which lets a restarted program bind the same port while connections of
        // the previous run are still in TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Loopback is fixed here; --bind applies to the link service and has no effect on the
        // control port.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            *error = "control port " + endpoint + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return -1;
        }
        // Asks for the real address, because port 0 makes the system choose one and the caller can
        // learn it just from the printed line.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        *shown = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        return fd;
    }
    sockaddr_un a{};
    // sun_path must also hold the terminating zero, so a path of exactly its size is already too
    // long; the memcpy below copies size() + 1 bytes and relies on this test.
    if (endpoint.size() >= sizeof a.sun_path) {
        *error = "control socket path too long";
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, endpoint.c_str(), endpoint.size() + 1);
    ::unlink(endpoint.c_str()); // a socket left by an earlier run
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        *error = "control socket " + endpoint + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *shown = endpoint;
    return fd;
}

// Prints the reason to stderr, leaving stdout to the endpoint line, and answers exit code 2. main
// uses it too for a scenario, simulator or control socket that cannot start.
int sUsage(const std::string& why) {
    std::fprintf(stderr, "orvex-sim: %s\n(orvex-sim --help explains the options)\n", why.c_str());
    return 2;
}

// ---- the program's steps -----------------------------------------------------

// What the command line asks for.
struct Options {
    orvexsim::Config config;
    std::vector<ModuleSpec> specs; // in the order given; addresses filled in by sAssignAddresses
    std::string controlEndpoint;   // empty: no control socket
    std::string scenarioFile;      // empty: no scenario
    bool useStdin = true;
};

// Reads the command line into *o. Answers -1 to go on, else the exit code to end with (0 after --help or
// --list-models, the usage code for a bad argument).
int sParseArguments(int argc, char** argv, Options* o) {
    orvexsim::Config& config = o->config;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Fetches the argument of an option and moves i past it, so the loop does not read it as
        // an option of its own. It is false when the option was the last word.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        // The generic parameter carries the type of the target to sParseAs, so the accepted range
        // follows the field: a number too large for it is refused, not truncated.
        auto number = [&](auto* out) { return value(&v) && sParseAs(v, out); };
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--list-models") {
            for (const auto& name : orvexsim::builtinModels()) std::printf("%s\n", name.c_str());
            return 0;
        } else if (a == "--model") {
            ModuleSpec s;
            std::string error;
            if (!value(&v)) return sUsage("--model needs a value");
            if (!sParseModuleSpec(v, &s, &error)) return sUsage(error);
            // Specs pile up in the order given, while other options that take a value keep the
            // last one.
            o->specs.push_back(s);
        } else if (a == "--tcp-port") {
            if (!number(&config.tcpPort)) return sUsage("--tcp-port needs a port number");
        } else if (a == "--no-tcp") {
            config.tcp = false;
        } else if (a == "--bind") {
            if (!value(&config.bindAddress)) return sUsage("--bind needs an IPv4 address");
        } else if (a == "--pty") {
            config.pty = true;
        } else if (a == "--discovery") {
            config.discovery = true;
        } else if (a == "--discovery-group") {
            if (!value(&config.discoveryGroup)) return sUsage("--discovery-group needs an address");
        } else if (a == "--discovery-port") {
            if (!number(&config.discoveryRequestPort)) return sUsage("--discovery-port needs a port number");
        } else if (a == "--discovery-reply-port") {
            if (!number(&config.discoveryReplyPort)) return sUsage("--discovery-reply-port needs a port number");
        } else if (a == "--discovery-interface") {
            if (!value(&config.discoveryInterface)) return sUsage("--discovery-interface needs an address");
        } else if (a == "--discovery-reply-size") {
            // 65507 is the largest UDP payload over IPv4: 65535 bytes less 20 for the IP header
            // and 8 for the UDP header.
            if (!number(&config.discoveryReplySize) || config.discoveryReplySize > 65507) {
                return sUsage("--discovery-reply-size needs a number from 0 to 65507");
            }
        } else if (a == "--heartbeat-ms") {
            if (!number(&config.heartbeatMs)) return sUsage("--heartbeat-ms needs a number");
        } else if (a == "--tick-ms") {
            if (!number(&config.tickMs) || config.tickMs == 0) return sUsage("--tick-ms needs a number above 0");
        } else if (a == "--speed") {
            char* end = nullptr;
            if (!value(&v)) return sUsage("--speed needs a factor");
            config.speed = std::strtod(v.c_str(), &end);
            // The range is written as a negated "inside" test because strtod also accepts "nan",
            // for which each comparison is false; testing for below or above the limits would let
            // it through.
            if (end == v.c_str() || *end != '\0' || !(config.speed >= 0.001 && config.speed <= 1000))
                return sUsage("--speed needs a factor from 0.001 to 1000");
        } else if (a == "--scenario") {
            if (!value(&o->scenarioFile)) return sUsage("--scenario needs a file");
        } else if (a == "--control") {
            if (!value(&o->controlEndpoint)) return sUsage("--control needs a path or a port");
        } else if (a == "--no-stdin") {
            o->useStdin = false;
        } else {
            return sUsage("unknown option " + a);
        }
    }
    return -1;
}

// Gives the modules their addresses (as given, the rest the next free even address from 2 on) and puts
// them in the configuration. Answers -1 to go on, else the usage code.
int sAssignAddresses(Options* o) {
    // One entry for each possible 8-bit address, so an address can be used directly as the index.
    std::vector<bool> taken(256, false);
    // The given addresses are entered in a first pass, before any is handed out. For the specs
    // a@4, b and c, b gets 2 and c skips the taken 4 and gets 6; with one pass, a module placed by
    // default could occupy an address that a later spec asks for.
    for (const auto& s : o->specs) {
        if (s.address < 0) continue;
        if (taken[s.address]) return sUsage("module address " + std::to_string(s.address) + " given twice");
        taken[s.address] = true;
    }
    int next = 2;
    for (auto& s : o->specs) {
        if (s.address >= 0) continue;
        while (next < 256 && taken[next]) next += 2;
        // The even addresses from 2 to 254 allow 127 modules; the next one ends up at 256, which
        // no longer fits a uint8_t.
        if (next >= 256) return sUsage("too many modules");
        s.address = next;
        taken[next] = true;
    }
    for (const auto& s : o->specs)
        o->config.modules.push_back({s.model, static_cast<uint8_t>(s.address), s.serial, s.behind});
    return -1;
}

// Blocks SIGINT and SIGTERM (before any thread starts, so the sim's threads never see them) and answers the
// descriptor they arrive through instead; -1, with the reason printed, when it cannot be made.
int sSignalDescriptor() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // signalfd delivers just signals that are blocked; without the mask set above, SIGINT would
    // still end the process before the sockets are closed. SIGPIPE is ignored for another reason:
    // a write to a closed stdout then fails with an error that sWriteAll can report.
    const int sigFd = ::signalfd(-1, &mask, SFD_CLOEXEC);
    if (sigFd < 0) std::fprintf(stderr, "orvex-sim: signalfd: %s\n", std::strerror(errno));
    return sigFd;
}

// The one JSON line that tells the caller where everything is.
void sPrintEndpoints(const orvexsim::Simulator& sim, const orvexsim::Config& config, const std::string& controlShown) {
    std::ostringstream o;
    o << "{\"tcp_port\":" << sim.tcpPort() << ",\"pty\":" << sJsonText(sim.ptyPath())
      << ",\"discovery_port\":" << sim.discoveryPort() << ",\"control\":" << sJsonText(controlShown)
      << ",\"modules\":[";
    // Pairs the i-th address of the simulator with the i-th configured model, so this relies on
    // both lists having the same order. With no module configured the name hub8 is printed.
    const auto addresses = sim.addresses();
    for (size_t i = 0; i < addresses.size(); ++i) {
        auto m = sim.module(addresses[i]);
        if (!m) continue;
        // The cast to int prints the address as a number; a uint8_t would go into the stream as a
        // character.
        o << (i ? "," : "") << "{\"address\":" << int(addresses[i])
          << ",\"model\":" << sJsonText(config.modules.empty() ? std::string("hub8") : config.modules[i].model)
          << ",\"serial\":" << m->serialNumber() << ",\"model_code\":" << m->modelCode() << "}";
    }
    o << "]}\n";
    std::fputs(o.str().c_str(), stdout);
    // The flush matters twice: stdout is fully buffered when it is a pipe, and a caller waiting
    // for this line would hang; and later answers are written straight to descriptor 1, past this
    // buffer, and could overtake it.
    std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

// The peers and the control socket the loop serves; used by the main thread only.
struct Service {
    // main fills this struct by position, so the order of the members must match the initializer
    // there.
    Control& control;
    int sigFd = -1;
    int controlFd = -1;               // -1: no control socket
    bool useStdin = true;             // stdin is a peer, and its end ends the run
    std::vector<Peer> peers;          // stdin first (when used), then the control-socket clients
    bool stdinOpen = false;           // stdin is still among the peers
    Clock::time_point acceptResume{}; // no accepts before this (after one failed)
};

// Removes the peers that went away (closing the sockets); stdin's end is noted, not closed.
void sDropGonePeers(Service& s) {
    // Goes from the back, so that erasing an element shifts none that are still to be visited.
    for (size_t i = s.peers.size(); i-- > 0;) {
        if (!s.peers[i].gone) continue;
        if (s.peers[i].socket) {
            ::close(s.peers[i].in);
        } else {
            s.stdinOpen = false;
        }
        s.peers.erase(s.peers.begin() + static_cast<long>(i));
    }
}

// Accepts one control client, or turns it away when clients are already served. A failure for want of
// descriptors or memory pauses accepting for a while.
void sAcceptClient(Service& s, size_t* clients) {
    // The new socket is made non-blocking, so a read or send on it cannot hold up the main thread.
    const int c = ::accept4(s.controlFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The client is accepted first and then turned away; left in the queue, it would keep the
    // listener readable and get no explanation.
    if (c >= 0 && *clients >= kMaxControlClients) {
        const std::string no = "error: too many control clients (at most " + std::to_string(kMaxControlClients) + ")\n";
        (void)!::send(c, no.data(), no.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(c);
    } else if (c >= 0) {
        s.peers.push_back(Peer{c, c, true, {}, {}, false, false});
        ++*clients;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        // Out of descriptors or memory: the connection stays queued and the
        // listener readable, so retrying at once would only spin.
        ++s.control.acceptFailures;
        s.acceptResume = Clock::now() + std::chrono::milliseconds(kAcceptBackoffMs);
    }
}

// Plays the scenario and serves the peers until quit, a signal, a failed poll or the end of stdin.
void sServe(Service& s) {
    Control& control = s.control;
    while (!control.quit) {
        const Clock::time_point now = Clock::now();
        const bool acceptNow = s.controlFd >= 0 && now >= s.acceptResume;
        int timeoutMs = -1;
        // While accepting is paused, the listener is left out of poll, so nothing but this
        // time-out would wake the loop to resume. The 1 makes up for the truncation to whole
        // milliseconds.
        if (s.controlFd >= 0 && !acceptNow)
            timeoutMs = 1 + static_cast<int>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(s.acceptResume - now).count());
        const int stepMs = control.playScenario();
        // A scenario step may have been "quit"; without this test the loop would still wait in
        // poll, possibly with no time-out.
        if (control.quit) break;
        // Takes the shorter of the two waits, where -1 means no limit and must not win the
        // comparison as the smaller number.
        if (stepMs >= 0 && (timeoutMs < 0 || stepMs < timeoutMs)) timeoutMs = stepMs;
        std::vector<pollfd> fds;
        fds.push_back({s.sigFd, POLLIN, 0});
        if (acceptNow) fds.push_back({s.controlFd, POLLIN, 0});
        // The peers start at index 1 or 2, depending on whether the listener is polled in this
        // round.
        const size_t firstPeer = fds.size();
        for (const auto& p : s.peers)
            fds.push_back({p.in, static_cast<short>(POLLIN | (p.output.empty() ? 0 : POLLOUT)), 0});
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break; // SIGINT or SIGTERM
        // Only the peers polled this round have an entry in fds; a client
        // accepted now joins after them.
        for (size_t i = 0; i < s.peers.size() && !control.quit; ++i) {
            const short ev = fds[firstPeer + i].revents;
            // Held answers are sent before new commands are read, which makes room in output. A
            // failed send marks the peer as gone, and the next line then leaves it unread.
            if (ev & POLLOUT) sFlushPeer(s.peers[i]);
            // Hang-ups and errors go to sTakeInput too: its read takes what is still there and
            // then meets the end or the error that marks the peer as gone.
            if (!s.peers[i].gone && (ev & (POLLIN | POLLHUP | POLLERR))) sTakeInput(s.peers[i], control);
        }
        sDropGonePeers(s);
        // Counted afresh after the removal, so a client that left in this round does not cost a
        // newcomer its place. sAcceptClient raises the number when it adds one, and "counters"
        // reports the result.
        size_t clients = 0;
        for (const auto& p : s.peers) clients += p.socket ? 1 : 0;
        if (acceptNow && fds[1].revents) sAcceptClient(s, &clients);
        control.clients = clients;
        // With --no-stdin there is no such peer, and the run goes on until a quit, a signal or a
        // failed poll.
        if (s.useStdin && !s.stdinOpen) break; // end of stdin ends the run
    }
}

// Closes the clients and the control socket (removing a unix socket's path).
void sCloseService(Service& s, const std::string& controlEndpoint) {
    // Descriptor 0 is stdin, which this program did not open; the others are accepted sockets.
    for (const auto& p : s.peers)
        if (p.in != 0) ::close(p.in);
    if (s.controlFd >= 0) {
        ::close(s.controlFd);
        uint64_t port = 0;
        // Skipped for a TCP port, where the endpoint text is a number and no path exists.
        if (!sParseNumber(controlEndpoint, 65535, &port)) ::unlink(controlEndpoint.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    // Brings the parts up in a fixed order and takes them down again. Signals are blocked before
    // sim.start because threads inherit the mask of the thread that creates them. A code of 0 or
    // more, including the 0 after --help, ends the program here.
    int code = sParseArguments(argc, argv, &options);
    if (code >= 0) return code;
    code = sAssignAddresses(&options);
    if (code >= 0) return code;
    const int sigFd = sSignalDescriptor();
    if (sigFd < 0) return 1;

    Scenario firstScenario;
    std::string error;
    // Loaded before the simulator starts, so a bad file ends the run with exit code 2 before any
    // port is open.
    if (!options.scenarioFile.empty() && !Scenario::load(options.scenarioFile, &firstScenario, &error))
        return sUsage(error);
    orvexsim::Simulator sim;
    if (!sim.start(options.config, &error)) return sUsage(error);

    std::string controlShown;
    int controlFd = -1;
    if (!options.controlEndpoint.empty()) {
        controlFd = sOpenControl(options.controlEndpoint, &controlShown, &error);
        if (controlFd < 0) {
            // The simulator is already running at this point and is stopped before leaving with
            // the error.
            sim.stop();
            return sUsage(error);
        }
    }
    // Printed after the control socket is listening, so a caller may connect to each endpoint as
    // soon as it has read the line.
    sPrintEndpoints(sim, options.config, controlShown);

    Control control{sim};
    // Started last, so the time for opening sockets does not count towards the first steps.
    if (!options.scenarioFile.empty()) control.startScenario(std::move(firstScenario));
    Service service{control, sigFd, controlFd, options.useStdin, {}, options.useStdin, {}};
    // The one peer with two descriptors: commands come in on 0 and answers go out on 1. It is
    // added before the loop and therefore stays first in the list.
    if (options.useStdin) service.peers.push_back(Peer{0, 1, false, {}, {}, false, false});
    sServe(service);

    sCloseService(service, options.controlEndpoint);
    sim.stop();
    ::close(sigFd);
    return 0;
}
