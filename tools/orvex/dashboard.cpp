// The dashboard's HTTP side, on cpp-httplib: the page's files, and a JSON API
// that the page polls (module list, entity values, stream samples,
// power-delivery records, the port overview) and posts to (set, stream,
// log). Polling keeps the server free of per-browser state: a page that goes
// away costs nothing.
//
// Values go out as the exact integers the module sent, with the text a person
// reads beside them ("5.012 V", from the catalogue's unit table); a value is
// never passed off as current: a failed read answers its error, a value a
// stopped stream left in the cache is marked stale, and a module that does
// not answer (health thread) is listed as disconnected.
//
// Checks made before any handler runs (sCheckRequest):
//   - Host must be the address the dashboard serves (a DNS-rebinding site
//     reaches 127.0.0.1 under its own name and is refused);
//   - an Origin, when present, must be the dashboard's own;
//   - every POST must carry the per-run token in X-Orvex-Token;
// and no response carries a CORS header, so other sites cannot read answers.
#include "dashboard.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "metrics.h"
#include "pd_records.h"
#include "values.h"

using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;
using Vantrel::Orvex::Utilities::OX_PD_Packet;
using Vantrel::Orvex::Utilities::PDChannelLogger;
using json = nlohmann::json;

#ifndef ORVEX_DASHBOARD_DIR
#define ORVEX_DASHBOARD_DIR "/usr/share/orvex/dashboard" // the build names the source tree's page folder
#endif
#ifndef ORVEX_CHARTJS
// Served to the page as /chart.js, so the browser fetches nothing from another host. A build can
// define another path to the same library.
#define ORVEX_CHARTJS "/usr/share/javascript/chart.js/chart.min.js"
#endif

namespace cli {

namespace {

constexpr size_t kSamplesKept = 300000;     // five minutes at 1,000 samples a second
constexpr size_t kSamplesPerAnswer = 20000; // most samples one poll returns
constexpr size_t kRecordsKept = 20000;      // power-delivery records kept per module
constexpr size_t kRecordsPerAnswer = 2000;  // most records one poll returns
constexpr size_t kBodyMax = 64 * 1024;      // largest request body
constexpr int kDiscoveryPeriodS = 10;       // how often the list looks for other modules
constexpr int kHealthPeriodMs = 1000;       // how often each served module is asked whether it answers
constexpr uint8_t kPortCommand = 37;        // the port entities of the overview
constexpr size_t kConnectionsAtOnce = 128;  // connections served at once, each on its own thread
constexpr int kKeepAliveS = 2;              // how long an idle kept-alive connection holds its thread
constexpr int kReadTimeoutS = 5;            // how long a request may pause between two of its bytes
constexpr int kAskAgain = 3;                // how often an entity count answered by a stray reply is asked again
constexpr double kStreamQuietS = 3;         // a stream of ours without a sample this long counts as stopped

// One streamed value's samples, numbered so that a poll asks for what it has not seen.
struct Samples {
    Catalogue::Target target;
    std::string path;
    double start = 0;
    std::deque<std::tuple<uint64_t, double, int64_t>> kept; // (number, seconds, value); guarded by Impl::lock
    uint64_t next = 0;                                      // number of the next sample; guarded by Impl::lock
    double lastAt = -1;                                     // nowSeconds() of the last sample; guarded by Impl::lock
    void* owner = nullptr;                                  // the Impl, for the callback
};

// One module's power-delivery log.
struct PdLog {
    std::unique_ptr<PDChannelLogger> logger; // touched under Impl::lock only
    std::deque<json> kept;                   // records, with their number in "seq"; guarded by Impl::lock
    uint64_t next = 0;                       // guarded by Impl::lock
    PdRecordFormatter formatter;             // kind names, data objects, seconds; guarded by Impl::lock
};

// What the page needs to show an option's values to people: its unit and the names of its codes.
json sUnitOf(const Catalogue::OptionInfo* o) {
    if (!o->unit) return nullptr;
    return {{"symbol", o->unit->symbol},
            {"quantity", o->unit->quantity},
            {"exponent", o->unit->exponent},
            {"guessed", o->unit->guessed}};
}

json sCodesOf(const Catalogue::OptionInfo* o) {
    json codes = json::object();
    for (uint8_t i = 0; i < o->codeCount; ++i) codes[std::to_string(o->codes[i].value)] = o->codes[i].name;
    return codes;
}

// How every answer names a result of the library: its code, its name and what it means. Refusals carry it
// under "error" (sFailErr), and so do the rows of a read that failed.
json sErrorOf(aErr err) {
    return {{"code", err}, {"name", aError_GetErrorText(err)}, {"description", aError_GetErrorDescription(err)}};
}

// Reads one value into row: "value" (the exact integer, or the JSON form of bytes and lists), and for single
// values "text" (as a person reads it, with its unit), "scaled" (in the unit's base) and "unit". A value the
// cache holds from a stream that stopped is marked "stale": it is not shown as current. A failed read puts
// "error" in place of the value. The result is the read's.
//
// The library answers a streamed value with aErrStreamStale when no sample came since the last read by anyone
// (the page's overview, its option table and the metrics round all read the same cache), so for a stream this
// dashboard runs, flowing is told by its own samples (flowing: one came within kStreamQuietS); without that, a
// live stream's value was greyed on every other refresh.
aErr sReadRow(Module* module, const Catalogue::Target& t, bool flowing, json* row) {
    const Catalogue::OptionInfo* o = t.option;
    aErr err = aErrNone;
    if (o->type == Catalogue::kValueTypeBytes || o->type == Catalogue::kValueTypeU32List) {
        Shown shown;
        err = readValue(module, t, &shown);
        if (err == aErrNone) (*row)["value"] = shown.value;
    } else {
        Catalogue::Value v;
        err = Catalogue::get(module, t, &v);
        if (err == aErrNone || err == aErrStreamStale) {
            int64_t raw = Catalogue::rawValue(o, v.word);
            char text[96];
            Catalogue::formatValue(o, raw, text, sizeof text);
            (*row)["value"] = raw;
            (*row)["text"] = text;
            // What the page shows: a measured value rounded as the command line shows it; "text" stays exact.
            (*row)["reading"] = readingText(o, raw);
            (*row)["scaled"] = Catalogue::scaledValue(o, raw);
            if (o->unit) (*row)["unit"] = o->unit->symbol;
            if (err == aErrStreamStale && !flowing) (*row)["stale"] = true;
            err = aErrNone;
        }
    }
    if (err != aErrNone) (*row)["error"] = sErrorOf(err);
    return err;
}

// Reads the rows of one answer. Once the module has not answered a read, the rest are not asked (each would
// wait out the same time-out, and the page asks again a second later); a module the health check found silent
// is not asked at all. Rows not asked say so in their error.
struct RowReader {
    Module* module;
    bool silent;
    std::function<bool(const Catalogue::Target&)> flowing; // whether a stream of ours delivers the value now
    aErr read(const Catalogue::Target& t, json* row) {
        if (silent) {
            (*row)["error"] = {{"name", "disconnected"}, {"description", "the module does not answer; not asked"}};
            return aErrConnection;
        }
        aErr err = sReadRow(module, t, flowing(t), row);
        if (err == aErrTimeout || err == aErrConnection || err == aErrIO || err == aErrNotReady) silent = true;
        return err;
    }
};

// The page's token: 16 bytes of the kernel's randomness, as hex. Empty when the kernel gives none: a token
// made of anything else (zeros, a clock) could be guessed by another site's page, so the dashboard then
// refuses to start.
std::string sRandomToken() {
    uint8_t raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string();
        got += static_cast<size_t>(n);
    }
    std::string token;
    for (uint8_t b : raw) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", b);
        token += two;
    }
    return token;
}

// Equal without an early exit, so the time taken says nothing about the token.
bool sSameToken(const std::string& a, const std::string& b) {
    // Must come before the loop, which indexes b by a's length. It gives away the length alone,
    // and that is the same for every token.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differing bits pile up in diff. A mismatch in the first character therefore costs as many
    // steps as one in the last.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Reads the whole file at once. A file that cannot be opened and an empty one both give an empty
// string, which the page handler answers with 404.
std::string sReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The page's folder: beside an installed program (<prefix>/share/orvex/dashboard), else the source tree's.
std::string sPageDir() {
    char exe[4096];
    // readlink does not end the text with a zero byte. One byte of the buffer is held back so that
    // exe[n] below stays inside it even when the path fills the rest.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string dir(exe);
        // Cuts the program's name off. For /usr/bin/orvex the folder tried is
        // /usr/bin/../share/orvex/dashboard.
        dir = dir.substr(0, dir.rfind('/'));
        std::string installed = dir + "/../share/orvex/dashboard";
        // The index page stands for the whole folder: if it can be read, the other page files are
        // expected beside it.
        if (::access((installed + "/index.html").c_str(), R_OK) == 0) return installed;
    }
    return ORVEX_DASHBOARD_DIR;
}

// The common way out of the API handlers. It returns nothing, as the handlers do, so a handler can
// answer and leave in one statement with "return sJson(...)" or "return sFail(...)".
void sJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// A request refused for what it says (a field, a path, a module not served here): 4xx with the reason.
void sFail(httplib::Response& res, int status, const std::string& message) {
    sJson(res, status, {{"error", {{"name", "request"}, {"description", message}}}});
}

// A request refused with a result of the library.
void sFailErr(httplib::Response& res, int status, aErr err) {
    sJson(res, status, {{"error", sErrorOf(err)}});
}

// What the module answered a change it refused: 404 for what it does not have, 409 for the rest.
void sFailErr(httplib::Response& res, aErr err) {
    sFailErr(res, err == aErrNotFound ? 404 : 409, err);
}

// The server's task queue: every connection runs on a thread of its own, started when it arrives (up to
// kConnectionsAtOnce; more wait for one to end), so a client that sends slowly or not at all holds only its
// own thread, and the page and every other client are answered meanwhile. A fixed pool of a few threads, as
// the server library's own, is stalled by as many slow clients as it has threads. Threads stay for the
// server's life once started and are all joined by shutdown.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back(std::move(fn));
        if (idle_ < jobs_.size() && threads_.size() < kConnectionsAtOnce) threads_.emplace_back([this] { run(); });
        wake_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join(); // threads_ no longer grows: the server accepts no more
    }

  private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            ++idle_;
            wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return; // stopping, and nothing left to serve
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            guard.unlock();
            fn();
            guard.lock();
        }
    }

    std::mutex lock_;              // guards everything below
    std::condition_variable wake_; // a job arrived, or shutdown began
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_; // grown by enqueue (the server's accepting thread), joined by shutdown
    size_t idle_ = 0;                  // threads waiting for a job
    bool stopping_ = false;
};

} // namespace

struct Dashboard::Impl {
    Options options;
    bool discover = false;
    std::vector<ServedModule> modules; // fixed after construction
    httplib::Server server;
    std::thread serverThread;
    std::thread discoveryThread;
    std::thread healthThread;
    std::string token;                // constant after start
    std::vector<std::string> hosts;   // Host values accepted; constant after start
    std::vector<std::string> origins; // Origin values accepted; constant after start
    std::string pageDir;              // constant after start

    std::mutex infoAsking; // held while a module is asked how many entities of a class it has; taken before lock

    std::mutex lock;              // guards everything below
    std::condition_variable wake; // ends the discovery thread's wait
    bool stopping = false;
    std::map<uint32_t, std::map<std::string, std::unique_ptr<Samples>>> streams; // by serial, then path
    std::map<uint32_t, PdLog> pdLogs;                                            // by serial
    std::map<uint32_t, json> entityCache;                                        // entity counts, asked once per module
    json discovered = json::array();                                             // modules found by discovery
    std::unique_ptr<Metrics> metrics;   // made by start before the server runs; it reads the modules itself
    std::map<uint32_t, bool> answering; // by serial: the module answered the last health question

    // Gives nullptr for text that is not a serial number, for zero, and for a module that is not
    // served here. The handlers turn these cases into one and the same 404.
    ServedModule* find(const std::string& serialText) {
        uint32_t serial = 0;
        if (!parseSerial(serialText, &serial) || serial == 0) return nullptr;
        for (ServedModule& m : modules)
            if (m.serial == serial) return &m;
        return nullptr;
    }

    // The server's routes, each answered by a handler below; a handler of one module's route is given the
    // module by forModule, which answers 404 for a serial number not served here.
    using ModuleHandler = void (Impl::*)(ServedModule&, const httplib::Request&, httplib::Response&);
    void routes();
    httplib::Server::Handler forModule(ModuleHandler handler);
    void servePage();
    void getModule(ServedModule& m, const httplib::Request& req, httplib::Response& res);
    void getPorts(ServedModule& m, const httplib::Request& req, httplib::Response& res);
    void getValues(ServedModule& m, const httplib::Request& req, httplib::Response& res);
    void postSet(ServedModule& m, const httplib::Request& req, httplib::Response& res);
    void postStream(ServedModule& m, const httplib::Request& req, httplib::Response& res);
    void getSamples(ServedModule& m, const httplib::Request& req, httplib::Response& res);
    void postPdLog(ServedModule& m, const httplib::Request& req, httplib::Response& res);
    void getPdLog(ServedModule& m, const httplib::Request& req, httplib::Response& res);
    void getUsbPorts(const httplib::Request& req, httplib::Response& res);

    void watchHealth();
    bool isAnswering(const ServedModule& m);
    aErr countOf(const ServedModule& m, uint8_t cmd, uint8_t* count);
    bool isFlowing(const ServedModule& m, const Catalogue::Target& t);
    json portRows(ServedModule& m);
    json moduleList();
    json entities(ServedModule& m);
};

namespace {

// Runs before every handler: the checks of the file's opening comment.
httplib::Server::HandlerResponse sCheckRequest(Dashboard::Impl* d, const httplib::Request& req,
                                               httplib::Response& res) {
    // Compared as exact text, port included. A request without the header gives an empty string,
    // which is not in the list, and is refused as well.
    const std::string host = req.get_header_value("Host");
    if (std::find(d->hosts.begin(), d->hosts.end(), host) == d->hosts.end()) {
        sFail(res, 403, "this dashboard answers only under its own address");
        return httplib::Server::HandlerResponse::Handled;
    }
    // Browsers leave Origin out of ordinary page loads, and command-line clients usually send
    // none, so its absence is no reason to refuse. Changes are still covered by the token below.
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        if (std::find(d->origins.begin(), d->origins.end(), origin) == d->origins.end()) {
            sFail(res, 403, "requests from other sites are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    // Put as "not a reading method" instead of "is POST", so that a PUT or DELETE route added
    // later needs the token without a change here.
    if (req.method != "GET" && req.method != "HEAD") {
        if (!sSameToken(req.get_header_value("X-Orvex-Token"), d->token)) {
            sFail(res, 403, "missing or wrong X-Orvex-Token");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    // Unhandled lets the library go on to the matching route. The refusals above return Handled,
    // which ends the request with the answer already set.
    return httplib::Server::HandlerResponse::Unhandled;
}

// The body as a JSON object, or an answer saying why not.
bool sBody(const httplib::Request& req, httplib::Response& res, json* body) {
    *body = json::parse(req.body, nullptr, false);
    // The parser runs with exceptions turned off, so malformed text arrives here as a discarded
    // value. Arrays and bare numbers are valid JSON but are refused too, because the handlers look
    // fields up by name.
    if (body->is_discarded() || !body->is_object()) {
        sFail(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

// A path field resolved against the catalogue, or an answer saying why not.
bool sTarget(const json& body, httplib::Response& res, Catalogue::Target* t) {
    if (!body.contains("path") || !body["path"].is_string()) {
        sFail(res, 400, "\"path\" must be a string such as \"port[3].enabled\"");
        return false;
    }
    aErr err = Catalogue::resolve(body["path"].get<std::string>().c_str(), t);
    if (err != aErrNone) {
        sFailErr(res, 400, err);
        return false;
    }
    return true;
}

uint8_t sOnSample(const aPacket* packet, void* ref) {
    Samples* s = static_cast<Samples*>(ref);
    auto* d = static_cast<Dashboard::Impl*>(s->owner);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone) return 0;
    if (s->target.option->subindex == Catalogue::kSubindexArgument && subindex != s->target.subindex) return 0;
    int64_t shown = s->target.option->type == Catalogue::kValueTypeI32 ? int64_t(int32_t(value)) : int64_t(value);
    std::lock_guard<std::mutex> guard(d->lock);
    const double now = nowSeconds();
    s->kept.emplace_back(s->next++, now - s->start, shown);
    s->lastAt = now;
    if (s->kept.size() > kSamplesKept) s->kept.pop_front();
    return 1;
}

} // namespace

bool Dashboard::Impl::isAnswering(const ServedModule& m) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = answering.find(m.serial);
    return it == answering.end() || it->second;
}

// Whether a stream this dashboard runs delivers t's value now: a sample came within kStreamQuietS.
bool Dashboard::Impl::isFlowing(const ServedModule& m, const Catalogue::Target& t) {
    std::lock_guard<std::mutex> guard(lock);
    auto byPath = streams.find(m.serial);
    if (byPath == streams.end()) return false;
    auto it = byPath->second.find(pathOf(t));
    return it != byPath->second.end() && it->second->lastAt >= 0 && nowSeconds() - it->second->lastAt < kStreamQuietS;
}

// Asks every served module now and then whether it answers: its link must run and a read must come back.
// A module behind a sharing server stays announced while its own link is down, so the link's status alone
// would not tell. Runs on healthThread until stopping.
void Dashboard::Impl::watchHealth() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        guard.unlock();
        std::map<uint32_t, bool> now;
        for (const ServedModule& m : modules) {
            bool up = m.module->getStatus() == kLinkStatusRunning;
            if (up) {
                Vantrel::Orvex::SystemClass system;
                system.init(m.module, 0);
                uint32_t serial = 0;
                up = system.getSerialNumber(&serial) == aErrNone;
            }
            now[m.serial] = up;
        }
        guard.lock();
        answering = now;
        wake.wait_for(guard, std::chrono::milliseconds(kHealthPeriodMs), [this] { return stopping; });
    }
}

// The port overview: per port its switch, VBUS voltage, current and power, and current limit.
json Dashboard::Impl::portRows(ServedModule& m) {
    const Catalogue::ClassInfo* cls = Catalogue::findClassByCommand(kPortCommand);
    uint8_t count = 0;
    json rows = json::array();
    RowReader reader{m.module, !isAnswering(m), [this, &m](const Catalogue::Target& t) { return isFlowing(m, t); }};
    if (!cls || reader.silent) return rows;
    {
        std::lock_guard<std::mutex> asking(infoAsking);
        if (countOf(m, kPortCommand, &count) != aErrNone) return rows;
    }
    static const char* const kShown[] = {"enabled", "vbusVoltage", "vbusCurrent", "currentLimit"};
    for (uint8_t i = 0; i < count; ++i) {
        json row{{"port", i}};
        for (const char* name : kShown) {
            Catalogue::Target t;
            t.cls = cls;
            t.option = Catalogue::findOption(cls, name);
            t.index = i;
            if (!t.option) continue;
            json cellValue = {{"path", pathOf(t)}};
            reader.read(t, &cellValue);
            row[name] = cellValue;
        }
        // Power is not an option of a port: volts times amperes, when both were read now.
        const json& v = row["vbusVoltage"];
        const json& a = row["vbusCurrent"];
        if (v.contains("scaled") && a.contains("scaled") && !v.contains("stale") && !a.contains("stale")) {
            double watts = v["scaled"].get<double>() * a["scaled"].get<double>();
            char text[32];
            if (std::abs(watts) >= 1 || watts == 0)
                std::snprintf(text, sizeof text, "%.3g W", watts);
            else
                std::snprintf(text, sizeof text, "%.3g mW", watts * 1000);
            row["power"] = {{"scaled", watts}, {"text", text}, {"unit", "W"}};
        } else {
            row["power"] = {{"error", {{"name", "not read"}, {"description", "voltage or current was not read"}}}};
        }
        rows.push_back(row);
    }
    return rows;
}

json Dashboard::Impl::moduleList() {
    json list = json::array();
    for (const ServedModule& m : modules) {
        json j{{"serial", hex8(m.serial)},
               {"model", aDefs_GetModelName(m.model)},
               {"firmware", m.firmware},
               {"transport", m.transport},
               {"address", m.address},
               {"status", isAnswering(m) ? "connected" : "disconnected"},
               {"served", true}};
        if (m.behind) j["behind"] = hex8(m.behind);
        list.push_back(j);
    }
    std::lock_guard<std::mutex> guard(lock);
    for (const json& f : discovered) {
        bool known = false;
        for (const json& l : list) known = known || l["serial"] == f["serial"];
        if (!known) list.push_back(f);
    }
    return list;
}

// The number of entities of class cmd the module has. The module's reply to this question names only its kind,
// and a link's replies are not told apart by module, so this dashboard's askers, the metrics' first round among
// them, ask one at a time (two pages opening a module at once, or the overview or the metrics meanwhile, took
// each other's replies: the hub was given the meter's two ports). A reply to another question (a late one, to a
// question that timed out) is answered by asking again, up to kAskAgain times. Callers hold infoAsking.
aErr Dashboard::Impl::countOf(const ServedModule& m, uint8_t cmd, uint8_t* count) {
    aErr err = m.module->classQuantity(cmd, count);
    for (int again = 0; err == aErrUnknown && again < kAskAgain; ++again) err = m.module->classQuantity(cmd, count);
    return err;
}

json Dashboard::Impl::entities(ServedModule& m) {
    auto cached = [this, &m](json* list) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = entityCache.find(m.serial);
        if (it == entityCache.end()) return false;
        *list = it->second;
        return true;
    };
    json kept;
    if (cached(&kept)) return kept;
    if (!isAnswering(m)) return json::array(); // without waiting for the askers of a module that answers
    std::lock_guard<std::mutex> asking(infoAsking);
    if (cached(&kept)) return kept; // asked meanwhile by the request this one waited for
    // A module that does not answer is not asked (each of some thirty questions would wait out its time-out),
    // nor asked on once a question went unanswered; such a list is answered empty. A class whose count still
    // fails (countOf) is left out, as a module without it. Only a list with every question answered is kept:
    // another is asked again on the next request, instead of the module lacking entities until serve restarts.
    json list = json::array();
    bool answered = isAnswering(m);
    bool complete = answered;
    for (size_t i = 0; answered && i < Catalogue::classCount(); ++i) {
        const Catalogue::ClassInfo* cls = Catalogue::classAt(i);
        uint8_t n = 0;
        if (cls->optionCount == 0) continue;
        const aErr err = countOf(m, cls->command, &n);
        answered = err != aErrTimeout && err != aErrConnection && err != aErrIO && err != aErrNotReady;
        complete = complete && err == aErrNone;
        if (err != aErrNone || n == 0) continue;
        json options = json::array();
        for (size_t k = 0; k < cls->optionCount; ++k) {
            const Catalogue::OptionInfo& o = cls->options[k];
            options.push_back({{"name", o.name},
                               {"code", o.code},
                               {"access", accessName(o.access)},
                               {"type", typeName(o.type)},
                               {"subindex", o.subindex == Catalogue::kSubindexArgument},
                               {"unit", sUnitOf(&o)},
                               {"codes", sCodesOf(&o)},
                               {"codeBits", o.codeBits}});
        }
        list.push_back({{"class", cls->name}, {"className", cls->className}, {"count", n}, {"options", options}});
    }
    if (!answered) return json::array();
    if (!complete) return list;
    std::lock_guard<std::mutex> guard(lock);
    entityCache[m.serial] = list;
    return list;
}

// ---- the page: a fixed set of files, never a path taken from the request ----

void Dashboard::Impl::servePage() {
    struct File {
        std::string path, type;
    };
    const std::map<std::string, File> files = {{"/", {pageDir + "/index.html", "text/html; charset=utf-8"}},
                                               {"/app.js", {pageDir + "/app.js", "text/javascript"}},
                                               {"/style.css", {pageDir + "/style.css", "text/css"}},
                                               {"/chart.js", {ORVEX_CHARTJS, "text/javascript"}}};
    for (const auto& [route, file] : files) {
        server.Get(route, [this, file = file, route = route](const httplib::Request&, httplib::Response& res) {
            std::string body = sReadFile(file.path);
            if (body.empty()) return sFail(res, 404, "not installed: " + file.path);
            if (route == "/") {
                // The token reaches the page only from its own origin, inside the page itself.
                const std::string mark = "{{ORVEX_TOKEN}}";
                size_t at = body.find(mark);
                if (at != std::string::npos) body.replace(at, mark.size(), token);
            }
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
            res.set_content(body, file.type.c_str());
        });
    }
}

// ---- the API: one handler a route ----

// GET /api/modules/SERIAL: what the module is, and its entities with their options.
void Dashboard::Impl::getModule(ServedModule& m, const httplib::Request&, httplib::Response& res) {
    sJson(res, 200,
          {{"serial", hex8(m.serial)},
           {"model", aDefs_GetModelName(m.model)},
           {"firmware", m.firmware},
           {"transport", m.transport},
           {"address", m.address},
           {"behind", m.behind ? json(hex8(m.behind)) : json(nullptr)},
           {"status", isAnswering(m) ? "connected" : "disconnected"},
           {"entities", entities(m)}});
}

// GET .../ports: the port overview.
void Dashboard::Impl::getPorts(ServedModule& m, const httplib::Request&, httplib::Response& res) {
    sJson(res, 200, {{"status", isAnswering(m) ? "connected" : "disconnected"}, {"ports", portRows(m)}});
}

// GET .../values?entity=CLASS[&index=N]: every readable option of one entity, read now.
void Dashboard::Impl::getValues(ServedModule& m, const httplib::Request& req, httplib::Response& res) {
    const Catalogue::ClassInfo* cls = Catalogue::findClass(req.get_param_value("entity").c_str());
    uint64_t index = 0;
    if (!cls) return sFail(res, 400, "\"entity\" must name a class, such as port");
    if (req.has_param("index") && !parseNumber(req.get_param_value("index"), 31, &index))
        return sFail(res, 400, "\"index\" must be 0 to 31");
    json rows = json::array();
    RowReader reader{m.module, !isAnswering(m), [this, &m](const Catalogue::Target& t) { return isFlowing(m, t); }};
    for (size_t k = 0; k < cls->optionCount; ++k) {
        Catalogue::Target t;
        t.cls = cls;
        t.option = &cls->options[k];
        t.index = static_cast<uint8_t>(index);
        if (!(t.option->access & Catalogue::kAccessRead) || t.option->subindex == Catalogue::kSubindexArgument)
            continue;
        json row = {{"path", pathOf(t)}, {"option", t.option->name}, {"type", typeName(t.option->type)}};
        reader.read(t, &row);
        rows.push_back(row);
    }
    sJson(res, 200, rows);
}

// POST .../set {"path", "value"}: one value written, checked against its option first.
void Dashboard::Impl::postSet(ServedModule& m, const httplib::Request& req, httplib::Response& res) {
    json body;
    Catalogue::Target t;
    if (!sBody(req, res, &body) || !sTarget(body, res, &t)) return;
    if (!(t.option->access & Catalogue::kAccessWrite)) return sFail(res, 400, pathOf(t) + " cannot be written");
    Catalogue::Value v;
    ValueStorage storage;
    std::string why;
    if (!parseValueJson(t.option->type, body.contains("value") ? body["value"] : json(nullptr), &v, &storage, &why))
        return sFail(res, 400, why);
    aErr err = Catalogue::set(m.module, t, v);
    if (err != aErrNone) return sFailErr(res, err);
    sJson(res, 200, {{"ok", true}, {"path", pathOf(t)}});
}

// POST .../stream {"path", "enable"}: a value's stream started (its samples kept for .../samples) or stopped.
void Dashboard::Impl::postStream(ServedModule& m, const httplib::Request& req, httplib::Response& res) {
    json body;
    Catalogue::Target t;
    if (!sBody(req, res, &body) || !sTarget(body, res, &t)) return;
    if (!body.contains("enable") || !body["enable"].is_boolean())
        return sFail(res, 400, "\"enable\" must be true or false");
    bool enable = body["enable"].get<bool>();
    std::string path = pathOf(t);
    Link* link = m.module->getLink();
    Samples* samples = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto& byPath = streams[m.serial];
        if (enable && !byPath.count(path)) {
            auto s = std::make_unique<Samples>();
            s->target = t;
            s->path = path;
            // Every trace of a module counts time from its first one, so the plot's one time axis
            // lines them up.
            s->start = nowSeconds();
            for (const auto& [other, kept] : byPath) s->start = std::min(s->start, kept->start);
            s->owner = this;
            byPath[path] = std::move(s);
        }
        auto it = byPath.find(path);
        if (it == byPath.end()) return sJson(res, 200, {{"ok", true}});
        samples = it->second.get();
    }
    // Registration talks to the module: no lock of ours is held meanwhile.
    aErr err =
        link->registerStreamCallback(m.module->getModuleAddress(), t.cls->command, t.option->code, t.index, enable,
                                     enable ? Link::streamCallback(sOnSample) : nullptr, enable ? samples : nullptr);
    if (err != aErrNone && enable) {
        std::lock_guard<std::mutex> guard(lock);
        streams[m.serial].erase(path);
        return sFailErr(res, err);
    }
    sJson(res, 200, {{"ok", true}, {"path", path}});
}

// GET .../samples?since=N: the samples of every stream numbered N or later (at most kSamplesPerAnswer each).
void Dashboard::Impl::getSamples(ServedModule& m, const httplib::Request& req, httplib::Response& res) {
    uint64_t since = 0;
    if (req.has_param("since") && !parseNumber(req.get_param_value("since"), UINT64_MAX, &since))
        return sFail(res, 400, "\"since\" must be a sample number");
    json out = json::object();
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [path, s] : streams[m.serial]) {
        json rows = json::array();
        for (auto it = s->kept.rbegin(); it != s->kept.rend() && std::get<0>(*it) >= since; ++it) {
            if (rows.size() >= kSamplesPerAnswer) break;
            rows.push_back({std::get<0>(*it), std::get<1>(*it), std::get<2>(*it)});
        }
        std::reverse(rows.begin(), rows.end());
        out[path] = {{"samples", rows}, {"next", s->next}};
    }
    sJson(res, 200, out);
}

// POST .../pdlog {"enable", "channel"}: the module's power-delivery log started on a channel, or stopped.
void Dashboard::Impl::postPdLog(ServedModule& m, const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!sBody(req, res, &body)) return;
    if (!body.contains("enable") || !body["enable"].is_boolean())
        return sFail(res, 400, "\"enable\" must be true or false");
    bool enable = body["enable"].get<bool>();
    // Checked before the running log is touched: a start refused for its channel leaves that log running.
    if (enable &&
        (!body.contains("channel") || !body["channel"].is_number_unsigned() || body["channel"].get<uint64_t>() > 31))
        return sFail(res, 400, "\"channel\" must be 0 to 31");
    std::lock_guard<std::mutex> guard(lock);
    PdLog& log = pdLogs[m.serial];
    if (log.logger) {
        log.logger->setEnabled(false);
        log.logger.reset();
    }
    if (!enable) return sJson(res, 200, {{"ok", true}});
    log.formatter = PdRecordFormatter(); // times count from this start
    log.logger =
        std::make_unique<PDChannelLogger>(m.module, static_cast<uint8_t>(body["channel"].get<uint64_t>()), 1024);
    aErr err = log.logger->setEnabled(true);
    if (err != aErrNone) {
        log.logger.reset();
        return sFailErr(res, err);
    }
    sJson(res, 200, {{"ok", true}});
}

// GET .../pdlog?since=N: the records numbered N or later (at most kRecordsPerAnswer), after taking in what the
// logger gathered since the last poll.
void Dashboard::Impl::getPdLog(ServedModule& m, const httplib::Request& req, httplib::Response& res) {
    uint64_t since = 0;
    if (req.has_param("since") && !parseNumber(req.get_param_value("since"), UINT64_MAX, &since))
        return sFail(res, 400, "\"since\" must be a record number");
    std::lock_guard<std::mutex> guard(lock);
    PdLog& log = pdLogs[m.serial];
    std::vector<OX_PD_Packet> records;
    while (log.logger && log.logger->getPackets(records, 256) == aErrNone) {
        for (const OX_PD_Packet& r : records) {
            json record = log.formatter.json(r);
            record["seq"] = log.next++;
            log.kept.push_back(record);
            if (log.kept.size() > kRecordsKept) log.kept.pop_front();
        }
    }
    json rows = json::array();
    for (const json& r : log.kept)
        if (r["seq"].get<uint64_t>() >= since && rows.size() < kRecordsPerAnswer) rows.push_back(r);
    sJson(res, 200, {{"records", rows}, {"next", log.next}, {"active", log.logger != nullptr}});
}

// GET /api/ports: the USB devices below every hub the host sees.
void Dashboard::Impl::getUsbPorts(const httplib::Request&, httplib::Response& res) {
    std::vector<downstreamDevice> devices(128);
    uint32_t count = 0;
    aErr err = getDownstreamDevices(devices.data(), 128, &count);
    json rows = json::array();
    for (uint32_t i = 0; i < count; ++i) {
        const downstreamDevice& dv = devices[i];
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", dv.vendorId, dv.productId);
        rows.push_back({{"hub", hex8(dv.hubSerialNumber)},
                        {"port", dv.port},
                        {"id", ids},
                        {"speed", dv.speed},
                        {"product", dv.productString},
                        {"manufacturer", dv.manufacturerString},
                        {"serial", dv.serialString}});
    }
    sJson(res, 200, {{"devices", rows}, {"result", aError_GetErrorText(err)}});
}

// The route's module (the first group of its pattern, a serial number), or a 404 before the handler runs.
httplib::Server::Handler Dashboard::Impl::forModule(ModuleHandler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
        ServedModule* m = find(req.matches[1]);
        if (!m) return sFail(res, 404, "no such module served here");
        (this->*handler)(*m, req, res);
    };
}

void Dashboard::Impl::routes() {
    server.set_payload_max_length(kBodyMax);
    server.new_task_queue = [] { return new ConnectionThreads; };
    server.set_keep_alive_timeout(kKeepAliveS);
    server.set_read_timeout(kReadTimeoutS, 0);
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return sCheckRequest(this, req, res); });
    // Prometheus's scrape: the last round of reads, never a read of its own (metrics.h).
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(metrics->text(), Metrics::kContentType);
    });
    servePage();

    server.Get("/api/modules",
               [this](const httplib::Request&, httplib::Response& res) { sJson(res, 200, moduleList()); });
    const std::string module = R"(/api/modules/([0-9A-Fa-fx]{1,10}))";
    server.Get(module, forModule(&Impl::getModule));
    server.Get(module + "/ports", forModule(&Impl::getPorts));
    server.Get(module + "/values", forModule(&Impl::getValues));
    server.Post(module + "/set", forModule(&Impl::postSet));
    server.Post(module + "/stream", forModule(&Impl::postStream));
    server.Get(module + "/samples", forModule(&Impl::getSamples));
    server.Post(module + "/pdlog", forModule(&Impl::postPdLog));
    server.Get(module + "/pdlog", forModule(&Impl::getPdLog));
    server.Get("/api/ports", [this](const httplib::Request& req, httplib::Response& res) { getUsbPorts(req, res); });

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) sFail(res, res.status, "not found");
    });
}

// Just stores what it is given. No port is bound and no thread runs until start().
Dashboard::Dashboard(std::vector<ServedModule> modules, const Options& options, bool discover) : d(new Impl) {
    d->modules = std::move(modules);
    d->options = options;
    d->discover = discover;
}

Dashboard::~Dashboard() {
    {
        std::lock_guard<std::mutex> guard(d->lock);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->server.stop();
    if (d->serverThread.joinable()) d->serverThread.join();
    if (d->discoveryThread.joinable()) d->discoveryThread.join();
    if (d->healthThread.joinable()) d->healthThread.join();
    // Streams and loggers end before the state their callbacks use goes.
    for (ServedModule& m : d->modules) {
        for (auto& [path, s] : d->streams[m.serial])
            m.module->getLink()->registerStreamCallback(m.module->getModuleAddress(), s->target.cls->command,
                                                        s->target.option->code, s->target.index, false, nullptr,
                                                        nullptr);
        PdLog& log = d->pdLogs[m.serial];
        if (log.logger) log.logger->setEnabled(false);
        log.logger.reset();
    }
}

int Dashboard::start(const std::string& address, std::string* url) {
    std::string host = "127.0.0.1";
    std::string portText = address;
    size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
        host = address.substr(0, colon);
        portText = address.substr(colon + 1);
    }
    uint64_t port = 0;
    in_addr addr{};
    if (host == "localhost") host = "127.0.0.1";
    if (!parseNumber(portText, 65535, &port) || inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        return reportMessage("--http takes [ADDRESS:]PORT with an IPv4 address: " + address, kExitUsage);
    }
    int bound = port ? (d->server.bind_to_port(host.c_str(), static_cast<int>(port)) ? static_cast<int>(port) : -1)
                     : d->server.bind_to_any_port(host.c_str());
    if (bound <= 0) {
        return reportMessage("cannot serve the dashboard on " + host + ":" + portText, kExitError);
    }
    d->token = sRandomToken();
    if (d->token.empty()) {
        return reportMessage("cannot serve the dashboard: the kernel gave no random bytes for its token", kExitError);
    }
    std::string hp = host + ":" + std::to_string(bound);
    d->hosts = {hp};
    if (host == "127.0.0.1") d->hosts.push_back("localhost:" + std::to_string(bound));
    for (const std::string& h : d->hosts) d->origins.push_back("http://" + h);
    d->pageDir = sPageDir();
    Impl* impl = d.get();
    d->metrics = std::make_unique<Metrics>(d->modules, [impl](const ServedModule& m, uint8_t cmd, uint8_t* count) {
        // A silent module is not asked: each question would hold the other askers for its whole time-out.
        if (!impl->isAnswering(m)) return aErrConnection;
        std::lock_guard<std::mutex> asking(impl->infoAsking);
        return impl->countOf(m, cmd, count);
    });
    d->routes();
    d->serverThread = std::thread([this] { d->server.listen_after_bind(); });
    d->healthThread = std::thread([this] { d->watchHealth(); });
    if (d->discover) {
        d->discoveryThread = std::thread([this] {
            std::unique_lock<std::mutex> guard(d->lock);
            while (!d->stopping) {
                guard.unlock();
                json found = json::array();
                for (const Found& f : findModules(d->options))
                    found.push_back({{"serial", hex8(f.spec.serialNumber)},
                                     {"model", aDefs_GetModelName(static_cast<int32_t>(f.spec.model))},
                                     {"firmware", ""},
                                     {"transport", transportName(f.spec.type)},
                                     {"served", false}});
                guard.lock();
                d->discovered = found;
                d->wake.wait_for(guard, std::chrono::seconds(kDiscoveryPeriodS), [this] { return d->stopping; });
            }
        });
    }
    *url = "http://" + hp + "/";
    return kExitOk;
}

} // namespace cli
