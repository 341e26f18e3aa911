/*
 * Drives a CDataSink from outside: frames go in through putPacket, and the effect is read from an
 * attached procedure, from the track and receiver getters, from return codes or from the captured
 * log. A sink has to be given init before it takes packets, and the last argument of init must be
 * true for the getters to answer. Attachments may come before init, which is when an impossible
 * pair of types shows up. Loss figures are kept per track index, the first argument of putPacket,
 * and reading them starts a new interval.
 */
#include "streamsvr/media/data/DataSink.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamsvr/tests/MediaSessionSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/SeparatorFeeder.h"
#include "streamsvr/tests/StreamLogCapture.h"

using namespace Orvik::StreamSvr;
using Orvik::StreamSvr::Rig::interleaved;
using Orvik::StreamSvr::RtpTest::rtpPacket;
using Orvik::StreamSvr::SessionTest::bytesOf;
using Orvik::StreamSvr::SessionTest::frameOf;
using Orvik::StreamSvr::SessionTest::withSsrc;
using Orvik::Test::CStreamLogCapture;

namespace {

// The data procedure's calls.
struct Delivered {
    std::vector<std::string> frames;
    void onFrame(int, CMediaFrame& frame) { frames.push_back(bytesOf(frame)); }
    // The procedure holds this object's address, so the object must stay in place as long as the
    // sink may deliver to it.
    CDataSink::DataProc proc() { return CDataSink::DataProc(&Delivered::onFrame, this); }
};

// A sink freed by stop when the test ends.
struct SinkHolder {
    // A plain owning pointer: a copied holder would call stop twice on the same sink.
    CDataSink* sink = new CDataSink;
    ~SinkHolder() { sink->stop(); }
    CDataSink* operator->() const { return sink; }
};

} // namespace

// A packet type takes one procedure at a time. The second attach is refused both before and after
// init, and detach succeeds once only.
TEST(DataSink, AttachmentsBeforeAndAfterInit)
{
    SinkHolder sink;
    Delivered same;
    Delivered other;
    CStreamLogCapture log;
    ASSERT_EQ(sink->attach(transformatTs, same.proc()), 0);
    EXPECT_EQ(sink->attach(transformatTs, other.proc()), -1);
    EXPECT_TRUE(log.contains("data sink has attached to this packettype:7"));
    CMediaFrame packet = frameOf("ts bytes");
    // Refused because init has not run. The frame must not reach the procedure either, or the
    // later comparison would find two entries instead of one.
    EXPECT_EQ(sink->putPacket(0, packet), -1);
    EXPECT_TRUE(log.contains("data sink has not been initilized!"));
    SdpInfo sdp;
    ASSERT_EQ(sink->init(transformatTs, &sdp, TransformatCreateProc(), false), 0);
    EXPECT_EQ(sink->attach(transformatTs, other.proc()), -1);
    // The source type itself passes unchanged.
    EXPECT_EQ(sink->putPacket(1, packet), 0);
    EXPECT_EQ(same.frames, std::vector<std::string>({ "ts bytes" }));
    EXPECT_EQ(sink->detach(transformatTs), 0);
    EXPECT_EQ(sink->detach(transformatTs), -1);
    // With nothing attached the packet is still accepted, so only the unchanged frame count shows
    // that the delivery stopped.
    EXPECT_EQ(sink->putPacket(1, packet), 0);
    EXPECT_EQ(same.frames.size(), 1u);
}

// attach does not check whether the sink can convert to the wanted type. It returns 0 here, and
// init fails later when it looks for a conversion from 7 to 3.
TEST(DataSink, AFailingPairFailsInitAndThePacketsAreRefused)
{
    SinkHolder sink;
    Delivered delivered;
    ASSERT_EQ(sink->attach(transformatTsOverRtp, delivered.proc()), 0);
    SdpInfo sdp;
    CStreamLogCapture log;
    EXPECT_EQ(sink->init(transformatTs, &sdp, TransformatCreateProc(), true), -1);
    EXPECT_TRUE(log.contains("get_transformat 7 to 3 for m_stream_sink failed."));
    CMediaFrame packet = frameOf("x");
    EXPECT_EQ(sink->putPacket(0, packet), -1);
}

// Counted as RFC 3550 does, which guards against a reordered packet being
// counted as lost.
TEST(DataSink, LossCountingOnPlainAndInterleavedPackets)
{
    // Loss is what was expected less what came. 100, 101, 104 spans five numbers with three
    // received, so 2 are lost; 65534, 1 skips 65535 and 0, also 2. In 100, 102, 101, 103 the late
    // 101 fills the gap that 102 opened, which leaves 0.
    const struct {
        const char* name;
        std::vector<uint16_t> sequences;
        int lost;
    } cases[] = {
        { "first packet counts no loss", { 100 }, 0 },
        { "a gap of two", { 100, 101, 104 }, 2 },
        { "wrap from 65535 to 0", { 65534, 65535, 0, 1 }, 0 },
        { "a gap across the wrap", { 65534, 1 }, 2 },
        { "sequence 0 first, then a gap", { 0, 3 }, 2 },
        { "a reordered packet is no loss", { 100, 102, 101, 103 }, 0 },
    };
    // The same sequences run twice: one bare RTP packet per frame, then all packets behind
    // interleave headers in a single frame. Both must give equal counts.
    for (bool framed : { false, true }) {
        for (const auto& c : cases) {
            SinkHolder sink;
            SdpInfo sdp;
            ASSERT_EQ(sink->init(transformatRtp, &sdp, TransformatCreateProc(), true), 0);
            std::string buffer;
            for (uint16_t sequence : c.sequences) {
                std::string packet = rtpPacket("payload", sequence);
                if (!framed) {
                    CMediaFrame frame = frameOf(packet);
                    sink->putPacket(2, frame);
                } else {
                    buffer += interleaved(4, packet);
                }
            }
            if (framed) {
                // Several interleaved packets in one buffer.
                CMediaFrame frame = frameOf(buffer);
                sink->putPacket(2, frame);
            }
            TrackInfo info;
            ASSERT_EQ(sink->getTrackInfo(2, info), 0);
            EXPECT_EQ(info.valueA, c.lost) << c.name << " framed " << framed;
            EXPECT_EQ(info.valueB, c.lost) << c.name << " framed " << framed;
            // The last number of every case is also its highest, so this holds for the reordered
            // case too.
            EXPECT_EQ(info.sequence, c.sequences.back()) << c.name;
            // valueA is the loss since the previous read and drops to 0 on the second one, while
            // valueB is the running total and stays.
            ASSERT_EQ(sink->getTrackInfo(2, info), 0);
            EXPECT_EQ(info.valueA, 0) << c.name;
            EXPECT_EQ(info.valueB, c.lost) << c.name;
        }
    }
}

// A packet whose interleave length passes the buffer's end used to step the
// walk past the end, which then read on beyond the buffer (found by the
// fuzz target).
TEST(DataSink, ACutOffInterleavedPacketEndsTheLossWalk)
{
    SinkHolder sink;
    SdpInfo sdp;
    ASSERT_EQ(sink->init(transformatRtp, &sdp, TransformatCreateProc(), true), 0);
    std::string cut = interleaved(4, rtpPacket(std::string(4000, 'x'), 9));
    // The second packet keeps 40 bytes, while its length field still announces more than 4000. Had
    // its sequence 9 been counted after 1, the loss would be 7 and the sequence 9.
    CMediaFrame frame = frameOf(interleaved(4, rtpPacket("payload", 1)) + cut.substr(0, 40));
    EXPECT_EQ(sink->putPacket(0, frame), 0);
    TrackInfo info;
    ASSERT_EQ(sink->getTrackInfo(0, info), 0);
    EXPECT_EQ(info.sequence, 1);
    EXPECT_EQ(info.valueB, 0);
}

// With false as the last argument init succeeds, but both getters return -1.
TEST(DataSink, TrackInfoNeedsRtcp)
{
    SinkHolder sink;
    SdpInfo sdp;
    ASSERT_EQ(sink->init(transformatRtp, &sdp, TransformatCreateProc(), false), 0);
    TrackInfo info;
    CStreamLogCapture log;
    EXPECT_EQ(sink->getTrackInfo(0, info), -1);
    EXPECT_TRUE(log.contains("invalid use of data sink's get track info!"));
    CRtcpParser::ReceiverInfo report;
    EXPECT_EQ(sink->getReceiverInfo(0, report), -1);
}

// The receiver report used to name source 0, carry the loss count as
// "fraction lost" and a 16-bit sequence: the sink keeps the sender's SSRC
// and the sequence cycles, and the fraction of each report interval.
TEST(DataSink, ReceiverInfoFollowsTheReceptionReportRules)
{
    SinkHolder sink;
    SdpInfo sdp;
    ASSERT_EQ(sink->init(transformatRtp, &sdp, TransformatCreateProc(), true), 0);
    auto put = [&sink](uint16_t sequence) {
        CMediaFrame frame = frameOf(withSsrc(rtpPacket("p", sequence), 0xCAFEF00D));
        sink->putPacket(1, frame);
    };
    CRtcpParser::ReceiverInfo report;
    // A track without packets still gives a report, with source 0.
    ASSERT_EQ(sink->getReceiverInfo(1, report), 0);
    EXPECT_EQ(report.sourceSsrc, 0u);
    // 65530 .. 65535, 0 .. 9 with 3 and 4 missing: 16 expected, 2 lost.
    for (uint32_t sequence = 65530; sequence < 65536 + 10; ++sequence) {
        if (sequence != 65536 + 3 && sequence != 65536 + 4) {
            // The cast drops the cycle, so 65536 goes out as 0 and the sink has to notice the wrap
            // itself.
            put(static_cast<uint16_t>(sequence));
        }
    }
    ASSERT_EQ(sink->getReceiverInfo(1, report), 0);
    EXPECT_EQ(report.sourceSsrc, 0xCAFEF00Du);
    // One wrap in the upper 16 bits, sequence 9 in the lower.
    EXPECT_EQ(report.highestSequence, 0x10009u);
    EXPECT_EQ(report.cumulativeLost, 2u);
    // The fraction is in 256ths: 2 of 16 gives 32.
    EXPECT_EQ(report.fractionLost, 2u * 256 / 16);
    // A clean interval: no fraction lost, the total stays.
    for (uint16_t sequence = 10; sequence < 20; ++sequence) {
        put(sequence);
    }
    ASSERT_EQ(sink->getReceiverInfo(1, report), 0);
    EXPECT_EQ(report.fractionLost, 0u);
    EXPECT_EQ(report.cumulativeLost, 2u);
    EXPECT_EQ(report.highestSequence, 0x10013u);
    uint32_t ssrc = 0;
    EXPECT_EQ(sink->getSenderSsrc(1, ssrc), 0);
    EXPECT_EQ(ssrc, 0xCAFEF00Du);
    // Track 2 received nothing, so it has no sender to name.
    EXPECT_EQ(sink->getSenderSsrc(2, ssrc), -1);
}

// Option 0 also needs a value pointer that is not null and a length that is not 0.
TEST(DataSink, OnlyOptionZeroIsKnown)
{
    SinkHolder sink;
    int32_t value = 1;
    EXPECT_EQ(sink->setOption(0, &value, 4), 0);
    EXPECT_EQ(sink->setOption(1, &value, 4), -1);
    EXPECT_EQ(sink->setOption(0, nullptr, 4), -1);
    EXPECT_EQ(sink->setOption(0, &value, 0), -1);
}
