// Power-delivery log records as people read them, for both faces that show
// them (orvex pd-log and the dashboard's log view): the message kind by its
// name, the data objects of capability messages and requests as voltage,
// current and power, and the time in seconds since the log started.
//
// A PdRecordFormatter belongs to one log: the first record it sees sets the
// log's start. It is not locked; its owner keeps it under the lock that
// guards the log.
#ifndef ORVEX_TOOLS_PD_RECORDS_H
#define ORVEX_TOOLS_PD_RECORDS_H

#include <Orvex.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cli {

// The kind of a logged message from its 16-bit header ("Source_Capabilities", "GoodCRC",
// "Extended_Control"), "Data 0x1E" for one without a name; "none" for fewer than 2 bytes.
std::string pdMessageKind(const std::vector<uint8_t>& payload);

// One 32-bit power data object of a capabilities message, decoded: "supply" (fixed, battery, variable,
// pps), voltages in volts, current in amperes, power in watts, and "text" ("fixed 5 V 3 A").
nlohmann::json pdPowerObject(uint32_t object);
// One request data object: "position" (the object asked for), operating and maximum current in amperes.
nlohmann::json pdRequestObject(uint32_t object);

class PdRecordFormatter {
  public:
    // The record as JSON: time (seconds since the log's first record), channel, timestamp (the module's, in
    // its microseconds), attribute1, attribute2, value, payload (hex), kind ("sample" for a sample record),
    // and objects (decoded data objects) where the kind has them.
    nlohmann::json json(const Vantrel::Orvex::Utilities::OX_PD_Packet& record);
    // One line: "   0.250 s  ch 0  Source_Capabilities  fixed 5 V 3 A; fixed 9 V 3 A; ...".
    std::string text(const Vantrel::Orvex::Utilities::OX_PD_Packet& record);

  private:
    bool started_ = false; // written by the owner only, as the first record arrives
    uint64_t start_ = 0;   // the first record's timestamp
    double seconds(uint64_t timestamp);
};

} // namespace cli

#endif
