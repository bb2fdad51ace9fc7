// The catalogue's units (units.def through Catalogue.h): every option of the
// simulated models that carries a physical quantity has a unit, the scaled
// values are exact decimals (no rounding through a double), and a person's
// text carries a sensible prefix. Raw values themselves are untouched: the
// presentation calls take the integer a get gave and never a module.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Catalogue.h"

namespace cat = Vantrel::Orvex::Catalogue;

namespace {

const cat::OptionInfo* sOption(const char* path) {
    cat::Target t;
    EXPECT_EQ(cat::resolve(path, &t), aErrNone) << path;
    return t.option;
}

std::string sFormat(const cat::OptionInfo* o, int64_t raw) {
    char text[96];
    size_t n = cat::formatValue(o, raw, text, sizeof text);
    EXPECT_LT(n, sizeof text);
    return text;
}

std::string sScaled(const cat::OptionInfo* o, int64_t raw) {
    char text[64];
    cat::scaledText(o, raw, text, sizeof text);
    return text;
}

// Names that say the option carries a quantity: a voltage, current, power, temperature or time.
bool sQuantityName(const std::string& option, const std::string& cls) {
    if (cls == "temperature") return true;
    for (const char* end : {"Voltage", "Current", "Power", "Temperature", "Setpoint", "Limit", "Max", "Min"}) {
        const std::string e = end;
        if (option.size() >= e.size() && option.compare(option.size() - e.size(), e.size(), e) == 0) return true;
    }
    return option == "uptime" || option == "voltage" || option == "current" || option == "power" ||
           option == "temperature";
}

} // namespace

// The fault: every value reached a person as a bare register integer.
// Every numeric option the simulated models carry whose name names a quantity has a unit.
TEST(CatalogueUnits, EveryQuantityOfTheSimulatedModelsHasAUnit) {
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("/tests/"));
    int checked = 0;
    for (const char* model : {"hub8", "pd-meter", "power-rail", "typec-switch"}) {
        std::ifstream in(root + "/sim/models/" + model + ".model");
        ASSERT_TRUE(in) << model;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kw, type;
            unsigned command = 0, code = 0;
            if (!(words >> kw) || kw != "option" || !(words >> command >> code >> type)) continue;
            if (type != "i32" && type != "u32" && type != "u16") continue;
            const cat::ClassInfo* cls = cat::findClassByCommand(uint8_t(command));
            ASSERT_NE(cls, nullptr) << line;
            const cat::OptionInfo* o = nullptr;
            for (size_t i = 0; i < cls->optionCount; ++i)
                if (cls->options[i].code == code) o = &cls->options[i];
            if (!o || !sQuantityName(o->name, cls->name)) continue;
            if (std::string(o->name) == "powerLimitState") continue; // a state word, not a quantity
            EXPECT_NE(o->unit, nullptr) << model << ": " << cls->name << "." << o->name;
            ++checked;
        }
    }
    EXPECT_GT(checked, 25);
}

// The scales of the simulated hub's and meter's values, as a person reads them, exactly.
TEST(CatalogueUnits, ScaledValuesAreExactWithAPrefix) {
    struct Case {
        const char* path;
        int64_t raw;
        const char* shown;  // formatValue
        const char* scaled; // scaledText, in the base unit
    };
    const Case cases[] = {
        {"port.vbusVoltage", 5012000, "5.012 V", "5.012"},
        {"port.vbusCurrent", 152000, "152 mA", "0.152"},
        {"port.vbusCurrent", -500, "-500 µA", "-0.0005"},
        {"port.vbusCurrent", 0, "0 A", "0"},
        {"port.vbusVoltage", 20010000, "20.01 V", "20.01"},
        {"port.currentLimit", 2000000, "2 A", "2"},
        {"usb.portVoltage[0]", 5012000, "5.012 V", "5.012"},
        {"system.temperature", 34500000, "34.5 °C", "34.5"},
        {"system.temperature", -1250000, "-1.25 °C", "-1.25"},
        {"temperature.value", 41000000, "41 °C", "41"},
        {"system.inputVoltage", 12040000, "12.04 V", "12.04"},
        {"system.inputVoltage", 4294967295, "4.294967295 kV", "4294.967295"},
        {"rail.power", 600000, "600 mW", "0.6"},
        {"rail.voltage", 5000001, "5.000001 V", "5.000001"},
        {"system.uptime", 3600, "3600 s", "3600"},
        {"usb.enumerationDelay", 1500, "1.5 s", "1.5"},
        {"usb.enumerationDelay", 20, "20 ms", "0.02"},
        {"port.enabled", 1, "enabled", "1"},
        {"port.enabled", 0, "disabled", "0"},
        {"port.enabled", 7, "7", "7"},
        {"port.state", 7, "0x7 (power, high-speed data, super-speed data)", "7"},
        {"port.state", 0x21, "0x21 (power, bit 5)", "33"},
        {"port.state", 0, "0x0 (none)", "0"},
        {"system.serialNumber", 0x2C1A0017, "739901463", "739901463"},
    };
    for (const Case& c : cases) {
        const cat::OptionInfo* o = sOption(c.path);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(sFormat(o, c.raw), c.shown) << c.path << " " << c.raw;
        EXPECT_EQ(sScaled(o, c.raw), c.scaled) << c.path << " " << c.raw;
        EXPECT_EQ(cat::scaledValue(o, c.raw), std::stod(c.scaled)) << c.path;
    }
}

TEST(CatalogueUnits, UnitsNameTheirQuantityAndScale) {
    const cat::OptionInfo* v = sOption("port.vbusVoltage");
    ASSERT_NE(v->unit, nullptr);
    EXPECT_STREQ(v->unit->symbol, "V");
    EXPECT_STREQ(v->unit->quantity, "voltage");
    EXPECT_EQ(v->unit->exponent, -6);
    EXPECT_FALSE(v->unit->guessed); // the models' 5012000 on a 5 V port confirms it
    const cat::OptionInfo* vconn = sOption("port.vconnVoltage");
    ASSERT_NE(vconn->unit, nullptr);
    EXPECT_TRUE(vconn->unit->guessed);
    EXPECT_EQ(sOption("system.serialNumber")->unit, nullptr);
    EXPECT_EQ(sOption("port.name")->unit, nullptr);
    // A code and a bit: names, and the read and the write of one option share them.
    const cat::OptionInfo* enabled = sOption("port.enabled");
    EXPECT_EQ(enabled->codeCount, 2u);
    EXPECT_FALSE(enabled->codeBits);
    EXPECT_STREQ(cat::codeName(enabled, 1), "enabled");
    EXPECT_EQ(cat::codeName(enabled, 2), nullptr);
    EXPECT_TRUE(sOption("port.state")->codeBits);
    EXPECT_EQ(cat::codeName(nullptr, 0), nullptr);
}

TEST(CatalogueUnits, SignedAndUnsignedWordsAndShortBuffers) {
    EXPECT_EQ(cat::rawValue(sOption("port.vbusCurrent"), 0xFFFFFE0Cu), -500);
    EXPECT_EQ(cat::rawValue(sOption("system.inputVoltage"), 0xFFFFFFFFu), 4294967295);
    EXPECT_EQ(cat::rawValue(nullptr, 7), 7);
    // snprintf-style: the whole length comes back, the text is cut and terminated.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(cat::formatValue(sOption("port.vbusVoltage"), 5012000, small, sizeof small), 7u);
    EXPECT_STREQ(small, "5.0");
    EXPECT_EQ(cat::formatValue(sOption("port.vbusVoltage"), 5012000, nullptr, 0), 7u);
    char text[32];
    cat::formatValue(nullptr, -42, text, sizeof text);
    EXPECT_STREQ(text, "-42");
    cat::formatValue(sOption("port.vbusCurrent"), INT64_MIN, text, sizeof text);
    EXPECT_EQ(std::string(text).rfind("-9223372.036854775808 MA", 0), 0u) << text; // the extreme stays exact
}
