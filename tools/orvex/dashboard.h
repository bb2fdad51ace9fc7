// The web dashboard of `orvex serve --http`: a page and a small JSON API,
// served by the process that already shares the modules, so that a browser
// can look at them while any number of programs keep using them.
//
// The page can change instrument settings, so every request is checked even
// on loopback: the Host (and any Origin) must name the served address, every
// request that changes something carries the per-run token that only the
// page, fetched from its own origin, knows, every field of the API is
// validated before anything is sent, and only the page's own files are served.
//
// No value is passed off as current: a read that failed answers its error, a value a stopped stream left in
// the cache is marked "stale" (a stream the dashboard runs counts as stopped after 3 s without a sample, not
// whenever another read took its last sample first), and a module that does not answer is listed as
// "disconnected" and not asked until it answers its health check again (its page's entity list is then empty,
// and asked again once it answers).
//
// A request refused (400, 403, 404) changes nothing: a power-delivery log start refused for its channel leaves
// the log that runs running. The page asks each of its questions (module list, port overview, values, samples,
// power-delivery records) again only once the last answer to it came, so a slow server never has the same
// question from one page out twice at once; a question unanswered for 20 s is given up and asked again.
//
// Slow clients: each connection is served on a thread of its own (up to 128 at
// once), so connections that stay idle or send a request a byte at a time hold
// only their own thread, and the page and the sharing clients are answered
// meanwhile; an idle kept-alive connection is closed after 2 s, a request that
// stops arriving after the read time-out (5 s).
#ifndef ORVEX_TOOLS_DASHBOARD_H
#define ORVEX_TOOLS_DASHBOARD_H

#include <memory>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

// One module that serve opened and keeps shared: a link's own module, or one behind it on its bus, reached
// through the same served link.
struct ServedModule {
    Vantrel::Orvex::Module* module = nullptr; // owned by serve; outlives the dashboard
    uint32_t serial = 0;
    uint8_t model = 0;
    std::string firmware;  // "2.3.1"
    std::string transport; // usb, tcp, serial
    uint8_t address = 0;   // its address on the link
    uint32_t behind = 0;   // serial number of the module whose link reaches it; 0: its own link
};

class Dashboard {
  public:
    // A dashboard over modules; discover: whether to look for other modules now and then (for the list).
    Dashboard(std::vector<ServedModule> modules, const Options& options, bool discover);
    ~Dashboard(); // stops the server and every stream and log it started
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    // Serves on address ("[ADDRESS:]PORT", loopback when no address is named; port 0: any free port).
    // kExitOk, or the tool's exit code with a message on stderr: kExitUsage when the text is wrong,
    // kExitError when the port cannot be bound or the kernel gives no random bytes for the page's token
    // (a token made of anything else could be guessed); *url receives the page's address.
    int start(const std::string& address, std::string* url);

    struct Impl;

  private:
    std::unique_ptr<Impl> d;
};

} // namespace cli

#endif
