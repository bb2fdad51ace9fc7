// The commands that look at modules: list, info, get, set, watch, pd-log,
// ports and names. Entity and option names come from the catalogue's
// run-time lookup only, so the tool knows exactly the vocabulary the library
// does.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "pd_records.h"
#include "values.h"

using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;
using Vantrel::Orvex::SystemClass;
namespace Catalogue = Vantrel::Orvex::Catalogue;
using json = nlohmann::json;

namespace cli {

namespace {

constexpr uint8_t kDefaultAddress = 2; // until the link tells the module's own

// Compact dump() escapes line breaks inside strings, so one call gives exactly one line. The flush
// matters when stdout is a pipe: without it, objects would sit in the buffer and a reading script
// would see them late.
void sPrintJson(const json& j) {
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

std::string sLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The name among candidates that the user probably meant: the same letters in another case first, else the
// nearest by edit distance, if it is near enough; "" when none is.
std::string sNearest(const std::string& name, const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates)
        if (sLower(c) == sLower(name)) return c;
    std::string best;
    size_t bestDistance = name.size() < 6 ? 1 : 2;
    for (const std::string& c : candidates) {
        size_t d = editDistance(sLower(name), sLower(c));
        if (d <= bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best;
}

std::vector<std::string> sClassNames() {
    std::vector<std::string> names;
    for (size_t i = 0; i < Catalogue::classCount(); ++i) names.push_back(Catalogue::classAt(i)->name);
    return names;
}

std::vector<std::string> sOptionNames(const Catalogue::ClassInfo* cls) {
    std::vector<std::string> names;
    for (size_t i = 0; i < cls->optionCount; ++i) names.push_back(cls->options[i].name);
    return names;
}

// The path the user probably meant by a path whose class or option is unknown; "" when nothing is near.
std::string sSuggestPath(const std::string& path) {
    size_t dot = path.find('.');
    std::string classPart = path.substr(0, dot);
    std::string className = classPart.substr(0, classPart.find('['));
    const Catalogue::ClassInfo* cls = Catalogue::findClass(className.c_str());
    std::string fixedClass = className;
    if (!cls) {
        fixedClass = sNearest(className, sClassNames());
        if (fixedClass.empty()) return "";
        cls = Catalogue::findClass(fixedClass.c_str());
    }
    std::string suggestion = fixedClass + classPart.substr(className.size());
    if (dot == std::string::npos) return suggestion;
    std::string optionPart = path.substr(dot + 1);
    std::string optionName = optionPart.substr(0, optionPart.find('['));
    std::string fixedOption =
        Catalogue::findOption(cls, optionName.c_str()) ? optionName : sNearest(optionName, sOptionNames(cls));
    if (fixedOption.empty()) return "";
    return suggestion + "." + fixedOption + optionPart.substr(optionName.size());
}

// Resolves a path; on failure reports it (unknown names are a usage mistake, with the name probably meant)
// and returns false.
bool sResolve(const std::string& path, Catalogue::Target* target, int* code) {
    aErr err = Catalogue::resolve(path.c_str(), target);
    if (err == aErrNone) return true;
    std::string hint = " (see orvex names)";
    if (err == aErrInvalidEntity || err == aErrInvalidOption) {
        std::string near = sSuggestPath(path);
        if (!near.empty() && near != path) hint = " (did you mean " + near + "?)";
    }
    reportError("'" + path + "'" + hint, err);
    *code = kExitUsage;
    return false;
}

// Parses "class[index]" (no option) into a class and an index.
bool sEntity(const std::string& text, const Catalogue::ClassInfo** cls, uint8_t* index) {
    // Without brackets the index stays 0. On an early false return *cls and *index are left
    // untouched, so callers may use them only after true.
    std::string name = text;
    uint64_t i = 0;
    size_t open = text.find('[');
    if (open != std::string::npos) {
        if (text.back() != ']') return false;
        name = text.substr(0, open);
        // The digits lie between the brackets: for "port[12]" open is 4 and the size 8, so
        // substr(5, 2) gives "12". The length cannot wrap below zero, because the text is already
        // known to end in ']' after the '['. An index above 31 is refused, so the cast to uint8_t
        // below loses nothing.
        if (!parseNumber(text.substr(open + 1, text.size() - open - 2), 31, &i)) return false;
    }
    *cls = Catalogue::findClass(name.c_str());
    *index = static_cast<uint8_t>(i);
    return *cls != nullptr;
}

// Whether the command line's first argument is the SERIAL: the command has at least `least` arguments with
// it, and the first is neither a path nor an entity (those never read as serial numbers, so a misspelt serial
// number is reported as one).
bool sHasSerial(const Options& options, size_t least) {
    if (options.args.size() < least) return false;
    const std::string& first = options.args[0];
    const Catalogue::ClassInfo* cls = nullptr;
    uint8_t index = 0;
    return first.find('.') == std::string::npos && !sEntity(first, &cls, &index);
}

// Connects module as the options and the SERIAL argument say; on failure reports and returns the exit code.
// An empty serialText leaves the choice to --tcp, --serial, --usb or the target, which must name exactly one
// module.
int sOpen(const Options& options, const std::string& serialText, Module* module, linkSpec* spec) {
    uint32_t serial = 0;
    if (serialText.empty()) {
        if (!options.targeted)
            return reportMessage(
                "which module? Give its SERIAL (or 0 for the first found), or name it with --tcp, "
                "--serial, --usb, --target or ORVEX_TARGET",
                kExitUsage);
        if (options.usb) {
            size_t found = findModules(options).size();
            if (found > 1)
                return reportMessage(
                    std::to_string(found) + " modules on USB: give the SERIAL of one (orvex list --usb)", kExitUsage);
        }
    } else if (!parseSerial(serialText, &serial)) {
        return reportMessage("not a serial number: " + serialText + " (eight hex digits, or 0 for any)", kExitUsage);
    }
    std::string why;
    aErr err = connectModule(options, serial, module, spec, &why);
    if (err == aErrDuplicate) return reportMessage(why, kExitUsage);
    if (err == aErrNotFound && !why.empty()) return reportMessage(why, kExitNotFound);
    if (err == aErrNotFound)
        return reportMessage(serial ? "no module " + hex8(serial) + " found" : std::string("no module found"),
                             kExitNotFound);
    if (err != aErrNone) return reportError("connecting", err);
    return kExitOk;
}

// How long a listening command (watch, pd-log) hears nothing before it asks whether the module is still there:
// a value streamed on change and a quiet power-delivery channel say nothing for long, so silence alone proves
// nothing, and a link over TCP reports running while it tries to connect again.
constexpr double kQuietSeconds = 2;

// Notices, for a command that only listens and so would otherwise wait in silence for good, that the module
// went away. Polled from the command's own loop (one thread).
class PresenceCheck {
  public:
    // Given the count of what the command has received so far: after kQuietSeconds without anything new, asks
    // the module for its serial number; true (with *err the reason) when that fails twice in a row (one late
    // answer on a loaded host ends nothing).
    bool gone(Module* module, uint64_t received, aErr* err) {
        const double now = nowSeconds();
        if (received != received_ || quietSince_ < 0) {
            received_ = received;
            quietSince_ = now;
            return false;
        }
        if (now - quietSince_ < kQuietSeconds) return false;
        SystemClass system;
        system.init(module, 0);
        uint32_t serial = 0;
        *err = system.getSerialNumber(&serial);
        if (*err == aErrNone) {
            failures_ = 0;
            quietSince_ = nowSeconds();
            return false;
        }
        return ++failures_ >= 2;
    }

  private:
    int failures_ = 0;       // questions in a row that went unanswered
    uint64_t received_ = 0;  // what the command had received at the last look
    double quietSince_ = -1; // since when nothing new came, or the last question; -1 before the first look
};

// The message (and exit code) for a module that went away while a command listened.
int sReportGone(const std::string& command, aErr err) {
    return reportError("the module does not answer any more (" + command + " stopped)", err);
}

// Results that say the module has no such option or entity: a listing counts them instead of failing.
bool sNotAnswered(aErr err) {
    return err == aErrInvalidOption || err == aErrInvalidEntity || err == aErrUnimplemented;
}

// A value as this command line shows it: raw, or as people read it (a measured value rounded, readingText).
const std::string& sShownText(const Options& options, const Shown& shown) {
    return options.raw ? shown.text : shown.reading;
}

json sValueJson(const Catalogue::Target& t, const Shown& shown) {
    json j = {{"path", pathOf(t)}, {"type", typeName(t.option->type)}, {"value", shown.value}};
    addUnitFields(shown, &j);
    return j;
}

} // namespace

int runList(const Options& options) {
    int shown = 0;
    for (const Listed& l : listModules(options)) {
        const linkSpec& spec = l.spec;
        const char* model = aDefs_GetModelName(static_cast<int32_t>(spec.model));
        std::string reach = reachText(spec);
        if (l.behind) reach += " --address " + std::to_string(spec.moduleAddress);
        if (options.json) {
            json j{{"transport", transportName(spec.type)},
                   {"serial", hex8(spec.serialNumber)},
                   {"model", model},
                   {"modelCode", spec.model},
                   {"address", spec.moduleAddress},
                   {"reach", reach},
                   {"status", l.disconnected ? "disconnected" : "connected"}};
            if (l.behind) j["behind"] = hex8(l.behind);
            sPrintJson(j);
        } else {
            std::string note = l.behind ? "  behind " + hex8(l.behind) : "";
            if (l.disconnected) note += "  disconnected";
            std::printf("%-7s %s  %-16s address %-3u %s%s\n", transportName(spec.type).c_str(),
                        hex8(spec.serialNumber).c_str(), model, spec.moduleAddress, reach.c_str(), note.c_str());
        }
        ++shown;
    }
    if (shown == 0 && !options.json) std::fprintf(stderr, "orvex: no module found\n");
    return shown ? kExitOk : kExitNotFound;
}

int runInfo(const Options& options) {
    if (options.args.size() > 1) return reportMessage("usage: orvex info [SERIAL]", kExitUsage);
    Module module(kDefaultAddress, true, 0);
    linkSpec spec{};
    int code = sOpen(options, options.args.empty() ? std::string() : options.args[0], &module, &spec);
    if (code != kExitOk) return code;
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0;
    aErr err = system.getSerialNumber(&serial);
    if (err == aErrNone) err = system.getModel(&model);
    if (err == aErrNone) err = system.getVersion(&version);
    if (err != aErrNone) return reportError("reading the module's identity", err);
    aErr buildErr = module.getBuild(&build);
    char versionText[32] = "";
    aVersion_ParseString(version, versionText, sizeof versionText);

    json counts = json::object();
    std::string countText;
    for (size_t i = 0; i < Catalogue::classCount(); ++i) {
        const Catalogue::ClassInfo* cls = Catalogue::classAt(i);
        uint8_t n = 0;
        if (module.classQuantity(cls->command, &n) != aErrNone || n == 0) continue;
        counts[cls->name] = n;
        countText += std::string(countText.empty() ? "" : ", ") + cls->name + " " + std::to_string(n);
    }
    if (options.json) {
        json j = {{"serial", hex8(serial)},
                  {"model", aDefs_GetModelName(model)},
                  {"modelCode", model},
                  {"firmware", versionText},
                  {"firmwareWord", version},
                  {"address", module.getModuleAddress()},
                  {"transport", transportName(spec.type)},
                  {"entities", counts}};
        if (buildErr == aErrNone) j["build"] = build;
        sPrintJson(j);
    } else {
        std::printf("serial    %s\n", hex8(serial).c_str());
        std::printf("model     %s (%u)\n", aDefs_GetModelName(model), model);
        std::printf("firmware  %s\n", versionText);
        if (buildErr == aErrNone)
            std::printf("build     %u\n", build);
        else
            std::printf("build     (%s)\n", aError_GetErrorText(buildErr));
        std::printf("address   %u over %s\n", module.getModuleAddress(), transportName(spec.type).c_str());
        std::printf("entities  %s\n", countText.c_str());
    }
    return kExitOk;
}

int runGet(const Options& options) {
    const bool hasSerial = sHasSerial(options, 2);
    const size_t first = hasSerial ? 1 : 0;
    if (options.args.size() <= first) return reportMessage("usage: orvex get [SERIAL] PATH|ENTITY...", kExitUsage);
    // What each argument asks for: one value, or a whole entity (every readable option without a subindex).
    struct Item {
        std::string asked;
        bool entity = false;
        std::vector<Catalogue::Target> targets;
    };
    std::vector<Item> items;
    int code = kExitOk;
    for (size_t a = first; a < options.args.size(); ++a) {
        Item item;
        item.asked = options.args[a];
        if (item.asked.find('.') == std::string::npos) {
            const Catalogue::ClassInfo* cls = nullptr;
            uint8_t index = 0;
            if (!sEntity(item.asked, &cls, &index)) {
                std::string near = sSuggestPath(item.asked);
                return reportMessage(
                    "unknown entity '" + item.asked + "'" +
                        (near.empty() || near == item.asked ? " (see orvex names)" : " (did you mean " + near + "?)"),
                    kExitUsage);
            }
            item.entity = true;
            for (size_t i = 0; i < cls->optionCount; ++i) {
                const Catalogue::OptionInfo* o = &cls->options[i];
                if (!(o->access & Catalogue::kAccessRead) || o->subindex == Catalogue::kSubindexArgument) continue;
                Catalogue::Target t;
                t.cls = cls;
                t.option = o;
                t.index = index;
                item.targets.push_back(t);
            }
            if (item.targets.empty())
                return reportMessage(
                    "'" + item.asked + "' has no option that can be read (see orvex names " + cls->name + ")",
                    kExitUsage);
        } else {
            Catalogue::Target t;
            if (!sResolve(item.asked, &t, &code)) return code;
            if (!(t.option->access & Catalogue::kAccessRead))
                return reportMessage("'" + item.asked + "' cannot be read", kExitUsage);
            item.targets.push_back(t);
        }
        items.push_back(std::move(item));
    }
    Module module(kDefaultAddress, true, 0);
    code = sOpen(options, hasSerial ? options.args[0] : std::string(), &module, nullptr);
    if (code != kExitOk) return code;
    // One value alone prints just the value, for scripts: `v=$(orvex get ... port.vbusVoltage --raw)`.
    const bool single = items.size() == 1 && !items[0].entity;
    int result = kExitOk;
    for (const Item& item : items) {
        size_t unanswered = 0;
        for (size_t n = 0; n < item.targets.size(); ++n) {
            const Catalogue::Target& t = item.targets[n];
            Shown shown;
            aErr err = readValue(&module, t, &shown);
            if (err == aErrNone) {
                if (options.json)
                    sPrintJson(sValueJson(t, shown));
                else if (single)
                    std::printf("%s\n", sShownText(options, shown).c_str());
                else
                    std::printf("%-32s %s\n", pathOf(t).c_str(), sShownText(options, shown).c_str());
                continue;
            }
            if (item.entity && sNotAnswered(err) && !options.all) {
                ++unanswered;
                continue;
            }
            if (item.entity && sNotAnswered(err)) { // --all: shown, and not a failure
                if (options.json)
                    sPrintJson({{"path", pathOf(t)}, {"error", aError_GetErrorText(err)}});
                else
                    std::printf("%-32s (%s)\n", pathOf(t).c_str(), aError_GetErrorText(err));
                continue;
            }
            if (options.json) sPrintJson({{"path", pathOf(t)}, {"error", aError_GetErrorText(err)}});
            result = reportError(pathOf(t), err);
            if (err == aErrTimeout && item.entity) {
                // A module that does not answer one read will not answer the next: one time-out, not one per
                // option.
                size_t left = item.targets.size() - n - 1;
                if (left)
                    reportMessage(std::to_string(left) + (left == 1 ? " option" : " options") +
                                      " not read (the module did not answer in time)",
                                  kExitError);
                break;
            }
        }
        // Every JSON line stays a value; the count goes to stderr there.
        if (unanswered)
            std::fprintf(options.json ? stderr : stdout,
                         "(%zu options of %s the module does not answer; --all shows them)\n", unanswered,
                         item.asked.c_str());
    }
    return result;
}

int runSet(const Options& options) {
    // SERIAL PATH [VALUE] or, with the module named otherwise, PATH [VALUE].
    const bool hasSerial = sHasSerial(options, 2);
    const size_t first = hasSerial ? 1 : 0;
    if (options.args.size() < first + 1 || options.args.size() > first + 2)
        return reportMessage("usage: orvex set [SERIAL] PATH [VALUE]", kExitUsage);
    const std::string& path = options.args[first];
    int code = kExitOk;
    Catalogue::Target t;
    if (!sResolve(path, &t, &code)) return code;
    if (!(t.option->access & Catalogue::kAccessWrite))
        return reportMessage("'" + path + "' cannot be written", kExitUsage);
    bool action = t.option->type == Catalogue::kValueTypeNone;
    bool hasValue = options.args.size() == first + 2;
    if (action == hasValue)
        return reportMessage(action ? "'" + path + "' is an action: it takes no value" : "'" + path + "' needs a value",
                             kExitUsage);
    Catalogue::Value v;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> list;
    std::string why;
    if (!action && !parseValueFor(t.option, options.args[first + 1], &v, &bytes, &list, &why))
        return reportMessage(why, kExitUsage);
    Module module(kDefaultAddress, true, 0);
    code = sOpen(options, hasSerial ? options.args[0] : std::string(), &module, nullptr);
    if (code != kExitOk) return code;
    aErr err = Catalogue::set(&module, t, v);
    if (err != aErrNone) return reportError(pathOf(t), err);
    if (options.json)
        sPrintJson({{"path", pathOf(t)}, {"set", action ? json(nullptr) : json(options.args[first + 1])}});
    return kExitOk;
}

namespace {

// How a port is switched: its port entity's enabled option, or the hub's USB port actions.
struct PortSwitch {
    Catalogue::Target enabled; // port[N].enabled, when the module has port entities
    Catalogue::Target on, off; // usb.portEnable / usb.portDisable, otherwise
    bool usePort = false;
    uint8_t port = 0;
};

bool sPath(const std::string& path, Catalogue::Target* t) {
    return Catalogue::resolve(path.c_str(), t) == aErrNone;
}

aErr sSwitch(Module* module, const PortSwitch& s, bool on) {
    Catalogue::Value v;
    if (s.usePort) {
        v.word = on ? 1 : 0;
        return Catalogue::set(module, s.enabled, v);
    }
    v.word = s.port;
    return Catalogue::set(module, on ? s.on : s.off, v);
}

// What the port reads after a step, for the report: "on, 5.012 V, 152 mA"; the readings the module does
// not answer are left out.
std::string sPortReport(Module* module, const PortSwitch& s, bool on, json* j) {
    std::string text = on ? "on" : "off";
    (*j)["enabled"] = on;
    const std::string base = s.usePort ? "port[" + std::to_string(s.port) + "]." : "usb.";
    const std::string sub = s.usePort ? "" : "[" + std::to_string(s.port) + "]";
    const char* readings[][2] = {{"vbusVoltage", "portVoltage"}, {"vbusCurrent", "portCurrent"}};
    for (const auto& r : readings) {
        Catalogue::Target t;
        if (!sPath(base + r[s.usePort ? 0 : 1] + sub, &t)) continue;
        Shown shown;
        if (readValue(module, t, &shown) != aErrNone) continue;
        text += ", " + shown.reading;
        json value = shown.value;
        (*j)[t.option->name] = json{{"value", shown.value}, {"unit", shown.unit}, {"scaled", shown.scaled}};
    }
    return text;
}

// Sleeps for seconds, or less when Ctrl-C comes; false when it came.
bool sSleepUnlessStopped(double seconds) {
    double until = nowSeconds() + seconds;
    while (nowSeconds() < until) {
        if (gStop.load()) return false;
        double left = until - nowSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(left < 0.02 ? (left > 0 ? left : 0) : 0.02));
    }
    return !gStop.load();
}

} // namespace

int runPower(const Options& options) {
    const bool hasSerial = options.args.size() == 3;
    if (options.args.size() < 2 || options.args.size() > 3)
        return reportMessage("usage: orvex power [SERIAL] PORT on|off|cycle", kExitUsage);
    const size_t first = hasSerial ? 1 : 0;
    uint64_t port = 0;
    if (!parseNumber(options.args[first], 31, &port))
        return reportMessage("not a port number (0 to 31): " + options.args[first], kExitUsage);
    const std::string action = sLower(options.args[first + 1]);
    if (action != "on" && action != "off" && action != "cycle")
        return reportMessage("power takes on, off or cycle, not '" + options.args[first + 1] + "'", kExitUsage);
    Module module(kDefaultAddress, true, 0);
    int code = sOpen(options, hasSerial ? options.args[0] : std::string(), &module, nullptr);
    if (code != kExitOk) return code;

    PortSwitch s;
    s.port = static_cast<uint8_t>(port);
    uint8_t ports = 0, hubs = 0;
    if (module.classQuantity(Catalogue::findClass("port")->command, &ports) == aErrNone && ports > 0) {
        if (port >= ports)
            return reportMessage(
                "the module has ports 0 to " + std::to_string(ports - 1) + ", not " + std::to_string(port), kExitUsage);
        s.usePort = sPath("port[" + std::to_string(port) + "].enabled", &s.enabled);
    } else if (module.classQuantity(Catalogue::findClass("usb")->command, &hubs) == aErrNone && hubs > 0) {
        if (!sPath("usb.portEnable", &s.on) || !sPath("usb.portDisable", &s.off))
            return reportMessage("this module's USB ports cannot be switched", kExitError);
    } else {
        return reportMessage("this module has no ports to switch", kExitUsage);
    }

    constexpr double kPortSettleSeconds = 0.25;
    const double start = nowSeconds();
    auto step = [&](const std::string& name, bool on) -> int {
        aErr err = sSwitch(&module, s, on);
        if (err != aErrNone) return reportError("port " + std::to_string(port) + " " + name, err);
        // VBUS takes a moment to fall or rise after the switch: read it once it has settled, so the
        // report says what the port now does rather than what it did an instant ago.
        sSleepUnlessStopped(kPortSettleSeconds);
        json j = {{"port", port}, {"step", name}, {"time", nowSeconds() - start}};
        std::string text = sPortReport(&module, s, on, &j);
        if (options.json)
            sPrintJson(j);
        else
            std::printf("port %u: %s\n", static_cast<unsigned>(port), text.c_str());
        std::fflush(stdout);
        return kExitOk;
    };
    if (action != "cycle") return step(action, action == "on");
    installStopHandlers();
    if ((code = step("off", false)) != kExitOk) return code;
    if (options.json)
        sPrintJson({{"port", port}, {"step", "wait"}, {"seconds", options.offSeconds}, {"time", nowSeconds() - start}});
    else
        std::printf("port %u: waiting %g s\n", static_cast<unsigned>(port), options.offSeconds);
    std::fflush(stdout);
    // Ctrl-C while the port is off still turns it on: a cycle never leaves a port off.
    bool interrupted = !sSleepUnlessStopped(options.offSeconds);
    if ((code = step("on", true)) != kExitOk) return code;
    if (interrupted) return reportMessage("interrupted: the port was turned on early", kExitError);
    return kExitOk;
}

namespace {

// One watched value: what the callback needs to print a sample.
struct Watched {
    Catalogue::Target target;
    std::string path;
    const Options* options = nullptr;
    double start = 0;
    std::mutex* printLock = nullptr;          // several callbacks print; lines stay whole
    std::atomic<uint64_t>* printed = nullptr; // samples printed so far, by every callback
};

uint8_t sOnSample(const aPacket* packet, void* ref) {
    Watched* w = static_cast<Watched*>(ref);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone) return 0;
    if (w->target.option->subindex == Catalogue::kSubindexArgument && subindex != w->target.subindex) return 0;
    double t = nowSeconds() - w->start;
    std::lock_guard<std::mutex> guard(*w->printLock);
    const uint64_t count = w->options->count;
    if (count && w->printed->load() >= count) return 1;
    // A signed option streams its 32-bit pattern.
    const int64_t raw = Catalogue::rawValue(w->target.option, value);
    char text[96];
    Catalogue::formatValue(w->target.option, raw, text, sizeof text);
    if (w->options->json) {
        json j = {{"time", t}, {"path", w->path}, {"value", raw}, {"moduleTime", timestamp}};
        if (w->target.option->unit) {
            j["unit"] = w->target.option->unit->symbol;
            j["scaled"] = Catalogue::scaledValue(w->target.option, raw);
        }
        j["text"] = text;
        std::printf("%s\n", j.dump().c_str());
    } else {
        std::printf("%10.3f  %-28s %s  (module time %llu)\n", t, w->path.c_str(),
                    w->options->raw ? std::to_string(raw).c_str() : readingText(w->target.option, raw).c_str(),
                    static_cast<unsigned long long>(timestamp));
    }
    std::fflush(stdout);
    w->printed->fetch_add(1);
    return 1;
}

// A CSV cell: quoted when it holds a comma or a quote.
std::string sCsv(const std::string& cell) {
    if (cell.find_first_of(",\"\n") == std::string::npos) return cell;
    std::string q = "\"";
    for (char c : cell) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// watch --interval / --csv: reads every path every interval seconds, one row per time.
int sWatchByReading(const Options& options, Module* module, const std::vector<Catalogue::Target>& targets) {
    const double interval = options.interval > 0 ? options.interval : 1.0;
    if (options.csv) {
        std::string header = "time (s)";
        for (const Catalogue::Target& t : targets) {
            std::string unit = options.raw                ? "raw"
                               : t.option->unit           ? t.option->unit->symbol
                               : t.option->codeCount != 0 ? "code"
                                                          : "";
            header += "," + sCsv(pathOf(t) + (unit.empty() ? "" : " (" + unit + ")"));
        }
        std::printf("%s\n", header.c_str());
        std::fflush(stdout);
    }
    const double start = nowSeconds();
    int result = kExitOk;
    uint64_t rows = 0;
    for (uint64_t k = 0; !shouldStop(start, options.seconds) && (!options.count || rows < options.count); ++k) {
        // Rows keep to the interval's grid; a late row does not shift the ones after it.
        const double due = start + static_cast<double>(k) * interval;
        while (nowSeconds() < due && !shouldStop(start, options.seconds))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (shouldStop(start, options.seconds)) break;
        const double t = nowSeconds() - start;
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", t);
        std::string line = options.csv ? time : std::string(time) + " s";
        json row = {{"time", t}, {"values", json::array()}};
        for (const Catalogue::Target& target : targets) {
            Shown shown;
            aErr err = readValue(module, target, &shown);
            if (err != aErrNone) {
                // A failed read leaves its cell empty (and says why on stderr) rather than repeating an old value.
                reportError(pathOf(target), err);
                result = kExitError;
                row["values"].push_back({{"path", pathOf(target)}, {"error", aError_GetErrorText(err)}});
                line += options.csv ? "," : "  " + pathOf(target) + " -";
                continue;
            }
            row["values"].push_back(sValueJson(target, shown));
            if (options.csv) {
                std::string cell = shown.text;
                if (!options.raw && target.option->unit && !shown.scaled.is_null()) {
                    char exact[48];
                    Catalogue::scaledText(target.option, shown.value.get<int64_t>(), exact, sizeof exact);
                    cell = exact;
                }
                line += "," + sCsv(cell);
            } else {
                line += "  " + pathOf(target) + " " + sShownText(options, shown);
            }
        }
        if (options.json && !options.csv)
            sPrintJson(row);
        else
            std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        ++rows;
    }
    return result;
}

} // namespace

int runWatch(const Options& options) {
    const bool hasSerial = sHasSerial(options, 2);
    const size_t first = hasSerial ? 1 : 0;
    if (options.args.size() <= first) return reportMessage("usage: orvex watch [SERIAL] PATH...", kExitUsage);
    std::mutex printLock;
    std::atomic<uint64_t> printed{0};
    std::vector<std::unique_ptr<Watched>> watched;
    std::vector<Catalogue::Target> targets;
    for (size_t i = first; i < options.args.size(); ++i) {
        auto w = std::make_unique<Watched>();
        int code = kExitOk;
        if (!sResolve(options.args[i], &w->target, &code)) return code;
        if (!(w->target.option->access & Catalogue::kAccessRead))
            return reportMessage("'" + options.args[i] + "' cannot be read", kExitUsage);
        const Catalogue::ValueType type = w->target.option->type;
        const bool single = type == Catalogue::kValueTypeU8 || type == Catalogue::kValueTypeU16 ||
                            type == Catalogue::kValueTypeU32 || type == Catalogue::kValueTypeI32;
        // A stream sample carries one 32-bit value: a byte sequence or a list is never streamed, and waiting
        // for one would print nothing, for good.
        if (!single && !options.csv && options.interval <= 0)
            return reportMessage("'" + options.args[i] + "' is " +
                                     (type == Catalogue::kValueTypeBytes ? "a byte sequence" : "a list") +
                                     ", which modules do not stream: watch it with --interval S",
                                 kExitUsage);
        w->path = pathOf(w->target);
        w->options = &options;
        w->printLock = &printLock;
        w->printed = &printed;
        targets.push_back(w->target);
        watched.push_back(std::move(w));
    }
    Module module(kDefaultAddress, true, 0);
    int code = sOpen(options, hasSerial ? options.args[0] : std::string(), &module, nullptr);
    if (code != kExitOk) return code;
    installStopHandlers();
    if (options.csv || options.interval > 0) return sWatchByReading(options, &module, targets);
    Link* link = module.getLink();
    double start = nowSeconds();
    for (auto& w : watched) {
        w->start = start;
        aErr err = link->registerStreamCallback(module.getModuleAddress(), w->target.cls->command,
                                                w->target.option->code, w->target.index, true, sOnSample, w.get());
        if (err != aErrNone) return reportError("streaming " + w->path, err);
    }
    PresenceCheck presence;
    code = kExitOk;
    while (!shouldStop(start, options.seconds) && (!options.count || printed.load() < options.count)) {
        aErr err = aErrNone;
        if (presence.gone(&module, printed.load(), &err)) {
            code = sReportGone("watch", err);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& w : watched)
        link->registerStreamCallback(module.getModuleAddress(), w->target.cls->command, w->target.option->code,
                                     w->target.index, false, nullptr, nullptr);
    uint64_t dropped = 0;
    if (link->getStreamDeliveriesDropped(&dropped) == aErrNone && dropped)
        std::fprintf(stderr, "orvex: %llu samples dropped (the printer fell behind)\n",
                     static_cast<unsigned long long>(dropped));
    return code;
}

int runPdLog(const Options& options) {
    const bool hasSerial = options.args.size() == 2;
    if (options.args.empty() || options.args.size() > 2)
        return reportMessage("usage: orvex pd-log [SERIAL] CHANNEL [--out FILE]", kExitUsage);
    const std::string& channelText = options.args[hasSerial ? 1 : 0];
    uint64_t channel = 0;
    if (!parseNumber(channelText, 31, &channel))
        return reportMessage("not a channel (0 to 31): " + channelText, kExitUsage);
    std::ofstream out;
    if (!options.out.empty()) {
        out.open(options.out, std::ios::out | std::ios::trunc);
        if (!out) return reportMessage("cannot write " + options.out, kExitError);
    }
    Module module(kDefaultAddress, true, 0);
    int code = sOpen(options, hasSerial ? options.args[0] : std::string(), &module, nullptr);
    if (code != kExitOk) return code;
    installStopHandlers();
    Vantrel::Orvex::Utilities::PDChannelLogger logger(&module, static_cast<uint8_t>(channel), 1024);
    aErr err = logger.setEnabled(true);
    if (err != aErrNone) return reportError("power-delivery logging on channel " + channelText, err);
    double start = nowSeconds();
    PdRecordFormatter formatter;
    std::vector<Vantrel::Orvex::Utilities::OX_PD_Packet> records;
    uint64_t received = 0; // records so far, for the presence check
    auto drain = [&] {
        while (logger.getPackets(records, 64) == aErrNone) {
            received += records.size();
            for (const auto& r : records) {
                std::string line = options.json ? formatter.json(r).dump() : formatter.text(r);
                std::printf("%s\n", line.c_str());
                if (out) out << line << "\n";
            }
            std::fflush(stdout);
            if (out) out.flush();
        }
    };
    PresenceCheck presence;
    code = kExitOk;
    while (!shouldStop(start, options.seconds)) {
        drain();
        aErr err = aErrNone;
        if (presence.gone(&module, received, &err)) {
            code = sReportGone("pd-log", err);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    logger.setEnabled(false);
    drain();
    if (logger.getDroppedCount() || logger.getDiscardedCount())
        std::fprintf(stderr, "orvex: %llu records dropped, %llu malformed entries discarded\n",
                     static_cast<unsigned long long>(logger.getDroppedCount()),
                     static_cast<unsigned long long>(logger.getDiscardedCount()));
    return code;
}

int runNames(const Options& options) {
    if (options.args.empty()) {
        for (size_t i = 0; i < Catalogue::classCount(); ++i) {
            const Catalogue::ClassInfo* c = Catalogue::classAt(i);
            if (options.json)
                sPrintJson({{"class", c->name},
                            {"className", c->className},
                            {"command", c->command},
                            {"options", c->optionCount}});
            else
                std::printf("%-16s %-22s command %-3u %zu options\n", c->name, c->className, c->command,
                            c->optionCount);
        }
        return kExitOk;
    }
    const Catalogue::ClassInfo* c = Catalogue::findClass(options.args[0].c_str());
    if (!c) {
        std::string near = sNearest(options.args[0], sClassNames());
        return reportMessage(
            "unknown class '" + options.args[0] + "'" + (near.empty() ? "" : " (did you mean " + near + "?)"),
            kExitUsage);
    }
    for (size_t i = 0; i < c->optionCount; ++i) {
        const Catalogue::OptionInfo& o = c->options[i];
        const char* sub = o.subindex == Catalogue::kSubindexArgument ? "[subindex]" : "";
        // The unit as the raw value carries it: "V, raw in 10^-6".
        std::string unit;
        if (o.unit) {
            unit = std::string(o.unit->symbol) +
                   (o.unit->exponent ? ", raw x 10^" + std::to_string(o.unit->exponent) : std::string()) +
                   (o.unit->guessed ? " (scale guessed)" : "");
        } else if (o.codeCount) {
            for (size_t k = 0; k < o.codeCount; ++k)
                unit += std::string(k ? ", " : "") + (o.codeBits ? "bit " : "") + std::to_string(o.codes[k].value) +
                        " " + o.codes[k].name;
        }
        if (options.json) {
            json j = {{"option", o.name},
                      {"code", o.code},
                      {"access", accessName(o.access)},
                      {"type", typeName(o.type)},
                      {"subindex", o.subindex == Catalogue::kSubindexArgument}};
            if (o.unit)
                j["unit"] = {{"symbol", o.unit->symbol},
                             {"quantity", o.unit->quantity},
                             {"exponent", o.unit->exponent},
                             {"guessed", o.unit->guessed}};
            if (o.codeCount) {
                json codes = json::object();
                for (size_t k = 0; k < o.codeCount; ++k) codes[std::to_string(o.codes[k].value)] = o.codes[k].name;
                j[o.codeBits ? "bits" : "codes"] = codes;
            }
            sPrintJson(j);
        } else {
            std::printf("%s.%s%-*s option %-3u %-2s %-6s %s\n", c->name, o.name, int(30 - std::strlen(o.name)), sub,
                        o.code, accessName(o.access).c_str(), typeName(o.type), unit.c_str());
        }
    }
    return kExitOk;
}

int runPorts(const Options& options) {
    std::vector<downstreamDevice> devices(128);
    uint32_t count = 0;
    aErr err = getDownstreamDevices(devices.data(), static_cast<uint32_t>(devices.size()), &count);
    if (err == aErrNotFound) return reportMessage("no hub of the vendor found on USB", kExitNotFound);
    // aErrMemory is not treated as a failure: it means the list was too small, so the count
    // entries that did fit are shown and a note on stderr follows.
    if (err != aErrNone && err != aErrMemory) return reportError("reading the USB tree", err);
    static const char* const kSpeeds[] = {"unknown", "low", "full", "high", "super", "super+"};
    for (uint32_t i = 0; i < count; ++i) {
        const downstreamDevice& d = devices[i];
        // The bound must match the number of names in kSpeeds. Speed 3 gives "high"; 6 or more
        // would read past the table and is shown as "unknown".
        const char* speed = d.speed < 6 ? kSpeeds[d.speed] : "unknown";
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
        if (options.json)
            sPrintJson({{"hub", hex8(d.hubSerialNumber)},
                        {"port", d.port},
                        {"id", ids},
                        {"speed", speed},
                        {"product", d.productString},
                        {"manufacturer", d.manufacturerString},
                        {"serial", d.serialString}});
        else
            std::printf("hub %s port %-2u %s %-7s %s %s%s%s\n", hex8(d.hubSerialNumber).c_str(), d.port, ids, speed,
                        d.manufacturerString, d.productString, d.serialString[0] ? " serial " : "", d.serialString);
    }
    if (err == aErrMemory) std::fprintf(stderr, "orvex: more devices than the list holds; the first %u shown\n", count);
    return kExitOk;
}

} // namespace cli
