// The shared scan loop, driven by a toy format: start word "FRM!", byte 4
// the frame length (0 marks a damaged frame that resyncs on the next start
// word), at least 5 bytes buffered before the header is read.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {
namespace {

// The first byte in the stream sits in the highest byte of the window: 'F' is 0x46.
const uint32_t toyWord = 0x46524D21; // "FRM!"

class CToyStream : public CStreamParseBase {
public:
    int32_t GetStreamType() override { return SP_STREAM_UNKNOWN; }
    bool IsFrameStart(uint32_t window) override { return window == toyWord; }
    bool IsSyncWord(uint32_t window) override { return window == toyWord; }
    // False asks the scan loop to wait for more input; true means the frame is settled, either
    // filled in or marked damaged. The buffered count is taken from start, not from the beginning
    // of the input.
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override
    {
        if (input->GetSize() - start < 5) {
            return false;
        }
        int length = input->GetByte(start + 4);
        // Sets the status alone. A damaged frame has no usable length, so its extent is left to
        // the loop, which looks for the next start word.
        if (length == 0) {
            frame->parse_status = SP_STATUS_NO_HEADER;
            return true;
        }
        if (input->GetSize() - start < length) {
            return false;
        }
        frame->frame_length = length;
        frame->frame = input->GetData(start, length);
        frame->body = frame->frame + 5;
        // The length byte counts the five header bytes too: a frame holding "tiny" says 9 and has
        // a body of 4.
        frame->body_length = length - 5;
        return true;
    }
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { ++checked; }
    void OnBegin() override { ++begun; }

    // Counts of the hook calls: begun shows whether a pass got as far as the loop, checked how
    // many frames had their body checked.
    int begun = 0;
    int checked = 0;
};

struct Delivered {
    int status;
    std::string bytes;
};

class CCollect : public IFrameCallBack {
public:
    int32_t OnFrame(const SP_FRAME_INFO* frame) override
    {
        // The bytes are copied during the callback, so they can still be compared after later
        // passes have replaced the input.
        frames.push_back({ frame->parse_status,
            std::string(reinterpret_cast<const char*>(frame->frame), static_cast<size_t>(frame->frame_length)) });
        return 0;
    }
    std::vector<Delivered> frames;
};

// Builds a sound frame: "a" becomes "FRM!", a byte of 6, then "a". The length must fit one byte,
// so a body can have at most 250 bytes, and even an empty one gives a non-zero length.
std::string toyFrame(const std::string& body)
{
    return "FRM!" + std::string(1, static_cast<char>(5 + body.size())) + body;
}

class ScanLoopTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SP_OK, m_input.Init(0)); }

    // Feeds one piece and runs the loop over it. The piece is stored in m_pieces before its
    // address is taken, so the pointer given to m_input outlasts this call and remainLength can
    // still be asked afterwards.
    int pass(std::string bytes)
    {
        m_pieces.push_back(bytes);
        std::string& stored = m_pieces.back();
        m_input.SetInputData(reinterpret_cast<uint8_t*>(&stored[0]), static_cast<int>(stored.size()));
        return m_stream.ParseData(&m_input, &m_collect);
    }

    // How many bytes the input holds back for the next pass.
    int remainLength()
    {
        uint8_t* data = nullptr;
        int length = 0;
        m_input.GetRemain(&data, &length);
        return length;
    }

    CLogicData m_input;
    CToyStream m_stream;
    CCollect m_collect;
    std::vector<std::string> m_pieces;
};

TEST_F(ScanLoopTest, NoStartWordKeepsTheLastFourBytes)
{
    EXPECT_EQ(SP_OK, pass("abcdefghij"));
    EXPECT_TRUE(m_collect.frames.empty());
    EXPECT_EQ(4, remainLength());
}

// A stream that starts with pieces of fewer than four bytes loses none.
TEST_F(ScanLoopTest, FewerThanFourBytesAreKeptWhole)
{
    std::string frame = toyFrame("tiny");
    // The frame has nine bytes, so eight passes must succeed without delivering anything; the
    // ninth satisfies the length check in ParseHeader.
    for (char byte : frame) {
        EXPECT_EQ(SP_OK, pass(std::string(1, byte)));
    }
    ASSERT_EQ(1u, m_collect.frames.size());
    EXPECT_EQ(frame, m_collect.frames[0].bytes);
}

// Only the last byte of a frame handed on is scanned again: a frame whose
// last four bytes are a start word is handed on once.
TEST_F(ScanLoopTest, FrameAtTheEndIsDeliveredOnce)
{
    EXPECT_EQ(SP_OK, pass("xx" + toyFrame("FRM!")));
    ASSERT_EQ(1u, m_collect.frames.size());
    EXPECT_EQ(toyFrame("FRM!"), m_collect.frames[0].bytes);
    EXPECT_EQ(1, remainLength());
    // The byte held back now stands in front of the new frame and must not hide its start word.
    EXPECT_EQ(SP_OK, pass(toyFrame("a")));
    ASSERT_EQ(2u, m_collect.frames.size());
    EXPECT_EQ(toyFrame("a"), m_collect.frames[1].bytes);
}

TEST_F(ScanLoopTest, DamagedFrameResyncsOnTheNextStartWord)
{
    // The zero is appended as a char because a literal with it inside would end there when turned
    // into a string. 4 + 1 + 5 gives the 10 bytes asserted below.
    std::string damaged = std::string("FRM!") + '\0' + "12345";
    ASSERT_EQ(10u, damaged.size());
    EXPECT_EQ(SP_OK, pass(damaged + toyFrame("ok")));
    ASSERT_EQ(2u, m_collect.frames.size());
    EXPECT_EQ(SP_STATUS_NO_HEADER, m_collect.frames[0].status);
    // The damaged frame reaches from its own start word up to the next one, all 10 bytes, and
    // CheckBody runs for the good frame alone.
    EXPECT_EQ(damaged, m_collect.frames[0].bytes);
    EXPECT_EQ(toyFrame("ok"), m_collect.frames[1].bytes);
    EXPECT_EQ(1, m_stream.checked);
}

TEST_F(ScanLoopTest, DamagedFrameWithoutSyncWaitsForMore)
{
    // With no second start word the end of these 8 bytes is unknown, so they are held back whole
    // and nothing is delivered.
    std::string damaged = std::string("FRM!") + '\0' + "123";
    EXPECT_EQ(SP_OK, pass(damaged));
    EXPECT_TRUE(m_collect.frames.empty());
    EXPECT_EQ(static_cast<int>(damaged.size()), remainLength());
}

TEST_F(ScanLoopTest, StartWordAcrossTwoPasses)
{
    std::string frame = toyFrame("split");
    // The frame has 10 bytes, so cuts 1 to 9 leave neither piece empty: 1 to 3 split the start
    // word, 4 parts it from the length byte, and the others leave the body incomplete. Input and
    // collector are new for each cut while m_stream is shared, so nothing from one cut may carry
    // over in it.
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        CLogicData input;
        ASSERT_EQ(SP_OK, input.Init(0));
        CCollect collect;
        std::string first = frame.substr(0, cut);
        std::string second = frame.substr(cut);
        input.SetInputData(reinterpret_cast<uint8_t*>(&first[0]), static_cast<int>(first.size()));
        m_stream.ParseData(&input, &collect);
        input.SetInputData(reinterpret_cast<uint8_t*>(&second[0]), static_cast<int>(second.size()));
        m_stream.ParseData(&input, &collect);
        ASSERT_EQ(1u, collect.frames.size()) << cut;
        EXPECT_EQ(frame, collect.frames[0].bytes) << cut;
    }
}

TEST_F(ScanLoopTest, NullArgumentsStopBeforeTheLoop)
{
    EXPECT_EQ(SP_ERR_ARGUMENT, m_stream.ParseData(nullptr, &m_collect));
    EXPECT_EQ(SP_ERR_ARGUMENT, m_stream.ParseData(&m_input, nullptr));
    // Neither call reached OnBegin, so the arguments are checked before a pass starts.
    EXPECT_EQ(0, m_stream.begun);
}

class CKeyFrames : public CFrameHelper {
public:
    using CFrameHelper::FillKeyFrameInfo;
};

TEST(FrameHelperTest, NonKeyFramesTakeTheKeyFrameValues)
{
    CKeyFrames helper;
    // No key frame has been seen yet, so the helper's values are zero and replace even the 99
    // given here.
    SP_FRAME_INFO p = {};
    p.frame_type = SP_FRAME_VIDEO;
    p.frame_sub_type = SP_VIDEO_P;
    p.width = 99;
    helper.FillKeyFrameInfo(&p);
    EXPECT_EQ(0, p.width);

    // The frame rate is left at 0 and is filled with 25; that value is kept with the size and
    // encoding for the frames below.
    SP_FRAME_INFO i = {};
    i.frame_type = SP_FRAME_VIDEO;
    i.frame_sub_type = SP_VIDEO_I;
    i.encode_type = SP_VIDEO_H264;
    i.width = 704;
    i.height = 576;
    helper.FillKeyFrameInfo(&i);
    EXPECT_EQ(25, i.frame_rate);

    // The I-frame variants take the cached values like P frames.
    for (int32_t subType : { SP_VIDEO_P, SP_VIDEO_B, SP_VIDEO_I_VARIANT1 }) {
        SP_FRAME_INFO next = {};
        next.frame_type = SP_FRAME_VIDEO;
        next.frame_sub_type = subType;
        // Deliberately wrong values, to show that set fields are overwritten and not merely empty
        // ones filled.
        next.width = 1;
        next.frame_rate = 5;
        helper.FillKeyFrameInfo(&next);
        EXPECT_EQ(704, next.width) << subType;
        EXPECT_EQ(576, next.height) << subType;
        EXPECT_EQ(25, next.frame_rate) << subType;
        EXPECT_EQ(SP_VIDEO_H264, next.encode_type) << subType;
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
