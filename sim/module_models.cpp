// The built-in models: the texts of sim/models/*.model, compiled in so that
// orvex-sim runs without its data files. sim_model_test checks that each text
// here equals its file byte for byte; edit the file and copy it here.
#include "sim/model.h"

namespace orvexsim {

namespace {

// The raw string opens right before the first # and closes after the last newline, so the
// byte-for-byte check covers every blank and line end; reindenting the text would break it. The 8
// ports recur as sub=8 in entity 18, as the count of entity 37 and as the eight 32-bit words of
// options 38 6 and 38 7, so they change together. The 12 slots of store 0 likewise match sub=12 of
// option 77 7, since slotLocked treats a slot beyond the subindexes as unlocked. Port state
// example: from 0x7, option 18 4 clears 0x6 and leaves 0x1, power without data.
const char* const k_hub8 = R"MODEL(# A USB hub with 8 downstream ports (model code 17).
#
# Format: one statement per line; '#' starts a comment. Numbers are decimal or
# 0x-hexadecimal; texts are "quoted" or hex:0a0b0c. See sim/sim_model.h.
model hub8 17
serial 0x2C1A0017
firmware 2.3.1
build 1187
streamrate 100
appdelay 5

# System (3). Address, version, model, serial, build and uptime are filled in
# by the module itself.
entity 3 1
option 3 1 u8 r 0
option 3 2 u8 rw 0
option 3 3 u8 rw 0
option 3 4 u8 rw 1 max=1
option 3 6 u8 rw 0 max=11
option 3 7 u32 r 0
option 3 8 u8 r 17
option 3 9 u32 r 0
option 3 10 none a
option 3 11 none a
option 3 12 u32 r 12040000
option 3 13 u8 r 0
option 3 14 u8 r 6
option 3 15 u8 rw 0 max=15
option 3 21 u32 r 310000
option 3 22 u32 r 0
option 3 27 i32 r 34500000
option 3 32 bytes rw "hub8" bytes=32
option 3 37 none a
option 3 40 u32 r 3
option 3 41 u32 r 0
option 3 43 u32 r 0
option 3 45 u32 r 1

# USB (18): one hub, the ports are subindexes 0..7.
entity 18 1 sub=8
option 18 1 u8 a
option 18 2 u8 a
option 18 3 u8 a
option 18 4 u8 a
option 18 5 u8 a
option 18 6 u8 a
option 18 7 i32 r 152000 sub=8
option 18 8 i32 r 5012000 sub=8
option 18 9 u32 rw 0
option 18 12 u8 a
option 18 14 u8 rw 0 max=2
option 18 15 u8 r 0
option 18 16 u32 rw 0
option 18 17 u32 rw 2000000 sub=8
option 18 18 u8 rw 0 max=3
option 18 19 u8 rw 0 max=3
option 18 20 u32 rw 0 sub=8
option 18 21 u8 a
option 18 22 u8 a
option 18 23 u8 a
option 18 24 u8 a
option 18 25 u8 r 2 sub=8
option 18 34 u32 r 0x7 sub=8
option 18 35 u32 r 0 sub=8
# Port state bits: 0 power, 1 high-speed data, 2 super-speed data.
effect 18 1 18 34 or 0x7
effect 18 2 18 34 clear 0x7
effect 18 3 18 34 or 0x6
effect 18 4 18 34 clear 0x6
effect 18 5 18 34 or 0x1
effect 18 6 18 34 clear 0x1
effect 18 12 18 35 set 0
effect 18 21 18 34 or 0x2
effect 18 22 18 34 clear 0x2
effect 18 23 18 34 or 0x4
effect 18 24 18 34 clear 0x4

# Ports (37), one entity per downstream port.
entity 37 8
option 37 1 i32 r 5012000
option 37 2 i32 r 152000
option 37 5 u8 rw 1 max=1
option 37 6 u8 rw 1 max=1
option 37 7 u8 rw 1 max=1
option 37 20 u32 r 0x7
option 37 21 u32 r 0
option 37 22 u32 rw 2000000 max=3000000
option 37 27 bytes rw "port0" "port1" "port2" "port3" "port4" "port5" "port6" "port7" bytes=32
option 37 38 i32 rw 0
option 37 39 none a
effect 37 39 37 38 set 0

# USB system (38): the hub as a whole.
entity 38 1
option 38 2 u8 rw 0 max=1
option 38 3 u32 rw 0
option 38 5 u32 rw 0xFF
option 38 6 u32list rw hex:0000000100000001000000010000000100000001000000010000000100000001
option 38 7 u32list r hex:0000000700000007000000070000000700000007000000070000000700000007

# Temperature (33).
entity 33 1
option 33 1 i32 r 34500000
option 33 2 i32 r 21000000
option 33 3 i32 r 41000000

# Store (77): store 0 holds programs, store 1 is scratch memory.
entity 77 2
option 77 1 u8 a
option 77 2 u8 a
option 77 3 u8 r 0 sub=12
option 77 7 u8 rw 0 sub=12 max=1
effect 77 1 77 3 set 1
effect 77 2 77 3 set 0
store 0 12 1024
store 1 1 1024

# Applications (5) answer with option 2 when they finish.
entity 5 4
option 5 1 u32 w 0
option 5 2 u32 s 0

# Timers (79).
entity 79 8
option 79 1 u32 rw 0
option 79 2 u8 rw 0 max=2

# I2C (8): one bus with a 256-byte memory at 0xA0.
entity 8 1
i2c 0 0xA0 eeprom "hub8 eeprom"

factory 0 "HUB8 REV C"
factory 1 hex:0011223344556677
)MODEL";

// The four channels fix several numbers at once: max=3 for the mux channel in option 6 2, sub=4
// for the voltages in 6 3, and sub=4 throughout the per-channel options of entity 18. The state
// bits in option 18 34 are those of the hub8 text: 0x1 power, 0x2 high-speed data, 0x4 super-speed
// data. There are no options 21 to 24 here, so the effects switch the two data bits only as the
// pair 0x6. The I2C address has to be even, because i2cDevice clears the lowest bit of a requested
// address before it compares.
const char* const k_typec_switch =
    R"MODEL(# A USB-C switch: one common port switched to one of four channels (model code 21).
# Format: see sim/sim_model.h.
model typec-switch 21
serial 0x2C1A0021
firmware 2.16.4
build 2204
streamrate 100
appdelay 5

entity 3 1
option 3 1 u8 r 0
option 3 2 u8 rw 0
option 3 3 u8 rw 0
option 3 4 u8 rw 1 max=1
option 3 6 u8 rw 0 max=11
option 3 7 u32 r 0
option 3 8 u8 r 21
option 3 9 u32 r 0
option 3 10 none a
option 3 11 none a
option 3 12 u32 r 5020000
option 3 22 u32 r 0
option 3 27 i32 r 31000000
option 3 32 bytes rw "typec-switch" bytes=32
option 3 37 none a
option 3 43 u32 r 0

# Mux (6): channel 0..3; channel voltages as subindexes.
entity 6 1
option 6 1 u8 rw 1 max=1
option 6 2 u8 rw 0 max=3
option 6 3 i32 r 5010000 sub=4
option 6 4 i32 rw 0
option 6 5 i32 rw 0
option 6 6 u8 rw 0 max=1
option 6 7 u32 r 0x1

# USB (18): the common port and four channels as subindexes 0..3.
entity 18 1 sub=4
option 18 1 u8 a
option 18 2 u8 a
option 18 3 u8 a
option 18 4 u8 a
option 18 5 u8 a
option 18 6 u8 a
option 18 7 i32 r 480000 sub=4
option 18 8 i32 r 5010000 sub=4
option 18 9 u32 rw 0
option 18 12 u8 a
option 18 17 u32 rw 3000000 sub=4
option 18 20 u32 rw 0 sub=4
option 18 25 u8 r 3 sub=4
option 18 26 u8 rw 0 sub=4 max=1
option 18 27 u8 rw 1 sub=4 max=1
option 18 28 u8 rw 1 sub=4 max=1
option 18 29 u8 rw 0 sub=4 max=1
option 18 30 i32 r 330000 sub=4
option 18 31 i32 r 0 sub=4
option 18 32 i32 r 1650000 sub=4
option 18 33 i32 r 0 sub=4
option 18 34 u32 r 0x7 sub=4
option 18 35 u32 r 0 sub=4
option 18 36 u8 rw 0 sub=4 max=1
option 18 37 u32 rw 0 sub=4
option 18 38 i32 r 0 sub=4
option 18 39 i32 r 0 sub=4
effect 18 1 18 34 or 0x7
effect 18 2 18 34 clear 0x7
effect 18 3 18 34 or 0x6
effect 18 4 18 34 clear 0x6
effect 18 5 18 34 or 0x1
effect 18 6 18 34 clear 0x1
effect 18 12 18 35 set 0

entity 77 1
option 77 1 u8 a
option 77 2 u8 a
option 77 3 u8 r 0 sub=4
option 77 7 u8 rw 0 sub=4 max=1
effect 77 1 77 3 set 1
effect 77 2 77 3 set 0
store 0 4 1024

entity 5 2
option 5 1 u32 w 0
option 5 2 u32 s 0

entity 8 1
i2c 0 0xA0 eeprom

factory 0 "TYPEC SWITCH REV B"
)MODEL";

// Option 36 45 is the switch that tickPdLog looks up; without it the logger returns at once.
// Option 36 47 supplies the value of the sample packet sent after each log entry, and entries go
// out under option 46. The three words of option 36 2 are the same objects that pdEntry puts into
// its source capabilities message, there with the low byte first: 0a01912c here is 2C 91 01 0A
// there. Change both or the log contradicts the option. The attributes subindex uses a whole byte,
// hence sub=256: partner with rule 3 is 0x40 + 3 = 67.
const char* const k_pd_meter = R"MODEL(# A power-delivery meter with two ports (model code 26). Logs the protocol
# traffic of a port while option 45 of its power-delivery entity is 1.
# Format: see sim/sim_model.h.
model pd-meter 26
serial 0x2C1A0026
firmware 2.18.0
build 3090
streamrate 50
pdlog 200
appdelay 5

entity 3 1
option 3 1 u8 r 0
option 3 2 u8 rw 0
option 3 3 u8 rw 0
option 3 4 u8 rw 1 max=1
option 3 7 u32 r 0
option 3 8 u8 r 26
option 3 9 u32 r 0
option 3 10 none a
option 3 11 none a
option 3 12 u32 r 20010000
option 3 22 u32 r 0
option 3 27 i32 r 36200000
option 3 32 bytes rw "pd-meter" bytes=32
option 3 37 none a
option 3 43 u32 r 0

# Power delivery (36), one per port. Data objects are addressed by an
# attributes subindex: bit 7 power role - 1, bit 6 partner, bits 0-5 rule.
entity 36 2
option 36 1 u32 rw 0 sub=256
option 36 2 u32list r hex:0a01912c0002d12c0003c0e6
option 36 3 u8 rw 1 sub=256 max=1
option 36 4 u8 r 1 sub=256
option 36 5 u8 r 3 sub=256
option 36 6 u32 rw 0x13c4b12c sub=256
option 36 7 u8 r 3
option 36 8 u32 r 0x00000101
option 36 9 u32list r hex:0000ea60
option 36 15 u8 a
option 36 16 u8 r 2
option 36 17 u8 r 3
option 36 18 u8 r 1
option 36 19 u8 r 1
option 36 20 u8 r 0
option 36 21 u8 r 3
option 36 22 u8 rw 1 min=1 max=2
option 36 23 u8 rw 1 min=1 max=2
option 36 24 u8 rw 0 max=3
option 36 25 u8 rw 0 max=3
option 36 26 u8 r 3
option 36 41 u32 rw 0
option 36 42 u8 a
option 36 43 u32 r 0
option 36 44 u8 rw 0 sub=8 max=1
option 36 45 u8 rw 0 max=1
option 36 46 bytes s
option 36 47 u32 s 20010000
option 36 49 u8 rw 3 max=3

# Ports (37).
entity 37 2
option 37 1 i32 r 20010000
option 37 2 i32 r 2250000
option 37 3 i32 r 0
option 37 4 i32 r 0
option 37 5 u8 rw 1 max=1
option 37 6 u8 rw 1 max=1
option 37 7 u8 rw 1 max=1
option 37 20 u32 r 0x3
option 37 21 u32 r 0
option 37 22 u32 rw 5000000
option 37 27 bytes rw "port" bytes=32
option 37 38 i32 rw 0
option 37 39 none a
option 37 45 u16 r 0x0101
option 37 46 u16 r 0
option 37 47 i32 r 1650000
option 37 48 i32 r 330000
effect 37 39 37 38 set 0

entity 77 1
option 77 1 u8 a
option 77 2 u8 a
option 77 3 u8 r 0 sub=4
option 77 7 u8 rw 0 sub=4 max=1
effect 77 1 77 3 set 1
effect 77 2 77 3 set 0
store 0 4 2048

entity 5 2
option 5 1 u32 w 0
option 5 2 u32 s 0

factory 0 "PD METER REV A"
)MODEL";

// Where a line gives two values, the first is for rail 0 and the second for rail 1, so the rails
// start at 5 V and 3.3 V. Option 32 15 is the product of options 32 1 and 32 2, in microwatts: 5 V
// times 120 mA is 600000, and 3.3 V times 80 mA is 264000. No effect line ties the three, so a new
// voltage or current here needs a new product too. The limits of option 32 11 allow 0 to 24 V,
// those of option 32 3 allow 0 to 3 A.
const char* const k_power_rail = R"MODEL(# A power module with two adjustable rails (model code 14).
# Format: see sim/sim_model.h.
model power-rail 14
serial 0x2C1A0014
firmware 2.9.3
build 1502
streamrate 100
appdelay 5

entity 3 1
option 3 1 u8 r 0
option 3 2 u8 rw 0
option 3 3 u8 rw 0
option 3 4 u8 rw 1 max=1
option 3 7 u32 r 0
option 3 8 u8 r 14
option 3 9 u32 r 0
option 3 10 none a
option 3 11 none a
option 3 12 u32 r 24000000
option 3 13 u8 r 0
option 3 14 u8 r 2
option 3 22 u32 r 0
option 3 27 i32 r 29000000
option 3 32 bytes rw "power-rail" bytes=32
option 3 37 none a
option 3 43 u32 r 0

# Rails (32): voltages in microvolts, currents in microamps.
entity 32 2
option 32 1 i32 r 5000000 3300000
option 32 2 i32 r 120000 80000
option 32 3 i32 rw 1000000 min=0 max=3000000
option 32 4 i32 r 31000000
option 32 5 u8 rw 0 max=1
option 32 7 u8 rw 0 max=1
option 32 8 u8 r 0
option 32 9 u8 rw 0 max=3
option 32 10 u32 r 0
option 32 11 i32 rw 5000000 3300000 min=0 max=24000000
option 32 12 i32 rw 0
option 32 13 i32 rw 0
option 32 14 i32 rw 24000000
option 32 15 i32 r 600000 264000
option 32 20 none a
effect 32 20 32 10 set 0

entity 33 2
option 33 1 i32 r 31000000 30500000
option 33 2 i32 r 22000000
option 33 3 i32 r 45000000

entity 34 4
option 34 1 u8 rw 0 max=1
option 34 2 i32 r 0

entity 77 1
option 77 1 u8 a
option 77 2 u8 a
option 77 3 u8 r 0 sub=4
option 77 7 u8 rw 0 sub=4 max=1
effect 77 1 77 3 set 1
effect 77 2 77 3 set 0
store 0 4 1024

entity 5 2
option 5 1 u32 w 0
option 5 2 u32 s 0

entity 8 1
i2c 0 0xA0 eeprom

factory 0 "POWER RAIL REV D"
)MODEL";

} // namespace

// Compares the name exactly, case included, and returns a fresh copy of the text, which the caller
// owns. Each name tested here equals the one on the text's own model line; keep the two alike when
// renaming. A new model needs both a constant above and a line here, otherwise its text is
// compiled in but cannot be reached.
std::string builtinModelText(const std::string& name) {
    if (name == "hub8") return k_hub8;
    if (name == "typec-switch") return k_typec_switch;
    if (name == "pd-meter") return k_pd_meter;
    if (name == "power-rail") return k_power_rail;
    // An unknown name is reported by an empty string, not by an exception. This cannot be mistaken
    // for a model, since none of the texts above is empty, but the caller has to test for it
    // before parsing.
    return std::string();
}

} // namespace orvexsim
