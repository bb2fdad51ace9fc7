// The command line: options may stand anywhere after the command; the
// command's own arguments keep their order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "cli.h"

namespace cli {

namespace Catalogue = Vantrel::Orvex::Catalogue;

// Turns the command line into an Options struct and holds the tables of commands and options that
// describe the tool. parseOptions reads argv left to right, then checks the result as a whole:
// that the command takes the options given, that at most one transport is named, and which target
// applies if none is. helpText, manPage and bashCompletion render the same two tables into three
// formats. The small parsers report bad text by returning false, and parseOptions turns that into
// a usage message. Apart from the parsing, a stop flag set by signals and a monotonic clock
// together tell long-running commands when to end.
std::atomic<bool> gStop{false};

namespace {

// Runs in signal context, where printing, locking or allocating is not allowed, so it does no more
// than set the flag. Nothing in this file clears the flag again: once a signal has come,
// shouldStop keeps answering true.
void sOnSignal(int) {
    gStop.store(true);
}

// "-5", "-0x10": a value (set takes negative numbers), not an option.
bool sNegativeNumber(const std::string& a) {
    // Looks at the first character after the minus and no further, so "-5mA" passes too, while "-"
    // and "-v" do not. Whether the number itself is well formed is left to whoever reads the
    // argument.
    return a.size() > 1 && a[0] == '-' && a[1] >= '0' && a[1] <= '9';
}

// The tool's commands and options, once: the help texts, the man page and the
// bash completion are all made from these two tables, so none of them can
// name a command or an option the tool does not have.
const CommandInfo kCommands[] = {
    {"list", "", "every module that can be reached: USB, the network, and modules that other programs share",
     "Looks on USB, on the network and for sharing servers on this host at once (or only where --tcp, --serial, "
     "--usb or the target says) and prints one line per module: transport, serial number, model, address and how "
     "to reach it again.",
     "--json --tcp --serial --usb --target", "", runList},
    {"info", "[SERIAL]", "model, firmware version, build and entity counts", "",
     "--json --tcp --serial --usb --target --address", "serial", runInfo},
    {"get", "[SERIAL] PATH|ENTITY...",
     "read values with their units, e.g. port[3].vbusVoltage, or every option of an entity, e.g. port[3]",
     "Reads each PATH, all over one connection, and prints its value as people read it (5.012 V, 152 mA, "
     "enabled; a measured value with four significant digits, a setting exactly); --raw prints the integers the module "
     "sent, --json keeps the integer as \"value\" and adds "
     "\"unit\" and \"scaled\" (in the unit) where the option has a unit. An ENTITY (port[3], system) lists the "
     "options the module answers; those it does not are counted in one line, or shown with --all. Exits 3 when "
     "any read failed.",
     "--json --raw --all --tcp --serial --usb --target --address", "serial path", runGet},
    {"set", "[SERIAL] PATH [VALUE]", "write one value (or run an action: VALUE is then left out)",
     "VALUE is the raw integer the module takes (decimal or 0x-hex; negative for a signed option, as in "
     "set port.vbusAccumulatedPower -5), a number with the option's unit (1.5A, 500mA: converted exactly), the "
     "name of one of its codes (disabled), comma-separated numbers for lists, text or hex:0A0B... for byte "
     "sequences.",
     "--json --tcp --serial --usb --target --address", "serial path", runSet},
    {"power", "[SERIAL] PORT on|off|cycle", "switch a hub port on or off, or power-cycle it",
     "Switches port PORT of a hub (its port entity, or its USB ports where it has no port entities). cycle "
     "turns the port off, waits --off-seconds (default 2), turns it on again, and reports each step.",
     "--json --off-seconds --tcp --serial --usb --target --address", "serial port power", runPower},
    {"watch", "[SERIAL] PATH...", "follow values as they change, until Ctrl-C, --seconds or --count",
     "Without --interval the module streams the values and each sample is printed as it arrives. With --interval "
     "S (or --csv) the values are read every S seconds (default 1) and printed one row per time; --csv writes "
     "comma-separated rows with a header that names each path and its unit.",
     "--json --raw --csv --interval --count --seconds --tcp --serial --usb --target --address", "serial path",
     runWatch},
    {"pd-log", "[SERIAL] CHANNEL", "power-delivery traffic of one channel, one decoded record a line",
     "Prints each logged message with its time in seconds since the log started, its kind (Source_Capabilities, "
     "Request, GoodCRC, ...) and, for capabilities and requests, the data objects as voltage, current and power. "
     "--json prints the same decoded records; --out FILE writes the lines to FILE as well.",
     "--json --out --seconds --tcp --serial --usb --target --address", "serial", runPdLog},
    {"ports", "", "the devices below the vendor's USB hubs, by hub and port label", "", "--json", "", runPorts},
    {"serve", "[SERIAL...]", "open the modules and keep them shared until Ctrl-C",
     "Any number of programs then reach the modules through this one process. --http serves the web "
     "dashboard as well.",
     "--json --network --http --seconds --verbose --tcp --serial --usb --target --address", "serial", runServe},
    {"names", "[CLASS]", "the entity classes, or one class's options with their units", "", "--json", "class",
     runNames},
};

// A row here feeds the help texts, the man page, the completion and the spelling hints, but does
// not make an option work. parseOptions recognises options through its own maps and branches, and
// a command accepts one when its option list in kCommands names it, so a new option needs all
// three. The alias may be nullptr; the value name may not, because its first character is read to
// tell a flag ("") from an option that takes a value.
const OptionSpec kOptions[] = {
    {"--json", nullptr, "", "one JSON object a line on stdout"},
    {"--raw", nullptr, "", "get, watch: the integers as the module sent them, without units"},
    {"--all", nullptr, "", "get ENTITY: show the options the module does not answer too"},
    {"--tcp", nullptr, "HOST:PORT", "reach the module at that TCP address (no discovery)"},
    {"--serial", nullptr, "DEV[@BAUD]", "reach the module on that serial line (default 115200 baud)"},
    {"--usb", nullptr, "", "look on USB only"},
    {"--target", nullptr, "TARGET",
     "where the module is: tcp:HOST:PORT, serial:DEV[@BAUD] or usb (default: $ORVEX_TARGET)"},
    {"--address", nullptr, "N", "the module at address N on the link (a module behind a hub)"},
    {"--off-seconds", nullptr, "S", "power cycle: how long the port stays off (default 2)"},
    {"--interval", nullptr, "S", "watch: read the values every S seconds instead of streaming them"},
    {"--csv", nullptr, "", "watch: comma-separated rows, one per time, with a header of paths and units"},
    {"--count", nullptr, "N", "watch: stop after N samples (rows with --interval or --csv)"},
    {"--seconds", nullptr, "S", "watch, pd-log, serve: stop after S seconds instead of at Ctrl-C"},
    {"--out", nullptr, "FILE", "pd-log: write the records to FILE as well"},
    {"--network", nullptr, "", "serve: offer the modules to other hosts too (default: this host only)"},
    {"--http", nullptr, "[ADDRESS:]PORT", "serve: also serve the web dashboard (loopback unless ADDRESS is named)"},
    {"--verbose", "-v", "", "say more (serve: what it serves and each client's arrival)"},
    {"--help", "-h", "", "this text, or with a command its own"},
    {"--version", nullptr, "", "the tool's and the library's version"},
    {"--man", nullptr, "", "the manual page (roff), made from the tool's command table"},
    {"--bash-completion", nullptr, "", "the bash completion script, made from the same table"},
};

// manPage writes the same sentence out itself, with the dash escaped for roff, so a change here
// needs one there too.
const char* const kIntro = "orvex - find, inspect and control modules";

// Shown in the general help, in the help of commands that take a serial number or a path, and as
// the man page's description. Keep it free of line breaks: sWrap breaks at blanks and counts
// everything else as part of a word.
const char* const kArguments =
    "SERIAL is the serial number as `orvex list` prints it (eight hex digits); 0 or any takes the first module "
    "found. It may be left out when --tcp, --serial, --usb, --target or $ORVEX_TARGET names exactly one module. "
    "PATH is CLASS[INDEX].OPTION[SUBINDEX]: the index may be left out for 0, the subindex is given exactly when "
    "the option takes one (usb.portCurrent[3]). `orvex names` lists them.";

// sRoff escapes this for the man page, while the general help prints it as one unwrapped line.
const char* const kExitText =
    "0 done (list: something found), 1 not found, 2 bad command line, 3 the library or the module reported an "
    "error. Errors go to stderr as the error's name and its description. get SERIAL ENTITY exits 3 when any read "
    "other than of an option the module does not have failed; after a time-out it reads no further and says how "
    "many options were left unread.";

// Breaks text into lines of at most width columns, each after indent spaces.
std::string sWrap(const std::string& text, size_t indent, size_t width) {
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t space = text.find(' ', start);
        std::string word = text.substr(start, space == std::string::npos ? std::string::npos : space - start);
        start = space == std::string::npos ? text.size() : space + 1;
        // The 1 is the blank that would join the word to the line. With indent 2 and width 7, "aa
        // bb cc" gives "  aa bb" (2+2+1+2 is 7, which still fits) and then "  cc". A word wider
        // than the limit is not split but gets a line to itself, because an empty line is never
        // flushed.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The loop flushes a line when the next word does not fit, so the last one is still pending
    // here. Empty text yields an empty string, without a line break.
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

std::string sOptionLabel(const OptionSpec& o) {
    // The alias comes first, as in "-v, --verbose", and the value name follows after a blank, as
    // in "--count N".
    std::string label = o.alias ? std::string(o.alias) + ", " + o.name : std::string(o.name);
    if (o.value[0]) label += std::string(" ") + o.value;
    return label;
}

bool sTakes(const CommandInfo& c, const std::string& option) {
    // Blanks around both the list and the name make this a whole-word search, so a name that is
    // merely part of a longer option does not match. The option lists in kCommands must therefore
    // be separated by single blanks. They hold long names, so an alias such as "-v" is not found
    // here.
    std::string list = std::string(" ") + c.options + " ";
    return list.find(" " + option + " ") != std::string::npos;
}

// Escapes text for roff: backslashes, and a leading dot or quote.
std::string sRoff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // At the start of a line roff takes a dot or a quote for a request; the zero-width \& in front
    // makes it plain text. It is added after the loop, since the loop would escape its backslash.
    // Just the first character of the text is tested, so texts passed in must not contain line
    // breaks.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

} // namespace

// The match is exact and case-sensitive. An empty or unknown name gives nullptr, which helpText
// and parseOptions rely on to tell that no command of the table is meant.
const CommandInfo* findCommand(const std::string& name) {
    for (const CommandInfo& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// The pointers lead into the static table, so they stay valid for the whole run and the caller
// frees nothing. The order is that of the table.
std::vector<const CommandInfo*> commandTable() {
    std::vector<const CommandInfo*> all;
    for (const CommandInfo& c : kCommands) all.push_back(&c);
    return all;
}

std::string helpText(const std::string& command) {
    std::string out;
    // An empty or unknown name falls through to the general help below, so callers that want an
    // error for a wrong name must check it first, as main does for "help NAME".
    if (const CommandInfo* c = findCommand(command)) {
        out += std::string("Usage: orvex ") + c->name + (c->synopsis[0] ? " " : "") + c->synopsis + " [OPTIONS]\n\n";
        std::string summary = std::string(c->summary) + ".";
        // Summaries start in lower case because the general help prints them beside the command
        // name; here the same text stands as a sentence. The range test leaves a first character
        // that is not a lower-case letter alone.
        if (summary[0] >= 'a' && summary[0] <= 'z') summary[0] = char(summary[0] - 'a' + 'A');
        out += sWrap(summary, 0, 78);
        if (c->details[0]) out += "\n" + sWrap(c->details, 0, 78);
        // The completes field doubles as the sign that a command takes a serial number or a path.
        // Commands such as list, ports and names have neither word in it and skip the explanation.
        if (std::string(c->completes).find("serial") != std::string::npos ||
            std::string(c->completes).find("path") != std::string::npos)
            out += "\n" + sWrap(kArguments, 0, 78);
        out += "\nOptions:\n";
        for (const OptionSpec& o : kOptions)
            if (sTakes(*c, o.name) || std::string(o.name) == "--help") {
                std::string label = "  " + sOptionLabel(o);
                // Help texts line up at column 24; a label that is already that long gets a single
                // blank instead, which also keeps the subtraction from wrapping below zero.
                out += label + std::string(label.size() < 24 ? 24 - label.size() : 1, ' ') + o.help + "\n";
            }
        return out;
    }
    out += std::string(kIntro) + "\n\nUsage: orvex COMMAND [ARGUMENTS] [OPTIONS]\n\nCommands:\n";
    for (const CommandInfo& c : kCommands) {
        std::string label = std::string("  ") + c.name + (c.synopsis[0] ? " " : "") + c.synopsis;
        // A label of 30 characters or more takes a line of its own, and clearing it makes the
        // padding below a full 30 blanks. The padding count would wrap around if a longer label
        // got that far.
        if (label.size() >= 30) {
            out += label + "\n";
            label.clear();
        }
        std::string body = sWrap(c.summary, 31, 80);
        // The summary is wrapped with an indent of 31, and its first line gives up 30 of those
        // blanks to the label and its padding. "  list" has 6 characters, so 24 blanks follow,
        // then the one blank left over, then the text, in line with the continuation lines. This
        // needs a summary that is not empty, or substr would throw.
        out += label + std::string(30 - label.size(), ' ') + body.substr(30);
    }
    out += "\n" + sWrap(kArguments, 0, 78) + "\nOptions:\n";
    for (const OptionSpec& o : kOptions) {
        std::string label = "  " + sOptionLabel(o);
        out += label + std::string(label.size() < 26 ? 26 - label.size() : 1, ' ') + o.help + "\n";
    }
    out += "\n`orvex COMMAND --help` explains one command.\n\nExit codes: " + std::string(kExitText) + "\n";
    return out;
}

std::string manPage() {
    // The empty quoted field is the date, so the page does not change from one run to the next
    // with the same version.
    std::string m = ".TH ORVEX 1 \"\" \"orvex " + std::string(aVersion_GetString()) + "\" \"User Commands\"\n";
    m += ".SH NAME\norvex \\- find, inspect and control modules\n";
    m += ".SH SYNOPSIS\n.B orvex\n.I COMMAND\n[\\fIARGUMENTS\\fR] [\\fIOPTIONS\\fR]\n";
    m += ".SH DESCRIPTION\n" + sRoff(kArguments) + "\n";
    m += ".SH COMMANDS\n";
    for (const CommandInfo& c : kCommands) {
        // Requests such as .TP and .B work only at the start of a line, so each piece appended
        // here ends with a line break. sRoff is applied to the table texts and not to the markup
        // around them, whose backslashes it would turn into visible ones.
        m += ".TP\n.B " + std::string(c.name) + (c.synopsis[0] ? " \\fI" + sRoff(c.synopsis) + "\\fR" : "") + "\n";
        m += sRoff(std::string(c.summary) + ".") + (c.details[0] ? " " + sRoff(c.details) : "") + "\n";
        m += ".br\nOptions: " + sRoff(c.options) + "\n";
    }
    m += ".SH OPTIONS\n";
    for (const OptionSpec& o : kOptions) {
        m += ".TP\n.B " + sRoff(o.alias ? std::string(o.alias) + ", " + o.name : o.name);
        if (o.value[0]) m += " \\fI" + sRoff(o.value) + "\\fR";
        m += "\n" + sRoff(o.help) + "\n";
    }
    m += ".SH ENVIRONMENT\n.TP\n.B ORVEX_TARGET\nThe module to reach when no --tcp, --serial, --usb or --target is "
         "given, in the form --target takes (tcp:192.0.2.10:5000).\n";
    m += ".SH EXIT STATUS\n" + sRoff(kExitText) + "\n";
    return m;
}

std::string bashCompletion() {
    std::string commands, cases;
    for (const CommandInfo& c : kCommands) {
        commands += std::string(commands.empty() ? "" : " ") + c.name;
        // Each command becomes one arm of a shell case that sets opts and args. The table texts go
        // between double quotes unescaped, so option lists and completes must not contain quotes,
        // dollar signs or backquotes.
        cases +=
            std::string("        ") + c.name + ") opts=\"" + c.options + " --help\"; args=\"" + c.completes + "\" ;;\n";
    }
    std::string classes;
    // The class names are written into the script when it is generated, unlike option names, which
    // the script asks the tool for while completing.
    for (size_t i = 0; i < Catalogue::classCount(); ++i)
        classes += std::string(classes.empty() ? "" : " ") + Catalogue::classAt(i)->name;
    std::string s = "# bash completion for orvex, made by `orvex --bash-completion` from its command table.\n";
    s += "_orvex() {\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n";
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        case ${COMP_WORDS[i]} in -*) ;; *) cmd=${COMP_WORDS[i]}; break ;; esac\n";
    s += "    done\n";
    s += "    case $prev in\n";
    std::string valued;
    // Joined with "|", the names form a single case pattern. After one of these options the script
    // stops, since the next word is a value: it offers file names for --out and --serial and
    // nothing for the others.
    for (const OptionSpec& o : kOptions)
        if (o.value[0]) valued += std::string(valued.empty() ? "" : "|") + o.name;
    s += "        " + valued + ")\n";
    s += "            [[ $prev == --out || $prev == --serial ]] && COMPREPLY=($(compgen -f -- \"$cur\"))\n";
    s += "            return ;;\n";
    s += "    esac\n";
    s += "    if [[ -z $cmd ]]; then\n";
    s += "        COMPREPLY=($(compgen -W \"" + commands + " --help --version\" -- \"$cur\"))\n";
    s += "        return\n";
    s += "    fi\n";
    s += "    local opts= args=\n";
    s += "    case $cmd in\n" + cases + "    esac\n";
    s += "    if [[ $cur == -* ]]; then\n";
    s += "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n";
    // Tested before the path branch; of the commands, power alone has this word in args. The three
    // words are offered once the current word starts with o or c, so a serial number or a port
    // number being typed is left alone.
    s += "    elif [[ $args == *power* && ( $cur == o* || $cur == c* ) ]]; then\n";
    s += "        COMPREPLY=($(compgen -W \"on off cycle\" -- \"$cur\"))\n";
    s += "    elif [[ $args == *path* || $args == *class* ]]; then\n";
    s += "        if [[ $cur == *.* ]]; then\n";
    // For "port[3].vb", cls is "port" (cut at the first dot or bracket) and pre is "port[3]" (cut
    // at the last dot), which leaves "vb" to complete.
    s += "            local cls=${cur%%[.[]*} pre=${cur%.*}\n";
    // sed drops each output line's text up to its first dot and then everything from the first
    // bracket or blank, leaving bare option names. The -P prefix puts "port[3]." back in front of
    // each candidate, because bash replaces the whole word. A change to how `orvex names CLASS`
    // prints its lines has to keep this working.
    s += "            COMPREPLY=($(compgen -P \"$pre.\" -W \"$(orvex names \"$cls\" 2>/dev/null | "
         "sed -e 's/^[^.]*\\.//' -e 's/[[ ].*//')\" -- \"${cur##*.}\"))\n";
    s += "        else\n";
    s += "            COMPREPLY=($(compgen -W \"" + classes + "\" -- \"$cur\"))\n";
    s += "        fi\n";
    s += "    fi\n";
    s += "}\n";
    s += "complete -F _orvex orvex\n";
    return s;
}

// Accepts plain digits, or hex digits after 0x, and nothing else: no sign, blank or unit. A
// leading zero does not mean octal, so "010" is 10. "0x" alone is refused, because the prefix
// counts only when something follows it and x is no decimal digit. *value is written on success
// only.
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
        // Tests before multiplying, so v cannot overflow. With max 254, "255" arrives here with v
        // 25 and digit 5: (254 - 5) / 10 is 24, so it is refused, while for "254" the bound is 25
        // and it passes. max must not be smaller than a single digit's value, or the subtraction
        // wraps; the smallest one used in this file is 254.
        if (v > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *value = v;
    return true;
}

bool parseSerial(const std::string& text, uint32_t* serial) {
    // Serial number 0 is the wildcard for the first module found, so "any" is stored as 0.
    if (text == "any" || text == "0") {
        *serial = 0;
        return true;
    }
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    // The digits are hex with or without the prefix, so "12" means 0x12, which is 18. Eight of
    // them are exactly 32 bits, which is why the length limit comes before the conversion.
    if (digits.empty() || digits.size() > 8) return false;
    uint64_t v = 0;
    if (!parseNumber("0x" + digits, 0xFFFFFFFFu, &v)) return false;
    *serial = static_cast<uint32_t>(v);
    return true;
}

bool parseTarget(const std::string& text, Options* o) {
    // rfind with position 0 compares at the start only, which makes it a prefix test. The size
    // check refuses a bare "tcp:"; what follows the colon is stored as it is, without a look at
    // host or port. On success exactly one transport field is set, the same one the matching
    // option would fill.
    if (text.rfind("tcp:", 0) == 0 && text.size() > 4) {
        o->tcp = text.substr(4);
        return true;
    }
    if (text.rfind("serial:", 0) == 0 && text.size() > 7) {
        o->serial = text.substr(7);
        return true;
    }
    if (text == "usb") {
        o->usb = true;
        return true;
    }
    return false;
}

bool parseOptions(int argc, char** argv, Options* o) {
    // Options that take a text, and where it goes.
    std::map<std::string, std::string*> valued = {{"--tcp", &o->tcp},
                                                  {"--serial", &o->serial},
                                                  {"--out", &o->out},
                                                  {"--http", &o->http},
                                                  {"--target", &o->target}};
    // Options that take a number of seconds.
    std::map<std::string, double*> seconds = {
        {"--seconds", &o->seconds}, {"--interval", &o->interval}, {"--off-seconds", &o->offSeconds}};
    // The maps hold pointers into *o, so storing through an entry fills the field directly. Both
    // spellings of a flag point to the same field.
    std::map<std::string, bool*> flags = {{"--json", &o->json},
                                          {"-v", &o->verbose},
                                          {"--verbose", &o->verbose},
                                          {"-h", &o->help},
                                          {"--help", &o->help},
                                          {"--usb", &o->usb},
                                          {"--network", &o->network},
                                          {"--raw", &o->raw},
                                          {"--all", &o->all},
                                          {"--csv", &o->csv},
                                          {"--version", &o->version},
                                          {"--man", &o->man},
                                          {"--bash-completion", &o->bashCompletion}};
    std::vector<std::string> given; // the options on the line, checked against the command's once it is known
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Recorded before the value is read, and in the spelling typed, so that a later refusal
        // can quote it. Checking has to wait because options may stand before the command.
        if (flags.count(a) || seconds.count(a) || valued.count(a) || a == "--count" || a == "--address")
            given.push_back(a);
        if (flags.count(a)) {
            *flags[a] = true;
        } else if (seconds.count(a)) {
            if (i + 1 >= argc) {
                reportMessage(a + " needs a number of seconds", kExitUsage);
                return false;
            }
            char* end = nullptr;
            double s = std::strtod(argv[++i], &end);
            // Refuses empty text and trailing characters such as "5s". The test is written as !(s
            // >= 0) because a NaN fails every comparison and would slip through s < 0; the upper
            // bound also catches infinity.
            if (end == argv[i] || *end != '\0' || !(s >= 0) || s > 1e9) {
                reportMessage(std::string("not a number of seconds: ") + argv[i], kExitUsage);
                return false;
            }
            *seconds[a] = s;
            if (a == "--interval" && s < 0.01) {
                reportMessage("--interval needs at least 0.01 seconds", kExitUsage);
                return false;
            }
        } else if (a == "--count") {
            uint64_t n = 0;
            if (i + 1 >= argc || !parseNumber(argv[i + 1], UINT32_MAX, &n) || n == 0) {
                reportMessage("--count needs a number of samples, 1 or more", kExitUsage);
                return false;
            }
            o->count = n;
            ++i;
        } else if (a == "--address") {
            uint64_t n = 0;
            // The test for a following word comes first, as argv must not be read past its end.
            // Zero and odd numbers are refused, and the limit of 254 makes the cast to eight bits
            // below lossless.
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
        } else if (a.size() > 1 && a[0] == '-' && a != "-" && !(o->command == "set" && sNegativeNumber(a))) {
            std::string near;
            // Two edits are enough to catch a slip: "--jsno" is one swap away from "--json".
            for (const OptionSpec& spec : kOptions)
                if (editDistance(a, spec.name) <= 2) near = spec.name;
            reportMessage(
                "unknown option " + a + (near.empty() ? "" : " (did you mean " + near + "?)") + " (see orvex --help)",
                kExitUsage);
            return false;
        } else if (o->command.empty()) {
            o->command = a;
        } else {
            o->args.push_back(a);
        }
    }
    // An option the command does not take would be ignored in silence (get --csv, watch --out FILE writing no
    // file): a usage mistake. Those that only ask about the tool, and -v, go with any command; with --help the
    // command's help says what it takes.
    const CommandInfo* c = findCommand(o->command);
    // "help", an empty command and an unknown one are not in the table, so c is null and the check
    // is skipped; main deals with those.
    if (c && !o->help && !o->version && !o->man && !o->bashCompletion) {
        static const std::set<std::string> kAnywhere = {"-h", "--help",   "--version", "--man", "--bash-completion",
                                                        "-v", "--verbose"};
        for (const std::string& a : given) {
            const std::string name = a == "-v" ? "--verbose" : a;
            if (kAnywhere.count(a) || sTakes(*c, name)) continue;
            reportMessage(o->command + " does not take " + a + " (see orvex " + o->command + " --help)", kExitUsage);
            return false;
        }
    }
    int transports = (o->tcp.empty() ? 0 : 1) + (o->serial.empty() ? 0 : 1) + (o->usb ? 1 : 0);
    if (transports > 1) {
        reportMessage("--tcp, --serial and --usb exclude each other", kExitUsage);
        return false;
    }
    // A target on the command line, else the environment's, when no transport option names one.
    if (transports == 0) {
        const char* env = std::getenv("ORVEX_TARGET");
        // --target wins over the environment, and an ORVEX_TARGET set to an empty string counts as
        // not set.
        std::string target = !o->target.empty() ? o->target : env && *env ? env : "";
        if (!target.empty() && !parseTarget(target, o)) {
            reportMessage(std::string(o->target.empty() ? "ORVEX_TARGET" : "--target") + " is not a target: " + target +
                              " (tcp:HOST:PORT, serial:DEV[@BAUD] or usb)",
                          kExitUsage);
            return false;
        }
    }
    // Must come after parseTarget, which fills the same three fields, so that a target from
    // --target or the environment counts as well.
    o->targeted = !o->tcp.empty() || !o->serial.empty() || o->usb;
    return true;
}

size_t editDistance(const std::string& a, const std::string& b) {
    // Optimal string alignment: insertions, deletions, substitutions, and two neighbours swapped ("prot").
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Turning a text into an empty one, or the reverse, costs one edit per character. These
    // borders are what the loops below build on.
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Without this, two swapped neighbours would cost two substitutions. For "prot" and
            // "port", at i = j = 3 the letters r and o cross over, so the cost is d[1][1] + 1 = 1,
            // and the matching t keeps it at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

void installStopHandlers() {
    // Zeroed flags mean SA_RESTART is off: a blocking call that a signal interrupts can fail with
    // EINTR rather than resume, which gives the caller a chance to look at the flag. The handler
    // stays installed after the first signal.
    struct sigaction sa {};
    sa.sa_handler = sOnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

double nowSeconds() {
    timespec ts{};
    // The monotonic clock does not jump when the system time is set. Its origin is arbitrary, so
    // only differences between two readings mean anything.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool shouldStop(double startSeconds, double seconds) {
    if (gStop.load()) return true;
    // Zero seconds stands for no limit, so such a run ends by signal alone. startSeconds has to be
    // an earlier reading of nowSeconds: with start 100 and a limit of 5, the answer turns true at
    // 105.
    return seconds > 0 && nowSeconds() - startSeconds >= seconds;
}

} // namespace cli
