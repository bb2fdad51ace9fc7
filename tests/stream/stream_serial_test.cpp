// Serial streams against a pseudo-terminal pair: the stream opens the slave
// side as its port, the test plays the far end of the line on the master side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "aPacket.h"
#include "aStream.h"
#include "common/stream/stream_internal.h"
#include "aStreamSerial.h"
#include "platform/serial.h"
#include "tests/support/streams.h"

using namespace orvex;

namespace {

using orvex::test::Bytes;
using Creator = aErr (*)(const char*, uint32_t, uint8_t, uint32_t, uint32_t, aStream**);

// A pseudo-terminal pair; the stream under test opens `path`.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty() {
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        path = name;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    void closeMaster() {
        close(master);
        master = -1;
    }
    termios attrs() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
    void send(const Bytes& b) const { ASSERT_EQ(write(master, b.data(), b.size()), ssize_t(b.size())); }
    // Waits until the port side holds n unread bytes (the terminal hands writes on with a short delay).
    bool awaitInput(int n) const {
        for (int i = 0; i < 2000; ++i) {
            int held = 0;
            if (ioctl(slave, FIONREAD, &held) == 0 && held >= n) return true;
            usleep(1000);
        }
        return false;
    }
    // Everything the stream wrote that arrives within waitMs of quiet.
    Bytes drain(int waitMs = 100) const {
        Bytes out;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0) break;
            uint8_t buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

using orvex::test::readBytes;

// The results of that many one-byte reads.
std::vector<aErr> sGetResults(aStream* s, size_t calls) {
    std::vector<aErr> r;
    for (size_t i = 0; i < calls; ++i) {
        uint8_t b;
        r.push_back(aStream_Read(s, &b, 1));
    }
    return r;
}

Bytes sFrameOf(const Bytes& packet) {
    uint8_t frame[stream::kPacketizedFrameMax];
    size_t n = stream::buildFrame(packet.data(), packet.size(), frame);
    return Bytes(frame, frame + n);
}

Bytes sFullPacket() {
    Bytes p{4, 28};
    for (uint8_t i = 0; i < 28; ++i) p.push_back(uint8_t(i * 9)); // includes zeros and 0x11/0x13
    return p;
}

// Arguments refused before the port is touched, and ports that cannot be opened.
TEST(SerialCreate, RefusesBadArgumentsAndPorts) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    const std::string tooLong(260, 'x');
    struct Case {
        const char* name;
        uint32_t rate, seven, two;
        bool place;
        aErr expect;
    } cases[] = {
        {nullptr, 6, 0, 0, true, aErrParam},
        {pty.path.c_str(), 6, 0, 0, false, aErrParam},
        {pty.path.c_str(), 8, 0, 0, true, aErrRange},
        {pty.path.c_str(), 6, 2, 0, true, aErrMode},
        {pty.path.c_str(), 6, 0, 2, true, aErrMode},
        {"/dev/does-not-exist", 6, 0, 0, true, aErrIO},
        {tooLong.c_str(), 6, 0, 0, true, aErrIO},
        {"/dev/null", 6, 0, 0, true, aErrIO}, // opens, but is no serial line
    };
    for (Creator create : {aStream_CreateSerial, aStream_CreateSerial_Packetized}) {
        for (const Case& c : cases) {
            aStream* s = reinterpret_cast<aStream*>(1);
            EXPECT_EQ(create(c.name, c.rate, 0, c.seven, c.two, c.place ? &s : nullptr), c.expect)
                << (c.name ? c.name : "(null)") << " rate " << c.rate;
            if (c.place) {
                EXPECT_EQ(s, nullptr);
            }
        }
    }
    // The line settings were never changed by the refused attempts.
    termios t = pty.attrs();
    EXPECT_TRUE(t.c_lflag & ICANON);
}

TEST(SerialCreate, EveryRateCode) {
    const speed_t speeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
    Pty pty;
    for (uint32_t code = 0; code < 8; ++code) {
        aStream* s = nullptr;
        ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), code, 0, 0, 0, &s), aErrNone);
        termios t = pty.attrs();
        EXPECT_EQ(cfgetospeed(&t), speeds[code]) << code;
        EXPECT_EQ(cfgetispeed(&t), speeds[code]) << code;
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

// Raw line with the chosen framing while the stream lives; the port's own settings come back after.
TEST(SerialCreate, ConfiguresThePortAndGivesItBack) {
    for (Creator create : {aStream_CreateSerial, aStream_CreateSerial_Packetized}) {
        Pty pty;
        termios before = pty.attrs();
        cfsetispeed(&before, B9600);
        cfsetospeed(&before, B9600);
        before.c_cc[VMIN] = 1;
        before.c_cc[VTIME] = 5;
        before.c_cflag |= CRTSCTS;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
        before = pty.attrs();

        aStream* s = nullptr;
        ASSERT_EQ(create(pty.path.c_str(), 6, 1, 1, 1, &s), aErrNone);
        termios t = pty.attrs();
        // (A pseudo-terminal keeps 8 data bits and no parity whatever it is told;
        // the line word itself is checked in SerialLine below.)
        EXPECT_EQ(cfgetospeed(&t), B115200);
        EXPECT_TRUE(t.c_cflag & CSTOPB);
        EXPECT_TRUE(t.c_iflag & INPCK);
        EXPECT_TRUE(t.c_cflag & CRTSCTS) << "hardware flow control stays as the port had it";
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(t.c_iflag & (IXON | ICRNL | ISTRIP));
        EXPECT_FALSE(t.c_oflag & OPOST);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);

        termios after = pty.attrs();
        EXPECT_EQ(cfgetospeed(&after), B9600);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], 1);
        EXPECT_EQ(after.c_cc[VTIME], 5);
    }
}

// The line word for each framing choice (parity: 0 none, otherwise odd, checked when bit 0 is set).
TEST(SerialLine, DataStopAndParityBits) {
    struct Case {
        bool seven, two, parity, check;
        tcflag_t size;
    } cases[] = {
        {false, false, false, false, CS8}, {true, false, false, false, CS7}, {false, true, false, false, CS8},
        {false, false, true, true, CS8},   {false, false, true, false, CS8}, {true, true, true, true, CS7},
    };
    Pty pty;
    plat::SerialSettings base, out;
    ASSERT_EQ(plat::serialGetSettings(pty.slave, &base), aErrNone);
    for (const Case& c : cases) {
        plat::SerialLine line{19200, c.seven, c.two, c.parity, c.check};
        ASSERT_EQ(plat::serialComposeLine(&base, &line, &out), aErrNone);
        termios t;
        std::memcpy(&t, out.raw, sizeof t);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.two);
        EXPECT_EQ(bool(t.c_cflag & PARENB), c.parity);
        EXPECT_EQ(bool(t.c_cflag & PARODD), c.parity) << "parity is odd when on";
        EXPECT_EQ(bool(t.c_iflag & INPCK), c.check);
        EXPECT_EQ(cfgetospeed(&t), B19200);
    }
    plat::SerialLine odd{12345, false, false, false, false};
    EXPECT_EQ(plat::serialComposeLine(&base, &odd, &out), aErrRange);
}

TEST(SerialStream, PassesBytesBothWaysAndNeverWaits) {
    Pty pty;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &s), aErrNone);
    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);

    const Bytes all = {0x00, 0x11, 0x13, 0x0D, 0x0A, 0x03, 0x04, 0x7F, 0xFF};
    pty.send(all);
    EXPECT_EQ(readBytes(s, all.size()), all) << "raw mode passes every byte value unchanged";
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);

    EXPECT_EQ(aStream_Write(s, all.data(), all.size()), aErrNone);
    EXPECT_EQ(aStream_Write(s, all.data(), 1), aErrNone);
    EXPECT_EQ(aStream_Write(s, all.data(), 0), aErrNone);
    Bytes expect = all;
    expect.push_back(all[0]);
    EXPECT_EQ(pty.drain(), expect);

    // A write larger than the terminal's queues completes once the far end reads.
    Bytes big(64 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    Bytes got;
    std::thread reader([&] {
        while (got.size() < big.size()) {
            Bytes part = pty.drain(500);
            if (part.empty()) break;
            got.insert(got.end(), part.begin(), part.end());
        }
    });
    EXPECT_EQ(aStream_Write(s, big.data(), big.size()), aErrNone);
    reader.join();
    EXPECT_EQ(got, big);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// The reader can block in the wait instead of polling; a line that has gone away
// must not make the wait return at once for ever.
TEST(SerialStream, WaitBlocksUntilDataAndSleepsOnAHungUpLine) {
    using clock = std::chrono::steady_clock;
    Pty pty;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &s), aErrNone);
    EXPECT_EQ(aStream_Wait(s, 50), aErrTimeout);
    pty.send({0x42});
    EXPECT_EQ(aStream_Wait(s, 2000), aErrNone);
    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNone);
    EXPECT_EQ(b, 0x42);

    pty.closeMaster();
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrIO) << "the plain stream reports a failed port";
    auto t0 = clock::now();
    EXPECT_EQ(aStream_Wait(s, 100), aErrTimeout);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(80));
    EXPECT_EQ(aStream_Destroy(&s), aErrIO) << "the settings could not be given back to a line that is gone";
}

// ---- the framing ----------------------------------------------------------

TEST(SerialFraming, CrcAndStuffingVectors) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(stream::crc8(digits, sizeof digits), 0xA1);
    EXPECT_EQ(sFrameOf({2, 1, 0}), (Bytes{0x03, 0x02, 0x01, 0x02, 0x8B, 0x00}));
    EXPECT_EQ(sFrameOf({2, 0}), (Bytes{0x02, 0x02, 0x02, 0x91, 0x00}));
    Bytes full = sFrameOf(sFullPacket());
    EXPECT_EQ(full.size(), stream::kPacketizedFrameMax);
}

class PacketizedPty : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(pty.master, 0);
        ASSERT_EQ(aStream_CreateSerial_Packetized(pty.path.c_str(), 6, 0, 0, 0, &s), aErrNone);
    }
    void TearDown() override {
        if (s) {
            EXPECT_EQ(aStream_Destroy(&s), aErrNone);
        }
    }
    Pty pty;
    aStream* s = nullptr;
};

TEST_F(PacketizedPty, WritesOneFrameForEachCompletePacket) {
    const Bytes a{2, 1, 0}, b{2, 0};
    Bytes block = a;
    block.insert(block.end(), b.begin(), b.end());
    EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrNone);
    Bytes expect = sFrameOf(a);
    Bytes fb = sFrameOf(b);
    expect.insert(expect.end(), fb.begin(), fb.end());
    EXPECT_EQ(pty.drain(), expect);

    // A packet split across writes goes out once it is whole.
    const Bytes p{6, 3, 0x10, 0x00, 0x20};
    EXPECT_EQ(aStream_Write(s, p.data(), 3), aErrNone);
    // A quiet pause, not a sentinel: any byte written next would join the packet still being assembled.
    EXPECT_TRUE(pty.drain(50).empty());
    EXPECT_EQ(aStream_Write(s, p.data() + 3, 2), aErrNone);
    EXPECT_EQ(pty.drain(), sFrameOf(p));

    // Full size: 33 bytes on the line, one zero, at the end.
    const Bytes full = sFullPacket();
    EXPECT_EQ(aStream_Write(s, full.data(), full.size()), aErrNone);
    Bytes line = pty.drain();
    ASSERT_EQ(line.size(), stream::kPacketizedFrameMax);
    EXPECT_EQ(line.back(), 0);
    EXPECT_EQ(std::count(line.begin(), line.end(), 0), 1);

    // A byte written on its own is not framed.
    uint8_t raw = 0x55;
    EXPECT_EQ(aStream_Write(s, &raw, 1), aErrNone);
    EXPECT_EQ(pty.drain(), Bytes{0x55});
}

// A refused byte used to leave the half-built packet in place, so every later
// byte was refused too and nothing was ever sent again.
TEST_F(PacketizedPty, RefusedByteDoesNotStallLaterPackets) {
    const Bytes oversize{2, 29, 1, 2, 3};
    EXPECT_EQ(aStream_Write(s, oversize.data(), oversize.size()), aErrPacket);
    const Bytes zeroAddress{0, 1, 5};
    EXPECT_EQ(aStream_Write(s, zeroAddress.data(), zeroAddress.size()), aErrPacket);
    // The good packet is the sentinel: the line keeps the order of the writes, so the refused bytes went
    // nowhere exactly when its frame is all the line carries.
    const Bytes good{2, 1, 0};
    EXPECT_EQ(aStream_Write(s, good.data(), good.size()), aErrNone);
    EXPECT_EQ(pty.drain(), sFrameOf(good));
}

TEST_F(PacketizedPty, HandsOutThePacketOfAValidFrame) {
    const Bytes p{2, 3, 0x00, 0x11, 0x13};
    const Bytes frame = sFrameOf(p);
    pty.send(frame);
    ASSERT_TRUE(pty.awaitInput(int(frame.size())));
    // Every byte up to the delimiter, and the delimiter itself, answer "not ready".
    for (aErr e : sGetResults(s, frame.size())) {
        EXPECT_EQ(e, aErrNotReady);
    }
    EXPECT_EQ(aStream_Wait(s, 1000), aErrNone) << "a waiting packet makes the wait return at once";
    Bytes got(p.size());
    EXPECT_EQ(aStream_Read(s, got.data(), got.size()), aErrNone);
    EXPECT_EQ(got, p);
    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
}

TEST_F(PacketizedPty, FullSizePacketArrivesWhole) {
    const Bytes full = sFullPacket();
    pty.send(sFrameOf(full));
    EXPECT_EQ(readBytes(s, full.size()), full);
}

TEST_F(PacketizedPty, DamagedFrameIsDroppedAndTheNextOneCounts) {
    Bytes bad = sFrameOf({2, 1, 7});
    bad[bad.size() - 2] ^= 0x01; // the CRC
    pty.send(bad);
    pty.send(sFrameOf({2, 1, 9}));
    ASSERT_TRUE(pty.awaitInput(int(2 * bad.size())));
    std::vector<aErr> r = sGetResults(s, bad.size());
    ASSERT_EQ(aStream_Wait(s, 1000), aErrNone);
    for (size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(r[i], aErrNotReady) << i;
    EXPECT_EQ(r.back(), aErrPacket) << "the delimiter of the damaged frame";
    EXPECT_EQ(readBytes(s, 3), (Bytes{2, 1, 9}));
}

// The wait takes the line bytes that only feed the frame being received, so it
// answers "readable" only once a read has something to tell. It used to answer
// at once on noise without a delimiter while the read found nothing, and a
// reader then drained such noise at one byte per wake-up.
TEST_F(PacketizedPty, WaitTakesNoiseUntilAReadHasSomethingToTell) {
    Bytes line(2000, 0x55);
    line.push_back(0x00); // ends the noise as one frame that fails its check
    const Bytes p{2, 1, 9};
    const Bytes frame = sFrameOf(p);
    line.insert(line.end(), frame.begin(), frame.end());
    pty.send(line);
    ASSERT_TRUE(pty.awaitInput(int(line.size())));
    uint8_t b;
    ASSERT_EQ(aStream_Wait(s, 1000), aErrNone);
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrPacket) << "the noise, dropped as one frame";
    ASSERT_EQ(aStream_Wait(s, 1000), aErrNone);
    Bytes got(p.size());
    EXPECT_EQ(aStream_Read(s, got.data(), got.size()), aErrNone);
    EXPECT_EQ(got, p);
    EXPECT_EQ(aStream_Wait(s, 30), aErrTimeout);
}

TEST_F(PacketizedPty, HungUpLineLooksIdle) {
    pty.closeMaster();
    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    EXPECT_EQ(aStream_Wait(s, 30), aErrTimeout);
    EXPECT_EQ(aStream_Destroy(&s), aErrIO);
}

// The decoder on its own: every damaged frame is dropped with aErrPacket, and
// the next good one still passes.
TEST(SerialFraming, DecoderDropsDamagedFrames) {
    const Bytes good = sFrameOf({2, 2, 0xAA, 0xBB});
    Bytes badCrc = good;
    badCrc[badCrc.size() - 2] ^= 0x80;
    Bytes wrongSize = sFrameOf({2, 3, 0xAA, 0xBB}); // announces 3, carries 2
    Bytes truncated = {0x05, 0x02, 0x01, 0x00};     // code points past the end
    Bytes tooShort = {0x02, 0x02, 0x00};            // decodes to 1 byte
    Bytes overlong(40, 0x01);                       // 40 stuffed bytes
    overlong.push_back(0);
    // A valid 32-byte frame followed by extra bytes: what was kept would check.
    Bytes fullPlusJunk = sFrameOf(sFullPacket());
    fullPlusJunk.pop_back();
    fullPlusJunk.insert(fullPlusJunk.end(), {0x07, 0x07, 0x00});
    struct Case {
        const char* what;
        Bytes line;
        aErr atDelimiter;
    } cases[] = {
        {"good", good, aErrNotReady},
        {"bad crc", badCrc, aErrPacket},
        {"size byte disagrees", wrongSize, aErrPacket},
        {"truncated code", truncated, aErrPacket},
        {"too short", tooShort, aErrPacket},
        {"over-long run", overlong, aErrPacket},
        {"over-long after a valid frame", fullPlusJunk, aErrPacket},
        {"stray zeros", {0x00, 0x00}, aErrNotReady},
    };
    for (const Case& c : cases) {
        stream::PacketizedRx rx;
        stream::rxInit(&rx);
        aErr last = aErrNone;
        for (size_t i = 0; i < c.line.size(); ++i) {
            last = stream::rxFeed(&rx, c.line[i]);
            if (i + 1 < c.line.size()) {
                EXPECT_EQ(last, aErrNotReady) << c.what << " byte " << i;
            }
        }
        EXPECT_EQ(last, c.atDelimiter) << c.what;
        uint8_t b;
        EXPECT_EQ(stream::rxTake(&rx, &b), c.what == std::string("good")) << c.what;
        // Whatever came before, the next good frame is decoded.
        stream::rxInit(&rx);
        for (size_t i = 0; i < c.line.size(); ++i) stream::rxFeed(&rx, c.line[i]);
        while (stream::rxTake(&rx, &b)) {}
        for (uint8_t x : good) stream::rxFeed(&rx, x);
        Bytes out;
        while (stream::rxTake(&rx, &b)) out.push_back(b);
        EXPECT_EQ(out, (Bytes{2, 2, 0xAA, 0xBB})) << "after " << c.what;
    }
}

} // namespace
