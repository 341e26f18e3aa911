// The device's filter of repeated requests, on an injected clock.
#include "tunnel/P2PSDK/MsgFilter.h"

#include <gtest/gtest.h>

#include "tunnel/tests/LogLines.h"

using namespace Orvik::Tou;
using Orvik::NATTraver::Address;
using TunnelTest::CLogLines;

namespace {

// The filter takes its time from a plain function, so the clock is a file-wide variable that the
// tests move by hand. It keeps its value from one test to the next; each test sets it before its
// first request.
uint64_t fakeNow = 0;
uint64_t fakeClock()
{
    return fakeNow;
}

// What the device does with a request: resend the stored answer, drop it,
// or hand it on (and mark it).
enum Outcome { resent, dropped, handled };

// The stored answer is looked up before the pending mark because storing an answer leaves the mark
// in place. The other way round, an answered request repeated within 20 s would be dropped instead
// of answered again.
Outcome receive(CMsgFilter& filter, int32_t cseq, StoredResponse* stored = nullptr)
{
    StoredResponse entry;
    if (filter.findResponse(cseq, entry)) {
        if (stored != nullptr) {
            *stored = entry;
        }
        return resent;
    }
    if (filter.isPending(cseq)) {
        return dropped;
    }
    filter.markPending(cseq);
    return handled;
}

TEST(MsgFilter, RepeatsWithinAndAfterTwentySeconds)
{
    // Each case: the request seen at 0, maybe answered at answerAt, then
    // repeated at repeatAt.
    struct Case {
        const char* name;
        long answerAt; // -1: not answered
        // Counted from the first request, not from the answer. In the last row the pending entry
        // is 25 s old and over at the repeat, but the answer is only 25000 - 15000 = 10 s old, so
        // it is resent.
        uint64_t repeatAt;
        Outcome outcome;
    } cases[] = {
        { "repeat 5 s after, no answer yet", -1, 5000, dropped },
        { "repeat just before the pending entry ends", -1, 19999, dropped },
        { "repeat 20 s after, no answer: new", -1, 20000, handled },
        { "repeat after the answer: the stored one", 1000, 3000, resent },
        { "repeat 20 s after the answer: new", 1000, 21000, handled },
        { "the answer outlives the pending entry", 15000, 25000, resent },
    };
    // Both kinds of entry end at exactly 20000 ms: a mark still holds at 19999 and is gone at
    // 20000, and an answer stored at 1000 is gone at 21000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMsgFilter filter(&fakeClock);
        fakeNow = 100000;
        ASSERT_EQ(handled, receive(filter, 42));
        if (c.answerAt >= 0) {
            fakeNow = 100000 + static_cast<uint64_t>(c.answerAt);
            filter.storeResponse(42, "HTTP/1.1 200 OK\r\nCSeq: 42\r\n\r\n", -1, nullptr);
        }
        fakeNow = 100000 + c.repeatAt;
        StoredResponse stored;
        EXPECT_EQ(c.outcome, receive(filter, 42, &stored));
        if (c.outcome == resent) {
            EXPECT_EQ("HTTP/1.1 200 OK\r\nCSeq: 42\r\n\r\n", stored.text);
            EXPECT_EQ(-1, stored.handle);
        }
    }
}

TEST(MsgFilter, StoredAnswerKeepsItsHandleAndPeerAndTheLatestText)
{
    CMsgFilter filter(&fakeClock);
    fakeNow = 5000;
    ASSERT_EQ(handled, receive(filter, 7));
    filter.storeResponse(7, "100", -1, nullptr);
    Address agent("127.0.0.9", 4321);
    // A second answer to the same CSeq replaces the text, the handle and the peer of the first, as
    // when a final 200 follows a 100.
    filter.storeResponse(7, "200", 33, &agent);
    StoredResponse stored;
    ASSERT_EQ(resent, receive(filter, 7, &stored));
    EXPECT_EQ("200", stored.text);
    EXPECT_EQ(33, stored.handle);
    EXPECT_STREQ("127.0.0.9", stored.peer.getIp());
    EXPECT_EQ(4321, stored.peer.getPort());
    EXPECT_EQ(5000u, stored.time);
}

// A flood of distinct CSeqs inside 20 s must not grow the tables without end.
TEST(MsgFilter, FloodIsBounded)
{
    CMsgFilter filter(&fakeClock);
    fakeNow = 1000;
    for (int32_t cseq = 0; cseq < 10 * CMsgFilter::maxEntries; ++cseq) {
        // One millisecond per request gives the entries distinct ages, so that "newest" below has
        // a clear meaning.
        ++fakeNow;
        receive(filter, cseq);
        filter.storeResponse(cseq, "answer", -1, nullptr);
    }
    // The limit holds for each table by itself, not for their sum.
    EXPECT_LE(filter.size(CMsgFilter::tablePending), static_cast<size_t>(CMsgFilter::maxEntries));
    EXPECT_LE(filter.size(CMsgFilter::tableResponse), static_cast<size_t>(CMsgFilter::maxEntries));
    // The newest entries stay.
    int32_t last = 10 * CMsgFilter::maxEntries - 1;
    EXPECT_EQ(resent, receive(filter, last));
}

TEST(MsgFilter, CheckOfAnUnknownTableLogsAndKeepsEverything)
{
    CLogLines log;
    CMsgFilter filter(&fakeClock);
    fakeNow = 0;
    filter.markPending(1);
    filter.storeResponse(1, "x", -1, nullptr);
    // Both entries are now 60 s old, far past their 20 s. That the sizes stay at 1 shows that an
    // unknown table number removes nothing and that size does not clean up by itself.
    fakeNow = 60000;
    filter.Check(2);
    EXPECT_TRUE(log.contains("msg type[2] is error type.\r\n")) << log.text();
    EXPECT_EQ(1u, filter.size(CMsgFilter::tablePending));
    EXPECT_EQ(1u, filter.size(CMsgFilter::tableResponse));
    // Checking one table must leave the overdue entry of the other alone.
    filter.Check(CMsgFilter::tablePending);
    EXPECT_EQ(0u, filter.size(CMsgFilter::tablePending));
    EXPECT_EQ(1u, filter.size(CMsgFilter::tableResponse));
}

} // namespace
