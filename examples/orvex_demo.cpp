// The Orvex demo: a program written against the class layer, the way an
// application uses the library. It finds a USB hub on the network by
// discovery and connects to it over TCP, reaches the power-delivery meter
// behind the hub over the hub's connection, prints what each module is, reads
// a few values, sets one and reads it back, and lets the hub stream one value
// for a second. Meanwhile a second program (this one again, started with
// --join-serial) finds the sharing server this program's Link opened by the
// hub's serial number and uses the same hub through it, both at once.
//
//   orvex_demo --discover   the first module that answers TCP/IP discovery
//                           (scripts/demo runs it with a simulated hub on a
//                           private network of its own)
//   orvex_demo --port N     the hub listens on 127.0.0.1:N (an orvex-sim you
//                           started; no discovery)
//   orvex_demo --join-serial S
//                           a second program: the hub with serial number S
//                           (hexadecimal), found among the modules this host
//                           shares
//   orvex_demo --join P     a second program: reaches the hub through the
//                           sharing server on 127.0.0.1:P
//   orvex_demo --usb SERIAL the hub is attached by USB; SERIAL is its serial
//                           number in hexadecimal (see README: Modules on USB)
#include <Orvex.h>
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

using namespace Vantrel::Orvex;

namespace {

constexpr uint8_t kHubAddress = 2;   // the module reached over TCP
constexpr uint8_t kMeterAddress = 4; // the module behind it, on the hub's connection

// Stops the demo with a message naming what failed and the library's reason.
bool sOk(aErr err, const char* what) {
    if (err == aErrNone) return true;
    std::printf("FAILED: %s: %s\n", what, aError_GetErrorText(err));
    return false;
}

// Prints who a module is: serial number, model, firmware version and build.
bool sDescribe(Module& module, const char* label) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0;
    if (!sOk(system.getSerialNumber(&serial), "serial number") || !sOk(system.getModel(&model), "model") ||
        !sOk(system.getVersion(&version), "firmware version") || !sOk(module.getBuild(&build), "build")) {
        return false;
    }
    char firmware[32];
    aVersion_ParseString(version, firmware, sizeof firmware);
    std::printf("%-5s at address %u: serial number 0x%08X, model %s (%u), firmware %s, build %u\n", label,
                module.getModuleAddress(), serial, aDefs_GetModelName(model), model, firmware, build);
    return true;
}

// One streamed sample: the module's timestamp (microseconds) and the value.
struct Sample {
    uint64_t timestamp;
    uint32_t value;
};

// Lets the hub stream port 0's current for one second; a callback (on the Link's own thread) collects the
// samples, which are then printed with their times.
bool sStreamOneValue(Module& hub) {
    constexpr uint8_t kPort = 37, kCurrent = 2;
    Link* link = hub.getLink();
    std::mutex lock;
    std::vector<Sample> samples;
    auto collect = [&](const aPacket* packet, void*) {
        Sample s{};
        if (Link::getStreamSample(packet, &s.timestamp, &s.value, nullptr) == aErrNone) {
            std::lock_guard<std::mutex> hold(lock);
            samples.push_back(s);
        }
        return uint8_t{0};
    };
    if (!sOk(link->registerStreamCallback(hub.getModuleAddress(), kPort, kCurrent, 0, true, collect, nullptr),
             "starting the stream")) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    link->registerStreamCallback(hub.getModuleAddress(), kPort, kCurrent, 0, false, nullptr, nullptr);
    std::lock_guard<std::mutex> hold(lock); // no callback runs once the registration is gone
    std::printf("Streamed hub port 0 current for one second: %zu samples\n", samples.size());
    for (const Sample& s : samples) {
        std::printf("  +%.3f s  %.3f mA\n", double(s.timestamp - samples.front().timestamp) / 1e6,
                    double(int32_t(s.value)) / 1000.0);
    }
    return !samples.empty();
}

// Reads the hub's serial number count times; the number of reads answered.
int sReadSerials(Module& hub, int count) {
    SystemClass system;
    system.init(&hub, 0);
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) == aErrNone && serial != 0) ++answered;
    }
    return answered;
}

// The second program: the hub through the first program's sharing server, named by its port (a client
// specifier), or found by the hub's serial number among the modules this host shares (serial nonzero).
int sJoin(uint16_t port, uint32_t serial) {
    Module hub(kHubAddress, 0);
    if (serial) {
        if (!sOk(hub.connect(kLinkTypeClient, serial), "finding the shared hub by its serial number")) return 1;
        linkSpec found;
        hub.getLinkSpecifier(&found);
        port = uint16_t(found.t.ip.ipPort);
    } else {
        linkSpec spec;
        std::memset(&spec, 0, sizeof spec);
        spec.type = kLinkTypeClientTCPIP;
        spec.t.ip.ipAddress = inet_addr("127.0.0.1");
        spec.t.ip.ipPort = port;
        if (!sOk(hub.connectFromSpec(spec), "joining the sharing server")) return 1;
    }
    const int answered = sReadSerials(hub, 50);
    std::printf("Second program (pid %d): through the sharing server on 127.0.0.1:%u%s, %d of 50 reads answered\n",
                static_cast<int>(getpid()), port, serial ? " (found by the hub's serial number)" : "", answered);
    return answered == 50 ? 0 : 1;
}

// Starts this program again with --join port, or --join-serial serial when serial is nonzero; its pid, or -1.
pid_t sStartSecondProgram(uint16_t port, uint32_t serial) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = 0;
    char value[16];
    if (serial) {
        std::snprintf(value, sizeof value, "%X", serial);
    } else {
        std::snprintf(value, sizeof value, "%u", port);
    }
    char joinArg[] = "--join";
    char joinSerialArg[] = "--join-serial";
    char* args[] = {exe, serial ? joinSerialArg : joinArg, value, nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, exe, nullptr, nullptr, args, environ) == 0 ? pid : -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--join") == 0) return sJoin(uint16_t(std::atoi(argv[2])), 0);
    if (argc == 3 && std::strcmp(argv[1], "--join-serial") == 0) {
        return sJoin(0, uint32_t(std::strtoul(argv[2], nullptr, 16)));
    }
    const bool discover = argc == 2 && std::strcmp(argv[1], "--discover") == 0;
    const bool usb = argc == 3 && std::strcmp(argv[1], "--usb") == 0;
    if (!discover && (argc != 3 || (!usb && std::strcmp(argv[1], "--port") != 0))) {
        std::fprintf(stderr, "usage: %s --discover | --port N | --usb SERIAL | --join-serial S | --join P\n", argv[0]);
        return 2;
    }

    // Where the hub is: a TCP/IP module at 127.0.0.1:port, or a module on USB by its serial number.
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    char where[96];
    if (usb) {
        spec.type = kLinkTypeUSB;
        spec.serialNumber = uint32_t(std::strtoul(argv[2], nullptr, 16));
        spec.t.usb.usbId = spec.serialNumber;
        std::snprintf(where, sizeof where, "USB module 0x%08X", spec.serialNumber);
    } else if (!discover) {
        const uint16_t port = uint16_t(std::atoi(argv[2]));
        spec.type = kLinkTypeTCPIP;
        spec.t.ip.ipAddress = inet_addr("127.0.0.1");
        spec.t.ip.ipPort = port;
        std::snprintf(where, sizeof where, "127.0.0.1:%u", port);
    }

    // The hub: connect, and take the address it reports (networking mode is on by default). With --discover
    // the first module that answers on the network (serial number 0: any; the model 0: any).
    Module hub(kHubAddress, 0);
    if (discover) {
        if (!sOk(hub.discoverAndConnect(kLinkTypeTCPIP, 0), "finding a module on the network")) return 1;
        hub.getLinkSpecifier(&spec);
        char address[16] = "";
        inet_ntop(AF_INET, &spec.t.ip.ipAddress, address, sizeof address);
        std::snprintf(where, sizeof where, "module 0x%08X at %s:%u, found by discovery", spec.serialNumber, address,
                      spec.t.ip.ipPort);
    } else if (!sOk(hub.connectFromSpec(spec), "connecting to the hub")) {
        return 1;
    }
    // The meter: its own address, over the hub's connection.
    Module meter(kMeterAddress, false, 0);
    if (!sOk(meter.connectThroughLinkModule(&hub), "reaching the meter through the hub")) return 1;
    std::printf("Connected to %s\n", where);
    if (!sDescribe(hub, "hub") || !sDescribe(meter, "meter")) return 1;

    // A few values: the hub's input voltage, the meter's port voltage and current (microvolts, microamps).
    SystemClass hubSystem;
    hubSystem.init(&hub, 0);
    PortClass meterPort;
    meterPort.init(&meter, 0);
    uint32_t input = 0;
    int32_t vbus = 0, ibus = 0;
    if (!sOk(hubSystem.getInputVoltage(&input), "hub input voltage") ||
        !sOk(meterPort.getVbusVoltage(&vbus), "meter VBUS voltage") ||
        !sOk(meterPort.getVbusCurrent(&ibus), "meter VBUS current")) {
        return 1;
    }
    std::printf("Read:  hub input %.3f V; meter port 0 VBUS %.3f V, %.3f A\n", input / 1e6, vbus / 1e6, ibus / 1e6);

    // Set one value and read it back: the current limit of the hub's port 1.
    PortClass hubPort;
    hubPort.init(&hub, 1);
    uint32_t before = 0, after = 0;
    const uint32_t limit = 1500000; // 1.5 A
    if (!sOk(hubPort.getCurrentLimit(&before), "reading the current limit") ||
        !sOk(hubPort.setCurrentLimit(limit), "setting the current limit") ||
        !sOk(hubPort.getCurrentLimit(&after), "reading the current limit back")) {
        return 1;
    }
    std::printf("Set:   hub port 1 current limit from %.3f A to %.3f A; read back %.3f A\n", before / 1e6, limit / 1e6,
                after / 1e6);
    if (after != limit) {
        std::printf("FAILED: the module kept %u instead of %u\n", after, limit);
        return 1;
    }
    // Sharing is on by default: the hub's Link talks through a sharing server of its own. A second program
    // uses the same hub through it while this one goes on reading.
    aEtherConfig config;
    if (!sOk(hub.getConfig(&config), "reading the Link's configuration")) return 1;
    std::printf("Share: this program's Link serves the hub on 127.0.0.1:%u; starting a second program on it\n",
                config.serverPort);
    std::fflush(stdout); // the second program writes to the same output
    // After discovery the second program finds the hub by its serial number too.
    const pid_t second = sStartSecondProgram(config.serverPort, discover ? spec.serialNumber : 0);
    if (second < 0) {
        std::printf("FAILED: could not start the second program\n");
        return 1;
    }
    const int mine = sReadSerials(hub, 50);
    int status = 0;
    const bool secondOk = waitpid(second, &status, 0) == second && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("Share: meanwhile this program had %d of 50 reads answered; the second program %s\n", mine,
                secondOk ? "had all of its own" : "FAILED");
    if (mine != 50 || !secondOk) return 1;
    if (!sStreamOneValue(hub)) return 1;
    std::printf(
        "Done: identified 2 modules, read 3 values, set 1 and read it back, shared the hub with a second program, "
        "streamed 1 for a second; every request was answered.\n");
    return 0;
}
