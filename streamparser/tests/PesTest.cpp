// The PES helpers over hand-made headers, and the Hik program-stream
// helper over streams a python script writes: the private descriptors of
// the stream map (time, video, audio, crop), frames gathered from several
// PES, the held-back H.264 frame delivered at the end, and the clock that P
// frames advance across a new year.
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/formats/hikps.h"
#include "streamparser/formats/pes.h"
#include "streamparser/tests/EsFeed.h"
#include "streamparser/tests/HikPsMaker.h"
#include "streamparser/tests/PesMaker.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using PesMaker::pesHeader;

// The PES helpers over hand-made headers.
TEST(PesHelpersTest, TimeStampsFrameRatesAndPayloads)
{
    const auto pes = [](long long pts, int flags) {
        std::string h = pesHeader(0xE0, pts) + "abc";
        h[7] = static_cast<char>(flags << 6);
        h[4] = 0;
        h[5] = static_cast<char>(h.size() - 6);
        return h;
    };
    // 33-bit time stamps keep their low 32 bits.
    const struct {
        long long pts;
        int flags;
        int32_t expected;
    } ptsCases[] = { { 3600, 2, 3600 }, { 126000, 3, 126000 }, { 0x1FFFFFFFFLL, 2, -1 }, { 0x100000005LL, 2, 5 },
        { 3600, 1, -1 }, { 3600, 0, -1 } };
    for (const auto& c : ptsCases) {
        const std::string h = pes(c.pts, c.flags);
        EXPECT_EQ(c.expected, GetPesPts(reinterpret_cast<const uint8_t*>(h.data()))) << c.pts << " flags " << c.flags;
    }
    const struct {
        std::vector<long long> pts;
        std::vector<int32_t> rates;
        uint32_t last;
    } rateCases[] = {
        { { 3600, 7200, 10800 }, { -1, 25, 25 }, 10800 },
        { { 0, 3600, 7200 }, { -1, -1, 25 }, 7200 },
        { { 7200, 3600 }, { -1, 0 }, 3600 },
        { { 7200, 7200 }, { -1, -1 }, 7200 },
    };
    for (const auto& c : rateCases) {
        uint32_t last = 0;
        std::vector<int32_t> rates;
        for (long long pts : c.pts) {
            const std::string h = pes(pts, 2);
            rates.push_back(CalcFrameRateByPts(reinterpret_cast<const uint8_t*>(h.data()), &last));
        }
        EXPECT_EQ(c.rates, rates);
        EXPECT_EQ(c.last, last);
    }
    const std::string h = pes(3600, 2);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(h.data());
    PesPayload payload;
    EXPECT_EQ(static_cast<int32_t>(h.size()), GetPesPayload(p, static_cast<int32_t>(h.size()), &payload));
    EXPECT_EQ(p + 14, payload.data);
    EXPECT_EQ(3, payload.length);
    // Fewer bytes than the packet promises: what there is of the payload.
    GetPesPayload(p, 15, &payload);
    EXPECT_EQ(1, payload.length);
    // Fewer than the header: no payload at all.
    GetPesPayload(p, 12, &payload);
    EXPECT_EQ(0, payload.length);
    PesPayload skipped = SkipPesHeader(p, static_cast<int32_t>(h.size()), 1);
    EXPECT_EQ(p + 14, skipped.data);
    EXPECT_EQ(3, skipped.length);
    skipped = SkipPesHeader(p, static_cast<int32_t>(h.size()), 0);
    EXPECT_EQ(p, skipped.data);
}


// Writes the stream: pack 1 and a stream map with descriptors 0x40 (the
// time given), 0x42 (1920x1080, one B frame, 3600 ticks a frame), 0x43
// (8000 Hz, 128000 bit/s) and 0x44 (1280x720 shown), H.264 video and G.711
// A-law sound; an I frame of 600 KiB in ten PES; pack 2 and a P frame 40 ms
// later; a sound PES; pack 3 and the last P frame.
const char* const psScript = R"PY(
import struct, sys
year, month, day, hour, minute, second, ms = map(int, sys.argv[2:9])
def pack(number):
    return b'\x00\x00\x01\xba' + bytes([0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xc3, 0xfe]) + b'\xff\xff' + struct.pack('>I', number)
def desc(tag, body):
    return bytes([tag, len(body)]) + body
time = bytes([1, 2, 3, 4, year - 2000, month << 4 | day >> 1, (day & 1) << 7 | hour << 2 | minute >> 4,
              (minute & 15) << 4 | second >> 2, (second & 3) << 6 | ms >> 5, (ms & 31) << 3])
interval = 3600
video = bytes([0, 0, 0, 0]) + struct.pack('>HH', 1920, 1080) + bytes([0 << 7 | 1 << 5, 0, 0,
              interval >> 15, (interval >> 7) & 255, (interval & 127) << 1])
def rate(v):
    return bytes([v >> 14, (v >> 6) & 255, (v & 63) << 2])
audio = bytes([0, 0, 0]) + rate(8000) + rate(128000)
crop = bytes([0, 0, 0, 0]) + struct.pack('>HH', 1280, 720)
info = desc(0x40, time) + desc(0x42, video) + desc(0x43, audio) + desc(0x44, crop)
entries = bytes([0x1b, 0xe0, 0, 0, 0x90, 0xc0, 0, 0])
body = b'\x80\x01' + struct.pack('>H', len(info)) + info + struct.pack('>H', len(entries)) + entries + b'\0\0\0\0'
psm = b'\x00\x00\x01\xbc' + struct.pack('>H', len(body)) + body
def pts(value):
    return bytes([0x21 | ((value >> 29) & 14), (value >> 22) & 255, 1 | ((value >> 14) & 254), (value >> 7) & 255,
                  1 | ((value << 1) & 254)])
def pes(stream, value, flags, payload, priority=True):
    header = bytes([0x80 | (8 if priority else 0), 0x80, 6]) + pts(value) + bytes([flags])
    return b'\x00\x00\x01' + bytes([stream]) + struct.pack('>H', len(header) + len(payload)) + header + payload
out = pack(1) + psm
frame = bytes((i * 7) & 255 for i in range(600 * 1024))
pieces = [frame[i:i + 61440] for i in range(0, len(frame), 61440)]
for i, piece in enumerate(pieces):
    out += pes(0xe0, 90000, 1 if i + 1 < len(pieces) else 0, piece)
out += pack(2) + pes(0xe0, 93600, 0, b'\x00\x00\x00\x01\x41' + b'p' * 3000)
out += pes(0xc0, 93600, 0, b'\xd5' * 160)
out += pack(3) + pes(0xe0, 97200, 0, b'\x00\x00\x00\x01\x41' + b'q' * 2000)
open(sys.argv[1], 'wb').write(out)
)PY";

struct Collected {
    SP_FRAME_INFO info;
    std::string bytes;
};

class CCollector : public CMPEG2PSDemuxSink {
public:
    void OnDemuxFrame(const SP_FRAME_INFO* frame) override
    {
        frames.push_back({ *frame, std::string(reinterpret_cast<const char*>(frame->frame), frame->frame_length) });
    }
    std::vector<Collected> frames;
};

struct Clock {
    int year, month, day, hour, minute, second, millisecond;
};

struct PsCase {
    const char* name;
    Clock start;
    // Of the I frame and the two P frames after it.
    Clock times[3];
};

const PsCase psCases[] = {
    // 999 and 300 ms (bit 8 set) read wrong through a 0x2FF mask; 40 ms later it is a new year.
    { "NewYear", { 2026, 12, 31, 23, 59, 59, 999 },
        { { 2026, 12, 31, 23, 59, 59, 999 }, { 2027, 1, 1, 0, 0, 0, 39 }, { 2027, 1, 1, 0, 0, 0, 79 } } },
    { "LeapDay", { 2028, 2, 28, 23, 59, 59, 300 },
        { { 2028, 2, 28, 23, 59, 59, 300 }, { 2028, 2, 28, 23, 59, 59, 340 }, { 2028, 2, 28, 23, 59, 59, 380 } } },
    { "EndOfFebruary", { 2027, 2, 28, 23, 59, 59, 980 },
        { { 2027, 2, 28, 23, 59, 59, 980 }, { 2027, 3, 1, 0, 0, 0, 20 }, { 2027, 3, 1, 0, 0, 0, 60 } } },
};

std::string psFixture(const std::string& name, const Clock& s)
{
    const std::string path = ::testing::TempDir() + "hikps-" + std::to_string(getpid()) + "-" + name + ".ps";
    Orvik::Test::writeFile(path + ".py", psScript);
    Orvik::Test::commandOutput("python3 '" + path + ".py' '" + path + "' " + std::to_string(s.year) + " "
        + std::to_string(s.month) + " " + std::to_string(s.day) + " " + std::to_string(s.hour) + " "
        + std::to_string(s.minute) + " " + std::to_string(s.second) + " " + std::to_string(s.millisecond));
    const std::string stream = Orvik::Test::readFile(path);
    unlink(path.c_str());
    unlink((path + ".py").c_str());
    return stream;
}

void PrintTo(const PsCase& c, std::ostream* out)
{
    *out << c.name;
}

class HikPsDemuxTest : public ::testing::TestWithParam<PsCase> {
};

void expectClock(const Clock& c, const SP_FRAME_INFO& f)
{
    EXPECT_EQ(c.year, f.year);
    EXPECT_EQ(c.month, f.month);
    EXPECT_EQ(c.day, f.day);
    EXPECT_EQ(c.hour, f.hour);
    EXPECT_EQ(c.minute, f.minute);
    EXPECT_EQ(c.second, f.second);
    EXPECT_EQ(c.millisecond, f.millisecond);
}

TEST_P(HikPsDemuxTest, DescriptorsFramesAndTheLastFrameAtTheEnd)
{
    const PsCase& c = GetParam();
    const std::string stream = psFixture(c.name, c.start);
    ASSERT_GT(stream.size(), 600u * 1024);
    std::string iFrame;
    for (int i = 0; i < 600 * 1024; ++i) {
        iFrame += static_cast<char>((i * 7) & 255);
    }
    std::mt19937 random(3);
    for (size_t maxPiece : { stream.size(), size_t(70000), size_t(500) }) {
        SCOPED_TRACE("pieces up to " + std::to_string(maxPiece));
        CMPEG2PSDemux demux;
        CCollector sink;
        demux.Init();
        demux.SetOwner(&sink);
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(1, maxPiece)(random), stream.size() - at);
            ASSERT_EQ(0u, demux.InputData(0, reinterpret_cast<const uint8_t*>(stream.data() + at), static_cast<uint32_t>(n)));
            at += n;
        }
        ASSERT_EQ(3u, sink.frames.size());
        demux.Flush();
        ASSERT_EQ(4u, sink.frames.size());
        const SP_FRAME_INFO& i = sink.frames[0].info;
        EXPECT_TRUE(sink.frames[0].bytes == iFrame) << sink.frames[0].bytes.size() << " bytes";
        EXPECT_EQ(SP_FRAME_VIDEO, i.frame_type);
        EXPECT_EQ(SP_VIDEO_I, i.frame_sub_type);
        EXPECT_EQ(SP_VIDEO_H264_ES, i.encode_type);
        EXPECT_EQ(SP_STREAM_HIK_PS, i.stream_type);
        EXPECT_EQ(1, i.sequence);
        EXPECT_EQ(1000, i.timestamp);
        EXPECT_EQ(1280, i.width);
        EXPECT_EQ(720, i.height);
        EXPECT_EQ(25, i.frame_rate);
        EXPECT_EQ(2, i.deinterlace);
        EXPECT_EQ(1, i.b_frame_count);
        expectClock(c.times[0], i);
        const SP_FRAME_INFO& p = sink.frames[1].info;
        EXPECT_EQ(SP_VIDEO_P, p.frame_sub_type);
        EXPECT_EQ(2, p.sequence);
        EXPECT_EQ(1040, p.timestamp);
        EXPECT_EQ(3005u, sink.frames[1].bytes.size());
        expectClock(c.times[1], p);
        const SP_FRAME_INFO& a = sink.frames[2].info;
        EXPECT_EQ(SP_FRAME_AUDIO, a.frame_type);
        EXPECT_EQ(SP_AUDIO_G711A, a.encode_type);
        EXPECT_EQ(-1, a.sequence);
        EXPECT_EQ(8000, a.sample_rate);
        EXPECT_EQ(16, a.bits_per_sample);
        EXPECT_EQ(1, a.channels);
        EXPECT_EQ(128000, a.audio_bit_rate);
        EXPECT_EQ(std::string(160, '\xd5'), sink.frames[2].bytes);
        const SP_FRAME_INFO& last = sink.frames[3].info;
        EXPECT_EQ(SP_VIDEO_P, last.frame_sub_type);
        EXPECT_EQ(3, last.sequence);
        EXPECT_EQ(2005u, sink.frames[3].bytes.size());
        expectClock(c.times[2], last);
        // Nothing is delivered twice.
        demux.Flush();
        EXPECT_EQ(4u, sink.frames.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HikPsDemuxTest, ::testing::ValuesIn(psCases),
    [](const ::testing::TestParamInfo<PsCase>& info) { return std::string(info.param.name); });

// Through a stream handle: frames numbered per medium, the held-back frame
// at SP_ParseEnd, and more than the helper's 10 MiB in one piece loses
// nothing.
TEST(HikPsStreamTest, PiecesOneLargePieceAndTheEnd)
{
    const std::string one = psFixture("stream", psCases[0].start);
    ASSERT_GT(one.size(), 600u * 1024);
    std::mt19937 random(9);
    for (size_t copies : { size_t(1), size_t(18) }) {
        std::string stream;
        for (size_t i = 0; i < copies; ++i) {
            stream += one;
        }
        for (size_t maxPiece : { size_t(0), size_t(5000) }) {
            SCOPED_TRACE(std::to_string(copies) + " copies, pieces up to " + std::to_string(maxPiece));
            Feed::ApiRun run = Feed::feedApi(SP_STREAM_HIK_PS, stream, random, maxPiece);
            ASSERT_EQ(4 * copies, run.frames.size());
            EXPECT_EQ(1u, run.atEnd);
            int32_t video = 0;
            int32_t audio = 0;
            for (size_t i = 0; i < run.frames.size(); ++i) {
                const SP_FRAME_INFO& f = run.frames[i].info;
                EXPECT_EQ(SP_STREAM_HIK_PS, f.stream_type);
                EXPECT_EQ(f.frame_type == SP_FRAME_AUDIO ? ++audio : ++video, f.sequence) << i;
                EXPECT_EQ(i % 4 == 0 ? 600u * 1024 : i % 4 == 1 ? 3005u : i % 4 == 2 ? 160u : 2005u,
                    run.frames[i].frame.size()) << i;
            }
        }
    }
}

// What a stored frame's description hands on: through the frame callback
// and through the index callback, with the pointers as they were then.
struct Described {
    SP_FRAME_INFO info;
    std::string frame;
    std::string body;
    SP_INDEX_INFO index;
};

std::string bytesAt(const uint8_t* data, int32_t length)
{
    return data != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

class CDescribed : public IFrameCallBack, public IIndexCallBack {
public:
    int32_t OnFrame(const SP_FRAME_INFO* frame) override
    {
        frames.push_back({ *frame, bytesAt(frame->frame, frame->frame_length), bytesAt(frame->body, frame->body_length),
            {} });
        return 0;
    }
    int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override
    {
        indexed.push_back({ *frame, bytesAt(frame->frame, frame->frame_length),
            bytesAt(frame->body, frame->body_length), *index });
        return 0;
    }
    int32_t OnFileInfo(SP_FILE_INFO*) override { return 0; }
    std::vector<Described> frames;
    std::vector<Described> indexed;
};

// A stored frame, whatever PES packets it holds, becomes one frame made of
// all its payloads; what the stored frames set up (the map) holds for the
// next ones. A file reader's entry keeps its index record and its stored
// bytes as the frame, the payloads as the body.
TEST(HikPsStreamTest, StoredFramesAreDescribedWhole)
{
    using namespace HikPsMaker;
    const std::string head("\0\0\0\1\x67\x42\0\x1F\0\0\0\1\x68\xCE", 14);
    const std::string slice = std::string("\0\0\0\1\x65\x88", 6) + std::string(300, '\x11');
    const std::string next = std::string("\0\0\0\1\x41\x9A", 6) + std::string(120, '\x22');
    // MPEG-4 pictures go out packet by packet in a stream; stored, a
    // picture in two packets is one frame.
    const std::string vop(200, '\x33');
    const struct {
        const char* name;
        std::vector<std::string> stored;
        std::vector<std::string> bodies;
        std::vector<int32_t> subTypes;
        int32_t encodeType;
    } cases[] = {
        { "H.264 key frame in two packets, then a P frame",
            { pack(1) + map(0x1B, 352, 288) + pes(0xE0, 90000, head, 1) + pes(0xE0, 90000, slice),
                pack(2) + pes(0xE0, 93600, next) },
            { head + slice, next }, { SP_VIDEO_I, SP_VIDEO_P }, SP_VIDEO_H264_ES },
        { "MPEG-4 pictures in two packets each",
            { pack(1) + map(0x10, 352, 288) + pes(0xE0, 90000, vop) + pes(0xE0, 90000, vop),
                pack(2) + pes(0xE0, 93600, vop) + pes(0xE0, 93600, vop) },
            { vop + vop, vop + vop }, { SP_VIDEO_I, SP_VIDEO_P }, SP_VIDEO_MPEG4 },
        { "a pack header alone is an empty P frame", { pack(1) + map(0x1B, 352, 288) + pes(0xE0, 90000, slice), pack(2) },
            { slice, "" }, { SP_VIDEO_I, SP_VIDEO_P }, SP_VIDEO_H264_ES },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHikPsStream demux;
        CDescribed sink;
        std::vector<std::string> stored = c.stored;
        for (size_t i = 0; i < stored.size(); ++i) {
            SP_FRAME_INFO record = {};
            record.frame = reinterpret_cast<uint8_t*>(&stored[i][0]);
            record.frame_length = static_cast<int32_t>(stored[i].size());
            ASSERT_EQ(0, demux.ParseFrame(&record, &sink));
            ASSERT_EQ(i + 1, sink.frames.size()) << "one frame per stored frame";
            const Described& d = sink.frames[i];
            EXPECT_EQ(c.bodies[i], d.body);
            EXPECT_EQ(c.bodies[i], d.frame);
            EXPECT_NE(record.frame, d.info.frame) << "a copy of the demultiplexer's own";
            EXPECT_EQ(SP_STREAM_HIK_PS, d.info.stream_type);
            EXPECT_EQ(SP_FRAME_VIDEO, d.info.frame_type);
            EXPECT_EQ(c.subTypes[i], d.info.frame_sub_type);
            EXPECT_EQ(c.encodeType, d.info.encode_type);
            EXPECT_EQ(static_cast<int32_t>(i + 1), d.info.sequence);
            EXPECT_EQ(352, d.info.width);
            EXPECT_EQ(25, d.info.frame_rate);
        }
        EXPECT_TRUE(sink.indexed.empty());
    }

    // Index entries: the entry's record, the stored bytes as the frame.
    CHikPsStream demux;
    CDescribed frames;
    CDescribed index;
    std::string first = pack(1) + map(0x1B, 352, 288) + pes(0xE0, 90000, head, 1) + pes(0xE0, 90000, slice);
    std::string second = pack(2) + pes(0xE0, 93600, next);
    SP_FRAME_INFO record = {};
    record.frame = reinterpret_cast<uint8_t*>(&first[0]);
    record.frame_length = static_cast<int32_t>(first.size());
    SP_INDEX_INFO entry = {};
    entry.frame_offset = entry.body_offset = 4096;
    ASSERT_EQ(0, demux.ParseIndexFrame(&entry, &record, &index));
    ASSERT_EQ(1u, index.indexed.size());
    EXPECT_TRUE(frames.frames.empty());
    const Described& d = index.indexed[0];
    EXPECT_EQ(4096, d.index.frame_offset);
    EXPECT_EQ(4096, d.index.body_offset);
    EXPECT_EQ(record.frame, d.info.frame);
    EXPECT_EQ(first, d.frame);
    EXPECT_EQ(head + slice, d.body);
    EXPECT_EQ(SP_VIDEO_I, d.info.frame_sub_type);
    EXPECT_EQ(1, d.info.sequence);
    // The index callback stays set: a frame described for a frame callback
    // reaches both.
    record.frame = reinterpret_cast<uint8_t*>(&second[0]);
    record.frame_length = static_cast<int32_t>(second.size());
    ASSERT_EQ(0, demux.ParseFrame(&record, &frames));
    ASSERT_EQ(1u, frames.frames.size());
    ASSERT_EQ(2u, index.indexed.size());
    EXPECT_EQ(next, frames.frames[0].frame);
    EXPECT_EQ(second, index.indexed[1].frame);
    EXPECT_EQ(next, index.indexed[1].body);
    EXPECT_EQ(4096, index.indexed[1].index.frame_offset) << "the saved record of the last entry";
    EXPECT_EQ(2, index.indexed[1].info.sequence);

    // No record, or a record without bytes.
    SP_FRAME_INFO empty = {};
    EXPECT_EQ(6, demux.ParseFrame(nullptr, &frames));
    EXPECT_EQ(6, demux.ParseFrame(&empty, &frames));
    EXPECT_EQ(6, demux.ParseIndexFrame(nullptr, &record, &index));
    EXPECT_EQ(6, demux.ParseIndexFrame(&entry, nullptr, &index));
    EXPECT_EQ(6, demux.ParseIndexFrame(&entry, &empty, &index));
    EXPECT_EQ(1u, frames.frames.size());
    EXPECT_EQ(2u, index.indexed.size());
}

// The input buffer holds 10 MiB: input that would pass it is refused
// whole and the bytes kept stay; null or empty input is refused.
TEST(HikPsDemuxLimitsTest, OverflowAndNullInput)
{
    CMPEG2PSDemux demux;
    CCollector sink;
    demux.Init();
    demux.SetOwner(&sink);
    // Bytes without a start code: only the last three are kept.
    std::string junk(4 * 1024 * 1024, '\x11');
    const auto input = [&](const std::string& bytes, size_t n) {
        return demux.InputData(0, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(n));
    };
    EXPECT_EQ(0u, input(junk, junk.size()));
    std::string big(CMPEG2PSDemux::inputBytes, '\x11');
    EXPECT_EQ(CMPEG2PSDemux::errOverflow, input(big, big.size() - 2));
    EXPECT_EQ(0u, input(big, big.size() - 3));
    EXPECT_EQ(CMPEG2PSDemux::errArgument, demux.InputData(0, nullptr, 10));
    EXPECT_EQ(CMPEG2PSDemux::errArgument, input(big, 0));
    EXPECT_EQ(CMPEG2PSDemux::errArgument, demux.SetMediaHeader(nullptr));
    EXPECT_TRUE(sink.frames.empty());
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
