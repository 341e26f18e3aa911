// The parser API over the handle table: result codes and texts, the table's
// limits, argument checks, the stream analyzer's states, VXAV recordings
// against the demultiplexer driven directly, and threads sharing the table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/StreamParserApi.h"
#include "streamparser/core/HandleMgr.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/StreamAnalyzer.h"
#include "streamparser/formats/vxav.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/VxavStreamMaker.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::FedFrame;

// Built on the first call and shared by the tests after it; initialising a local static is
// thread-safe. Callers that parse it take a copy, since SP_ParseData wants writable bytes.
const std::string& vxavStream()
{
    static const std::string stream = [] {
        using namespace VxavTest;
        const std::vector<AccessUnit> units = interleave(clipUnits(ClipKind::H264, elementaryClip(ClipKind::H264, 2)),
            clipUnits(ClipKind::Aac, elementaryClip(ClipKind::Aac, 2)));
        return joinFrames(makeFrames(units, MakerOptions()));
    }();
    return stream;
}

// Clips length to what is left after at, so the default means "to the end". at must not be greater
// than the size, or the subtraction would wrap around.
int32_t parse(SP_HANDLE handle, std::string& bytes, size_t at = 0, size_t length = std::string::npos)
{
    length = std::min(length, bytes.size() - at);
    return SP_ParseData(handle, reinterpret_cast<uint8_t*>(&bytes[at]), static_cast<int32_t>(length));
}

// Every queued frame with the bytes it names, taken at once.
std::vector<FedFrame> drain(SP_HANDLE handle)
{
    Feed::CFrameCollector collector;
    SP_FRAME_INFO frame;
    // Every result other than SP_OK ends the loop, so a refused handle looks like an empty queue;
    // callers that depend on frames check that some came.
    while (SP_GetOneFrame(handle, &frame) == SP_OK) {
        collector.OnFrame(&frame);
    }
    // A member of a local is not moved by a plain return, so without std::move the frames would be
    // copied.
    return std::move(collector.frames);
}

// The record without its pointers, which name different copies.
std::string recordBytes(SP_FRAME_INFO info)
{
    // info is a copy, so clearing the pointers leaves the caller's record as it was.
    info.body = nullptr;
    info.frame = nullptr;
    info.ext9c_data = nullptr;
    info.extb0_data = nullptr;
    info.codec_data = nullptr;
    info.extb1_text = nullptr;
    // Compares the whole record as raw bytes, including fields no test names and any padding
    // between them.
    return std::string(reinterpret_cast<const char*>(&info), sizeof(info));
}

void expectSameFrames(const std::vector<FedFrame>& expected, const std::vector<FedFrame>& actual)
{
    // A size mismatch leaves this helper before the loop can index past the shorter list, but the
    // calling test carries on.
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recordBytes(expected[i].info), recordBytes(actual[i].info)) << "frame " << i;
        EXPECT_EQ(expected[i].body, actual[i].body) << "frame " << i;
        EXPECT_EQ(expected[i].frame, actual[i].frame) << "frame " << i;
    }
}

TEST(StreamParserApi, ErrorTexts)
{
    const std::pair<int32_t, const char*> cases[] = {
        { 0, "Success!" }, { 1, "Invalid handle!" }, { 6, "Null parameters" }, { 13, "System is out of memory!" },
        { 14, "list is empty" }, { 15, "IVS version is wrong!" }, { 17, "IVS parse type is not supported!" },
        { 18, "Unknown error!" }, { -1, "Unknown error!" },
    };
    for (const auto& c : cases) {
        // Starts at null for each code, so the text of the case before cannot pass for this one.
        // An unknown code is no failure of the call: 18 and -1 both return 0 with a text.
        const char* text = nullptr;
        EXPECT_EQ(0, SP_GetErrorText(c.first, &text));
        EXPECT_STREQ(c.second, text) << c.first;
    }
    EXPECT_EQ(SP_ERR_ARGUMENT, SP_GetErrorText(1, nullptr));
}

TEST(StreamParserApi, TableHolds1023HandlesAndReusesAFreedSlot)
{
    std::vector<SP_HANDLE> handles;
    for (int i = 0; i < 1023; ++i) {
        handles.push_back(SP_CreateStreamParser(0x100000));
        // Handles count up from 1, which holds only if the earlier tests in this process closed
        // all of theirs.
        ASSERT_EQ(i + 1, handles.back());
    }
    // With 1023 open the table is full, and both ways of creating answer 0, which is not a valid
    // handle.
    EXPECT_EQ(0, SP_CreateStreamParser(0x100000));
    EXPECT_EQ(0, SP_CreateStreamParserByType(SP_STREAM_VXAV, 0x100000));
    // Index 499 holds handle 500. The next create gets that same number back, so the loop below
    // closes the new parser through the old entry.
    EXPECT_EQ(0, SP_Close(handles[499]));
    EXPECT_EQ(500, SP_CreateStreamParser(0));
    for (SP_HANDLE handle : handles) {
        EXPECT_EQ(0, SP_Close(handle));
    }
    EXPECT_EQ(1, SP_CreateStreamParser(0));
    EXPECT_EQ(0, SP_Close(1));
}

// A file-kind object of the table: its handle serves no stream function.
class CFileKindObject : public IGetError {
public:
    // An arbitrary value the test can recognise, to prove that SP_GetLastError reached this
    // object.
    int32_t GetLastError() override { return 9; }
};

TEST(StreamParserApi, HandleAndArgumentChecks)
{
    SP_RTP_PARAM rtp = {};
    rtp.size = 48;
    int32_t size = 48;
    int32_t value = -1;
    SP_FRAME_INFO frame;
    uint8_t* remain = nullptr;
    int32_t remainLength = 0;
    // expected is what the call itself returns, lastError what SP_GetLastError says straight
    // afterwards. They differ where a call fails without recording it: an empty queue returns
    // SP_ERR_EMPTY but leaves the last error at 0.
    struct Case {
        const char* name;
        std::function<int32_t(SP_HANDLE)> call;
        int32_t expected;
        int32_t lastError;
    };
    // The calls share the locals above by reference, so one that needs a certain size sets it
    // itself and does not rely on the case before.
    const Case cases[] = {
        { "ParseEnd before data", [](SP_HANDLE h) { return SP_ParseEnd(h); }, SP_ERR_UNRECOGNISED, 0 },
        { "null data", [](SP_HANDLE h) { return SP_ParseData(h, nullptr, 10); }, SP_ERR_MEMORY, SP_ERR_MEMORY },
        { "no frame queued", [&](SP_HANDLE h) { return SP_GetOneFrame(h, &frame); }, SP_ERR_EMPTY, 0 },
        { "null frame", [](SP_HANDLE h) { return SP_GetOneFrame(h, nullptr); }, SP_ERR_ARGUMENT, 0 },
        { "null remain length", [&](SP_HANDLE h) { return SP_GetRemainData(h, &remain, nullptr); },
            SP_ERR_ARGUMENT, SP_ERR_ARGUMENT },
        { "remain before data", [&](SP_HANDLE h) { return SP_GetRemainData(h, &remain, &remainLength); }, 0, 0 },
        { "null type", [](SP_HANDLE h) { return SP_GetStreamType(h, nullptr); }, SP_ERR_ARGUMENT, 0 },
        { "RTP record of 47", [&](SP_HANDLE h) { return SP_SetRtpParam(h, 0, &rtp, 47); }, SP_ERR_ARGUMENT, 0 },
        { "null RTP record", [](SP_HANDLE h) { return SP_SetRtpParam(h, 0, nullptr, 48); }, SP_ERR_ARGUMENT, 0 },
        { "RTP size 47 to read", [&](SP_HANDLE h) { size = 47; return SP_GetRtpParam(h, 0, &rtp, &size); },
            SP_ERR_ARGUMENT, 0 },
        { "null RTP size", [&](SP_HANDLE h) { return SP_GetRtpParam(h, 0, &rtp, nullptr); }, SP_ERR_ARGUMENT, 0 },
        { "another RTP set",
            [&](SP_HANDLE h) {
                // A set other than 0 succeeds but hands back a size of 0. A success with any other
                // size is turned into -2, which matches no expected value and so fails the case.
                size = 48;
                const int32_t result = SP_GetRtpParam(h, 1, &rtp, &size);
                return result == 0 && size != 0 ? -2 : result;
            },
            0, 0 },
        { "reset", [](SP_HANDLE h) { return SP_Reset(h); }, 0, 0 },
        { "key", [](SP_HANDLE h) { return SP_SetDecryptKey(h, 1, nullptr, 16); }, 0, 0 },
    };
    // Each case gets a fresh handle, so an error recorded by one cannot show up in the next.
    for (const Case& c : cases) {
        SP_HANDLE handle = SP_CreateStreamParser(0x100000);
        ASSERT_NE(0, handle);
        EXPECT_EQ(c.expected, c.call(handle)) << c.name;
        EXPECT_EQ(c.lastError, SP_GetLastError(handle)) << c.name;
        // Every path released its reference: one close frees the slot.
        EXPECT_EQ(0, SP_Close(handle)) << c.name;
        EXPECT_EQ(SP_ERR_HANDLE, SP_Close(handle)) << c.name;
        // Bad handles answer 1 before anything else.
        for (SP_HANDLE bad : { 0, -1, 1024, handle }) {
            // 1024 is one past the last handle and handle was closed just above. Cases expecting
            // SP_ERR_ARGUMENT are skipped, as which check comes first is not laid down for them;
            // the two named ones are the exceptions, where the handle is checked before the null
            // pointer.
            if (c.expected != SP_ERR_ARGUMENT || std::string(c.name) == "null frame"
                || std::string(c.name) == "null remain length") {
                EXPECT_EQ(SP_ERR_HANDLE, c.call(bad)) << c.name << " on " << bad;
            }
        }
    }
    EXPECT_EQ(SP_ERR_HANDLE, SP_GetStreamType(0, &value));
    // value was -1 before: the type is cleared even when the handle is refused.
    EXPECT_EQ(0, value);
    EXPECT_EQ(SP_ERR_HANDLE, SP_GetLastError(0));
    EXPECT_EQ(0, SP_Init(nullptr));
    EXPECT_EQ(0, SP_Cleanup());

    // The table owns the object once Create succeeds, and SP_Close deletes it, so there is no
    // delete here.
    CFileKindObject* file = new CFileKindObject;
    const int32_t fileHandle = CHandleMgr::Instance().Create(file, SP_KIND_FILE);
    ASSERT_GT(fileHandle, 0);
    std::string bytes = vxavStream();
    // The handle is live but of the wrong kind, so stream functions treat it as a bad one.
    // SP_GetLastError and SP_Close below work for either kind.
    EXPECT_EQ(SP_ERR_HANDLE, parse(fileHandle, bytes));
    EXPECT_EQ(SP_ERR_HANDLE, SP_GetStreamType(fileHandle, &value));
    EXPECT_EQ(9, SP_GetLastError(fileHandle));
    EXPECT_EQ(0, SP_Close(fileHandle));
}

TEST(StreamParserApi, VxavRecordingGivesTheDemultiplexersRecords)
{
    // The reference result: the same recording given to a demultiplexer directly, without handle,
    // detection or queue.
    CVXAVStream demux;
    const std::vector<FedFrame> expected = Feed::feedWhole(demux, vxavStream());
    ASSERT_GT(expected.size(), 100u);

    const uint32_t seed = std::random_device()();
    // Prints the seed with any failure, so the same piece lengths can be produced again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string stream = vxavStream();
    SP_HANDLE handle = SP_CreateStreamParser(0x100000);
    // Below 4096 bytes nothing is recognised; demultiplexing later starts
    // from the first byte.
    EXPECT_EQ(SP_ERR_UNRECOGNISED, parse(handle, stream, 0, 4095));
    SP_FRAME_INFO none;
    EXPECT_EQ(SP_ERR_EMPTY, SP_GetOneFrame(handle, &none));
    std::vector<FedFrame> actual;
    // Starts at the first byte not yet given. Each piece is drained before the next one goes in,
    // because new input drops whatever is still queued.
    for (size_t at = 4095; at < stream.size();) {
        const size_t length = std::min(Feed::randomPiece(random, 65536), stream.size() - at);
        ASSERT_EQ(0, parse(handle, stream, at, length));
        for (FedFrame& frame : drain(handle)) {
            actual.push_back(std::move(frame));
        }
        at += length;
    }
    int32_t type = 0;
    EXPECT_EQ(0, SP_GetStreamType(handle, &type));
    EXPECT_EQ(SP_STREAM_VXAV, type);
    // Nothing is drained after this call, so the comparison also requires that the last piece had
    // already brought out the last frame.
    EXPECT_EQ(0, SP_ParseEnd(handle));
    EXPECT_EQ(0, SP_Close(handle));
    expectSameFrames(expected, actual);
}

// Two handles get the same halves, and only one is drained in between. If frames of the first half
// survived the second input, the undrained handle would return more than the other.
TEST(StreamParserApi, EachInputDropsTheFramesQueuedBefore)
{
    std::string stream = vxavStream();
    const size_t half = stream.size() / 2;
    SP_HANDLE drained = SP_CreateStreamParserByType(SP_STREAM_VXAV, 0);
    SP_HANDLE undrained = SP_CreateStreamParserByType(SP_STREAM_VXAV, 0);
    ASSERT_EQ(0, parse(drained, stream, 0, half));
    // Without frames in the first half there would be nothing to drop and the comparison would
    // prove nothing.
    EXPECT_FALSE(drain(drained).empty());
    ASSERT_EQ(0, parse(drained, stream, half));
    const std::vector<FedFrame> second = drain(drained);
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(0, parse(undrained, stream, 0, half));
    ASSERT_EQ(0, parse(undrained, stream, half));
    expectSameFrames(second, drain(undrained));
    SP_Close(drained);
    SP_Close(undrained);
}

TEST(StreamParserApi, AnalyzerStates)
{
    std::string stream = vxavStream();
    // Preset 0 detects like a self-detecting handle.
    SP_HANDLE zero = SP_CreateStreamParserByType(0, 0);
    // 4095 bytes are one short of what detection needs; the next piece takes the handle past that
    // point.
    EXPECT_EQ(SP_ERR_UNRECOGNISED, parse(zero, stream, 0, 4095));
    EXPECT_EQ(0, parse(zero, stream, 4095, 100000));
    EXPECT_FALSE(drain(zero).empty());
    SP_Close(zero);

    // A type without a demultiplexer takes its input and gives no frames.
    SP_HANDLE mp4 = SP_CreateStreamParserByType(SP_STREAM_MP4, 0);
    // The preset type is believed: VXAV bytes are accepted and the type still reads as MP4. With
    // no demultiplexer there is nothing to finish, so SP_ParseEnd answers as if the stream were
    // unrecognised.
    EXPECT_EQ(0, parse(mp4, stream));
    EXPECT_TRUE(drain(mp4).empty());
    int32_t type = 0;
    SP_GetStreamType(mp4, &type);
    EXPECT_EQ(SP_STREAM_MP4, type);
    EXPECT_EQ(SP_ERR_UNRECOGNISED, SP_ParseEnd(mp4));
    SP_Close(mp4);

    // After a failed input the handle goes on.
    SP_HANDLE handle = SP_CreateStreamParser(0);
    // A null pointer with a non-zero length fails, but leaves nothing behind that stops the next
    // input from being detected.
    EXPECT_EQ(SP_ERR_MEMORY, SP_ParseData(handle, nullptr, 1));
    EXPECT_EQ(0, parse(handle, stream));
    EXPECT_FALSE(drain(handle).empty());
    SP_Close(handle);
}

TEST(StreamParserApi, UnrecognisedBytesAreKeptUpTo1MiB)
{
    // Three pieces make 921600 bytes, under the 1048576 of 1 MiB; a fourth would make 1228800 and
    // go over it.
    std::string junk(300 * 1024, '\x11');
    SP_HANDLE handle = SP_CreateStreamParser(0);
    uint8_t* remain = nullptr;
    int32_t length = 0;
    for (int piece = 1; piece <= 3; ++piece) {
        EXPECT_EQ(SP_ERR_UNRECOGNISED, parse(handle, junk));
        EXPECT_EQ(SP_ERR_EMPTY, SP_GetOneFrame(handle, reinterpret_cast<SP_FRAME_INFO*>(&junk[0])));
        EXPECT_EQ(0, SP_GetRemainData(handle, &remain, &length));
        EXPECT_EQ(piece * 300 * 1024, length);
    }
    EXPECT_EQ(SP_ERR_UNRECOGNISED, parse(handle, junk));
    EXPECT_EQ(0, SP_GetRemainData(handle, &remain, &length));
    // Over the limit the kept bytes are given up except for the last four, so a value split across
    // two inputs can still be found.
    EXPECT_EQ(4, length);
    EXPECT_EQ(SP_ERR_UNRECOGNISED, SP_GetLastError(handle));
    // Detection goes on with the bytes that follow.
    std::string stream = vxavStream();
    // The four junk bytes now stand before the recording, so detection must succeed although the
    // stream does not begin at the first kept byte.
    EXPECT_EQ(0, parse(handle, stream));
    int32_t type = 0;
    SP_GetStreamType(handle, &type);
    EXPECT_EQ(SP_STREAM_VXAV, type);
    SP_Close(handle);
}

// Parameter calls on a handle still detecting keep its bytes once: each
// scanned them again before, and kept them once more every time.
TEST(StreamParserApi, ParameterCallsWhileDetectingKeepEachByteOnce)
{
    CVXAVStream demux;
    const std::vector<FedFrame> expected = Feed::feedWhole(demux, vxavStream());
    std::string stream = vxavStream();
    SP_HANDLE handle = SP_CreateStreamParser(0);
    // 3000 bytes are below the 4096 that detection needs, so the handle is still undecided during
    // the calls that follow.
    EXPECT_EQ(SP_ERR_UNRECOGNISED, parse(handle, stream, 0, 3000));
    SP_RTP_PARAM param = {};
    int32_t size = sizeof(param);
    for (int call = 0; call < 3; ++call) {
        // The results are ignored; what counts is the effect on the kept bytes. Keeping them again
        // would show as a length above 3000 or as frames that differ from the reference.
        SP_SetRtpParam(handle, 0, &param, sizeof(param));
        SP_GetRtpParam(handle, 0, &param, &size);
    }
    uint8_t* remain = nullptr;
    int32_t length = 0;
    EXPECT_EQ(0, SP_GetRemainData(handle, &remain, &length));
    EXPECT_EQ(3000, length);
    // The rest goes in as one piece, so a single drain returns the frames of the entire recording.
    EXPECT_EQ(0, parse(handle, stream, 3000));
    expectSameFrames(expected, drain(handle));
    SP_Close(handle);
}

// A demultiplexer standing in for the RTP one: it takes every parameter,
// supplies only the payload type, and can fail to start or hold a parse
// until released.
class CParamDemux : public IStreamAnalzyer {
public:
    int32_t ParseData(CLogicData*, IFrameCallBack*) override
    {
        // Reports that the parse is running, then blocks until the test lets go. entered and
        // release must be set together, and one parse is the limit, since a second set_value on
        // the same promise throws. With entered null the parse returns at once.
        if (entered != nullptr) {
            entered->set_value();
            release->wait();
        }
        return 0;
    }
    int32_t GetStreamType() override { return SP_STREAM_RTP; }
    int32_t Init() override { return initResult; }
    bool SetParam(const char* name, int64_t value) override
    {
        // Names and values are written to the analyzer's lists, where the test can read them in
        // the order they arrived. Both pointers must be set before the first call.
        names->push_back(name);
        values->push_back(value);
        return true;
    }
    bool GetParam(const char* name, int64_t* value) override
    {
        // Claims success for every name but writes a value for one only, so what the caller had in
        // *value before the call shows through for the others.
        if (strcmp(name, "rtp_payload_type") == 0) {
            *value = 96;
        }
        return true;
    }

    int32_t initResult = 0;
    std::vector<std::string>* names = nullptr;
    std::vector<int64_t>* values = nullptr;
    std::promise<void>* entered = nullptr;
    std::shared_future<void>* release = nullptr;
};

// Puts CParamDemux behind the real analyzer by replacing the factory method, so API, table and
// analyzer run as they do for a real stream.
class CParamAnalyzer : public CStreamAnalyzer {
public:
    CParamAnalyzer()
        : CStreamAnalyzer(0)
    {
    }
    ~CParamAnalyzer() override
    {
        // Tells a test when the object really goes. The flag is atomic because the deletion may
        // happen on the thread that was parsing.
        if (deleted != nullptr) {
            *deleted = true;
        }
    }

    // The settings are copied when the demultiplexer is made, so a test has to fill in the
    // analyzer's fields before calling enter.
    IStreamAnalzyer* NewDemux(int32_t) override
    {
        CParamDemux* demux = new CParamDemux;
        demux->initResult = initResult;
        demux->names = &names;
        demux->values = &values;
        demux->entered = entered;
        demux->release = release;
        return demux;
    }

    int32_t initResult = 0;
    std::vector<std::string> names;
    std::vector<int64_t> values;
    std::promise<void>* entered = nullptr;
    std::shared_future<void>* release = nullptr;
    std::atomic<bool>* deleted = nullptr;
};

// Presets the type, then hands the analyzer to the table, which deletes it on close. InitWithType
// gives 0 even for a demultiplexer that will fail to start; that failure appears in the later
// calls.
SP_HANDLE enter(CParamAnalyzer* analyzer)
{
    EXPECT_EQ(0, analyzer->InitWithType(SP_STREAM_RTP));
    const int32_t handle = CHandleMgr::Instance().Create(analyzer, SP_KIND_STREAM);
    EXPECT_GT(handle, 0);
    return handle;
}

TEST(StreamParserApi, RtpParametersInOrderAndFreshPerRead)
{
    CParamAnalyzer* analyzer = new CParamAnalyzer;
    SP_HANDLE handle = enter(analyzer);
    // The record holds the encode type before the payload type, but they are passed on the other
    // way round, hence 2, 1, 3 in the values below.
    SP_RTP_PARAM in = { 48, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -11 };
    EXPECT_EQ(0, SP_SetRtpParam(handle, 0, &in, 48));
    const std::vector<std::string> names = { "rtp_payload_type", "rtp_encode_type", "rtp_audio_sample",
        "rtp_audio_channels", "rtp_channel_count", "rtp_channel_id", "rtp_discard_flag", "rtp_audio_payload_type",
        "rtp_audio_encode_type", "rtp_deinter_lace", "rtp_frame_rate" };
    EXPECT_EQ(names, analyzer->names);
    // The -11 arrives as an unsigned 32-bit number: 4294967296 - 11 is 4294967285, or 0xFFFFFFF5,
    // and not a negative int64_t.
    const std::vector<int64_t> values = { 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 0xFFFFFFF5 };
    EXPECT_EQ(values, analyzer->values);

    SP_RTP_PARAM out;
    // The fill makes a field that was not written stand out, since the expected values are 0 and
    // 96. A size of 100 is more than needed and comes back as the 48 used.
    memset(&out, 0x5A, sizeof(out));
    int32_t size = 100;
    EXPECT_EQ(0, SP_GetRtpParam(handle, 0, &out, &size));
    EXPECT_EQ(48, size);
    EXPECT_EQ(96, out.rtp_payload_type);
    // Read right after the payload type, which the demultiplexer supplied.
    EXPECT_EQ(0, out.rtp_encode_type);
    EXPECT_EQ(0, out.rtp_frame_rate);
    EXPECT_EQ(0, SP_Close(handle));
}

TEST(StreamParserApi, DemultiplexerThatCannotStartAnswers13)
{
    CParamAnalyzer* analyzer = new CParamAnalyzer;
    // Has to be set before enter, as the value is copied into the demultiplexer when that is made.
    analyzer->initResult = SP_ERR_MEMORY;
    SP_HANDLE handle = enter(analyzer);
    SP_RTP_PARAM param = {};
    int32_t size = 48;
    EXPECT_EQ(SP_ERR_MEMORY, SP_SetRtpParam(handle, 0, &param, 48));
    EXPECT_EQ(SP_ERR_MEMORY, SP_GetRtpParam(handle, 0, &param, &size));
    // Both calls stopped at the failed start, so no parameter reached SetParam.
    EXPECT_TRUE(analyzer->names.empty());
    EXPECT_EQ(SP_ERR_MEMORY, SP_GetLastError(handle));
    std::string bytes(100, '\0');
    // The failure is not limited to the parameter calls: parsing gives the same answer, while the
    // handle itself stays valid and can be closed.
    EXPECT_EQ(SP_ERR_MEMORY, parse(handle, bytes));
    EXPECT_EQ(0, SP_Close(handle));
}

TEST(StreamParserApi, CloseDuringParseDeletesWhenTheParseReturns)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> deleted { false };
    CParamAnalyzer* analyzer = new CParamAnalyzer;
    analyzer->entered = &entered;
    analyzer->release = &released;
    analyzer->deleted = &deleted;
    SP_HANDLE handle = enter(analyzer);
    std::string bytes(100, '\0');
    // launch::async forces a thread of its own. A deferred call would not begin until get, and
    // entered would never be signalled.
    std::future<int32_t> parsing = std::async(std::launch::async, [&] { return parse(handle, bytes); });
    // Waits until the parse is inside the demultiplexer, so the close below is sure to fall in the
    // middle of it. The limit turns a hang into a failure.
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(60)));
    // Closing neither waits for the parse nor fails. The running parse still holds a reference, so
    // the object lives on until that is released.
    EXPECT_EQ(0, SP_Close(handle));
    EXPECT_FALSE(deleted.load());
    release.set_value();
    EXPECT_EQ(0, parsing.get());
    // Holds without further waiting because the last reference is dropped before SP_ParseData
    // returns, so the deletion is over when get has the result.
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(SP_ERR_HANDLE, parse(handle, bytes));
}

// An object whose deletion waits for a thread that calls into its own slot,
// as a file analyzer joins its index thread.
class CJoiningObject : public IGetError {
public:
    // Asks the table about its own slot from another thread and waits for the answer. If the
    // deleting thread still held the slot's lock, that thread would block, the wait would run out
    // and joined would be false.
    ~CJoiningObject() override
    {
        std::promise<int32_t> answer;
        std::future<int32_t> answered = answer.get_future();
        // The thread gets copies of the slot number and owns the promise, so it touches nothing of
        // this object. It is detached because joining a blocked thread would hang the test instead
        // of failing it.
        const int32_t slot = handle;
        std::thread([slot](std::promise<int32_t> promise) { promise.set_value(SP_GetLastError(slot)); },
            std::move(answer))
            .detach();
        joined = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        threadAnswer = joined ? answered.get() : -1;
    }
    int32_t GetLastError() override { return 0; }

    int32_t handle = 0;
    // Static because the object is gone by the time the test reads the results.
    static bool joined;
    static int32_t threadAnswer;
};
bool CJoiningObject::joined = false;
int32_t CJoiningObject::threadAnswer = 0;

TEST(StreamParserApi, DeletionRunsOutsideTheSlotLock)
{
    CJoiningObject* object = new CJoiningObject;
    // The number is known only once Create has returned, and the destructor needs it, so it is
    // stored before the close.
    object->handle = CHandleMgr::Instance().Create(object, SP_KIND_FILE);
    ASSERT_GT(object->handle, 0);
    EXPECT_EQ(0, SP_Close(object->handle));
    EXPECT_TRUE(CJoiningObject::joined);
    // The slot is already empty when the destructor runs, so the other thread finds no object
    // there, not the one being deleted.
    EXPECT_EQ(SP_ERR_HANDLE, CJoiningObject::threadAnswer);
}

TEST(StreamParserApi, ThreadsShareTheTable)
{
    const std::string stream = vxavStream().substr(0, 64 * 1024);
    std::atomic<int> failures { 0 };
    std::atomic<int> frames { 0 };
    std::vector<std::thread> threads;
    // 8 threads with 1250 rounds each make 10000 opens and closes. Each thread has one handle at a
    // time, so the table cannot fill up and a 0 from a create is a real failure.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string copy = stream;
            for (int i = 0; i < 1250; ++i) {
                // Adding t makes neighbouring threads start with different kinds, so
                // self-detecting and preset handles are created side by side.
                SP_HANDLE handle = (i + t) % 2 == 0 ? SP_CreateStreamParser(0) : SP_CreateStreamParserByType(8, 0);
                if (handle == 0) {
                    ++failures;
                    continue;
                }
                // Full-stream parses on a few, short pieces on the rest.
                const size_t length = i % 100 == 0 ? copy.size() : 5000;
                // 5000 bytes are above the 4096 detection needs, so even the short pieces must
                // return 0. The whole 64 KiB go in when i is 0, 100 and so on up to 1200, 13 times
                // per thread.
                if (parse(handle, copy, 0, length) != 0) {
                    ++failures;
                }
                frames += static_cast<int>(drain(handle).size());
                if (SP_Close(handle) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_GT(frames.load(), 0);

    // A close racing the parses of another thread on the same handle.
    SP_HANDLE shared = SP_CreateStreamParserByType(SP_STREAM_VXAV, 0);
    std::promise<void> started;
    std::thread parser([&] {
        std::string copy = stream;
        bool first = true;
        // Only the refused handle ends the loop, so the thread keeps parsing until the close below
        // takes effect. No new handle is created meanwhile, so the number cannot pass to another
        // parser.
        while (parse(shared, copy) != SP_ERR_HANDLE) {
            // A promise can be fulfilled once; a second set_value would throw.
            if (first) {
                started.set_value();
                first = false;
            }
        }
    });
    // Waits for one finished parse, so the close meets a thread already in its loop.
    ASSERT_EQ(std::future_status::ready, started.get_future().wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(0, SP_Close(shared));
    // Returns only because the close made parse answer SP_ERR_HANDLE, so it has to come after it.
    parser.join();
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
