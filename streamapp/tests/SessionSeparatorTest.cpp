// The reader of a server connection: standard interleaving until a back
// channel asks for private frames, then the private framing, moved between
// passes and never within a standard packet still arriving.
#include "streamapp/rtsp/server/SessionSeparator.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Orvik {
namespace StreamApp {
namespace {

std::string standardPacket(int channel, const std::string& payload)
{
    std::string header = { '$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
        static_cast<char>(payload.size()) };
    return header + payload;
}

std::string privatePacket(int channel, const std::string& payload)
{
    std::string header = { '$', static_cast<char>(channel), static_cast<char>(payload.size() >> 24),
        static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
        static_cast<char>(payload.size()) };
    return header + payload;
}

const std::string setup = "SETUP rtsp://a/b/trackID=5 RTSP/1.0\r\nCSeq: 4\r\n\r\n";
const std::string play = "PLAY rtsp://a/b RTSP/1.0\r\nCSeq: 5\r\n\r\n";
const std::string talk(300, '\x5a');
const std::string rtp(12, '\x80');

// One record as read: channel -1 for a message, and its bytes.
struct Record {
    int channel;
    std::string bytes;
    bool operator==(const Record& other) const { return channel == other.channel && bytes == other.bytes; }
};

std::ostream& operator<<(std::ostream& out, const Record& record)
{
    return out << "{" << record.channel << ", " << record.bytes.size() << " bytes}";
}

struct SeparatorCase {
    const char* name;
    // The reads of the connection, in order.
    std::vector<std::string> reads;
    // The move is asked for while the records of this read are handed on
    // (-1: never).
    int askAfter;
    std::vector<Record> expected;
    // The pass at which the stream is found broken (-1: never).
    int brokenAt;
};

const SeparatorCase separatorCases[] = {
    { "StandardWithoutTheMove", { setup + standardPacket(10, rtp), standardPacket(10, rtp) }, -1,
        { { -1, setup }, { 10, standardPacket(10, rtp) }, { 10, standardPacket(10, rtp) } }, -1 },
    // The talk's first packet follows the PLAY answer.
    { "PrivateAfterTheSetup", { setup, play, privatePacket(10, talk) + privatePacket(10, talk) }, 0,
        { { -1, setup }, { -1, play }, { 10, talk }, { 10, talk } }, -1 },
    // What was read with the SETUP was cut the standard way already.
    { "TheRestOfThePassStaysStandard", { setup + standardPacket(0, rtp), privatePacket(10, talk) }, 0,
        { { -1, setup }, { 0, standardPacket(0, rtp) }, { 10, talk } }, -1 },
    // A standard packet arriving in parts is cut whole before the move.
    { "AStandardPacketInPartsEndsFirst",
        { setup + standardPacket(0, rtp).substr(0, 6), standardPacket(0, rtp).substr(6), privatePacket(10, talk) }, 0,
        { { -1, setup }, { 0, standardPacket(0, rtp) }, { 10, talk } }, -1 },
    // A private packet arriving in parts.
    { "APrivatePacketInParts", { setup, privatePacket(10, talk).substr(0, 100), privatePacket(10, talk).substr(100) },
        0, { { -1, setup }, { 10, talk } }, -1 },
    // Messages still pass between private packets.
    { "MessagesBetweenPrivatePackets", { setup, privatePacket(10, talk) + play + privatePacket(10, talk) }, 0,
        { { -1, setup }, { 10, talk }, { -1, play }, { 10, talk } }, -1 },
    // Standard framing after the move is refused, not misread.
    { "StandardAfterTheMoveIsRefused", { setup, "\x01\x02" + standardPacket(10, rtp) }, 0, { { -1, setup } }, 1 },
};

class SessionSeparator : public ::testing::TestWithParam<SeparatorCase> { };

TEST_P(SessionSeparator, CutsEachPassInItsFraming)
{
    const SeparatorCase& c = GetParam();
    CSessionSeparator separator;
    std::vector<Record> records;
    int broken = -1;
    for (size_t pass = 0; pass < c.reads.size() && broken < 0; ++pass) {
        const std::string& read = c.reads[pass];
        size_t done = 0;
        while (done < read.size()) {
            int room = 0;
            uint8_t* buffer = separator.GetBuffer(room);
            ASSERT_NE(nullptr, buffer);
            int n = std::min(room, static_cast<int>(read.size() - done));
            memcpy(buffer, read.data() + done, static_cast<size_t>(n));
            done += static_cast<size_t>(n);
            int count = separator.separate(n);
            if (count < 0) {
                broken = static_cast<int>(pass);
                break;
            }
            StreamSvr::SeparatedPacket* packets = separator.getPackets(count);
            for (int i = 0; i < count; ++i) {
                const StreamSvr::CMediaFrame& frame = packets[i].frame;
                records.push_back({ packets[i].channel,
                    std::string(reinterpret_cast<const char*>(frame.getBuffer()), frame.size()) });
                if (static_cast<int>(pass) == c.askAfter) {
                    separator.usePrivateFraming();
                }
            }
        }
    }
    EXPECT_EQ(c.expected, records);
    EXPECT_EQ(c.brokenAt, broken);
    EXPECT_EQ(c.askAfter >= 0 && c.reads.size() > 1, separator.privateFraming());
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionSeparator, ::testing::ValuesIn(separatorCases),
    [](const ::testing::TestParamInfo<SeparatorCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace StreamApp
} // namespace Orvik
