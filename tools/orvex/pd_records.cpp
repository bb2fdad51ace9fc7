// Power-delivery log records decoded for people (pd_records.h). Message
// headers and data objects are read as USB Power Delivery lays them out:
// little-endian, a 16-bit header, then 32-bit data objects.
#include "pd_records.h"

#include <cstdio>
#include <map>

using Vantrel::Orvex::Utilities::OX_PD_Packet;
using json = nlohmann::json;

namespace cli {

namespace {

constexpr double kTicksPerSecond = 1e6; // the module's streaming timestamps count microseconds

// Needs at least two bytes: the index is unchecked, so sObjects, pdMessageKind and
// PdRecordFormatter::json test the size first. The low byte comes first, so bytes 61 11 give
// 0x1161: not extended, one data object, type 1.
uint16_t sHeader(const std::vector<uint8_t>& p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
bool sExtended(uint16_t header) {
    return (header >> 15) & 1;
}
unsigned sType(uint16_t header) {
    return header & 0x1F;
}
unsigned sObjectCount(uint16_t header) {
    return (header >> 12) & 7;
}

// An amount in thousandths as exact text with its symbol: 5000 -> "5 V", 20010 -> "20.01 V".
std::string sMilli(uint64_t thousandths, const char* symbol) {
    // Integer arithmetic keeps the text exact, where a double could show rounding noise.
    char text[48];
    uint64_t whole = thousandths / 1000, frac = thousandths % 1000;
    if (frac == 0)
        std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(whole), symbol);
    else {
        char digits[8];
        // Padding to three digits keeps the place value: for 20010 the fraction 10 becomes "010",
        // then "01" once the trailing zero goes. Without the padding it would read 20.1. The
        // fraction is not zero here, so a digit is left after trimming.
        std::snprintf(digits, sizeof digits, "%03llu", static_cast<unsigned long long>(frac));
        std::string d = digits;
        while (!d.empty() && d.back() == '0') d.pop_back();
        std::snprintf(text, sizeof text, "%llu.%s %s", static_cast<unsigned long long>(whole), d.c_str(), symbol);
    }
    return text;
}

// Two uppercase digits a byte with no separators, in payload order; an empty payload gives an
// empty string.
std::string sHex(const std::vector<uint8_t>& bytes) {
    std::string hex;
    for (uint8_t b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    return hex;
}

std::vector<uint32_t> sObjects(const std::vector<uint8_t>& p) {
    std::vector<uint32_t> objects;
    if (p.size() < 2) return objects;
    unsigned n = sObjectCount(sHeader(p));
    // The header's count is only a claim, so the payload size bounds the loop as well. A header
    // that announces three objects in a 10-byte payload yields two, since the third would need
    // bytes 10 to 13. An incomplete object at the end is dropped.
    for (unsigned i = 0; i < n && 2 + 4 * i + 4 <= p.size(); ++i) {
        size_t at = 2 + 4 * i;
        // Each byte is widened before its shift, as a top byte of 0x80 or more would not fit a
        // signed int when moved up by 24.
        objects.push_back(uint32_t(p[at]) | (uint32_t(p[at + 1]) << 8) | (uint32_t(p[at + 2]) << 16) |
                          (uint32_t(p[at + 3]) << 24));
    }
    return objects;
}

// Writes ten characters and the terminator, so a buffer shorter than 11 bytes would cut the word
// short.
void sHexWord(uint32_t v, char* out, size_t n) {
    std::snprintf(out, n, "0x%08X", v);
}

} // namespace

std::string pdMessageKind(const std::vector<uint8_t>& payload) {
    if (payload.size() < 2) return "none";
    uint16_t header = sHeader(payload);
    unsigned type = sType(header);
    unsigned objects = sObjectCount(header);
    // The same type number means different messages in the three tables: 1 is GoodCRC,
    // Source_Capabilities or Source_Capabilities_Extended. The tables are static, so they are
    // built once, on the first call, and only read afterwards.
    static const std::map<unsigned, const char*> control = {
        {1, "GoodCRC"},        {2, "GotoMin"},        {3, "Accept"},
        {4, "Reject"},         {5, "Ping"},           {6, "PS_RDY"},
        {7, "Get_Source_Cap"}, {8, "Get_Sink_Cap"},   {9, "DR_Swap"},
        {10, "PR_Swap"},       {11, "VCONN_Swap"},    {12, "Wait"},
        {13, "Soft_Reset"},    {16, "Not_Supported"}, {17, "Get_Source_Cap_Extended"},
        {18, "Get_Status"},    {19, "FR_Swap"},       {20, "Get_PPS_Status"}};
    static const std::map<unsigned, const char*> data = {
        {1, "Source_Capabilities"}, {2, "Request"},        {3, "BIST"},
        {4, "Sink_Capabilities"},   {5, "Battery_Status"}, {6, "Alert"},
        {7, "Get_Country_Info"},    {8, "Enter_USB"},      {15, "Vendor_Defined"}};
    static const std::map<unsigned, const char*> extended = {{1, "Source_Capabilities_Extended"},
                                                             {2, "Status"},
                                                             {3, "Get_Battery_Cap"},
                                                             {4, "Get_Battery_Status"},
                                                             {5, "Battery_Capabilities"},
                                                             {6, "Get_Manufacturer_Info"},
                                                             {7, "Manufacturer_Info"},
                                                             {8, "Security_Request"},
                                                             {9, "Security_Response"},
                                                             {10, "Firmware_Update_Request"},
                                                             {11, "Firmware_Update_Response"},
                                                             {12, "PPS_Status"},
                                                             {13, "Country_Info"},
                                                             {14, "Country_Codes"},
                                                             {15, "Sink_Capabilities_Extended"},
                                                             {16, "Extended_Control"},
                                                             {17, "EPR_Source_Capabilities"},
                                                             {18, "EPR_Sink_Capabilities"},
                                                             {19, "Vendor_Defined_Extended"}};
    // The extended bit is tested before the object count, because an extended message may carry a
    // count too and would otherwise be named from the data table. A message that is not extended
    // is a control message exactly when its count is zero.
    const auto& table = sExtended(header) ? extended : objects ? data : control;
    auto it = table.find(type);
    if (it != table.end()) return it->second;
    char text[32];
    // Tests in the same order as the table choice above, so the word matches the table that was
    // searched.
    std::snprintf(text, sizeof text, "%s 0x%02X", sExtended(header) ? "Extended" : objects ? "Data" : "Control", type);
    return text;
}

json pdPowerObject(uint32_t o) {
    char raw[16];
    sHexWord(o, raw, sizeof raw);
    json j = {{"object", raw}};
    // Turns any amount in thousandths into whole units, so it serves for currents and powers as
    // well as voltages.
    auto volts = [](uint64_t mv) { return static_cast<double>(mv) / 1000.0; };
    std::string text;
    // The top two bits select the supply type, and with it the layout of the remaining bits.
    // 0x0001912C has 0 there, then 100 steps of 50 mV and 300 steps of 10 mA: 5 V and 3 A.
    switch (o >> 30) {
        case 0: { // fixed supply: 50 mV and 10 mA steps
            uint64_t mv = ((o >> 10) & 0x3FF) * 50, ma = (o & 0x3FF) * 10;
            j.update({{"supply", "fixed"}, {"voltage", volts(mv)}, {"current", volts(ma)}});
            text = "fixed " + sMilli(mv, "V") + " " + sMilli(ma, "A");
            break;
        }
        case 1: { // battery: 50 mV and 250 mW steps
            uint64_t maxMv = ((o >> 20) & 0x3FF) * 50, minMv = ((o >> 10) & 0x3FF) * 50, mw = (o & 0x3FF) * 250;
            j.update({{"supply", "battery"},
                      {"voltageMax", volts(maxMv)},
                      {"voltageMin", volts(minMv)},
                      {"power", volts(mw)}});
            text = "battery " + sMilli(minMv, "V") + " to " + sMilli(maxMv, "V") + " " + sMilli(mw, "W");
            break;
        }
        case 2: { // variable supply: 50 mV and 10 mA steps
            uint64_t maxMv = ((o >> 20) & 0x3FF) * 50, minMv = ((o >> 10) & 0x3FF) * 50, ma = (o & 0x3FF) * 10;
            j.update({{"supply", "variable"},
                      {"voltageMax", volts(maxMv)},
                      {"voltageMin", volts(minMv)},
                      {"current", volts(ma)}});
            text = "variable " + sMilli(minMv, "V") + " to " + sMilli(maxMv, "V") + " " + sMilli(ma, "A");
            break;
        }
        // The fields are narrower here and sit elsewhere than in the other layouts. 0xC0DC213C
        // holds 110, 33 and 60, which reads "pps 3.3 V to 11 V 3 A".
        default: { // programmable supply: 100 mV and 50 mA steps
            uint64_t maxMv = ((o >> 17) & 0xFF) * 100, minMv = ((o >> 8) & 0xFF) * 100, ma = (o & 0x7F) * 50;
            j.update({{"supply", "pps"},
                      {"voltageMax", volts(maxMv)},
                      {"voltageMin", volts(minMv)},
                      {"current", volts(ma)}});
            text = "pps " + sMilli(minMv, "V") + " to " + sMilli(maxMv, "V") + " " + sMilli(ma, "A");
            break;
        }
    }
    // Only the fixed case sets "voltage"; the ranged ones set "voltageMax" and "voltageMin". The
    // fields read again below are therefore those of the fixed layout.
    if (j.contains("voltage") && j.contains("current")) {
        uint64_t mv = ((o >> 10) & 0x3FF) * 50, ma = (o & 0x3FF) * 10;
        // Millivolts times milliamperes are microwatts: 5000 * 3000 / 1e6 is 15 W. The text goes
        // through whole milliwatts and drops any remainder, so 5050 mV at 10 mA is 0.0505 here but
        // "0.05 W" in the text.
        j["power"] = static_cast<double>(mv * ma) / 1e6;
        text += " (" + sMilli(mv * ma / 1000, "W") + ")";
    }
    j["text"] = text;
    return j;
}

// 0x1304B12C gives position 1 and 300 steps of 10 mA in both current fields: "object 1 at 3 A (max
// 3 A)". The voltage is not in the result; it has to be looked up in the capabilities object at
// that position.
json pdRequestObject(uint32_t o) {
    char raw[16];
    sHexWord(o, raw, sizeof raw);
    uint64_t operating = ((o >> 10) & 0x3FF) * 10, maximum = (o & 0x3FF) * 10;
    unsigned position = (o >> 28) & 0xF;
    return {{"object", raw},
            {"position", position},
            {"current", static_cast<double>(operating) / 1000.0},
            {"currentMax", static_cast<double>(maximum) / 1000.0},
            {"text", "object " + std::to_string(position) + " at " + sMilli(operating, "A") + " (max " +
                         sMilli(maximum, "A") + ")"}};
}

double PdRecordFormatter::seconds(uint64_t timestamp) {
    // A separate flag marks the start because 0 is a valid first timestamp. The start stays fixed
    // for the formatter's lifetime, so a new log needs a new formatter.
    if (!started_) {
        started_ = true;
        start_ = timestamp;
    }
    // A timestamp before the start (the module restarted its clock) shows as a negative time, not a huge one.
    return (static_cast<double>(timestamp) - static_cast<double>(start_)) / kTicksPerSecond;
}

// The call changes state: the first record passed here, or through text(), becomes time zero.
// Inside the class the name json means this method, which is why the type is spelled
// nlohmann::json in the bodies.
json PdRecordFormatter::json(const OX_PD_Packet& r) {
    // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
    uint64_t ts = (uint64_t(r.timestampHigh) << 32) | r.timestampLow;
    nlohmann::json j = {{"time", seconds(ts)},
                        {"channel", r.channel},
                        {"timestamp", ts},
                        {"attribute1", r.attribute1},
                        {"attribute2", r.attribute2},
                        {"value", r.value},
                        {"payload", sHex(r.payload)},
                        {"kind", r.payload.empty() ? "sample" : pdMessageKind(r.payload)}};
    // Extended messages reuse the type numbers with other meanings, so their bytes must not be
    // decoded as power or request objects.
    if (r.payload.size() >= 2 && !sExtended(sHeader(r.payload))) {
        unsigned type = sType(sHeader(r.payload));
        std::vector<uint32_t> objects = sObjects(r.payload);
        // The check for objects also keeps control messages out: types 1, 2 and 4 without objects
        // are GoodCRC, GotoMin and Reject. When nothing is decoded the "objects" key is absent,
        // and text() relies on that.
        if (!objects.empty() && (type == 1 || type == 4)) { // capabilities: power data objects
            j["objects"] = nlohmann::json::array();
            for (uint32_t o : objects) j["objects"].push_back(pdPowerObject(o));
        } else if (!objects.empty() && type == 2) { // a request: one request data object
            j["objects"] = nlohmann::json::array({pdRequestObject(objects[0])});
        }
    }
    return j;
}

// Builds the line from json(), so both forms agree on time, kind and decoding, and either one may
// be called first.
std::string PdRecordFormatter::text(const OX_PD_Packet& r) {
    nlohmann::json j = json(r);
    char head[64];
    std::snprintf(head, sizeof head, "%9.3f s  ch %u  ", j["time"].get<double>(), r.channel);
    std::string line = std::string(head) + j["kind"].get<std::string>();
    // A sample has no message to show, so its value ends the line.
    if (r.payload.empty()) return line + "  value " + std::to_string(r.value);
    if (j.contains("objects")) {
        std::string sep = "  ";
        for (const auto& o : j["objects"]) {
            line += sep + o["text"].get<std::string>();
            sep = "; ";
        }
    } else {
        // Messages without decoded objects show the whole payload in hex, header bytes included.
        line += "  " + j["payload"].get<std::string>();
    }
    return line;
}

} // namespace cli
