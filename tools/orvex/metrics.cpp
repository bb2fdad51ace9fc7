// The /metrics endpoint: see metrics.h.
#include "metrics.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

using Vantrel::Orvex::Module;
namespace Catalogue = Vantrel::Orvex::Catalogue;

namespace cli {

namespace {

constexpr int kPollPeriodMs = 1000; // a round of reads starts at most this often
// Rounds stop when nobody has scraped for this long (from the start too), so that a dashboard nobody
// scrapes costs the modules nothing; the next scrape starts them again and gets an empty answer meanwhile
// (never the values of a round long past, as if they were current).
constexpr int kIdleS = 300;

// Prometheus's base unit of each quantity of the unit table, as its names end.
struct BaseUnit {
    const char* quantity;
    const char* suffix;
    int64_t factor; // a raw value in the table's symbol, times factor x 10^shift, is in the base unit
    int shift;
};
constexpr BaseUnit kBaseUnits[] = {
    {"voltage", "volts", 1, 0},   {"current", "amperes", 1, 0},     {"power", "watts", 1, 0},
    {"energy", "joules", 36, 2},  {"temperature", "celsius", 1, 0}, {"time", "seconds", 1, 0},
    {"resistance", "ohms", 1, 0}, {"frequency", "hertz", 1, 0},     {"symbolrate", "baud", 1, 0},
};

const BaseUnit* sBaseUnit(const char* quantity) {
    if (!quantity) return nullptr;
    for (const BaseUnit& u : kBaseUnits)
        if (std::string(u.quantity) == quantity) return &u;
    return nullptr;
}

std::string sSnake(const char* name) {
    std::string out;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') {
            // A run of capitals is one word: "HS1Enabled" -> "hs1_enabled".
            bool wordStart = p != name && !(p[-1] >= 'A' && p[-1] <= 'Z');
            bool runEnd = p != name && p[-1] >= 'A' && p[-1] <= 'Z' && p[1] >= 'a' && p[1] <= 'z';
            if ((wordStart || runEnd) && !out.empty() && out.back() != '_') out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    return out;
}

// One value the rounds read: an option with a unit of one entity of one module.
struct Series {
    Catalogue::Target target;
    std::string name;   // metric name
    std::string help;   // its HELP text
    std::string labels; // {module=...,serial=...,entity=...,index=...}
};

struct Watched {
    const ServedModule* served = nullptr;
    std::string labels;         // of the module's own series (entity "link")
    std::vector<Series> series; // what answered in the first round; fixed after it
    bool probed = false;        // the first round is done
    uint64_t reads = 0;         // reads made; reading thread only
    uint64_t readErrors = 0;    // reads that failed; reading thread only
};

std::string sLabels(const ServedModule& m, const char* entity, unsigned index) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", m.serial);
    return "{module=\"" + metricLabel(aDefs_GetModelName(m.model)) + "\",serial=\"" + serial + "\",entity=\"" +
           metricLabel(entity) + "\",index=\"" + std::to_string(index) + "\"}";
}

// Every option with a unit, of every entity the module has, that a single value answers.
std::vector<Series> sCandidates(const ServedModule& m, const Metrics::EntityCounter& countOf) {
    std::vector<Series> out;
    for (size_t i = 0; i < Catalogue::classCount(); ++i) {
        const Catalogue::ClassInfo* cls = Catalogue::classAt(i);
        uint8_t count = 0;
        if (!cls || cls->optionCount == 0) continue;
        const aErr err = countOf ? countOf(m, cls->command, &count) : m.module->classQuantity(cls->command, &count);
        if (err != aErrNone) continue;
        for (size_t k = 0; k < cls->optionCount; ++k) {
            const Catalogue::OptionInfo* o = &cls->options[k];
            if (!o->unit || !(o->access & Catalogue::kAccessRead) || o->subindex == Catalogue::kSubindexArgument)
                continue;
            if (o->type != Catalogue::kValueTypeU8 && o->type != Catalogue::kValueTypeU16 &&
                o->type != Catalogue::kValueTypeU32 && o->type != Catalogue::kValueTypeI32)
                continue;
            std::string name = metricName(cls->name, o->name, o->unit->quantity);
            if (name.empty()) continue;
            for (uint8_t index = 0; index < count && index < 32; ++index) {
                Series s;
                s.target.cls = cls;
                s.target.option = o;
                s.target.index = index;
                s.name = name;
                s.help = std::string(cls->name) + "." + o->name + ": " + o->unit->quantity + " in " +
                         sBaseUnit(o->unit->quantity)->suffix;
                s.labels = sLabels(m, cls->name, index);
                out.push_back(s);
            }
        }
    }
    return out;
}

} // namespace

const char* const Metrics::kContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metricName(const char* cls, const char* option, const char* quantity) {
    const BaseUnit* unit = sBaseUnit(quantity);
    if (!unit || !cls || !option) return "";
    std::string name = "orvex_" + sSnake(cls) + "_" + sSnake(option);
    const std::string suffix = std::string("_") + unit->suffix;
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        name += suffix;
    return name;
}

std::string metricValue(int64_t raw, int exponent, const char* quantity) {
    const BaseUnit* unit = sBaseUnit(quantity);
    // raw x factor fits: raw is at most 32 bits wide, factor two digits.
    int64_t scaled = raw * (unit ? unit->factor : 1);
    int shift = exponent + (unit ? unit->shift : 0);
    bool negative = scaled < 0;
    uint64_t magnitude = negative ? uint64_t(0) - uint64_t(scaled) : uint64_t(scaled);
    std::string digits = std::to_string(magnitude);
    if (shift >= 0) {
        if (magnitude != 0) digits.append(static_cast<size_t>(shift), '0');
    } else {
        size_t places = static_cast<size_t>(-shift);
        if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
        digits.insert(digits.size() - places, ".");
        while (digits.back() == '0') digits.pop_back();
        if (digits.back() == '.') digits.pop_back();
    }
    return (negative && magnitude != 0 ? "-" : "") + digits;
}

std::string metricLabel(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

struct Metrics::Impl {
    std::vector<Watched> modules;   // reading thread only, after construction
    Metrics::EntityCounter countOf; // set by the constructor, then read by the reading thread only
    std::thread reader;
    std::atomic<bool> quitting{false}; // set by the destructor; a round stops reading when it sees it

    std::mutex lock;              // guards everything below
    std::condition_variable wake; // ends the reading thread's wait
    bool stopping = false;
    std::string text;                                // the last round's answer
    std::chrono::steady_clock::time_point lastAsked; // the last scrape (or the start)

    bool idle() const { return std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(kIdleS); }

    void run();
    std::string round();
};

std::string Metrics::Impl::round() {
    // Families in the order of first appearance, each with all its series (the format wants them together).
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::string, std::string>> families; // name -> (HELP and TYPE lines, samples)
    auto add = [&](const std::string& name, const std::string& help, const char* type, const std::string& labels,
                   const std::string& value) {
        auto it = families.find(name);
        if (it == families.end()) {
            order.push_back(name);
            it = families
                     .emplace(name,
                              std::make_pair("# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n",
                                             std::string()))
                     .first;
        }
        it->second.second += name + labels + " " + value + "\n";
    };
    for (Watched& w : modules) {
        const bool up = w.served->module->isConnected();
        if (!w.probed && up) {
            // The first round keeps what the module answers; an option this model lacks is not asked again.
            for (Series& s : sCandidates(*w.served, countOf)) {
                if (quitting) return "";
                Catalogue::Value v;
                if (Catalogue::get(w.served->module, s.target, &v) == aErrNone) w.series.push_back(s);
            }
            w.probed = true;
        }
        for (const Series& s : w.series) {
            if (!up || quitting) break;
            Catalogue::Value v;
            ++w.reads;
            if (Catalogue::get(w.served->module, s.target, &v) != aErrNone) {
                // Left out of this answer: a value that could not be read now is not shown as current.
                ++w.readErrors;
                continue;
            }
            add(s.name, s.help, "gauge", s.labels,
                metricValue(Catalogue::rawValue(s.target.option, v.word), s.target.option->unit->exponent,
                            s.target.option->unit->quantity));
        }
        add("orvex_link_up", "Whether the module's link is connected (1) or not (0).", "gauge", w.labels,
            up ? "1" : "0");
        add("orvex_reads_total", "Values this endpoint asked the module for.", "counter", w.labels,
            std::to_string(w.reads));
        add("orvex_read_errors_total", "Values this endpoint asked for that the module did not give.", "counter",
            w.labels, std::to_string(w.readErrors));
    }
    std::string out;
    for (const std::string& name : order) out += families[name].first + families[name].second;
    return out;
}

void Metrics::Impl::run() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        if (idle()) {
            text.clear();
            wake.wait(guard, [this] { return stopping || !idle(); });
            continue;
        }
        guard.unlock();
        auto began = std::chrono::steady_clock::now();
        std::string answer = round();
        guard.lock();
        text = std::move(answer);
        wake.wait_until(guard, began + std::chrono::milliseconds(kPollPeriodMs), [this] { return stopping; });
    }
}

Metrics::Metrics(const std::vector<ServedModule>& modules, EntityCounter count) : d(std::make_unique<Impl>()) {
    d->countOf = std::move(count);
    d->lastAsked = std::chrono::steady_clock::now();
    for (const ServedModule& m : modules) {
        Watched w;
        w.served = &m;
        w.labels = sLabels(m, "link", 0);
        d->modules.push_back(std::move(w));
    }
    d->reader = std::thread([this] { d->run(); });
}

Metrics::~Metrics() {
    d->quitting = true;
    {
        std::lock_guard<std::mutex> guard(d->lock);
        d->stopping = true;
    }
    d->wake.notify_all();
    if (d->reader.joinable()) d->reader.join();
}

std::string Metrics::text() {
    std::lock_guard<std::mutex> guard(d->lock);
    d->lastAsked = std::chrono::steady_clock::now();
    d->wake.notify_all(); // rounds that stopped for want of scrapes start again
    return d->text;
}

} // namespace cli
