/*
 * Feeds private frames to the transformat that strips them to their raw payload, and checks the
 * bytes, the frame fields carried over and the refusal of frames that are too short. A frame is a
 * 24-byte header, extension records whose length stands in byte 22, the payload and an 8-byte
 * trailer. inputData takes a frame and returns 1 when output is ready; getOutput hands it out once
 * and then returns -1.
 */
#include "streamapp/rtsp/VX2RawTransformat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/tests/MediaFrameSupport.h"

namespace Orvik {
namespace StreamApp {
namespace {

using StreamSvr::FrameTest::bytesOf;
using StreamSvr::FrameTest::frameOf;
using StreamSvr::CMediaFrame;
using StreamSvr::transformatRaw;
using StreamSvr::transformatVX;

TEST(VX2RawTransformatTest, PayloadBehindTheExtension)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType('P'); // the data-check record alone: 8 bytes
    std::string payload;
    // Rising byte values make a payload cut at a wrong offset show up, and the first of them is a
    // zero byte, at which string handling would stop.
    for (int i = 0; i < 92; ++i) {
        payload += static_cast<char>(i);
    }
    std::string bytes = VxavTest::vxavFrame(builder, payload);
    // 24 header + 8 extension + 92 payload + 8 trailer = 132, so the payload starts at 32.
    ASSERT_EQ(132u, bytes.size());
    ASSERT_EQ(8, bytes[22]);
    CMediaFrame frame = frameOf(bytes);
    frame.setType('P');
    frame.setTimestamp(1234);
    frame.setSequence(77);
    frame.setLevel(3);
    CVX2RawTransformat transformat(transformatVX, transformatRaw);
    ASSERT_EQ(1, transformat.inputData(0, frame));
    // The channel hands in a frame that is not empty.
    CMediaFrame out(frame);
    ASSERT_EQ(0, transformat.getOutput(0, out));
    EXPECT_EQ(bytes.substr(32, 92), bytesOf(out));
    EXPECT_EQ('P', out.getType());
    EXPECT_EQ(1234, out.getTimestamp());
    EXPECT_EQ(77, out.getSequence());
    EXPECT_EQ(3, out.getLevel());
    // The size kept in the packet must follow the payload, not the 132 bytes that came in.
    EXPECT_EQ(92, out.getPacket().getFrameSize());
    EXPECT_EQ(-1, transformat.getOutput(0, out));
}

// A frame shorter than header, records and trailer gave a negative length.
TEST(VX2RawTransformatTest, ShortFramesAreRefused)
{
    StreamSvr::CVxavFrameBuilder builder;
    std::string whole = VxavTest::vxavFrame(builder, "");
    // With an empty payload this is the shortest whole frame, so taking one byte off is enough to
    // make it invalid.
    ASSERT_EQ(static_cast<size_t>(24 + whole[22] + 8), whole.size());
    // In turn: trailer cut by one byte, header without records and trailer, header short by one
    // byte, and hardly a beginning.
    const std::string cases[] = {
        whole.substr(0, whole.size() - 1),
        whole.substr(0, 24),
        whole.substr(0, 23),
        "VX",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        CVX2RawTransformat transformat(transformatVX, transformatRaw);
        TestLog::CLogLines log;
        CMediaFrame frame = frameOf(bytes);
        EXPECT_EQ(-1, transformat.inputData(0, frame));
        EXPECT_EQ(1u, log.holding("not a whole private frame").size());
        // A refused frame must leave nothing to fetch.
        CMediaFrame out;
        EXPECT_EQ(-1, transformat.getOutput(0, out));
    }
    CVX2RawTransformat transformat(transformatVX, transformatRaw);
    CMediaFrame frame = frameOf(whole);
    ASSERT_EQ(1, transformat.inputData(0, frame));
    CMediaFrame out;
    ASSERT_EQ(0, transformat.getOutput(0, out));
    // A frame without payload is valid and gives an empty output with result 0, unlike the empty
    // input frame below, which is refused.
    EXPECT_EQ(0u, out.size());
    CMediaFrame empty;
    EXPECT_EQ(-1, transformat.inputData(0, empty));
}

TEST(VX2RawTransformatTest, ClipPayloadsComeOutWhole)
{
    std::vector<StreamSvr::MpegTest::SourceFrame> sources = VxavTest::clipSourceFrames();
    std::vector<std::string> frames = VxavTest::clipFrames(sources, 0, 1700000000);
    ASSERT_EQ(sources.size(), frames.size());
    CVX2RawTransformat transformat(transformatVX, transformatRaw);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        CMediaFrame frame = frameOf(frames[i]);
        frame.setType(sources[i].type);
        ASSERT_EQ(1, transformat.inputData(sources[i].type == 'A' ? 1 : 0, frame));
        CMediaFrame out;
        // Audio goes in under index 1 and is still fetched with 0: the output does not depend on
        // the index here.
        ASSERT_EQ(0, transformat.getOutput(0, out));
        EXPECT_EQ(sources[i].bytes, bytesOf(out));
        EXPECT_EQ(sources[i].type, out.getType());
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
