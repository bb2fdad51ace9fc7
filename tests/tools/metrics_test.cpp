// The text of orvex serve's /metrics: metric names, values in base units and label escaping, at the
// smallest scale (the whole endpoint is tested against Prometheus by tests/integrations/).
#include <gtest/gtest.h>

#include "tools/orvex/metrics.h"

namespace {

struct ValueCase {
    int64_t raw;
    int exponent;
    const char* quantity;
    const char* text;
};

// Exact decimals, never a float's rounding: Prometheus parses them as they are.
const ValueCase kValues[] = {
    {5012000, -6, "voltage", "5.012"},
    {152000, -6, "current", "0.152"},
    {-500, -6, "current", "-0.0005"},
    {0, -6, "voltage", "0"},
    {34500000, -6, "temperature", "34.5"},
    {2000000, -6, "current", "2"},
    {1, -6, "energy", "0.0036"}, // 1 uWh = 3.6 mJ
    {1000000, -6, "energy", "3600"},
    {2500, -3, "resistance", "2.5"},
    {115200, 0, "symbolrate", "115200"},
    {7, 0, "time", "7"},
    {-2147483648LL, -6, "voltage", "-2147.483648"},
    {4294967295LL, -6, "power", "4294.967295"},
};

TEST(MetricsText, ValuesAreExactInBaseUnits) {
    for (const ValueCase& c : kValues)
        EXPECT_EQ(cli::metricValue(c.raw, c.exponent, c.quantity), c.text) << c.raw << " " << c.quantity;
}

struct NameCase {
    const char* cls;
    const char* option;
    const char* quantity;
    const char* name;
};

const NameCase kNames[] = {
    {"port", "vbusVoltage", "voltage", "orvex_port_vbus_voltage_volts"},
    {"system", "inputCurrent", "current", "orvex_system_input_current_amperes"},
    {"usbSystem", "dataHS1Voltage", "voltage", "orvex_usb_system_data_hs1_voltage_volts"},
    {"rail", "powerWatts", "power", "orvex_rail_power_watts"}, // the unit is not named twice
    {"system", "uptime", "time", "orvex_system_uptime_seconds"},
    {"port", "energy", "energy", "orvex_port_energy_joules"},
    {"port", "enabled", nullptr, ""}, // no unit: no metric
    {"port", "state", "bogus", ""},
};

TEST(MetricsText, NamesFollowPrometheusConventions) {
    for (const NameCase& c : kNames) EXPECT_EQ(cli::metricName(c.cls, c.option, c.quantity), c.name) << c.option;
}

TEST(MetricsText, LabelValuesAreEscaped) {
    EXPECT_EQ(cli::metricLabel("Hub\"2\"\\x\nend"), "Hub\\\"2\\\"\\\\x\\nend");
    EXPECT_EQ(cli::metricLabel("HubTwoByFour"), "HubTwoByFour");
}

} // namespace
