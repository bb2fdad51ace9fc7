// What a device on a simulated port draws: a load made of parts that add up.
//
// A load is written as words, in a model ("rig load 3 current 0.5A") or a
// control command ("load port[3] current 0.5A noise 0.02A"):
//   current <A>                     a constant current
//   resistance <ohm>                a resistor: the port's voltage over it
//   ramp <from A> <to A> <time>     from one current to another, then holds
//   square <low A> <high A> <period> [<duty %>]
//                                   high for duty % of each period (default 50)
//   noise <A>                       uniform noise of that size either way
//   csv <file>                      a recording: lines "<seconds>,<amps>", a
//                                   header line allowed; holds the last value
//   none                            nothing (the device unplugged)
// Units: A mA uA, V mV uV, ohm kohm, s ms (a plain number is A, ohm or s).
// Times run from the moment the port's power came on (or the load was
// attached, if later), so a test sees a device boot, draw and spike.
//
// Written independently of the library: nothing here includes a library header.
#ifndef ORVEX_SIM_LOAD_H
#define ORVEX_SIM_LOAD_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvexsim {

// A number with an optional unit of the given kind ('A', 'V', 'O' for ohm,
// 's', 'W'), in SI units (A, V, ohm, s, W). False for anything else.
bool parseQuantity(const std::string& text, char kind, double* value);

class Load {
  public:
    // Parses the words; false with a reason (an empty text is "none").
    static bool parse(const std::string& text, Load* out, std::string* error);

    // Amperes drawn at tMs after power came on, at that voltage (never below 0).
    double amps(uint64_t tMs, double volts);
    bool empty() const { return parts_.empty(); }
    const std::string& text() const { return text_; }
    void seed(uint64_t s) { rng_ = s ? s : 1; }

  private:
    enum class Kind : uint8_t { Current, Resistance, Ramp, Square, Noise, Csv };
    struct Part {
        Kind kind = Kind::Current;
        double a = 0, b = 0, t = 0, duty = 0.5;
        std::vector<std::pair<double, double>> rows; // csv: seconds, amps (sorted)
    };
    std::vector<Part> parts_;
    std::string text_ = "none";
    uint64_t rng_ = 1; // xorshift state: the same noise on every run
};

} // namespace orvexsim

#endif
