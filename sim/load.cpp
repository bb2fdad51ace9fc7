// Loads on simulated ports: parsing the words and evaluating the current.
#include "sim/load.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvexsim {

// Turns load texts into currents: a scan over the words builds a list of parts, and each
// evaluation adds up what the parts draw at one moment and voltage. Numbers pass through
// parseQuantity, so parts hold plain SI values by the time amps() reads them. Until Load::parse
// has filled an object its list is empty and its current is 0. Noise is the one part with memory:
// it advances rng_ at each evaluation, so its values depend on the sequence of calls.
bool parseQuantity(const std::string& text, char kind, double* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod reports overflow through errno but accepts words such as inf and nan, which the
    // finite check refuses. An end still at the start means there was no number.
    if (errno != 0 || end == text.c_str() || !std::isfinite(v)) return false;
    std::string unit(end);
    double scale = 1;
    if (!unit.empty()) {
        std::string base;
        switch (kind) {
            case 'A': base = "A"; break;
            case 'V': base = "V"; break;
            case 'W': base = "W"; break;
            case 's': base = "s"; break;
            case 'O': base = "ohm"; break;
            default: return false;
        }
        // What strtod left over must be the base unit, alone or behind one prefix letter. "200ms"
        // with kind 's' leaves "ms": 'm' gives 1e-3 and the result is 0.2.
        if (unit == base) {
            scale = 1;
        } else if (unit.size() == base.size() + 1 && unit.compare(1, std::string::npos, base) == 0) {
            switch (unit[0]) {
                case 'm': scale = 1e-3; break;
                case 'u': scale = 1e-6; break;
                case 'k': scale = 1e3; break;
                default: return false;
            }
        } else if (kind == 'O' && unit == "R") {
            scale = 1;
        } else {
            return false;
        }
    }
    *value = v * scale;
    return true;
}

namespace {

bool sReadCsv(const std::string& path, std::vector<std::pair<double, double>>* rows, std::string* why) {
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read " + path;
        return false;
    }
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        ++n;
        // getline leaves the carriage return of a CRLF file on the line, where it would spoil the
        // unit of the amps.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.find(',');
        double t = 0, a = 0;
        if (comma == std::string::npos || !parseQuantity(line.substr(0, comma), 's', &t) ||
            !parseQuantity(line.substr(comma + 1), 'A', &a)) {
            // n counts blank and comment lines too, so a header is accepted on the first line of
            // the file and nowhere else.
            if (rows->empty() && n == 1) continue; // a header line
            *why = path + ":" + std::to_string(n) + ": expected <seconds>,<amps>";
            return false;
        }
        if (rows->size() >= 1000000) {
            *why = path + ": more than 1000000 rows";
            return false;
        }
        rows->emplace_back(t, a);
    }
    if (rows->empty()) {
        *why = path + ": no rows";
        return false;
    }
    // amps() does a binary search by time. The stable sort keeps rows of equal time in file order,
    // so the last of them is the one that counts.
    std::stable_sort(rows->begin(), rows->end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return true;
}

} // namespace

// Builds a local Load and moves it to out at the end, so a failed parse leaves out as it was.
bool Load::parse(const std::string& text, Load* out, std::string* error) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    Load l;
    std::string why;
    auto fail = [&](const std::string& r) {
        if (error) *error = r;
        return false;
    };
    // True when count words exist from index i on. For "ramp 0.1A 1.5A 2s", need(1, 3) tests 4 <
    // 5.
    auto need = [&](size_t i, size_t count) { return i + count < w.size() + 1; };
    for (size_t i = 0; i < w.size();) {
        const std::string& k = w[i];
        Part p;
        if (k == "none") {
            ++i;
            continue;
        } else if (k == "current" || k == "noise") {
            if (!need(i + 1, 1) || !parseQuantity(w[i + 1], 'A', &p.a)) return fail(k + " needs a current, e.g. 0.5A");
            p.kind = k == "current" ? Kind::Current : Kind::Noise;
            i += 2;
        } else if (k == "resistance") {
            if (!need(i + 1, 1) || !parseQuantity(w[i + 1], 'O', &p.a) || p.a <= 0)
                return fail("resistance needs a value above 0, e.g. 10ohm");
            p.kind = Kind::Resistance;
            i += 2;
        } else if (k == "ramp") {
            if (!need(i + 1, 3) || !parseQuantity(w[i + 1], 'A', &p.a) || !parseQuantity(w[i + 2], 'A', &p.b) ||
                !parseQuantity(w[i + 3], 's', &p.t) || p.t < 0)
                return fail("ramp needs <from A> <to A> <time>, e.g. ramp 0.1A 1.5A 2s");
            p.kind = Kind::Ramp;
            i += 4;
        } else if (k == "square") {
            if (!need(i + 1, 3) || !parseQuantity(w[i + 1], 'A', &p.a) || !parseQuantity(w[i + 2], 'A', &p.b) ||
                !parseQuantity(w[i + 3], 's', &p.t) || p.t <= 0)
                return fail("square needs <low A> <high A> <period>, e.g. square 0.1A 2.5A 200ms");
            p.kind = Kind::Square;
            i += 4;
            // The duty is optional; the trailing % tells it from the keyword of the next part.
            if (i < w.size() && !w[i].empty() && w[i].back() == '%') {
                char* end = nullptr;
                const double d = std::strtod(w[i].c_str(), &end);
                if (*end != '%' || d < 0 || d > 100) return fail("square duty is 0% to 100%");
                p.duty = d / 100;
                ++i;
            }
        } else if (k == "csv") {
            if (!need(i + 1, 1)) return fail("csv needs a file");
            if (!sReadCsv(w[i + 1], &p.rows, &why)) return fail(why);
            p.kind = Kind::Csv;
            i += 2;
        } else {
            return fail("unknown load part '" + k + "' (current resistance ramp square noise csv none)");
        }
        l.parts_.push_back(std::move(p));
    }
    l.text_.clear();
    for (const auto& s : w) l.text_ += (l.text_.empty() ? "" : " ") + s;
    if (l.text_.empty()) l.text_ = "none";
    // The noise state belongs to the object, not the text, so a seed set earlier survives a new
    // load.
    l.rng_ = out->rng_;
    *out = std::move(l);
    return true;
}

double Load::amps(uint64_t tMs, double volts) {
    const double t = double(tMs) / 1000;
    double sum = 0;
    for (const auto& p : parts_) {
        switch (p.kind) {
            case Kind::Current: sum += p.a; break;
            case Kind::Resistance: sum += volts / p.a; break;
            // ramp 0.1A 1.5A 2s gives 0.1 + 1.4 * 0.5 = 0.8 A at 1 s. A zero time goes straight to
            // the end current, without the division.
            case Kind::Ramp: sum += p.t <= 0 || t >= p.t ? p.b : p.a + (p.b - p.a) * (t / p.t); break;
            // square 0.1A 2.5A 200ms at 250 ms: the remainder 0.05 s is below 0.5 * 0.2 s, so the
            // high current flows.
            case Kind::Square: sum += std::fmod(t, p.t) < p.duty * p.t ? p.b : p.a; break;
            case Kind::Noise: {
                // An xorshift step can't leave a zero state, which is why seed() replaces 0 by 1.
                // The top 53 bits match a double's precision.
                rng_ ^= rng_ << 13;
                rng_ ^= rng_ >> 7;
                rng_ ^= rng_ << 17;
                const double u = double(rng_ >> 11) / double(1ull << 53); // [0, 1)
                sum += p.a * (2 * u - 1);
                break;
            }
            case Kind::Csv: {
                // Finds the first row later than t and uses the one before it. Before the first
                // row the recording adds nothing; after the last it holds.
                auto it = std::upper_bound(p.rows.begin(), p.rows.end(), t,
                                           [](double x, const std::pair<double, double>& r) { return x < r.first; });
                if (it != p.rows.begin()) sum += std::prev(it)->second;
                break;
            }
        }
    }
    // Negative parts may lower the others, but the total stops at 0.
    return sum > 0 ? sum : 0;
}

} // namespace orvexsim
