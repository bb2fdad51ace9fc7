// What the tool writes besides results: errors, the waiting sign, and the
// small formatting helpers every command uses.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace cli {

namespace {
// Keeps doneWaiting from sending an escape sequence when no waiting sign is on the screen, and so
// also keeps it out of redirected output.
bool gWaitingShown = false; // main thread only
} // namespace

int exitCodeOf(aErr err) {
    if (err == aErrNone) return kExitOk;
    if (err == aErrNotFound) return kExitNotFound;
    return kExitError;
}

// doneWaiting runs first, otherwise the error would be written onto the line that still holds the
// waiting sign. The return value is the exit code, ready for a command to return.
int reportError(const std::string& what, aErr err) {
    doneWaiting();
    std::fprintf(stderr, "orvex: %s: %s: %s\n", what.c_str(), aError_GetErrorText(err),
                 aError_GetErrorDescription(err));
    return exitCodeOf(err);
}

int reportMessage(const std::string& message, int code) {
    doneWaiting();
    std::fprintf(stderr, "orvex: %s\n", message.c_str());
    return code;
}

void waiting(const std::string& message) {
    if (!isatty(STDERR_FILENO)) return;
    // \r goes back to the start of the line and \033[K erases what a longer earlier message left
    // behind. No newline follows, so the next call overwrites the same line.
    std::fprintf(stderr, "\r%s...\033[K", message.c_str());
    std::fflush(stderr);
    gWaitingShown = true;
}

void doneWaiting() {
    if (!gWaitingShown) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    gWaitingShown = false;
}

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Reads the bytes in memory order, which for a network-order address is the written order on any
// host: 7F 00 00 01 gives 127.0.0.1.
std::string ipText(uint32_t networkOrder) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string transportName(uint32_t type) {
    switch (type) {
        case kLinkTypeUSB: return "usb";
        case kLinkTypeTCPIP: return "tcp";
        case kLinkTypeSerial: return "serial";
        case kLinkTypeClient:
        case kLinkTypeClientUSB:
        case kLinkTypeClientTCPIP:
        case kLinkTypeClientSerial: return "shared";
        default: return "unknown";
    }
}

std::string reachText(const linkSpec& spec) {
    switch (spec.type) {
        case kLinkTypeUSB: return "--usb";
        case kLinkTypeTCPIP:
            return "--tcp " + ipText(spec.t.ip.ipAddress) + ":" + std::to_string(spec.t.ip.ipPort & 0xFFFF);
        case kLinkTypeSerial: {
            char name[aLINKSPEC_PORTNAME_SIZE + 1] = {};
            // The precision bounds the read, so a portName that fills its field without a
            // terminator is not overrun.
            std::snprintf(name, sizeof name, "%.*s", aLINKSPEC_PORTNAME_SIZE - 1, spec.t.serial.portName);
            return std::string("--serial ") + name + "@" + std::to_string(spec.t.serial.baudRate);
        }
        default:
            return "sharing server " + ipText(spec.t.ip.ipAddress) + ":" + std::to_string(spec.t.ip.ipPort & 0xFFFF);
    }
}

} // namespace cli
