// The simulated module as tests and orvex-sim start it: one or more modules
// (sim/module.h) behind the transports a real module offers, with the
// link-level duties around them and knobs to make the link misbehave.
//
// Transports:
//   - a TCP listener (plain link framing: address byte, size byte, data);
//     one connection is served at a time, and a new connection replaces the
//     one before it (the old one is closed);
//   - a pseudo-terminal (packetised framing: COBS over packet + CRC-8, 0x00
//     delimiter); the host opens ptyPath();
//   - a UDP discovery responder that answers the TCP/IP discovery request
//     for the controller. It joins a multicast group: run it only inside a
//     private network namespace in tests. A listener bound to one address
//     (the default: 127.0.0.1) answers from that address, since the host
//     connects to the answer's source: a loopback simulator is found at
//     127.0.0.1 by hosts on the same machine (the kernel refuses a loopback
//     source towards another host, which could not reach it anyway).
//
// Link duties, the same on every transport:
//   - a sync request (0xAD, size 0) is answered with an empty packet from the
//     controller's address; the controller is the first module of the
//     configuration (address 2 by default);
//   - route packets (0xAF, 1, v) are recorded (last value and count), never
//     answered; other odd-address packets are recorded and ignored;
//   - heartbeats (a, 2, 0, v) go out from the controller every
//     heartbeatMs with v counting up from 0 (modulo 256); the host's answers
//     (a, 2, 0, x) are counted, and matched when x-2 is the value of a
//     heartbeat sent on that link and not answered yet;
//   - every other packet goes to the module with that address, whose
//     replies are sent back on the link it came from; packets for an address
//     no module has are recorded and get no answer;
//   - Module::tick runs every tickMs; what it sends unasked goes to every
//     link that has a host on it (connected TCP peer, open pty slave).
//
// Everything runs on one I/O thread that start() creates and stop() joins.
// Every public member may be called from any thread at any time.
//
// Written independently of the library: nothing here includes a library
// header, so a framing mistake on one side shows up as a failing test.
#ifndef ORVEX_SIM_H
#define ORVEX_SIM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/module.h"

namespace orvexsim {

// One module to simulate.
struct ModuleConfig {
    std::string model = "hub8"; // built-in model name or path of a model file
    uint8_t address = 2;        // even and nonzero, unique in one simulator
    uint32_t serialNumber = 0;  // 0: the model's default (plus the position in the list
                                // when an earlier module already has that number)
    int behindPort = -1;        // a meter that sits behind this supplied port of the controller; -1: none
};

// What start() opens and how the link behaves.
struct Config {
    // The first entry is the controller. Empty: one "hub8" at address 2.
    std::vector<ModuleConfig> modules;

    bool tcp = true;                       // open the TCP listener
    std::string bindAddress = "127.0.0.1"; // IPv4 address the listener binds to
    uint16_t tcpPort = 0;                  // 0: system-chosen, read it with tcpPort()

    bool pty = false; // open a pseudo-terminal with packetised framing

    bool discovery = false; // open the UDP discovery responder
    std::string discoveryGroup = "232.2.2.2";
    uint16_t discoveryRequestPort = 9888; // 0: system-chosen, read it with discoveryPort()
    uint16_t discoveryReplyPort = 9889;   // replies go to the requester's address at this port
    std::string discoveryInterface;       // IPv4 address of the interface to join on; empty: any
    // Bytes of each discovery reply: 16 is the real reply; fewer cut it short, more pad it with zeros
    // (at most 65507, the largest UDP payload), so hosts can be fed replies of every size.
    uint32_t discoveryReplySize = 16;

    uint32_t heartbeatMs = 0; // 0: no heartbeats
    uint32_t tickMs = 5;      // Module::tick period (at least 1)
    // The modules' clock runs this many times as fast as real time (0.001 to
    // 1000): loads, rise times, temperatures, stream and log periods and
    // application delays follow it, so does every timestamp a module sends.
    // Not sped up: the link itself (heartbeats, reply delays, TCP and pty), the
    // host's own time-outs, and the tick period, so at high speeds one tick
    // covers more module time.
    double speed = 1.0;
};

// Which transport a record or a raw send concerns.
enum class Channel : uint8_t { kTcp = 1, kPty = 2, kAll = 3 };

// Direction of a recorded packet.
enum class Direction : uint8_t {
    kIn = 1,  // host to simulator
    kOut = 2, // simulator to host
};

// One packet that crossed a link, as the simulator saw it.
struct Record {
    uint64_t timeMs = 0; // CLOCK_MONOTONIC in milliseconds (std::chrono::steady_clock)
    Direction direction = Direction::kIn;
    Channel channel = Channel::kTcp;
    Packet packet;
};

// Running totals since start() or the last clear().
struct Counters {
    uint64_t packetsIn = 0;    // complete packets received (every kind)
    uint64_t packetsOut = 0;   // packets sent (every kind, garbage excluded)
    uint64_t bytesIn = 0;      // bytes read from the transports
    uint64_t bytesOut = 0;     // bytes written to the transports
    uint64_t syncRequests = 0; // 0xAD packets with size 0
    uint64_t syncAnswers = 0;  // empty packets sent in answer to them
    uint64_t routePackets = 0; // 0xAF packets with one data byte
    int lastRoute = -1;        // value of the last route packet, -1: none yet
    uint64_t heartbeatsSent = 0;
    uint64_t heartbeatAnswers = 0; // packets a, 2, 0, x from the host
    uint64_t heartbeatMatched = 0; // of those, x == v+2 of a heartbeat not answered before
    uint64_t moduleRequests = 0;   // packets handed to a Module
    uint64_t unknownAddress = 0;   // even-address packets no module has
    uint64_t repliesDropped = 0;   // replies eaten by the drop-every-Nth fault
    uint64_t framingErrors = 0;    // TCP size bytes above 28, pty frames that fail COBS/length/CRC
    uint64_t connectionsAccepted = 0;
    uint64_t discoveryRequests = 0;
    uint64_t discoveryReplies = 0;
};

class Simulator {
  public:
    Simulator();
    ~Simulator(); // stops
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the modules and opens the transports of the configuration, then
    // starts the I/O thread. False with a reason in *error (may be null) when a
    // model cannot be loaded, an address is odd, zero or repeated, a socket or
    // the pty cannot be opened, or the simulator already runs.
    bool start(const Config& config, std::string* error);
    // Closes every transport, joins the I/O thread and drops the modules.
    // Harmless when not running.
    void stop();
    bool running() const;

    // Port the TCP listener is bound to (also while unplugged); 0 without TCP.
    uint16_t tcpPort() const;
    // Path of the pty slave the host opens; empty without a pty.
    std::string ptyPath() const;
    // Port the discovery responder listens on; 0 without discovery.
    uint16_t discoveryPort() const;
    // Address of the controller (the first module); 0 when not running.
    uint8_t controllerAddress() const;

    // The module at that address, or null. Holding it after stop() is safe.
    std::shared_ptr<Module> module(uint8_t address) const;
    // Addresses of the modules, in configuration order.
    std::vector<uint8_t> addresses() const;
    // True while a TCP peer is connected.
    bool tcpConnected() const;
    // True while the host holds the pty slave open.
    bool ptyOpen() const;

    // ---- faults (from any thread; when a setter returns, nothing is still
    // being sent under the old setting) ------------------------------------
    // Silent: nothing at all is sent (no replies, sync answers, heartbeats or
    // unasked packets); received bytes are still read and recorded.
    void setSilent(bool silent);
    // Replies (module answers and sync answers) leave this many ms late, in order.
    void setReplyDelayMs(uint32_t ms);
    // Every Nth reply (counted over all links) is not sent; 0 turns it off.
    void setDropEveryNth(uint32_t n);
    // Changes the heartbeat period; 0 stops heartbeats.
    void setHeartbeatMs(uint32_t ms);
    // A stand-in for a module the configuration lacks: every packet to an even
    // address that no module has goes to the responder (on the I/O thread;
    // it must not call back into the Simulator), and what it appends to out
    // is sent back on the link the packet came from, as a module's replies
    // are. Tests script odd or faulty replies with it. An empty function
    // removes it.
    using Responder = std::function<void(const Packet& in, std::vector<Packet>& out)>;
    void setResponder(Responder responder);
    // Bytes written as they are (no framing, also on the pty) to each host as
    // soon as it arrives (a TCP connection accepted, the pty slave opened),
    // before anything else: a module that boots with noise on its line. Empty
    // (the default): nothing.
    void setGreeting(const std::vector<uint8_t>& bytes);
    // Deaf: nothing more is read from the transports, so what the host sends
    // stays in the kernel's buffers until they are full and the host's writes
    // stall (a peer that stopped reading). What was already received is still
    // handled; a TCP connection that breaks meanwhile is closed.
    void setDeaf(bool deaf);
    // Writes these bytes as they are (no framing, also on the pty). Answers
    // false when the channel has no host on it.
    bool sendRaw(const std::vector<uint8_t>& bytes, Channel channel = Channel::kAll);
    // Sends one packet with the channel's framing, whatever its address (an
    // odd one included). Data beyond 28 bytes is cut off.
    bool sendPacket(const Packet& packet, Channel channel = Channel::kAll);
    // Orderly close of the TCP connection (shutdown, then close): the host reads EOF.
    void closeConnection();
    // Abortive close (SO_LINGER 0, then close): the host sees a reset.
    void resetConnection();
    // Closes the listener and the connection: connects are refused.
    void unplug();
    // Listens again on the same address and port. False with a reason when the
    // port cannot be bound again.
    bool plug(std::string* error);
    bool plugged() const;

    // ---- the rig ----------------------------------------------------------------
    // Puts the module at that address behind the controller's supplied port
    // (it sees that port's power and current: a meter logs the negotiation);
    // port -1 takes it away. False with a reason for an unknown address or port.
    bool attach(uint8_t address, int port, std::string* error);
    // Changes the speed of the modules' clock (see Config::speed); the clock
    // goes on from where it is.
    bool setSpeed(double speed, std::string* error);
    double speed() const;
    // The modules' clock in ms (steady_clock at speed 1; since start() it
    // advances `speed` ms per real ms).
    uint64_t moduleTimeMs() const;

    // ---- inspection ---------------------------------------------------------
    Counters counters() const;
    // Recorded packets, oldest first (the newest 100000 are kept).
    std::vector<Record> records() const;
    // Raw bytes read from / written to one channel (the newest 1 MiB each).
    std::vector<uint8_t> bytesReceived(Channel channel) const;
    std::vector<uint8_t> bytesSent(Channel channel) const;
    // Forgets records, raw bytes and counters (lastRoute back to -1).
    void clear();

    // Waits until the predicate holds, re-testing it after every event of the
    // I/O thread; true when it held within timeoutMs. Do not call it from a
    // Module's handle or tick.
    bool waitFor(const std::function<bool()>& predicate, uint32_t timeoutMs) const;
    // Waits until a counter reaches atLeast, e.g.
    // waitFor(&Counters::syncRequests, 1, 1000).
    bool waitFor(uint64_t Counters::*counter, uint64_t atLeast, uint32_t timeoutMs) const;

  private:
    struct State;
    std::unique_ptr<State> d_; // internal locking; see simulator.cpp
};

// ---- framing helpers, shared by the simulator and its tests ---------------

// CRC-8 with reflected polynomial 0x31, initial value 0, no final XOR.
uint8_t crc8(const uint8_t* data, size_t size);
// Classic COBS encoding (no delimiter appended).
std::vector<uint8_t> cobsEncode(const uint8_t* data, size_t size);
// COBS decoding of one frame without its delimiter; false when a code byte
// points past the end.
bool cobsDecode(const uint8_t* data, size_t size, std::vector<uint8_t>* out);
// The whole line frame of one packet: COBS(address, size, data, CRC-8), 0x00.
std::vector<uint8_t> frameForLine(const Packet& packet);

// Receive side of the plain framing: feed bytes, collect packets. A size
// byte above 28 drops the packet begun and counts one error.
class PlainAssembler {
  public:
    // Appends every packet completed by these bytes to out; returns the number
    // of framing errors met.
    size_t feed(const uint8_t* data, size_t size, std::vector<Packet>& out);
    void reset();

  private:
    int stage_ = 0; // 0 address, 1 size, 2 data
    Packet current_;
    size_t want_ = 0;
};

// Receive side of the packetised framing: at most 32 stuffed bytes per frame
// are kept; a frame that fails COBS, its length or its CRC is dropped.
class LineDeframer {
  public:
    size_t feed(const uint8_t* data, size_t size, std::vector<Packet>& out);
    void reset();

  private:
    uint8_t frame_[32] = {};
    size_t count_ = 0;
    bool overlong_ = false;
};

} // namespace orvexsim

#endif
