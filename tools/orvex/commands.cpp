// The commands that look at modules: list, info, get, set, watch, pd-log,
// ports and names. Entity and option names come from the catalogue's
// run-time lookup only, so the tool knows exactly the vocabulary the library
// does.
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
#include "values.h"

using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;
using Vantrel::Orvex::SystemClass;
namespace Catalogue = Vantrel::Orvex::Catalogue;
using json = nlohmann::json;

namespace cli {

namespace {

constexpr uint8_t kDefaultAddress = 2; // until the link tells the module's own

void sPrintJson(const json& j) {
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

// Resolves a path; on failure reports it (unknown names are a usage mistake) and returns false.
bool sResolve(const std::string& path, Catalogue::Target* target, int* code) {
    aErr err = Catalogue::resolve(path.c_str(), target);
    if (err == aErrNone) return true;
    reportError("'" + path + "' (see orvex names)", err);
    *code = kExitUsage;
    return false;
}

// Parses "class[index]" (no option) into a class and an index.
bool sEntity(const std::string& text, const Catalogue::ClassInfo** cls, uint8_t* index) {
    std::string name = text;
    uint64_t i = 0;
    size_t open = text.find('[');
    if (open != std::string::npos) {
        if (text.back() != ']') return false;
        name = text.substr(0, open);
        if (!parseNumber(text.substr(open + 1, text.size() - open - 2), 31, &i)) return false;
    }
    *cls = Catalogue::findClass(name.c_str());
    *index = static_cast<uint8_t>(i);
    return *cls != nullptr;
}

// Connects module as the options and the SERIAL argument say; on failure reports and returns the exit code.
int sOpen(const Options& options, const std::string& serialText, Module* module, linkSpec* spec) {
    uint32_t serial = 0;
    if (!parseSerial(serialText, &serial))
        return reportMessage("not a serial number: " + serialText + " (eight hex digits, or 0 for any)", kExitUsage);
    aErr err = connectModule(options, serial, module, spec);
    if (err == aErrNotFound)
        return reportMessage(serial ? "no module " + hex8(serial) + " found" : std::string("no module found"),
                             kExitNotFound);
    if (err != aErrNone) return reportError("connecting", err);
    return kExitOk;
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
    if (options.args.size() != 1) return reportMessage("usage: orvex info SERIAL", kExitUsage);
    Module module(kDefaultAddress, true, 0);
    linkSpec spec{};
    int code = sOpen(options, options.args[0], &module, &spec);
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
    if (options.args.size() != 2) return reportMessage("usage: orvex get SERIAL PATH", kExitUsage);
    const std::string& path = options.args[1];
    int code = kExitOk;
    std::vector<Catalogue::Target> targets;
    if (path.find('.') == std::string::npos) {
        // A whole entity: every readable option that takes no subindex.
        const Catalogue::ClassInfo* cls = nullptr;
        uint8_t index = 0;
        if (!sEntity(path, &cls, &index))
            return reportMessage("unknown entity '" + path + "' (see orvex names)", kExitUsage);
        for (size_t i = 0; i < cls->optionCount; ++i) {
            const Catalogue::OptionInfo* o = &cls->options[i];
            if (!(o->access & Catalogue::kAccessRead) || o->subindex == Catalogue::kSubindexArgument) continue;
            Catalogue::Target t;
            t.cls = cls;
            t.option = o;
            t.index = index;
            targets.push_back(t);
        }
    } else {
        Catalogue::Target t;
        if (!sResolve(path, &t, &code)) return code;
        if (!(t.option->access & Catalogue::kAccessRead))
            return reportMessage("'" + path + "' cannot be read", kExitUsage);
        targets.push_back(t);
    }
    Module module(kDefaultAddress, true, 0);
    code = sOpen(options, options.args[0], &module, nullptr);
    if (code != kExitOk) return code;
    bool single = targets.size() == 1 && path.find('.') != std::string::npos;
    int result = kExitOk;
    for (size_t i = 0; i < targets.size(); ++i) {
        const Catalogue::Target& t = targets[i];
        Shown shown;
        aErr err = readValue(&module, t, &shown);
        if (err != aErrNone) {
            if (single) return reportError(pathOf(t), err);
            // An entity listing goes on past options this module does not have; those are listed, not failures.
            if (options.json)
                sPrintJson({{"path", pathOf(t)}, {"error", aError_GetErrorText(err)}});
            else
                std::printf("%-32s (%s)\n", pathOf(t).c_str(), aError_GetErrorText(err));
            if (err == aErrInvalidOption || err == aErrUnimplemented) continue;
            // Any other failure makes the listing's exit code say so, as a single get does.
            std::fflush(stdout);
            reportError(pathOf(t), err);
            result = kExitError;
            // A module that let one read time out is asked no more: otherwise a silent module costs one
            // time-out per option before the user learns anything.
            if (err == aErrTimeout && i + 1 < targets.size()) {
                size_t left = targets.size() - i - 1;
                reportMessage(std::to_string(left) + (left == 1 ? " option" : " options") +
                                  " not read (the module did not answer in time)",
                              result);
                break;
            }
            continue;
        }
        if (options.json)
            sPrintJson({{"path", pathOf(t)}, {"type", typeName(t.option->type)}, {"value", shown.value}});
        else if (single)
            std::printf("%s\n", shown.text.c_str());
        else
            std::printf("%-32s %s\n", pathOf(t).c_str(), shown.text.c_str());
    }
    return result;
}

int runSet(const Options& options) {
    if (options.args.size() < 2 || options.args.size() > 3)
        return reportMessage("usage: orvex set SERIAL PATH [VALUE]", kExitUsage);
    int code = kExitOk;
    Catalogue::Target t;
    if (!sResolve(options.args[1], &t, &code)) return code;
    if (!(t.option->access & Catalogue::kAccessWrite))
        return reportMessage("'" + options.args[1] + "' cannot be written", kExitUsage);
    bool action = t.option->type == Catalogue::kValueTypeNone;
    if (action != (options.args.size() == 2))
        return reportMessage(action ? "'" + options.args[1] + "' is an action: it takes no value"
                                    : "'" + options.args[1] + "' needs a value",
                             kExitUsage);
    Catalogue::Value v;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> list;
    std::string why;
    if (!action && !parseValueText(t.option->type, options.args[2], &v, &bytes, &list, &why))
        return reportMessage(why, kExitUsage);
    Module module(kDefaultAddress, true, 0);
    code = sOpen(options, options.args[0], &module, nullptr);
    if (code != kExitOk) return code;
    aErr err = Catalogue::set(&module, t, v);
    if (err != aErrNone) return reportError(pathOf(t), err);
    if (options.json) sPrintJson({{"path", pathOf(t)}, {"set", action ? json(nullptr) : json(options.args[2])}});
    return kExitOk;
}

namespace {

// One watched value: what the callback needs to print a sample.
struct Watched {
    Catalogue::Target target;
    std::string path;
    bool json = false;
    double start = 0;
    std::mutex* printLock = nullptr; // several callbacks print; lines stay whole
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
    // A signed option streams its 32-bit pattern.
    bool isSigned = w->target.option->type == Catalogue::kValueTypeI32;
    json shown = isSigned ? json(static_cast<int32_t>(value)) : json(value);
    if (w->json) {
        json j = {{"time", t}, {"path", w->path}, {"value", shown}, {"moduleTime", timestamp}};
        std::printf("%s\n", j.dump().c_str());
    } else {
        std::printf("%10.3f  %-28s %s  (module time %llu)\n", t, w->path.c_str(), shown.dump().c_str(),
                    static_cast<unsigned long long>(timestamp));
    }
    std::fflush(stdout);
    return 1;
}

} // namespace

int runWatch(const Options& options) {
    if (options.args.size() < 2) return reportMessage("usage: orvex watch SERIAL PATH...", kExitUsage);
    std::mutex printLock;
    std::vector<std::unique_ptr<Watched>> watched;
    for (size_t i = 1; i < options.args.size(); ++i) {
        auto w = std::make_unique<Watched>();
        int code = kExitOk;
        if (!sResolve(options.args[i], &w->target, &code)) return code;
        w->path = pathOf(w->target);
        w->json = options.json;
        w->printLock = &printLock;
        watched.push_back(std::move(w));
    }
    Module module(kDefaultAddress, true, 0);
    int code = sOpen(options, options.args[0], &module, nullptr);
    if (code != kExitOk) return code;
    installStopHandlers();
    Link* link = module.getLink();
    double start = nowSeconds();
    for (auto& w : watched) {
        w->start = start;
        aErr err = link->registerStreamCallback(module.getModuleAddress(), w->target.cls->command,
                                                w->target.option->code, w->target.index, true, sOnSample, w.get());
        if (err != aErrNone) return reportError("streaming " + w->path, err);
    }
    while (!shouldStop(start, options.seconds)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& w : watched)
        link->registerStreamCallback(module.getModuleAddress(), w->target.cls->command, w->target.option->code,
                                     w->target.index, false, nullptr, nullptr);
    uint64_t dropped = 0;
    if (link->getStreamDeliveriesDropped(&dropped) == aErrNone && dropped)
        std::fprintf(stderr, "orvex: %llu samples dropped (the printer fell behind)\n",
                     static_cast<unsigned long long>(dropped));
    return kExitOk;
}

int runPdLog(const Options& options) {
    if (options.args.size() != 2) return reportMessage("usage: orvex pd-log SERIAL CHANNEL [--out FILE]", kExitUsage);
    uint64_t channel = 0;
    if (!parseNumber(options.args[1], 31, &channel))
        return reportMessage("not a channel (0 to 31): " + options.args[1], kExitUsage);
    std::ofstream out;
    if (!options.out.empty()) {
        out.open(options.out, std::ios::out | std::ios::trunc);
        if (!out) return reportMessage("cannot write " + options.out, kExitError);
    }
    Module module(kDefaultAddress, true, 0);
    int code = sOpen(options, options.args[0], &module, nullptr);
    if (code != kExitOk) return code;
    installStopHandlers();
    Vantrel::Orvex::Utilities::PDChannelLogger logger(&module, static_cast<uint8_t>(channel), 1024);
    aErr err = logger.setEnabled(true);
    if (err != aErrNone) return reportError("power-delivery logging on channel " + options.args[1], err);
    double start = nowSeconds();
    std::vector<Vantrel::Orvex::Utilities::OX_PD_Packet> records;
    auto drain = [&] {
        while (logger.getPackets(records, 64) == aErrNone) {
            for (const auto& r : records) {
                std::string hex;
                for (uint8_t b : r.payload) {
                    char two[4];
                    std::snprintf(two, sizeof two, "%02X", b);
                    hex += two;
                }
                uint64_t ts = (uint64_t(r.timestampHigh) << 32) | r.timestampLow;
                std::string line;
                if (options.json) {
                    line = json{{"time", nowSeconds() - start},
                                {"channel", r.channel},
                                {"timestamp", ts},
                                {"attribute1", r.attribute1},
                                {"attribute2", r.attribute2},
                                {"payload", hex},
                                {"value", r.value}}
                               .dump();
                } else {
                    char text[160];
                    std::snprintf(text, sizeof text, "%10.3f  ch %u  ts %llu  attr %u/%u  value %u  ",
                                  nowSeconds() - start, r.channel, static_cast<unsigned long long>(ts), r.attribute1,
                                  r.attribute2, r.value);
                    line = std::string(text) + (hex.empty() ? "-" : hex);
                }
                std::printf("%s\n", line.c_str());
                if (out) out << line << "\n";
            }
            std::fflush(stdout);
            if (out) out.flush();
        }
    };
    while (!shouldStop(start, options.seconds)) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    logger.setEnabled(false);
    drain();
    if (logger.getDroppedCount() || logger.getDiscardedCount())
        std::fprintf(stderr, "orvex: %llu records dropped, %llu malformed entries discarded\n",
                     static_cast<unsigned long long>(logger.getDroppedCount()),
                     static_cast<unsigned long long>(logger.getDiscardedCount()));
    return kExitOk;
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
    if (!c) return reportMessage("unknown class '" + options.args[0] + "'", kExitUsage);
    for (size_t i = 0; i < c->optionCount; ++i) {
        const Catalogue::OptionInfo& o = c->options[i];
        const char* sub = o.subindex == Catalogue::kSubindexArgument ? "[subindex]" : "";
        if (options.json)
            sPrintJson({{"option", o.name},
                        {"code", o.code},
                        {"access", accessName(o.access)},
                        {"type", typeName(o.type)},
                        {"subindex", o.subindex == Catalogue::kSubindexArgument}});
        else
            std::printf("%s.%s%-*s option %-3u %-2s %s\n", c->name, o.name, int(30 - std::strlen(o.name)), sub, o.code,
                        accessName(o.access).c_str(), typeName(o.type));
    }
    return kExitOk;
}

int runPorts(const Options& options) {
    std::vector<downstreamDevice> devices(128);
    uint32_t count = 0;
    aErr err = getDownstreamDevices(devices.data(), static_cast<uint32_t>(devices.size()), &count);
    if (err == aErrNotFound) return reportMessage("no hub of the vendor found on USB", kExitNotFound);
    if (err != aErrNone && err != aErrMemory) return reportError("reading the USB tree", err);
    static const char* const kSpeeds[] = {"unknown", "low", "full", "high", "super", "super+"};
    for (uint32_t i = 0; i < count; ++i) {
        const downstreamDevice& d = devices[i];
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
