// The Prometheus endpoint of `orvex serve --http` (/metrics): every value with
// a unit of every served module, in base SI units, in Prometheus's text format.
//
// A thread of its own reads the modules every kPollPeriodMs, one value after
// the other, through each module's shared link like any other client, and
// renders the whole answer once per round. A scrape only copies the last
// rendered text under a lock held for that copy, so it never waits for a
// module, and the page and the sharing clients never wait for a scrape.
// Rounds pause while nobody scrapes (metrics.cpp says for how long).
#ifndef ORVEX_TOOLS_METRICS_H
#define ORVEX_TOOLS_METRICS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dashboard.h"

namespace cli {

class Metrics {
  public:
    // The content type of the answer (Prometheus text format 0.0.4).
    static const char* const kContentType;

    // How many entities of class cmd a module has (Module::classQuantity by default). The module's reply names
    // only the kind of question, so the dashboard gives one that asks one question at a time with its own.
    using EntityCounter = std::function<aErr(const ServedModule& m, uint8_t cmd, uint8_t* count)>;

    // Over the modules serve opened (which outlive this object, as does count's owner); starts its reading
    // thread.
    explicit Metrics(const std::vector<ServedModule>& modules, EntityCounter count = nullptr);
    ~Metrics(); // stops the reading thread (after the read it may be in, at most that read's time-out)
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The text of the last round (empty before the first round ends, and after a pause). Never touches a
    // module.
    std::string text();

    struct Impl;

  private:
    std::unique_ptr<Impl> d;
};

// The metric name of an option: orvex_<class>_<option in snake case>_<base unit>
// ("orvex_port_vbus_voltage_volts"); empty for an option without a unit.
std::string metricName(const char* cls, const char* option, const char* quantity);
// A raw value in the base unit of its quantity, exactly, as Prometheus reads it: raw x 10^exponent of the
// option's symbol, energy in joules (a watt-hour is 3600 J). "5.012" for 5012000 micro-volts.
std::string metricValue(int64_t raw, int exponent, const char* quantity);
// A label value escaped for the text format (backslash, double quote, line feed).
std::string metricLabel(const std::string& value);

} // namespace cli

#endif
