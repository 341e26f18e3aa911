// FLV read as a stream and as a file. Hand-made tags show the walk's odd
// cases, fed whole and in pieces; files ffmpeg writes are indexed and read
// back through file handles: the index is ffprobe's packet list, every
// frame read back is ffmpeg's "-c copy" output (H.264 through
// h264_mp4toannexb, AAC as ADTS), and a stream handle fed the same file in
// pieces hands out the same frames. Re-reads of damaged or cut files answer
// an error with no bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/flv.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/EsFeed.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::FedFrame;

std::string be(uint32_t value, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>(value >> (8 * i) & 0xFF);
    }
    return out;
}

const std::string fileHeader = std::string("FLV\x01\x05", 5) + be(9, 4) + be(0, 4);

// One tag with its previous-tag-size field.
std::string tag(int type, const std::string& data, uint32_t timestamp = 0, uint32_t streamId = 0, int sizeError = 0)
{
    std::string header = std::string(1, static_cast<char>(type)) + be(static_cast<uint32_t>(data.size()), 3)
        + be(timestamp & 0xFFFFFF, 3) + std::string(1, static_cast<char>(timestamp >> 24)) + be(streamId, 3);
    return header + data + be(static_cast<uint32_t>(data.size() + 11 + sizeError), 4);
}

const std::string sps = std::string("\x67\x42\xc0\x1e\xd9\x01", 6);
const std::string pps = std::string("\x68\xce\x3c\x80", 4);
const std::string otherSps = std::string("\x67\x4d\x40\x1f\xe8\x80", 6);
const std::string secondPps = std::string("\x68\x53\xe3\xc8", 4);

std::string avcConfig(const std::string& s, const std::string& p)
{
    return tag(9,
        std::string("\x17\x00\x00\x00\x00\x01\x42\xc0\x1e\xff\xe1", 11) + be(static_cast<uint32_t>(s.size()), 2) + s
            + "\x01" + be(static_cast<uint32_t>(p.size()), 2) + p);
}

// Units behind 4-byte lengths; kind 1 key, 2 inter.
std::string avcFrame(int kind, const std::vector<std::string>& units, uint32_t timestamp = 0)
{
    std::string data = std::string(1, static_cast<char>(kind << 4 | 7)) + std::string("\x01\x00\x00\x00", 4);
    for (const std::string& unit : units) {
        data += be(static_cast<uint32_t>(unit.size()), 4) + unit;
    }
    return tag(9, data, timestamp);
}

std::string annexB(const std::vector<std::string>& units)
{
    std::string out;
    for (const std::string& unit : units) {
        out += std::string("\x00\x00\x00\x01", 4) + unit;
    }
    return out;
}

const std::string idr = std::string("\x65\x88\x84\x00\x33", 5);
const std::string slice = std::string("\x41\x9a\x02\x03", 4);
const std::string sei = std::string("\x06\x05\x01\x80", 4);
// AAC LC, 44100 Hz (index 4), two channels.
const std::string aacConfig = tag(8, std::string("\xaf\x00\x12\x10", 4));
const std::string aacPayload = "0123456789";
const std::string aacRaw = tag(8, std::string("\xaf\x01", 2) + aacPayload);
const std::string adtsOfPayload = std::string("\xff\xf1\x50\x80\x02\x3f\xfc", 7) + aacPayload;
// A Sorenson picture header: 176x144 (size code 3), an I picture.
const std::string h263Picture = std::string("\x00\x00\x80\x01\x82\x00\x00\x00", 8);
const std::string h263Tag = tag(9, "\x12" + h263Picture);
// 22 kHz, 16-bit, mono.
const std::string alawData = std::string("\x7a", 1) + std::string(160, '\x55');
const std::string alawTag = tag(8, alawData, 40);

struct Expected {
    int32_t frameType;
    int32_t encodeType;
    std::string body;
    // The distance from frame to body.
    int toBody;
    int64_t offset;
    int32_t status;
};

struct WalkCase {
    const char* name;
    std::string stream;
    std::vector<Expected> frames;
};

const WalkCase walkCases[] = {
    { "HeaderSkippedByteByByte", fileHeader + h263Tag, { { 1, SP_VIDEO_SORENSON, h263Picture, 0, 13, 0 } } },
    { "StreamIdOneIsNoTag", tag(8, std::string(20, 'x'), 0, 1) + alawTag,
        { { 2, SP_AUDIO_G711A, alawData, 11, 35, 0 } } },
    // No record for the sequence header and the end of sequence: an empty key-frame record of codec 0 would end
    // the converter's MP4 recording.
    { "AvcSetsInFrontOfKeyFramesOnly",
        fileHeader + avcConfig(sps, pps) + avcFrame(1, { sei, idr }) + avcFrame(2, { slice })
            + tag(9, std::string("\x17\x02\x00\x00\x00", 5)),
        { { 1, SP_VIDEO_H264_ES, annexB({ sps, pps, sei, idr }), 0, 13 + 41, 0 },
            { 1, SP_VIDEO_H264_ES, annexB({ slice }), 0, 13 + 41 + 37, 0 } } },
    // A repeated header replaces the sets; appended, every key frame would grow by each repeat.
    { "RepeatedSequenceHeaderReplacesTheSets",
        avcConfig(sps, pps) + avcFrame(1, { idr }) + avcConfig(otherSps, pps) + avcFrame(1, { idr }),
        { { 1, SP_VIDEO_H264_ES, annexB({ sps, pps, idr }), 0, 41, 0 },
            { 1, SP_VIDEO_H264_ES, annexB({ otherSps, pps, idr }), 0, 41 + 29 + 41, 0 } } },
    // Every set of the record: the first only would lose the second PPS its slices name.
    { "EverySetOfTheRecordIsTaken",
        tag(9,
            std::string("\x17\x00\x00\x00\x00\x01\x42\xc0\x1e\xff\xe1", 11) + be(6, 2) + sps + "\x02" + be(4, 2) + pps
                + be(4, 2) + secondPps)
            + avcFrame(1, { idr }),
        { { 1, SP_VIDEO_H264_ES, annexB({ sps, pps, secondPps, idr }), 0, 47, 0 } } },
    { "AacBehindAdts", aacConfig + aacRaw + aacRaw,
        { { 2, SP_AUDIO_AAC, adtsOfPayload, 0, 19, 0 }, { 2, SP_AUDIO_AAC, adtsOfPayload, 0, 19 + 27, 0 } } },
    { "AacWithoutConfigurationHasNoData", aacRaw, { { 2, SP_AUDIO_AAC, "", 0, 0, 0 } } },
    { "PreviousSizeMismatchMarksTheFrame", tag(8, alawData, 0, 0, 1) + alawTag,
        { { 2, SP_AUDIO_G711A, alawData, 11, 0, SP_STATUS_NO_HEADER }, { 2, SP_AUDIO_G711A, alawData, 11, 176, 0 } } },
    { "UnitPastTheTagLeavesNoData", tag(9, std::string("\x27\x01\x00\x00\x00", 5) + be(100, 4) + slice) + alawTag,
        { { 1, SP_VIDEO_H264_ES, "", 0, 0, 0 }, { 2, SP_AUDIO_G711A, alawData, 11, 28, 0 } } },
    { "CodecChangeKeepsEachFramesCodec", h263Tag + avcConfig(sps, pps) + avcFrame(2, { slice }),
        { { 1, SP_VIDEO_SORENSON, h263Picture, 0, 0, 0 }, { 1, SP_VIDEO_H264_ES, annexB({ slice }), 0, 24 + 41, 0 } } },
    { "ScriptDataGivesNoRecord", tag(18, std::string("\x02\x00\x0aonMetaData", 13)) + alawTag,
        { { 2, SP_AUDIO_G711A, alawData, 11, 28, 0 } } },
};

void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

class FlvWalkTest : public ::testing::TestWithParam<WalkCase> { };

TEST_P(FlvWalkTest, WholeAndInPiecesGiveTheFrames)
{
    const WalkCase& c = GetParam();
    std::mt19937 random(7);
    for (size_t maxPiece : { size_t(0), size_t(1), size_t(5), size_t(40) }) {
        SCOPED_TRACE("pieces up to " + std::to_string(maxPiece));
        CFlvStream demux;
        // Two bytes behind the last tag let a pass see its end.
        std::vector<FedFrame> frames = Feed::feedPieces(demux, c.stream + "\xff\xff", random, maxPiece);
        ASSERT_EQ(c.frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const Expected& e = c.frames[i];
            const SP_FRAME_INFO& info = frames[i].info;
            EXPECT_EQ(SP_STREAM_FLV, info.stream_type);
            EXPECT_EQ(e.frameType, info.frame_type);
            EXPECT_EQ(e.encodeType, info.encode_type);
            EXPECT_EQ(e.status, info.parse_status);
            EXPECT_TRUE(e.body == frames[i].body) << frames[i].body.size() << " bytes";
            EXPECT_EQ(static_cast<int>(e.body.size()) + e.toBody, info.frame_length);
            EXPECT_EQ(e.offset, frames[i].frameOffset);
            if (e.body.empty()) {
                EXPECT_EQ(nullptr, info.frame);
            } else {
                EXPECT_EQ(e.toBody, info.body - info.frame);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tags, FlvWalkTest, ::testing::ValuesIn(walkCases),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(FlvTagFieldsTest, TimestampSoundAndPicture)
{
    CFlvStream demux;
    std::vector<FedFrame> frames
        = Feed::feedWhole(demux, tag(8, alawData, 0x81020304) + aacConfig + aacRaw + h263Tag + "\xff\xff");
    ASSERT_EQ(3u, frames.size());
    // The extension byte is bits 31 to 24.
    EXPECT_EQ(static_cast<int32_t>(0x81020304), frames[0].info.timestamp);
    EXPECT_EQ(22000, frames[0].info.sample_rate);
    EXPECT_EQ(16, frames[0].info.bits_per_sample);
    EXPECT_EQ(1, frames[0].info.channels);
    EXPECT_EQ(1, frames[0].info.sequence);
    EXPECT_EQ(44100, frames[1].info.sample_rate);
    EXPECT_EQ(2, frames[1].info.channels);
    EXPECT_EQ(2, frames[1].info.sequence);
    EXPECT_EQ(176, frames[2].info.width);
    EXPECT_EQ(144, frames[2].info.height);
    EXPECT_EQ(SP_VIDEO_I, frames[2].info.frame_sub_type);
    EXPECT_EQ(1, frames[2].info.sequence);
}

// A pass that ends exactly behind a tag keeps its last byte; the next pass
// must neither find a tag in it nor lose the stream offset, also after the
// handle's input was reset.
TEST(FlvTagFieldsTest, PassesEndingOnTagBoundaries)
{
    SP_HANDLE handle = SP_CreateStreamParserByType(SP_STREAM_FLV, 0);
    ASSERT_NE(0, handle);
    // This tag ends on its size field's byte 18, the type of script tags.
    const std::string shortAlaw = tag(8, std::string("\x7a", 1) + std::string(6, '\x55'));
    ASSERT_EQ('\x12', shortAlaw.back());
    std::vector<std::string> pieces = { shortAlaw, alawTag, shortAlaw, shortAlaw };
    std::vector<FedFrame> frames;
    for (std::string& piece : pieces) {
        SP_ParseData(handle, reinterpret_cast<uint8_t*>(&piece[0]), static_cast<int32_t>(piece.size()));
        Feed::drain(handle, frames);
    }
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(7, frames[0].info.body_length);
    EXPECT_EQ(161, frames[1].info.body_length);
    SP_Reset(handle);
    std::string afterReset = alawTag;
    SP_ParseData(handle, reinterpret_cast<uint8_t*>(&afterReset[0]), static_cast<int32_t>(afterReset.size()));
    Feed::drain(handle, frames);
    ASSERT_EQ(5u, frames.size());
    EXPECT_TRUE(frames[4].body == alawData);
    SP_Close(handle);
}

// ---- Files ffmpeg writes ----

struct FileCase {
    const char* name;
    const char* ffmpegArgs;
    int32_t videoEncode;
    int32_t audioEncode;
};

const FileCase fileCases[] = {
    { "X264Aac",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 "
        "-c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -shortest",
        SP_VIDEO_H264_ES, SP_AUDIO_AAC },
    { "X264SlicesAacMono",
        "-f lavfi -i testsrc2=size=352x288:rate=30 -f lavfi -i sine=frequency=440:sample_rate=22050 -t 3 "
        "-c:v libx264 -g 30 -bf 0 -x264-params slices=3 -pix_fmt yuv420p -c:a aac -ac 1 -shortest",
        SP_VIDEO_H264_ES, SP_AUDIO_AAC },
    { "Flv1Alaw",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=22050 -t 4 "
        "-c:v flv -g 12 -c:a pcm_alaw -shortest",
        SP_VIDEO_SORENSON, SP_AUDIO_G711A },
    { "Flv1Aac",
        "-f lavfi -i testsrc2=size=176x144:rate=15 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 "
        "-c:v flv -g 15 -c:a aac -shortest",
        SP_VIDEO_SORENSON, SP_AUDIO_AAC },
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

std::string ffmpegOut(const std::string& path, const std::string& args)
{
    return Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' " + args + " -");
}

std::vector<std::string> splitBySizes(const std::string& bytes, const std::vector<long long>& sizes)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (long long size : sizes) {
        parts.push_back(bytes.substr(at, static_cast<size_t>(size)));
        at += static_cast<size_t>(size);
    }
    EXPECT_EQ(bytes.size(), at);
    return parts;
}

std::vector<std::string> splitAdts(const std::string& bytes)
{
    std::vector<std::string> frames;
    for (size_t at = 0; at + 7 <= bytes.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const size_t length = static_cast<size_t>((p[3] & 0x3) << 11 | p[4] << 3 | p[5] >> 5);
        if (length < 7) {
            break;
        }
        frames.push_back(bytes.substr(at, length));
        at += length;
    }
    return frames;
}

// The units of an Annex B frame, whichever start codes separate them.
std::vector<std::string> units(const std::string& bytes)
{
    std::vector<std::string> out;
    size_t at = bytes.find(std::string("\x00\x00\x01", 3));
    while (at != std::string::npos) {
        const size_t from = at + 3;
        size_t next = bytes.find(std::string("\x00\x00\x01", 3), from);
        size_t to = next == std::string::npos ? bytes.size() : next;
        while (to > from && bytes[to - 1] == '\0') {
            --to;
        }
        out.push_back(bytes.substr(from, to - from));
        at = next;
    }
    return out;
}

// h264_mp4toannexb puts the parameter sets in front of the IDR slice, behind
// any SEI, and separates later units with 3-byte start codes; our frames
// carry the sets first and 4-byte codes throughout. Same units otherwise.
std::string oursFromFfmpegs(const std::string& ffmpegFrame)
{
    std::vector<std::string> sets;
    std::vector<std::string> rest;
    for (const std::string& unit : units(ffmpegFrame)) {
        const int type = unit.empty() ? 0 : unit[0] & 0x1F;
        (type == 7 || type == 8 ? sets : rest).push_back(unit);
    }
    std::stable_sort(sets.begin(), sets.end(),
        [](const std::string& a, const std::string& b) { return (a[0] & 0x1F) < (b[0] & 0x1F); });
    sets.insert(sets.end(), rest.begin(), rest.end());
    return annexB(sets);
}

struct Oracle {
    std::vector<StreamSvr::MpegTest::ProbedPacket> video;
    std::vector<StreamSvr::MpegTest::ProbedPacket> audio;
    std::vector<std::string> videoFrames;
    std::vector<std::string> audioFrames;
};

Oracle oracle(const std::string& path, const FileCase& c)
{
    Oracle o;
    o.video = StreamSvr::MpegTest::probe(path, "v:0", "packet");
    o.audio = StreamSvr::MpegTest::probe(path, "a:0", "packet");
    if (c.videoEncode == SP_VIDEO_H264_ES) {
        const char* bsf = "-map 0:v -c copy -bsf:v h264_mp4toannexb";
        std::vector<long long> sizes;
        for (const auto& row : Orvik::Test::frameMd5Rows(ffmpegOut(path, std::string(bsf) + " -f framecrc"))) {
            sizes.push_back(atoll(row.at(4).c_str()));
        }
        for (const std::string& frame : splitBySizes(ffmpegOut(path, std::string(bsf) + " -f h264"), sizes)) {
            o.videoFrames.push_back(oursFromFfmpegs(frame));
        }
    } else {
        std::vector<long long> sizes;
        for (const auto& packet : o.video) {
            sizes.push_back(packet.size);
        }
        o.videoFrames = splitBySizes(ffmpegOut(path, "-map 0:v -c copy -f data"), sizes);
    }
    if (c.audioEncode == SP_AUDIO_AAC) {
        o.audioFrames = splitAdts(ffmpegOut(path, "-map 0:a -c copy -f adts"));
    } else {
        std::vector<long long> sizes;
        for (const auto& packet : o.audio) {
            sizes.push_back(packet.size);
        }
        o.audioFrames = splitBySizes(ffmpegOut(path, "-map 0:a -c copy -f data"), sizes);
    }
    return o;
}

struct Indexed {
    std::atomic<bool> ended { false };
};

int32_t onIndexed(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user)
{
    if (frame == nullptr && index == nullptr) {
        static_cast<Indexed*>(user)->ended = true;
    }
    return 0;
}

struct ReadBack {
    SP_INDEX_INFO index;
    SP_FRAME_INFO info;
    std::string bytes;
    std::string body;
    int32_t result = -1;
};

// Opens the file, waits for its index, reads every entry back.
std::vector<ReadBack> indexAndRead(const std::string& path, SP_HANDLE* keep = nullptr, int32_t type = 0)
{
    Indexed indexed;
    SP_HANDLE handle = SP_OpenFile(type, path.c_str(), onIndexed, &indexed);
    EXPECT_NE(0, handle);
    std::vector<ReadBack> out;
    if (handle == 0) {
        return out;
    }
    EXPECT_TRUE(Orvik::Test::eventually([&] { return indexed.ended.load(); }, 120000));
    int32_t count = 0;
    EXPECT_EQ(0, SP_GetIndexCount(handle, -1, &count));
    for (int32_t i = 0; i < count; ++i) {
        ReadBack r;
        EXPECT_EQ(0, SP_GetIndexEntry(handle, i, &r.index, &r.info));
        const SP_INDEX_INFO index = r.index;
        const SP_FRAME_INFO info = r.info;
        r.result = SP_ReadFrameByIndex(handle, &r.index, &r.info);
        EXPECT_EQ(0, memcmp(&index, &r.index, sizeof(index)));
        EXPECT_EQ(info.frame_type, r.info.frame_type);
        r.bytes = Feed::bytesAt(r.info.frame, r.info.frame_length);
        r.body = Feed::bytesAt(r.info.body, r.info.body_length);
        out.push_back(std::move(r));
    }
    if (keep != nullptr) {
        *keep = handle;
    } else {
        SP_Close(handle);
    }
    return out;
}

class FlvFileTest : public ::testing::TestWithParam<FileCase> { };

TEST_P(FlvFileTest, IndexIsFfprobesAndFramesReadBackAreFfmpegs)
{
    const FileCase& c = GetParam();
    const std::string path = StreamSvr::Rig::clip(c.ffmpegArgs, "flv");
    const Oracle o = oracle(path, c);
    ASSERT_FALSE(o.video.empty());
    ASSERT_FALSE(o.audio.empty());
    ASSERT_EQ(o.video.size(), o.videoFrames.size());
    ASSERT_EQ(o.audio.size(), o.audioFrames.size());
    const std::vector<ReadBack> entries = indexAndRead(path);
    size_t v = 0;
    size_t a = 0;
    for (const ReadBack& r : entries) {
        ASSERT_EQ(SP_STREAM_FLV, r.info.stream_type);
        EXPECT_EQ(0, r.result);
        if (r.info.frame_type == SP_FRAME_VIDEO) {
            ASSERT_LT(v, o.video.size());
            SCOPED_TRACE("video " + std::to_string(v));
            EXPECT_EQ(c.videoEncode, r.info.encode_type);
            EXPECT_EQ(o.video[v].key, r.info.frame_sub_type == SP_VIDEO_I);
            EXPECT_EQ(o.video[v].pos, r.index.frame_offset);
            EXPECT_TRUE(o.videoFrames[v] == r.bytes)
                << r.bytes.size() << " bytes, ffmpeg's " << o.videoFrames[v].size();
            EXPECT_TRUE(r.bytes == r.body);
            ++v;
        } else {
            ASSERT_EQ(SP_FRAME_AUDIO, r.info.frame_type);
            ASSERT_LT(a, o.audio.size());
            SCOPED_TRACE("audio " + std::to_string(a));
            EXPECT_EQ(c.audioEncode, r.info.encode_type);
            EXPECT_EQ(o.audio[a].pos, r.index.frame_offset);
            // Our body keeps the tag's sound-format byte, ffmpeg's packet not.
            const std::string body = c.audioEncode == SP_AUDIO_AAC ? r.body : r.body.substr(1);
            EXPECT_TRUE(o.audioFrames[a] == body) << body.size() << " bytes";
            ++a;
        }
    }
    EXPECT_EQ(o.video.size(), v);
    EXPECT_EQ(o.audio.size(), a);
}

TEST_P(FlvFileTest, StreamInPiecesGivesTheFileReadersFrames)
{
    const FileCase& c = GetParam();
    const std::string path = StreamSvr::Rig::clip(c.ffmpegArgs, "flv");
    const std::vector<ReadBack> entries = indexAndRead(path);
    ASSERT_FALSE(entries.empty());
    const std::string file = Orvik::Test::readFile(path);
    std::mt19937 random(11);
    const std::pair<int32_t, size_t> runs[] = { { 0, 0 }, { SP_STREAM_FLV, 3000 }, { 0, 200000 } };
    for (const auto& run : runs) {
        SCOPED_TRACE("type " + std::to_string(run.first) + ", pieces up to " + std::to_string(run.second));
        const Feed::ApiRun fed = Feed::feedApi(run.first, file, random, run.second);
        ASSERT_EQ(entries.size(), fed.frames.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const SP_FRAME_INFO& ours = fed.frames[i].info;
            ASSERT_EQ(entries[i].info.frame_type, ours.frame_type) << "frame " << i;
            EXPECT_EQ(entries[i].info.frame_sub_type, ours.frame_sub_type) << "frame " << i;
            EXPECT_EQ(entries[i].info.timestamp, ours.timestamp) << "frame " << i;
            EXPECT_TRUE(entries[i].bytes == fed.frames[i].frame) << "frame " << i;
            EXPECT_TRUE(entries[i].body == fed.frames[i].body) << "frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, FlvFileTest, ::testing::ValuesIn(fileCases),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// ---- Re-reads that cannot give the frame ----

const FileCase& x264Aac = fileCases[0];

// Two clips of different picture sizes one behind the other: each key
// frame read back carries the sets of its own part.
TEST(FlvFileReadTest, ReReadFramesKeepTheirOwnSequenceHeader)
{
    Orvik::Test::CTempDir dir("flvjoined");
    const std::string second = StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i "
                                                    "sine=frequency=880:sample_rate=22050 -t 2 -c:v libx264 -g 25 "
                                                    "-pix_fmt yuv420p -c:a aac -ac 1 -shortest",
        "flv");
    const std::string joined
        = Orvik::Test::readFile(StreamSvr::Rig::clip(x264Aac.ffmpegArgs, "flv")) + Orvik::Test::readFile(second);
    const std::string path = dir.path("joined.flv");
    Orvik::Test::writeFile(path, joined);
    const std::vector<ReadBack> entries = indexAndRead(path);
    std::mt19937 random(3);
    const Feed::ApiRun fed = Feed::feedApi(SP_STREAM_FLV, joined, random, 5000);
    ASSERT_EQ(fed.frames.size(), entries.size());
    std::map<int, int> sizes;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_TRUE(entries[i].bytes == fed.frames[i].frame) << "frame " << i;
        if (entries[i].info.frame_type == SP_FRAME_VIDEO && entries[i].info.frame_sub_type == SP_VIDEO_I) {
            ++sizes[entries[i].info.width];
        }
    }
    EXPECT_EQ(2u, sizes.size());
}

// A range that starts inside the first of two joined clips: its key
// frames come before any sequence header and carry no parameter sets, also
// when read back, and its AAC frames have no configuration; the second
// clip's frames carry their own. The frames are those of
// a stream demultiplexer fed the same bytes, at the range's file offsets.
TEST(FlvFileReadTest, RangeStartingInsideTheFile)
{
    Orvik::Test::CTempDir dir("flvrange");
    const std::string path = dir.path("joined.flv");
    const std::string first = Orvik::Test::readFile(StreamSvr::Rig::clip(x264Aac.ffmpegArgs, "flv"));
    const std::string joined = first + Orvik::Test::readFile(StreamSvr::Rig::clip(fileCases[1].ffmpegArgs, "flv"));
    Orvik::Test::writeFile(path, joined);
    const int64_t start = static_cast<int64_t>(first.size() / 2);
    CFlvStream demux;
    std::mt19937 random(5);
    std::vector<FedFrame> expected;
    for (FedFrame& frame : Feed::feedPieces(demux, joined.substr(static_cast<size_t>(start)), random)) {
        if (frame.info.parse_status == SP_STATUS_OK) {
            expected.push_back(std::move(frame));
        }
    }
    Indexed indexed;
    SP_HANDLE handle
        = SP_OpenFileRange(path.c_str(), onIndexed, &indexed, start, static_cast<int64_t>(joined.size()) - start);
    ASSERT_NE(0, handle);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return indexed.ended.load(); }, 120000));
    int32_t count = 0;
    ASSERT_EQ(0, SP_GetIndexCount(handle, -1, &count));
    ASSERT_EQ(expected.size(), static_cast<size_t>(count));
    size_t bareKeyFrames = 0;
    for (int32_t i = 0; i < count; ++i) {
        ReadBack r;
        ASSERT_EQ(0, SP_GetIndexEntry(handle, i, &r.index, &r.info));
        EXPECT_EQ(expected[i].frameOffset + start, r.index.frame_offset);
        // AAC frames ahead of every configuration have no bytes and are
        // refused when read back.
        const int32_t refused = expected[i].frame.empty() ? SP_ERR_FILE_READ : 0;
        ASSERT_EQ(refused, SP_ReadFrameByIndex(handle, &r.index, &r.info)) << "frame " << i;
        const std::string bytes = Feed::bytesAt(r.info.frame, r.info.frame_length);
        EXPECT_TRUE(bytes == expected[i].frame) << "frame " << i;
        if (refused != 0) {
            EXPECT_EQ(SP_AUDIO_AAC, r.info.encode_type);
            continue;
        }
        const bool key = r.info.frame_type == SP_FRAME_VIDEO && r.info.frame_sub_type == SP_VIDEO_I;
        bareKeyFrames += key && r.index.frame_offset < static_cast<int64_t>(first.size()) && units(bytes)[0][0] != 0x67;
    }
    EXPECT_GT(bareKeyFrames, 0u);
    SP_Close(handle);
}

TEST(FlvFileReadTest, AacWithoutSequenceHeaderIsRefused)
{
    Orvik::Test::CTempDir dir("flvnoconfig");
    const std::string path = dir.path("noconfig.flv");
    Orvik::Test::writeFile(path, fileHeader + aacRaw + aacRaw + alawTag);
    // Too short for detection: opened as FLV.
    const std::vector<ReadBack> entries = indexAndRead(path, nullptr, SP_STREAM_FLV);
    ASSERT_EQ(3u, entries.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(SP_AUDIO_AAC, entries[i].info.encode_type);
        EXPECT_EQ(SP_ERR_FILE_READ, entries[i].result);
        EXPECT_EQ(nullptr, entries[i].info.frame);
        EXPECT_EQ(nullptr, entries[i].info.body);
    }
    EXPECT_EQ(0, entries[2].result);
    EXPECT_TRUE(entries[2].bytes == alawTag.substr(0, alawTag.size() - 4));
}

// The file shrinks after indexing: frames it still holds read back, the
// others answer 10 without bytes, also right after a good read whose bytes
// a careless reader would hand out again. (The good frame lies far from the
// cut: the file's read buffer may still hold bytes cut off just now.)
TEST(FlvFileReadTest, ShortReadsAnswerAnError)
{
    Orvik::Test::CTempDir dir("flvcut");
    const std::string path = dir.path("cut.flv");
    Orvik::Test::writeFile(path, Orvik::Test::readFile(StreamSvr::Rig::clip(x264Aac.ffmpegArgs, "flv")));
    SP_HANDLE handle = 0;
    std::vector<ReadBack> entries = indexAndRead(path, &handle);
    ASSERT_GT(entries.size(), 10u);
    const ReadBack& last = entries.back();
    const ReadBack& before = entries.front();
    const std::string file = Orvik::Test::readFile(path);
    const auto* lastTag = reinterpret_cast<const uint8_t*>(file.data() + last.index.frame_offset);
    const int64_t tagEnd = last.index.frame_offset + 11 + (lastTag[1] << 16 | lastTag[2] << 8 | lastTag[3]);
    struct {
        const char* name;
        int64_t length;
    } cuts[] = { { "one byte short of the last tag", tagEnd - 1 }, { "inside its header", last.index.frame_offset + 5 },
        { "before it", last.index.frame_offset } };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.name);
        ASSERT_EQ(0, truncate(path.c_str(), cut.length));
        ReadBack good = before;
        ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &good.index, &good.info));
        EXPECT_TRUE(Feed::bytesAt(good.info.frame, good.info.frame_length) == before.bytes);
        ReadBack gone = last;
        EXPECT_EQ(SP_ERR_FILE_READ, SP_ReadFrameByIndex(handle, &gone.index, &gone.info));
        EXPECT_EQ(nullptr, gone.info.frame);
        EXPECT_EQ(nullptr, gone.info.body);
        EXPECT_EQ(last.info.frame_length, gone.info.frame_length);
    }
    SP_INDEX_INFO index = last.index;
    EXPECT_EQ(SP_ERR_ARGUMENT, SP_ReadFrameByIndex(handle, &index, nullptr));
    SP_Close(handle);
}

// Frames are read back while the index thread still parses (the thread
// checker watches the sequence headers both use): each equals its read
// after indexing. The index callback lets indexing run at most a few
// frames ahead of the reader, so that the two overlap.
struct Lockstep {
    std::atomic<size_t> indexed { 0 };
    std::atomic<size_t> read { 0 };
    std::atomic<bool> ended { false };
    // Set when the test leaves: indexing then runs free.
    std::atomic<bool> leaving { false };
};

int32_t onLockstep(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user)
{
    Lockstep* step = static_cast<Lockstep*>(user);
    if (frame == nullptr && index == nullptr) {
        step->ended = true;
        return 0;
    }
    const size_t indexed = ++step->indexed;
    Orvik::Test::eventually([&] { return step->read + 8 >= indexed || step->leaving; }, 60000);
    return 0;
}

TEST(FlvFileReadTest, ReadsDuringIndexing)
{
    Orvik::Test::CTempDir dir("flvlive");
    const std::string path = dir.path("long.flv");
    const std::string first = Orvik::Test::readFile(StreamSvr::Rig::clip(x264Aac.ffmpegArgs, "flv"));
    const std::string second = Orvik::Test::readFile(StreamSvr::Rig::clip(fileCases[1].ffmpegArgs, "flv"));
    std::string joined;
    for (int i = 0; i < 6; ++i) {
        joined += i % 2 == 0 ? first : second;
    }
    Orvik::Test::writeFile(path, joined);
    const std::vector<ReadBack> expected = indexAndRead(path);
    ASSERT_FALSE(expected.empty());
    Lockstep step;
    SP_HANDLE handle = SP_OpenFile(SP_STREAM_FLV, path.c_str(), onLockstep, &step);
    ASSERT_NE(0, handle);
    struct Closer {
        Lockstep& step;
        SP_HANDLE handle;
        ~Closer()
        {
            step.leaving = true;
            SP_Close(handle);
        }
    } closer { step, handle };
    size_t duringIndexing = 0;
    for (;;) {
        // Asked before the count: once indexing has ended, the count is
        // the whole index.
        const bool indexing = !step.ended;
        int32_t count = 0;
        SP_GetIndexCount(handle, -1, &count);
        for (size_t read = step.read; read < static_cast<size_t>(count); read = ++step.read) {
            ASSERT_LT(read, expected.size());
            ReadBack r;
            ASSERT_EQ(0, SP_GetIndexEntry(handle, static_cast<int32_t>(read), &r.index, &r.info));
            ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &r.index, &r.info));
            ASSERT_TRUE(Feed::bytesAt(r.info.frame, r.info.frame_length) == expected[read].bytes) << "frame " << read;
            duringIndexing += indexing ? 1 : 0;
        }
        if (!indexing && static_cast<size_t>(count) == step.read) {
            break;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(expected.size(), step.read.load());
    EXPECT_GT(duringIndexing, expected.size() / 2);
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
