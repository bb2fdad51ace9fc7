// Beacon answers heard during a discovery: only whole 128-byte records that
// name a sharing server pass, each server once, from this host only when the
// discovery is local, with no text field left unterminated.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/discovery/discovery_internal.h"

using namespace orvex;

namespace {

const uint32_t kLoopback = 0x0100007Fu; // 127.0.0.1
const uint32_t kHost = 0x0100000Au;     // 10.0.0.1, this host's address on the beacon's interface
const uint32_t kOther = 0x0200000Au;    // 10.0.0.2

std::vector<uint8_t> sAnswer(uint32_t type, uint32_t serial, uint32_t ip, uint32_t port, uint32_t model = 0x11) {
    linkSpec s;
    std::memset(&s, 0, sizeof s);
    s.type = type;
    s.serialNumber = serial;
    s.moduleAddress = 2;
    s.model = model;
    s.t.ip.ipAddress = ip;
    s.t.ip.ipPort = port;
    std::vector<uint8_t> b(sizeof s);
    std::memcpy(b.data(), &s, sizeof s);
    return b;
}

struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    bool localOnly;
    bool passed;
};

// Each case on a fresh discovery: what is refused, what passes.
TEST(BeaconAnswer, WhatPasses) {
    std::vector<uint8_t> topic = {'O', 'r', 'v', 'e', 'x', '2', '-', 'D', 'i', 's', 'c', 'o', 'v', 'e', 'r', 'y'};
    std::vector<uint8_t> longer = sAnswer(5, 1, kLoopback, 4000);
    longer.push_back(0);
    std::vector<uint8_t> shorter = sAnswer(5, 1, kLoopback, 4000);
    shorter.pop_back();
    const Case cases[] = {
        {"empty", {}, false, false},
        {"another discovery's request", topic, false, false},
        {"127 bytes", shorter, false, false},
        {"129 bytes", longer, false, false},
        {"type 0", sAnswer(0, 1, kLoopback, 4000), false, false},
        {"type 1 (USB)", sAnswer(1, 1, kLoopback, 4000), false, false},
        {"type 2 (TCP/IP)", sAnswer(2, 1, kLoopback, 4000), false, false},
        {"type 3 (serial port)", sAnswer(3, 1, kLoopback, 4000), false, false},
        {"type 8", sAnswer(8, 1, kLoopback, 4000), false, false},
        {"type 0xFFFFFFFF", sAnswer(0xFFFFFFFF, 1, kLoopback, 4000), false, false},
        {"type 4", sAnswer(4, 1, kOther, 4000), false, true},
        {"type 5", sAnswer(5, 1, kOther, 4000), false, true},
        {"type 6", sAnswer(6, 1, kOther, 4000), false, true},
        {"type 7", sAnswer(7, 1, kOther, 4000), false, true},
        {"local: loopback", sAnswer(5, 1, kLoopback, 4000), true, true},
        {"local: this host", sAnswer(5, 1, kHost, 4000), true, true},
        {"local: another host", sAnswer(5, 1, kOther, 4000), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        discovery::BeaconAnswers answers(c.localOnly, kHost);
        linkSpec s;
        std::memset(&s, 0xAA, sizeof s);
        EXPECT_EQ(answers.consider(c.payload.empty() ? nullptr : c.payload.data(), c.payload.size(), &s), c.passed);
        if (c.passed) {
            EXPECT_EQ(std::memcmp(&s, c.payload.data(), sizeof s), 0);
        } else {
            EXPECT_EQ(s.type, 0u);
        }
        EXPECT_EQ(answers.passedOn(), c.passed ? 1u : 0u);
    }
}

// A server heard 15 times passes once; a server differing only in its model is the same server; one that
// differs in type, serial number, address or port is another.
TEST(BeaconAnswer, EachServerOnce) {
    discovery::BeaconAnswers answers(false, kHost);
    linkSpec s;
    int passed = 0;
    for (int i = 0; i < 15; ++i) passed += answers.consider(sAnswer(5, 42, kOther, 4000).data(), 128, &s);
    EXPECT_EQ(passed, 1);
    EXPECT_FALSE(answers.consider(sAnswer(5, 42, kOther, 4000, 0x99).data(), 128, &s));
    EXPECT_TRUE(answers.consider(sAnswer(6, 42, kOther, 4000).data(), 128, &s));
    EXPECT_TRUE(answers.consider(sAnswer(5, 43, kOther, 4000).data(), 128, &s));
    EXPECT_TRUE(answers.consider(sAnswer(5, 42, kHost, 4000).data(), 128, &s));
    EXPECT_TRUE(answers.consider(sAnswer(5, 42, kOther, 4001).data(), 128, &s));
    EXPECT_EQ(answers.passedOn(), 5u);
}

// A foreign answer refused by a local discovery is not remembered: it is refused again, each time.
TEST(BeaconAnswer, ForeignAnswersAreNotRemembered) {
    discovery::BeaconAnswers answers(true, 0);
    linkSpec s;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(answers.consider(sAnswer(5, 1, kOther, 4000).data(), 128, &s));
    // With this host's address unknown, only loopback passes.
    EXPECT_FALSE(answers.consider(sAnswer(5, 1, 0, 4000).data(), 128, &s));
    EXPECT_TRUE(answers.consider(sAnswer(5, 1, kLoopback, 4000).data(), 128, &s));
    EXPECT_EQ(answers.passedOn(), 1u);
}

// Every byte after the transport fields filled with text, without a terminating zero: the record passed on
// ends in a zero, so no reader of a text field runs past it.
TEST(BeaconAnswer, UnterminatedTextIsTerminated) {
    std::vector<uint8_t> a = sAnswer(7, 9, kLoopback, 4000);
    for (size_t i = 32; i < a.size(); ++i) a[i] = 'x';
    discovery::BeaconAnswers answers(true, 0);
    linkSpec s;
    ASSERT_TRUE(answers.consider(a.data(), a.size(), &s));
    EXPECT_EQ(s.t.serial.portName[sizeof s.t.serial.portName - 1], 0);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(&s) + 32), sizeof s - 32 - 1);
    EXPECT_EQ(s.serialNumber, 9u);
    EXPECT_EQ(s.t.ip.ipPort, 4000u);
}

} // namespace
