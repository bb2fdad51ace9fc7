// The broker's bookkeeping without sockets: which client messages become
// requests, stream subscriptions, the gathering of byte-sequence writes with
// their ageing, blocked route packets, the turn-taking of clients, and where
// the sync task's answers go.
#include <gtest/gtest.h>

#include "common/share/share_internal.h"

using orvex::share::BrokerCore;
using orvex::share::BrokerJob;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kA = {'A'};
const Bytes kB = {'B'};

Bytes sFrame(uint8_t address, const Bytes& data) {
    Bytes f(data.size() + 2);
    f[0] = address;
    f[1] = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i) f[i + 2] = data[i];
    return f;
}

Bytes sReadFrame(uint8_t option) {
    return sFrame(2, {3, static_cast<uint8_t>(option | 0x40), 0x20});
}

// A byte-sequence chunk of a write to 3/32: 24 payload bytes (fewer for a last chunk) and its sequence byte.
Bytes sChunk(uint8_t sequenceByte, size_t payload = 24) {
    Bytes d{3, 0xA0, 0x20};
    d.insert(d.end(), payload, 0x5A);
    d.push_back(sequenceByte);
    return sFrame(2, d);
}

// Every job the core hands out, each answered as dropped so the next can follow.
std::vector<BrokerJob> sDrain(BrokerCore& core) {
    std::vector<BrokerJob> jobs;
    BrokerJob job;
    while (core.nextJob(&job)) {
        jobs.push_back(job);
        std::string who;
        std::vector<Bytes> replies;
        core.syncAnswer({{orvex::share::SERVER_CMD_DROPPED_PACKET, 0, 0}}, &who, &replies);
    }
    return jobs;
}

TEST(BrokerCore, InvalidMessagesAreDroppedWithoutATrace) {
    BrokerCore core;
    const std::vector<std::vector<Bytes>> bad = {
        {},                                 // nothing
        {kA},                               // identity only
        {kA, {}},                           // empty packet frame
        {kA, {2}},                          // one byte
        {kA, {2, 29, 0}},                   // size above 28
        {kA, {2, 3, 1, 2}},                 // size beyond the bytes that follow
        {kA, Bytes(31, 0)},                 // longer than any packet
        {{}, sReadFrame(1)},                // no identity
        {kA, sReadFrame(1), sReadFrame(2)}, // two packets in one message
    };
    for (const auto& m : bad) core.clientMessage(m);
    EXPECT_EQ(core.queuedJobs(), 0u);
    EXPECT_TRUE(core.subscribers().empty());
}

TEST(BrokerCore, BytesAfterThePacketAreNotPassedOn) {
    BrokerCore core;
    Bytes f = sReadFrame(1);
    f.push_back(0xEE);
    core.clientMessage({kA, f});
    auto jobs = sDrain(core);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].packets[0], sReadFrame(1));
}

TEST(BrokerCore, StreamEnableListsAClientOnce) {
    BrokerCore core;
    const Bytes enable = sFrame(2, {93, 129, 0x20, 2, 3, 12, 0});
    core.clientMessage({kA, enable});
    core.clientMessage({kA, enable});
    core.clientMessage({kB, enable});
    core.clientMessage({kA, sFrame(2, {93, 130, 0x20, 2, 3, 12, 0})}); // disable removes nobody
    EXPECT_EQ(core.subscribers(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(sDrain(core).size(), 4u) << "every stream request still goes to the module";
}

TEST(BrokerCore, RoutePacketsAreBlockedOrForwardedWithoutAReply) {
    BrokerCore core;
    core.clientMessage({kA, sFrame(0xAF, {1})});
    EXPECT_EQ(core.queuedJobs(), 0u) << "a route packet of one byte never reaches the module";
    core.clientMessage({kA, sFrame(0xAF, {1, 2})});
    BrokerJob job;
    ASSERT_TRUE(core.nextJob(&job));
    EXPECT_TRUE(job.identity.empty()) << "no reply is routed for it";
}

TEST(BrokerCore, ASixtyByteWriteIsHeldUntilItsLastChunk) {
    BrokerCore core;
    core.clientMessage({kA, sChunk(0x80)});
    core.clientMessage({kB, sReadFrame(1)});
    core.clientMessage({kA, sChunk(0x81)});
    core.clientMessage({kB, sReadFrame(2)});
    EXPECT_EQ(core.pendingTransfers(), 1u);
    core.clientMessage({kA, sChunk(0x02, 12)});
    EXPECT_EQ(core.pendingTransfers(), 0u);
    auto jobs = sDrain(core);
    ASSERT_EQ(jobs.size(), 3u);
    // B's two reads and A's whole write; the write goes out as one unit with its chunks in order.
    size_t writes = 0;
    for (const auto& j : jobs) {
        if (j.identity == "A") {
            ++writes;
            ASSERT_EQ(j.packets.size(), 3u);
            EXPECT_EQ(j.packets[0], sChunk(0x80));
            EXPECT_EQ(j.packets[1], sChunk(0x81));
            EXPECT_EQ(j.packets[2], sChunk(0x02, 12));
        } else {
            EXPECT_EQ(j.packets.size(), 1u);
        }
    }
    EXPECT_EQ(writes, 1u);
}

TEST(BrokerCore, ATransferOfMoreThan128ChunksCompletes) {
    BrokerCore core;
    for (int i = 0; i < 130; ++i) {
        const bool last = i == 129;
        core.clientMessage({kA, sChunk(static_cast<uint8_t>((last ? 0 : 0x80) | (i % 128)))});
    }
    auto jobs = sDrain(core);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].packets.size(), 130u);
}

// A skipped chunk is dropped, the transfer waits, and it is discarded at the 2001st UEI packet handled after it
// opened; until then the client's out-of-sequence packets are dropped, afterwards its requests pass again.
TEST(BrokerCore, ASkippedChunkLeavesATransferThatAgesOut) {
    BrokerCore core;
    core.clientMessage({kA, sChunk(0x80)});
    core.clientMessage({kA, sChunk(0x82)}); // skips 1
    EXPECT_EQ(core.pendingTransfers(), 1u);
    for (int i = 0; i < 1998; ++i) core.clientMessage({kB, sReadFrame(1)});
    EXPECT_EQ(core.pendingTransfers(), 1u) << "aged by 1999 packets, not yet gone";
    core.clientMessage({kB, sReadFrame(1)}); // the 2000th after opening: ttl reaches 0
    EXPECT_EQ(core.pendingTransfers(), 1u);
    core.clientMessage({kB, sReadFrame(1)}); // the 2001st discards it
    EXPECT_EQ(core.pendingTransfers(), 0u);
    sDrain(core);
    core.clientMessage({kA, sReadFrame(1)});
    auto jobs = sDrain(core);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].identity, "A");
}

TEST(BrokerCore, ClientsTakeTurnsAndOneRequestIsInFlight) {
    BrokerCore core;
    for (int i = 0; i < 3; ++i) core.clientMessage({kA, sReadFrame(1)});
    core.clientMessage({kB, sReadFrame(2)});
    std::string order;
    BrokerJob job;
    while (core.nextJob(&job)) {
        order += job.identity;
        BrokerJob second;
        EXPECT_FALSE(core.nextJob(&second)) << "one request at a time";
        std::string who;
        std::vector<Bytes> replies;
        core.syncAnswer({{orvex::share::SERVER_CMD_INCOMING_PACKETS, 0, 1}, sFrame(2, {3, 1, 0, 9})}, &who, &replies);
        EXPECT_EQ(who, job.identity);
        EXPECT_EQ(replies.size(), 1u);
    }
    EXPECT_EQ(order, "ABAA");
}

TEST(BrokerCore, AnswersAreFramedApartFromReplies) {
    BrokerCore core;
    core.clientMessage({kA, sReadFrame(1)});
    BrokerJob job;
    ASSERT_TRUE(core.nextJob(&job));
    std::string who;
    std::vector<Bytes> replies;
    // A reply of exactly one data byte is 3 bytes long, like a command frame; as a reply frame it stays a reply.
    core.syncAnswer({{orvex::share::SERVER_CMD_INCOMING_PACKETS, 0, 2}, {2, 1, 0x17}, sFrame(2, {3, 1, 0, 4})}, &who,
                    &replies);
    EXPECT_EQ(who, "A");
    EXPECT_EQ(replies, (std::vector<Bytes>{{2, 1, 0x17}, sFrame(2, {3, 1, 0, 4})}));
    // An answer nobody waits for goes nowhere.
    core.syncAnswer({{orvex::share::SERVER_CMD_INCOMING_PACKETS, 0, 1}, {2, 1, 0x17}}, &who, &replies);
    EXPECT_TRUE(who.empty());
}

TEST(BrokerCore, FlushForgetsWhatWaitsForReplies) {
    BrokerCore core;
    core.clientMessage({kA, sReadFrame(1)});
    core.clientMessage({kA, sReadFrame(2)});
    BrokerJob job;
    ASSERT_TRUE(core.nextJob(&job));
    core.flush();
    std::string who;
    std::vector<Bytes> replies;
    core.syncAnswer({{orvex::share::SERVER_CMD_INCOMING_PACKETS, 0, 1}, sFrame(2, {3, 1, 0, 4})}, &who, &replies);
    EXPECT_TRUE(who.empty()) << "the reply of a flushed request goes nowhere";
    EXPECT_FALSE(core.nextJob(&job)) << "the queued request was flushed too";
}

TEST(BrokerCore, OneClientCannotQueueWithoutBound) {
    BrokerCore core;
    for (size_t i = 0; i < orvex::share::kBrokerClientQueueMax + 50; ++i) core.clientMessage({kA, sReadFrame(1)});
    EXPECT_EQ(core.queuedJobs(), orvex::share::kBrokerClientQueueMax);
    core.clientMessage({kB, sReadFrame(2)});
    BrokerJob job;
    ASSERT_TRUE(core.nextJob(&job));
    EXPECT_EQ(job.identity, "A");
    core.jobLost();
    ASSERT_TRUE(core.nextJob(&job));
    EXPECT_EQ(job.identity, "B") << "the other client's request is next, not behind A's thousand";
}

} // namespace

namespace {

using orvex::share::kJobLifeMs;

// Answers the request in flight as unanswered by the module.
void sDropped(BrokerCore& core) {
    std::string who;
    std::vector<Bytes> replies;
    core.syncAnswer({{orvex::share::SERVER_CMD_DROPPED_PACKET, 0, 0}}, &who, &replies);
}

// Fault: a client queued ten requests to an address no module answers, then a write, and left; the server
// sent its write to the module 19.7 s later, while another client waited behind each unanswered request.
// A request that has waited longer than its client waits is dropped, never sent.
TEST(BrokerCore, ADepartedClientsWriteIsNeverSentLate) {
    BrokerCore core;
    for (int i = 0; i < 10; ++i) core.clientMessage({kA, sFrame(4, {3, 0x41, 0x20})}, 0);
    const Bytes write = sFrame(2, {3, 0x82, 0x20, 7});
    core.clientMessage({kA, write}, 2);
    BrokerJob job;
    ASSERT_TRUE(core.nextJob(&job, 0));
    EXPECT_EQ(job.deadline, kJobLifeMs) << "the module's reply is not awaited past the client's wait";
    sDropped(core); // the module did not answer by the deadline
    core.clientMessage({kB, sReadFrame(1)}, kJobLifeMs + 3);
    std::vector<std::string> sent;
    for (uint32_t now = kJobLifeMs + 3; core.nextJob(&job, now); now += 1) {
        sent.push_back(job.identity);
        EXPECT_NE(job.packets[0], write) << "the departed client's write went out";
        sDropped(core);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"B"})) << "only the other client's request is sent";
    EXPECT_EQ(core.droppedJobs(), 10u);
    EXPECT_EQ(core.queuedJobs(), 0u);
}

// Fault: a flood from many identities filled the broker, and every request of the other clients was then
// refused (0 answers of 336). A full broker makes room: the client with the most waiting loses its oldest.
TEST(BrokerCore, AFullBrokerStillTakesAnotherClientsRequest) {
    BrokerCore core;
    const size_t identities = orvex::share::kBrokerQueueMax / orvex::share::kBrokerClientQueueMax + 1;
    for (size_t i = 0; i < identities; ++i) {
        const Bytes id = {'F', static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        for (size_t j = 0; j < orvex::share::kBrokerClientQueueMax; ++j) core.clientMessage({id, sReadFrame(1)}, 0);
    }
    EXPECT_LE(core.queuedJobs(), orvex::share::kBrokerQueueMax);
    core.clientMessage({kB, sReadFrame(2)}, 1);
    bool served = false;
    BrokerJob job;
    for (size_t turn = 0; turn <= identities && core.nextJob(&job, 1); ++turn) {
        served = served || job.identity == "B";
        sDropped(core);
    }
    EXPECT_TRUE(served) << "the other client's request waits one turn at most, not forever";
}

// Fault: byte-sequence writes left unfinished from many identities kept every other client's byte-sequence
// write out until they aged. A full table lets the oldest unfinished write give way.
TEST(BrokerCore, UnfinishedTransfersOfOthersDoNotKeepAWriteOut) {
    BrokerCore core;
    for (size_t i = 0; i < orvex::share::kBrokerTransfersMax; ++i) {
        core.clientMessage({{'T', static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, sChunk(0x80)}, 0);
    }
    core.clientMessage({kB, sChunk(0x80)}, 1);
    core.clientMessage({kB, sChunk(0x01, 10)}, 2);
    BrokerJob job;
    ASSERT_TRUE(core.nextJob(&job, 2));
    EXPECT_EQ(job.identity, "B");
    EXPECT_EQ(job.packets.size(), 2u);
}

} // namespace

namespace {

// Where the module's packets that answer no request in flight go: to the client that last addressed their
// entity, to every client known when none did, and nowhere for the late reply of a request given up on
// (once, and only within its life).
TEST(BrokerCore, UnaskedPacketsGoToTheirEntitysClientOrToEveryClient) {
    BrokerCore core;
    const uint32_t t0 = 0xFFFFFF00u;                                      // the clock wraps during the cases
    core.clientMessage({kA, sFrame(2, {5, 0x81, 0x21, 0, 0, 0, 7})}, t0); // A runs app 1
    core.clientMessage({kB, sFrame(2, {5, 0x81, 0x22, 0, 0, 0, 8})}, t0); // B runs app 2
    core.clientMessage({kB, sReadFrame(1)}, t0);                          // B reads 3/1
    core.clientMessage({kA, sFrame(2, {6, 0x41, 0x20})}, t0);             // A reads 6/1/0
    core.requestUnanswered(sFrame(2, {6, 0x41, 0x20}), t0);               // ... and it got no answer in time
    const std::vector<std::string> a{"A"}, b{"B"}, both{"A", "B"}, none;
    struct Case {
        const char* what;
        Bytes frame;
        uint32_t at;
        std::vector<std::string> to;
    };
    const Case cases[] = {
        {"app 1's result to the client that ran it", sFrame(2, {5, 2, 1, 0, 0, 0, 8}), t0, a},
        {"app 2's result to the other", sFrame(2, {5, 2, 2, 0, 0, 0, 9}), t0, b},
        {"an entity's value to the client that addressed it, whatever the option", sFrame(2, {3, 7, 0, 1}), t0, b},
        {"an entity of another module address", sFrame(4, {5, 2, 1, 0, 0, 0, 8}), t0, both},
        {"an entity nobody addressed to every client", sFrame(2, {5, 2, 3, 0, 0, 0, 1}), t0, both},
        {"a packet that is not UEI to every client", sFrame(2, {23, 1, 2}), t0, both},
        {"the late reply of a request given up on to nobody", sFrame(2, {6, 1, 0, 4}), t0 + 100, none},
        {"the next packet of that entity to its client again", sFrame(2, {6, 1, 0, 4}), t0 + 200, a},
        {"an invalid frame nowhere", Bytes{2, 9, 1}, t0, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(core.unaskedTargets(c.frame, c.at), c.to);
    }
    // A late reply is known for a while only: after its life the packet is the module's own again.
    core.requestUnanswered(sFrame(2, {6, 0x41, 0x20}), t0);
    EXPECT_EQ(core.owedReplies(), 1u);
    EXPECT_EQ(core.unaskedTargets(sFrame(2, {6, 1, 0, 4}), t0 + orvex::share::kOwedLifeMs + 1), a);
    EXPECT_EQ(core.owedReplies(), 0u);
    // A client that is gone is forgotten: its entity's packets go to those left.
    core.removeClient("A");
    EXPECT_EQ(core.unaskedTargets(sFrame(2, {5, 2, 1, 0, 0, 0, 8}), t0), b);
    EXPECT_EQ(core.clients(), b);
}

// The lists of clients, entities and owed replies stay bounded however many clients come.
TEST(BrokerCore, UnaskedBookkeepingStaysBounded) {
    BrokerCore core;
    for (uint32_t i = 0; i < 3 * orvex::share::kBrokerClientsMax; ++i) {
        const Bytes id{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1};
        const Bytes request =
            sFrame(2, {static_cast<uint8_t>(10 + i % 200), 0x41, static_cast<uint8_t>(0x20 | i % 32)});
        core.clientMessage({id, request}, i);
        core.requestUnanswered(request, i);
    }
    EXPECT_EQ(core.clients().size(), orvex::share::kBrokerClientsMax);
    EXPECT_EQ(core.owedReplies(), orvex::share::kBrokerOwedMax);
}

} // namespace
