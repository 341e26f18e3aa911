// The maker's own formats (the program-stream variant, the old frame
// format with its sub-formats) and the Hik private format. No outside
// program writes them: maker_own_streams.py wraps ffmpeg-made H.264 and
// MPEG-4 frames (and AAC frames as sound) in each, and the frames handed
// out must be the units fed, in order and of their kind. Each format's odd
// cases are tables of hand-made streams.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/core/LogicData.h"
#include "streamparser/formats/hb.h"
#include "streamparser/formats/hikprivate.h"
#include "streamparser/formats/newstream.h"
#include "streamparser/formats/registry.h"
#include "streamparser/formats/star.h"
#include "streamparser/formats/vxold.h"
#include "streamparser/formats/vxps.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/EsFeed.h"
#include "streamparser/tests/HikPsMaker.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::FedFrame;
using StreamSvr::MpegTest::SourceFrame;

// One piece of input for the wrapping script: the kind is 'A' for sound, otherwise the picture's
// type letter as sourceFrames gives it. The test later reads 'I' as a key frame and takes other
// letters that are not 'A' as P pictures.
struct Unit {
    char kind;
    std::string bytes;
};

// Puts pictures and sound into the order in which they are wrapped: optionally two sound units,
// then each picture, with one sound unit behind each of the first 20. The sound clip must hold at
// least 20 frames, and at least 32 when sound goes first.
std::vector<Unit> clipUnits(const std::string& clip, bool soundFirst)
{
    std::vector<Unit> pictures;
    // 40 ms a picture matches the 25 pictures a second the clips are made with; an AAC frame of
    // 1024 samples at 48000 Hz lasts about 21.3 ms.
    for (const SourceFrame& f : StreamSvr::MpegTest::sourceFrames(clip, 40, false)) {
        pictures.push_back({ static_cast<char>(f.type), f.bytes });
    }
    const std::vector<SourceFrame> sound
        = StreamSvr::MpegTest::sourceFrames(StreamSvr::MpegTest::aacClip(), 1024 * 1000.0 / 48000, true);
    std::vector<Unit> units;
    if (soundFirst) {
        // Units 30 and 31 are not used again below, where the index stops at 19, so the leading
        // sound never repeats a later unit by position.
        units.push_back({ 'A', sound[30].bytes });
        units.push_back({ 'A', sound[31].bytes });
    }
    for (size_t i = 0; i < pictures.size(); ++i) {
        units.push_back(pictures[i]);
        if (i < 20) {
            units.push_back({ 'A', sound[i].bytes });
        }
    }
    return units;
}

// Stores each unit in a file of its own and names the files on the script's command line in unit
// order; the script writes format.bin, which is read back. The file names depend on the format and
// index alone, so a second call with the same directory and format overwrites the first call's
// files.
std::string makeStream(const std::string& format, const std::vector<Unit>& units, Orvik::Test::CTempDir& dir)
{
    std::string command = "/usr/bin/python3 " + std::string(STREAMPARSER_TESTS_DIR) + "/maker_own_streams.py " + format
        + " '" + dir.path(format + ".bin") + "'";
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string path = dir.path(format + std::to_string(i) + ".unit");
        Orvik::Test::writeFile(path, units[i].bytes);
        // An argument has the form kind:'path', for example I:'.../vxps0.unit'. The quotes keep a
        // path with spaces in one argument.
        command += std::string(" ") + units[i].kind + ":'" + path + "'";
    }
    Orvik::Test::commandOutput(command);
    return Orvik::Test::readFile(dir.path(format + ".bin"));
}

// One format's row: the name the script knows it by, how to make its demultiplexer, and what the
// records must say. The test body reads its format-specific expectations from here, besides a few
// exceptions it picks by type.
struct OwnCase {
    const char* format;
    // The type the demultiplexer is made for, and the type the old-format
    // reader settles on (0: none).
    int32_t type;
    int32_t innerType;
    // The stream_type expected on the picture records. In the SP_STREAM_VXOLD rows it equals the
    // inner type, elsewhere the type the demultiplexer was made for.
    int32_t videoStreamType;
    // False keeps the H.264 clip away from a format that is tested with MPEG-4 alone; h264Encode
    // is then not read.
    bool h264;
    // The encode types of H.264 and MPEG-4 pictures.
    int32_t h264Encode;
    int32_t mpeg4Encode;
    // Expected on each sound record; a 0 means the record must carry a rate of 0, not that sound
    // is missing, since the sound units are still matched one by one.
    int32_t sampleRate;
    // The block format hands its last picture on only when more data
    // follows.
    bool lastHeld;
};

const OwnCase ownCases[] = {
    { "vxps", SP_STREAM_VXPS, 0, SP_STREAM_VXPS, true, SP_VIDEO_H264, SP_VIDEO_MPEG4, 48000, false },
    { "new4", SP_STREAM_VXOLD, 4, 4, true, SP_VIDEO_H264_ES, SP_VIDEO_MPEG4, 48000, false },
    { "new192", SP_STREAM_VXOLD, 4, 4, true, SP_VIDEO_H264_ES, SP_VIDEO_MPEG4, 48000, false },
    { "new193", SP_STREAM_VXOLD, 4, 4, true, SP_VIDEO_H264_ES, SP_VIDEO_MPEG4, 48000, false },
    { "vxpt", SP_STREAM_VXOLD, 3, 3, false, 0, SP_VIDEO_MPEG4, 48000, false },
    { "hb", SP_STREAM_VXOLD, 5, 5, false, 0, SP_VIDEO_MPEG4, 48000, true },
    { "hikprivate", SP_STREAM_HIK_PRIVATE, 0, SP_STREAM_HIK_PRIVATE, true, SP_VIDEO_MAKER, SP_VIDEO_MAKER, 0, false },
    { "star", SP_STREAM_STAR, 0, SP_STREAM_STAR, true, SP_VIDEO_H264_ES, SP_VIDEO_MPEG4, 0, false },
};

// Lets GoogleTest print a failing parameter as its format name instead of as raw bytes.
void PrintTo(const OwnCase& c, std::ostream* out)
{
    *out << c.format;
}

class MakerOwnStreamTest : public ::testing::TestWithParam<OwnCase> {
};

// Wraps each clip in the format, then checks the result in two ways: a demultiplexer made for the
// known type must hand back each unit's bytes and description under three piece limits, and a
// handle that is told no type must detect the format and give the full count of pictures.
TEST_P(MakerOwnStreamTest, FramesAreTheUnitsFed)
{
    const OwnCase& c = GetParam();
    const struct {
        const char* clip;
        const char* extension;
        bool h264;
    } codecs[] = {
        { "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p", "h264", true },
        { "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -g 12 -bf 0 -f m4v", "m4v", false },
    };
    Orvik::Test::CTempDir dir("makerown");
    for (const auto& codec : codecs) {
        SCOPED_TRACE(codec.extension);
        if (codec.h264 && !c.h264) {
            continue;
        }
        // The old-format reader first reads sound by itself.
        const std::vector<Unit> units
            = clipUnits(StreamSvr::Rig::clip(codec.clip, codec.extension), c.type == SP_STREAM_VXOLD);
        const std::string stream = makeStream(c.format, units, dir);
        ASSERT_FALSE(stream.empty());
        // The fixed seed makes the piece sizes repeat from run to run, so a failure at a certain
        // split can be reproduced. The generator runs on across the piece limits.
        std::mt19937 random(17);
        for (size_t maxPiece : { size_t(0), size_t(4096), size_t(100) }) {
            SCOPED_TRACE(maxPiece);
            // A new demultiplexer for each piece limit, so that sequence numbers start at 1 again
            // and no buffered data or settled inner format carries over.
            std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(c.type));
            ASSERT_NE(nullptr, demux);
            ASSERT_EQ(0, demux->Init());
            const std::vector<FedFrame> frames = Feed::feedPieces(*demux, stream, random, maxPiece);
            // The inner type can be asked for after feeding because the old-format reader settles
            // on it from the data.
            if (c.innerType != 0) {
                EXPECT_EQ(c.innerType, demux->GetStreamType());
            }
            // These point into frames, which stays unchanged until the end of this pass; adding to
            // it would leave them dangling.
            std::vector<const FedFrame*> pictures;
            std::vector<std::string> sound;
            for (const FedFrame& f : frames) {
                ASSERT_EQ(SP_STATUS_OK, f.info.parse_status) << "frame " << (&f - frames.data());
                if (f.info.frame_type == SP_FRAME_VIDEO) {
                    pictures.push_back(&f);
                } else if (f.info.frame_type == SP_FRAME_AUDIO) {
                    EXPECT_EQ(c.sampleRate, f.info.sample_rate);
                    sound.push_back(f.body);
                }
            }
            size_t video = 0;
            size_t audio = 0;
            size_t expectedPictures = 0;
            for (const Unit& unit : units) {
                expectedPictures += unit.kind != 'A';
            }
            // With a clip of 50 pictures a format that holds its last one must give 49 here, while
            // the detecting handle further down must give all 50, because it is told where the
            // data ends.
            if (c.lastHeld) {
                --expectedPictures;
            }
            // Sound and pictures are matched separately, each in its own order, so a format may
            // hand out a sound before or after its neighbouring picture without failing.
            for (const Unit& unit : units) {
                if (unit.kind == 'A') {
                    ASSERT_LT(audio, sound.size());
                    EXPECT_TRUE(unit.bytes == sound[audio]) << "sound " << audio << " body " << sound[audio].size() << " unit " << unit.bytes.size();
                    ++audio;
                    continue;
                }
                // Reached for the picture that is still held back. Going on instead of leaving the
                // loop keeps later sound units checked.
                if (video == expectedPictures) {
                    continue;
                }
                ASSERT_LT(video, pictures.size());
                const SP_FRAME_INFO& info = pictures[video]->info;
                const std::string& body = pictures[video]->body;
                // Counted up before the checks, so from here on video is the picture's number
                // starting at 1: the first picture must have sequence 1, and the messages use the
                // same numbering.
                ++video;
                // A Hik block whose payload has no 4-byte start code goes
                // out with its header.
                const bool withHeader = c.type == SP_STREAM_HIK_PRIVATE && unit.bytes.compare(0, 4, std::string("\0\0\0\1", 4)) != 0;
                // 20 is the size of a Hik block header: a 2-byte type, 14 bytes and a 4-byte
                // length, as hikBlock below builds it.
                EXPECT_TRUE((withHeader ? body.substr(20) : body) == unit.bytes) << "picture " << video << " body " << body.size() << " unit " << unit.bytes.size();
                EXPECT_EQ(c.videoStreamType, info.stream_type);
                EXPECT_EQ(codec.h264 ? c.h264Encode : c.mpeg4Encode, info.encode_type) << "picture " << video;
                EXPECT_EQ(unit.kind == 'I' ? SP_VIDEO_I : SP_VIDEO_P, info.frame_sub_type) << "picture " << video;
                EXPECT_EQ(320, info.width);
                EXPECT_EQ(240, info.height);
                // The old MPEG-4 format reads a rate byte from the user data,
                // which ffmpeg fills with its name.
                if (c.innerType != 3) {
                    EXPECT_EQ(25, info.frame_rate);
                }
                if (c.innerType != 5) {
                    EXPECT_EQ(static_cast<int32_t>(video), info.sequence);
                }
            }
            // The loop proves that no unit is missing; these two counts prove that nothing was
            // handed out beyond the units.
            EXPECT_EQ(expectedPictures, pictures.size());
            EXPECT_EQ(audio, sound.size());
        }
        // A handle that detects the format gives the same pictures, the
        // last one at the end.
        SP_HANDLE handle = SP_CreateStreamParser(0);
        ASSERT_NE(0, handle);
        // The buffer lives past SP_Close, so frames that might point into the input stay readable
        // while they are drained.
        std::vector<uint8_t> whole(stream.begin(), stream.end());
        SP_ParseData(handle, whole.data(), static_cast<int32_t>(whole.size()));
        std::vector<FedFrame> detected;
        // Drained once before the end is announced and once after it, both into the same list, so
        // that a picture released by SP_ParseEnd is added to the ones that came out earlier.
        Feed::drain(handle, detected);
        SP_ParseEnd(handle);
        Feed::drain(handle, detected);
        int32_t type = -1;
        SP_GetStreamType(handle, &type);
        SP_Close(handle);
        size_t detectedPictures = 0;
        for (const FedFrame& f : detected) {
            detectedPictures += f.info.frame_type == SP_FRAME_VIDEO;
        }
        EXPECT_EQ(c.type, type);
        size_t unitPictures = 0;
        for (const Unit& unit : units) {
            unitPictures += unit.kind != 'A';
        }
        // The end hands on what waited for more data.
        EXPECT_EQ(unitPictures, detectedPictures);
    }
}

// The format names become parts of the test names, so a new row needs a unique name made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Formats, MakerOwnStreamTest, ::testing::ValuesIn(ownCases),
    [](const ::testing::TestParamInfo<OwnCase>& info) { return std::string(info.param.format); });

// High byte first. The casts keep the low 16 bits and drop the rest without a check: 704 + 0x6902
// is 0x6BC2 and gives the bytes 6B C2.
std::string be16(int v)
{
    return std::string { static_cast<char>(v >> 8), static_cast<char>(v) };
}

// Low byte first: 320 is 0x0140 and gives the bytes 40 01.
std::string le16(int v)
{
    return std::string { static_cast<char>(v), static_cast<char>(v >> 8) };
}

std::string le32(uint32_t v)
{
    return le16(static_cast<int>(v & 0xFFFF)) + le16(static_cast<int>(v >> 16));
}

// Packs a date into 32 bits: the year since 2000 from bit 26, then 4 bits of month, 5 of day, 5 of
// hour, 6 of minute and 6 of second. 28 February 2023 23:59:59 gives 0x5CB97EFB. Nothing is
// masked, so years must lie in 2000 to 2063 and a field too large would spill into its neighbour.
uint32_t packedTime(int year, int month, int day, int hour, int minute, int second)
{
    return uint32_t(year - 2000) << 26 | uint32_t(month) << 22 | uint32_t(day) << 17 | uint32_t(hour) << 12
        | uint32_t(minute) << 6 | uint32_t(second);
}

// Takes ints so that values of 0x80 and above can be written in braces, which a list of signed
// chars would reject as narrowing. Zero bytes are kept, unlike in a string made from a plain
// literal.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

// Program-stream pieces of the maker's variant.
std::string vxpsPack()
{
    // 14 bytes with no stuffing: the low three bits of the last byte, 0xF8, are the stuffing
    // length. In the streams below a pack starts a run and ends the one before it, which is why
    // they finish with a spare pack.
    return bytes({ 0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8 });
}

// The program info is empty and four zero bytes stand in the checksum's place. The length field
// counts what follows it, so it is the size of the entries plus 10: 34 for one 24-byte entry, 58
// for two.
std::string vxpsMap(const std::string& entries)
{
    const std::string body = bytes({ 0xE0, 0xFF }) + be16(0) + be16(static_cast<int>(entries.size())) + entries
        + std::string(4, '\0');
    return bytes({ 0, 0, 1, 0xBC }) + be16(static_cast<int>(body.size())) + body;
}

// An entry of 24 bytes: type, stream id, length 20, then the description. Width and height are
// stored with 0x6902 added, the rate as a fraction num / den, and the time low byte first although
// the other numbers are high byte first.
std::string vxpsVideoEntry(int codec, int width, int height, int num, int den, uint32_t time)
{
    const std::string info = std::string("VXES\0\0", 6) + be16(codec) + be16(width + 0x6902) + be16(height + 0x6902)
        + be16(num) + be16(den) + le32(time);
    return bytes({ 0x1B, 0xE0 }) + be16(static_cast<int>(info.size())) + info;
}

std::string vxpsAudioEntry(int codec, uint32_t rate, int bits, int channels)
{
    // The offset is added to the whole rate before it is split, so the carry reaches the upper
    // half: 48000 + 0x6902 is 0x12482, stored as 00 01 24 82. Adding it to the low half alone
    // would lose that 1.
    const uint32_t biased = rate + 0x6902;
    const std::string info = std::string("VXES\0\0", 6) + be16(codec) + be16(static_cast<int>(biased >> 16))
        + be16(static_cast<int>(biased & 0xFFFF)) + be16(bits + 0x6902) + be16(channels + 0x6902) + le32(0);
    return bytes({ 0x0F, 0xC0 }) + be16(static_cast<int>(info.size())) + info;
}

// A PES packet with a PTS; declared, when given, replaces its length field.
std::string vxpsPes(int id, uint32_t pts, const std::string& payload, int declared = -1)
{
    // Spreads the time stamp over five bytes with a marker bit at the end of the first, third and
    // fifth: 90000 becomes 21 00 05 BF 21. The stamp has 32 bits here, so the top bit of the
    // 33-bit field stays 0.
    const std::string stamp = bytes({ static_cast<int>(0x21 | (pts >> 29 & 0x0E)), static_cast<int>(pts >> 22 & 0xFF),
        static_cast<int>(0x01 | (pts >> 14 & 0xFE)), static_cast<int>(pts >> 7 & 0xFF),
        static_cast<int>(0x01 | (pts << 1 & 0xFE)) });
    const std::string head = bytes({ 0x80, 0x80, 0x05 }) + stamp;
    // Normally the 8 header bytes plus the payload. A declared length changes the field alone and
    // not the bytes that follow, which is how a packet that claims too much is made; 0 counts as
    // given.
    const int length = declared >= 0 ? declared : static_cast<int>(head.size() + payload.size());
    return bytes({ 0, 0, 1, id }) + be16(length) + head + payload;
}

// Seven packs make six runs, the last pack just closing the sixth. The runs are a key frame with
// its map, a later picture, sound behind a new map, another picture, a video id the map does not
// list, and a packet without media. The checks follow that order, and the state kept from one run
// to the next (map, clock, picture count) is part of what is tested.
TEST(MakerOwnHandMadeTest, VxpsRunsDescribeTheirPayloadsByTheMap)
{
    const std::string picture(300, '\x11');
    const std::string sound(80, '\x22');
    const uint32_t time = packedTime(2023, 2, 28, 23, 59, 59);
    const std::string stream = vxpsPack() + vxpsMap(vxpsVideoEntry(2, 704, 576, 25, 1, time)) + vxpsPes(0xE0, 90000, picture)
        // One second later: 28 February 23:59:59 runs over into March.
        + vxpsPack() + vxpsPes(0xE0, 180000, picture)
        + vxpsPack() + vxpsMap(vxpsVideoEntry(2, 704, 576, 25, 0, time) + vxpsAudioEntry(26, 48000, 16, 1))
        + vxpsPes(0xC0, 180000, sound)
        + vxpsPack() + vxpsPes(0xE0, 183600, picture)
        + vxpsPack() + vxpsPes(0xE1, 187200, picture)
        + vxpsPack() + bytes({ 0, 0, 1, 0xBB }) + be16(6) + std::string(6, '\0')
        + vxpsPack();
    std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(SP_STREAM_VXPS));
    const std::vector<FedFrame> frames = Feed::feedWhole(*demux, stream);
    ASSERT_EQ(6u, frames.size());
    const SP_FRAME_INFO& key = frames[0].info;
    EXPECT_EQ(SP_FRAME_VIDEO, key.frame_type);
    EXPECT_EQ(SP_VIDEO_I, key.frame_sub_type);
    EXPECT_EQ(SP_VIDEO_H264, key.encode_type);
    EXPECT_EQ(SP_STREAM_VXPS, key.stream_type);
    EXPECT_EQ(704, key.width);
    EXPECT_EQ(576, key.height);
    EXPECT_EQ(25, key.frame_rate);
    EXPECT_EQ(1, key.sequence);
    EXPECT_EQ(picture, frames[0].body);
    // The search starts at 1 to pass over the pack at 0 and so finds the start of the second run;
    // everything before it, pack and map included, must be the frame.
    EXPECT_EQ(stream.substr(0, stream.find(vxpsPack(), 1)), frames[0].frame) << "the frame is the run";
    EXPECT_EQ(2023, key.year);
    EXPECT_EQ(59, key.second);
    const SP_FRAME_INFO& next = frames[1].info;
    EXPECT_EQ(SP_VIDEO_P, next.frame_sub_type);
    EXPECT_EQ(2, next.sequence);
    // Ticks of 90 kHz turned into milliseconds: 180000 / 90.
    EXPECT_EQ(2000, next.timestamp);
    // The second run has no map and so no date of its own. Its clock is the first map's time moved
    // on by the difference of the stamps, 90000 ticks or one second.
    EXPECT_EQ(3, next.month);
    EXPECT_EQ(1, next.day);
    EXPECT_EQ(0, next.hour);
    EXPECT_EQ(0, next.second);
    const SP_FRAME_INFO& audio = frames[2].info;
    EXPECT_EQ(SP_FRAME_AUDIO, audio.frame_type);
    EXPECT_EQ(26, audio.encode_type);
    EXPECT_EQ(48000, audio.sample_rate);
    EXPECT_EQ(16, audio.bits_per_sample);
    EXPECT_EQ(1, audio.channels);
    EXPECT_EQ(sound, frames[2].body);
    // The sound after the map took the key frame's place.
    EXPECT_EQ(SP_VIDEO_P, frames[3].info.frame_sub_type);
    EXPECT_EQ(25, frames[3].info.frame_rate) << "a denominator of 0 reads as 25";
    // Stream 0xE1 and the 0xBB packet: the run still gives a record with its length, but one
    // without a type or a body.
    for (size_t i : { size_t(4), size_t(5) }) {
        EXPECT_EQ(SP_FRAME_NONE, frames[i].info.frame_type);
        EXPECT_EQ(nullptr, frames[i].info.body);
        EXPECT_EQ(0, frames[i].info.body_length);
        EXPECT_GT(frames[i].info.frame_length, 0);
    }
}

// Packets and map entries whose lengths reach past the run or the map: the
// bytes behind them are never read as theirs.
// The carries of the program-stream variant's clock; a step past a day's end
// (a wrapped 45 kHz stamp advances by 26.5 hours) keeps every day, where
// setting day 1 of the next month would land a day early.
TEST(MakerOwnHandMadeTest, VxpsClockCarries)
{
    // Start and expected values are listed from year down to millisecond. In the 26.5-hour row,
    // 95443717 ms is 26:30:43.717; added to 22:00 it makes 48:30:43, so the day goes from 31 to
    // 33, which is 2 February. The row without overflow leaves 31 April alone: the day is looked
    // at only when the time carries into it.
    const struct {
        const char* name;
        SP_DATE_TIME start;
        SP_DATE_TIME expected;
    } cases[] = {
        { "a millisecond into March", { 2023, 2, 28, 23, 59, 59, 1000 }, { 2023, 3, 1, 0, 0, 0, 0 } },
        { "leap day", { 2024, 2, 28, 23, 59, 59, 1000 }, { 2024, 2, 29, 0, 0, 0, 0 } },
        { "new year", { 2026, 12, 31, 23, 59, 59, 1500 }, { 2027, 1, 1, 0, 0, 0, 500 } },
        { "26.5 hours past the month's last evening", { 2026, 1, 31, 22, 0, 0, 95443717 },
            { 2026, 2, 2, 0, 30, 43, 717 } },
        { "no overflow", { 2026, 4, 31, 23, 59, 59, 999 }, { 2026, 4, 31, 23, 59, 59, 999 } },
        { "a month outside 1 to 12 stops the carry", { 2026, 13, 31, 23, 59, 59, 1000 },
            { 2026, 13, 32, 0, 0, 0, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Normalised in a copy, because the table row is const and the call changes the date in
        // place.
        SP_DATE_TIME t = c.start;
        NormaliseDateTime(&t);
        EXPECT_EQ(c.expected.year, t.year);
        EXPECT_EQ(c.expected.month, t.month);
        EXPECT_EQ(c.expected.day, t.day);
        EXPECT_EQ(c.expected.hour, t.hour);
        EXPECT_EQ(c.expected.minute, t.minute);
        EXPECT_EQ(c.expected.second, t.second);
        EXPECT_EQ(c.expected.millisecond, t.millisecond);
    }
}

// The damaged run stands between two good ones. The first supplies a map of 320 x 240 that must
// stay in force, and the last must come out whole, which shows that the damage ends with its own
// run.
TEST(MakerOwnHandMadeTest, VxpsLengthsPastTheirRunAreNotRead)
{
    const std::string picture(200, '\x33');
    // The first packet claims 300 bytes and has 18, the second claims 50 and has one. The map
    // entry keeps the four head bytes that announce 20 bytes of description but has 10 behind
    // them, so its 704 x 576 must not be taken over, while the packet after the map is still read.
    const struct {
        const char* name;
        std::string run;
        int32_t width;
        std::string body;
    } cases[] = {
        { "packet past the run", vxpsPes(0xE0, 93600, std::string(10, '\x44'), 300), 320, "" },
        { "packet head past the run", bytes({ 0, 0, 1, 0xE0, 0, 50, 0x80 }), 320, "" },
        { "map entry past the map",
            vxpsMap(vxpsVideoEntry(2, 704, 576, 25, 1, 0).substr(0, 4) + std::string(10, '\0'))
                + vxpsPes(0xE0, 93600, picture),
            320, picture },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = vxpsPack() + vxpsMap(vxpsVideoEntry(2, 320, 240, 25, 1, 0))
            + vxpsPes(0xE0, 90000, picture) + vxpsPack() + c.run + vxpsPack() + vxpsPes(0xE0, 97200, picture) + vxpsPack();
        std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(SP_STREAM_VXPS));
        const std::vector<FedFrame> frames = Feed::feedWhole(*demux, stream);
        // A damaged run still gives its record, so the count stays at three and the good picture
        // behind it keeps index 2.
        ASSERT_EQ(3u, frames.size());
        EXPECT_EQ(c.body, frames[1].body);
        EXPECT_EQ(c.width, frames[1].info.width);
        EXPECT_EQ(picture, frames[2].body);
    }
}

// A stream for one variant of the old frame format and what its first record must hold. The fields
// from subType to deinterlace are compared for video alone; in the other rows their zeros are
// fillers.
struct NewCase {
    const char* name;
    int variant;
    std::string stream;
    // The first record's fields.
    int32_t frameType;
    int32_t subType;
    int32_t encode;
    int32_t year;
    int32_t rate;
    int32_t deinterlace;
    int32_t frameLength;
    int32_t bodyLength;
    int32_t status;
};

std::string newIFrame(int code, int variantByte, int rateByte, int width, int height, uint32_t time, int payload,
    int header = 16)
{
    return bytes({ 0, 0, 1, code, variantByte, rateByte, width / 8, height / 8 }) + le32(time) + le32(uint32_t(payload))
        + std::string(header - 16, '\xFF') + std::string(payload, '\x55');
}

TEST(MakerOwnHandMadeTest, OldFrameSubFormatHeaders)
{
    // Two years that the 16-byte header does not give back as written: 2052 must be read as 2010
    // and 2025 as 2009. Variant 193 with its 20-byte header must leave 2025 alone.
    const uint32_t y2052 = packedTime(2052, 1, 2, 3, 4, 5);
    const uint32_t y2025 = packedTime(2025, 1, 2, 3, 4, 5);
    // A start code behind the frame under test, since a frame is handed out once the word behind
    // it has been seen.
    const std::string next = bytes({ 0, 0, 1, 0xF0 });
    const NewCase cases[] = {
        { "variant 192 I frame at FC", 192, newIFrame(0xFC, 0, 25, 320, 240, y2025, 40) + next, SP_FRAME_VIDEO,
            SP_VIDEO_I, SP_VIDEO_H264_ES, 2009, 25, 2, 56, 40, 0 },
        { "variant 192 P frame at FD", 192, bytes({ 0, 0, 1, 0xFD }) + le32(40) + std::string(40, '\x55') + next,
            SP_FRAME_VIDEO, SP_VIDEO_P, 0, 0, 0, 0, 48, 40, 0 },
        { "year 2052 in a short header", 4, newIFrame(0xFB, 0, 25, 320, 240, y2052, 40) + next, SP_FRAME_VIDEO,
            SP_VIDEO_I, SP_VIDEO_MPEG4, 2010, 25, 2, 56, 40, 0 },
        { "variant 193: no year correction", 193, newIFrame(0xFB, 0, 25, 320, 240, y2025, 40, 20) + next,
            SP_FRAME_VIDEO, SP_VIDEO_I, SP_VIDEO_MPEG4, 2025, 25, 2, 60, 40, 0 },
        { "H.264 codec variant 2", 4, newIFrame(0xFD, 2, 25, 320, 240, y2025, 40) + next, SP_FRAME_VIDEO, SP_VIDEO_I,
            SP_VIDEO_H264_ES, 2009, 25, 1, 56, 40, 0 },
        { "704 x 576", 4, newIFrame(0xFD, 0, 0x19, 704, 576, y2025, 40) + next, SP_FRAME_VIDEO, SP_VIDEO_I,
            SP_VIDEO_H264_ES, 2009, 25, 0, 56, 40, 0 },
        { "640 x 480", 4, newIFrame(0xFD, 0, 0x19, 640, 480, y2025, 40) + next, SP_FRAME_VIDEO, SP_VIDEO_I,
            SP_VIDEO_H264_ES, 2009, 25, 2, 56, 40, 0 },
        { "length's top byte ignored", 4,
            bytes({ 0, 0, 1, 0xFC, 0x00, 0x01, 0x00, 0xAB }) + std::string(256, '\x55') + next, SP_FRAME_VIDEO,
            SP_VIDEO_P, 0, 0, 0, 0, 264, 256, 0 },
        { "data frame", 4, bytes({ 0, 0, 1, 0xF1, 5 }) + std::string(35, '\x55') + bytes({ 0, 0, 1, 0xFC }) + le32(0)
                + next,
            SP_FRAME_DATA, 0, 0, 0, 0, 0, 40, 24, 0 },
        // The next sync word 10 bytes on, inside the 17-byte header.
        { "data frame shorter than its header", 4,
            bytes({ 0, 0, 1, 0xF1, 4 }) + std::string(5, '\x55') + next + std::string(20, '\x55') + next,
            SP_FRAME_NONE, 0, 0, 0, 0, 0, 10, 0, SP_STATUS_NO_HEADER },
    };
    for (const NewCase& c : cases) {
        SCOPED_TRACE(c.name);
        CNewStream demux(c.variant);
        const std::vector<FedFrame> frames = Feed::feedWhole(demux, c.stream);
        ASSERT_FALSE(frames.empty());
        const SP_FRAME_INFO& f = frames[0].info;
        EXPECT_EQ(c.status, f.parse_status);
        EXPECT_EQ(c.frameType, f.frame_type);
        EXPECT_EQ(c.frameLength, f.frame_length);
        EXPECT_EQ(c.bodyLength, f.body_length);
        // Records of other kinds do not describe a picture, so there is nothing more to compare.
        if (c.frameType != SP_FRAME_VIDEO) {
            continue;
        }
        EXPECT_EQ(c.subType, f.frame_sub_type);
        EXPECT_EQ(c.encode, f.encode_type);
        EXPECT_EQ(c.year, f.year);
        EXPECT_EQ(c.rate, f.frame_rate);
        EXPECT_EQ(c.deinterlace, f.deinterlace);
    }
}

// Sound alone must be enough for the old-format reader to settle on an inner format: type 4 for
// 8-byte headers and type 5 for 16-byte ones. A picture start code in the middle of it must leave
// the reader undecided.
TEST(MakerOwnHandMadeTest, OldFrameFormatSound)
{
    const std::string payload(60, '\x66');
    // The length field counts the payload alone, so with the same 60 in both, the next start code
    // lies 68 bytes on in the short layout and 76 in the long one.
    const std::string shortFrame = bytes({ 0, 0, 1, 0xF0, 14, 14 }) + le16(60) + payload;
    const std::string longFrame = bytes({ 0, 0, 1, 0xF0, 48, 9 }) + le16(60) + std::string(8, '\x77') + payload;
    {
        SCOPED_TRACE("8-byte headers, rate index 14");
        std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(SP_STREAM_VXOLD));
        const std::vector<FedFrame> frames = Feed::feedWhole(*demux, shortFrame + shortFrame + shortFrame);
        ASSERT_EQ(2u, frames.size()) << "the last frame waits for the word behind it";
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(4, frames[i].info.stream_type);
            EXPECT_EQ(static_cast<int32_t>(i + 1), frames[i].info.sequence);
            EXPECT_EQ(8000, frames[i].info.sample_rate);
            EXPECT_EQ(14, frames[i].info.encode_type);
            EXPECT_EQ(payload, frames[i].body);
        }
    }
    {
        SCOPED_TRACE("16-byte headers");
        std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(SP_STREAM_VXOLD));
        const std::vector<FedFrame> frames = Feed::feedWhole(*demux, longFrame + longFrame + longFrame);
        ASSERT_EQ(2u, frames.size());
        EXPECT_EQ(5, frames[0].info.stream_type);
        EXPECT_EQ(8, frames[0].info.bits_per_sample);
        EXPECT_EQ(48000, frames[0].info.sample_rate);
        EXPECT_EQ(payload, frames[1].body);
    }
    {
        SCOPED_TRACE("a VOP start code in sound");
        // The buffer is driven by hand here, because the check needs to look at what is left in it
        // after the call.
        CLogicData input;
        input.Init(0);
        Feed::CFrameCollector collector;
        std::string stream = shortFrame + bytes({ 0, 0, 1, 0xB6 }) + std::string(40, '\0');
        input.SetInputData(reinterpret_cast<uint8_t*>(&stream[0]), static_cast<int>(stream.size()));
        CVXOldStream demux;
        EXPECT_EQ(0, demux.ParseData(&input, &collector));
        EXPECT_TRUE(collector.frames.empty());
        EXPECT_EQ(0, demux.GetStreamType());
        uint8_t* kept = nullptr;
        // Starts at -1, so that the 0 expected below has to come from the call: the reader drops
        // the sound together with the start code instead of keeping it for the next data.
        int keptLength = -1;
        input.GetRemain(&kept, &keptLength);
        EXPECT_EQ(0, keptLength);
    }
}

// An I frame's payload ends with a user-data start code whose rate byte
// would lie in the next frame, and is too short for the picture size: the
// bytes behind the payload are not read as its own.
TEST(MakerOwnHandMadeTest, VxptPayloadReadsStayInThePayload)
{
    const std::string payload = bytes({ 0, 0, 1, 0xB6, 0x00, 0, 0, 1, 0xB2 }) + "xyz";
    const std::string next = std::string("VXPT") + le32(4) + bytes({ 0, 0, 1, 0xB6 });
    // The filler of 0x0A makes a read past the payload visible: a rate taken from there would not
    // be the expected 25.
    const std::string stream = std::string("VXPT") + le32(static_cast<uint32_t>(payload.size())) + payload + next
        + std::string(200, '\x0A') + "VXPT";
    std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(SP_STREAM_VXOLD));
    const std::vector<FedFrame> frames = Feed::feedWhole(*demux, stream);
    ASSERT_FALSE(frames.empty());
    const SP_FRAME_INFO& f = frames[0].info;
    EXPECT_EQ(3, f.stream_type);
    EXPECT_EQ(SP_VIDEO_I, f.frame_sub_type);
    EXPECT_EQ(payload, frames[0].body);
    // With no rate and no size to be had from the payload, the reader falls back to 25 pictures a
    // second and 352 x 288.
    EXPECT_EQ(25, f.frame_rate);
    EXPECT_EQ(352, f.width);
    EXPECT_EQ(288, f.height);
}

std::string hbBlock(int32_t number, bool key)
{
    // Width and height in units of 16, the width from bit 3 and the height from bit 9: 20 << 3 |
    // 15 << 9 is 0x1EA0.
    const int size = (320 / 16) << 3 | (240 / 16) << 9;
    std::string vop = bytes({ 0, 0, 1, 0xB6, key ? 0x00 : 0x40 }) + std::string(1019, '\x55');
    return bytes({ 0, 0, 1, 0xF2, 0, 25 << 3 }) + le16(size) + bytes({ 0x4A, 0x0C, 0x2C, 0xFE })
        + le32(static_cast<uint32_t>(number)) + vop;
}

// Blocks 5, 6, 8: the gap drops block 8 and whatever the joined data held;
// pictures go out again from the next I frame on.
TEST(MakerOwnHandMadeTest, BlockGapRestartsAtTheNextIFrame)
{
    const std::string stream = hbBlock(5, true) + hbBlock(6, false) + hbBlock(8, false) + hbBlock(9, false)
        + hbBlock(10, false) + hbBlock(11, true) + hbBlock(12, false) + bytes({ 0, 0, 1, 0xF2 });
    CHBStream demux;
    ASSERT_EQ(0, demux.Init());
    const std::vector<FedFrame> frames = Feed::feedWhole(demux, stream);
    ASSERT_EQ(2u, frames.size());
    for (const FedFrame& f : frames) {
        EXPECT_EQ(5, f.info.stream_type);
        EXPECT_EQ(SP_VIDEO_I, f.info.frame_sub_type);
        EXPECT_EQ(25, f.info.frame_rate);
        // The block number stands in the 16 header bytes that are cut off, so any number gives the
        // same picture data to compare with.
        EXPECT_EQ(hbBlock(1, true).substr(16), f.frame);
    }
}

// A group header of 48 bytes. The block count and the rate are stored with 0x1000 added: 3 blocks
// give 0x1003 and 25 pictures a second give 0x1019. The packed date fills the last four bytes.
std::string hikGroup(int blocks, int width, int height)
{
    std::string group = le32(1) + std::string(8, '\0') + le32(0x1000) + le32(uint32_t(0x1000 + blocks)) + le16(width)
        + le16(height) + le32(0x1001) + le32(0x1000 + 25);
    return group + std::string(12, '\0') + le32(packedTime(2012, 6, 7, 8, 9, 10));
}

std::string hikBlock(int type, const std::string& payload)
{
    return le16(type) + std::string(14, '\0') + le32(static_cast<uint32_t>(payload.size())) + payload;
}

// Checks which blocks become pictures and how they are numbered. A block of another type counts
// towards the group's total but gives no record and takes no sequence number.
TEST(MakerOwnHandMadeTest, HikGroupsAndBlocks)
{
    // Starts with a 4-byte start code, so that the body is handed out without the block header and
    // can be compared directly.
    const std::string picture = std::string("\0\0\0\1", 4) + std::string(60, '\x42');
    // As long as a group header: without that much room behind its last block a group would stay
    // in the buffer.
    const std::string tail(48, '\0');
    // In the third row the first group holds a resolution code in place of a width and must give
    // no picture, so the one record comes from the 704 x 576 group. In the last row 64 bytes of
    // payload are more than a 4 x 4 picture can hold.
    const struct {
        const char* name;
        std::string stream;
        std::vector<int32_t> subTypes;
        int32_t width;
    } cases[] = {
        { "other block skipped", hikGroup(3, 320, 240) + hikBlock(0x1003, picture) + hikBlock(0x2001, "xyz")
                + hikBlock(0x1004, picture) + tail,
            { SP_VIDEO_I, SP_VIDEO_P }, 320 },
        { "B frames numbered with the others", hikGroup(3, 320, 240) + hikBlock(0x1003, picture)
                + hikBlock(0x1005, picture) + hikBlock(0x1004, picture) + tail,
            { SP_VIDEO_I, SP_VIDEO_B, SP_VIDEO_P }, 320 },
        { "resolution code without an old header", std::string("IMKH") + std::string(36, '\0')
                + hikGroup(1, 0x1003, 0) + hikBlock(0x1003, picture) + hikGroup(1, 704, 576)
                + hikBlock(0x1003, picture) + tail,
            { SP_VIDEO_I }, 704 },
        { "picture larger than its size", hikGroup(1, 4, 4) + hikBlock(0x1003, picture) + tail, {}, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(5);
        // A limit of 7 bytes splits the 48-byte group headers and 20-byte block headers over
        // several calls, so the scan has to resume inside them.
        for (size_t maxPiece : { size_t(0), size_t(7) }) {
            CHikPrivateStream demux;
            const std::vector<FedFrame> frames = Feed::feedPieces(demux, c.stream, random, maxPiece);
            ASSERT_EQ(c.subTypes.size(), frames.size());
            for (size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(SP_FRAME_VIDEO, frames[i].info.frame_type);
                EXPECT_EQ(c.subTypes[i], frames[i].info.frame_sub_type);
                EXPECT_EQ(static_cast<int32_t>(i + 1), frames[i].info.sequence);
                EXPECT_EQ(c.width, frames[i].info.width);
                EXPECT_EQ(25, frames[i].info.frame_rate);
                EXPECT_EQ(2012, frames[i].info.year);
                EXPECT_EQ(SP_VIDEO_MAKER, frames[i].info.encode_type);
                EXPECT_EQ(picture, frames[i].body);
            }
        }
    }
}

// A group holds the scan at its header until every block it announces is
// buffered, with room for a group header behind, and then goes out whole;
// the last group goes out at the end.
TEST(MakerOwnHandMadeTest, HikGroupWaitsForItsBlocks)
{
    // The group announces two blocks, but the first call brings one of them.
    const std::string picture = std::string("\0\0\0\1", 4) + std::string(60, '\x42');
    std::string first = hikGroup(2, 320, 240) + hikBlock(0x1003, picture);
    std::string second = hikBlock(0x1004, picture);
    CLogicData input;
    input.Init(0);
    Feed::CFrameCollector collector;
    CHikPrivateStream demux;
    input.SetInputData(reinterpret_cast<uint8_t*>(&first[0]), static_cast<int>(first.size()));
    demux.ParseData(&input, &collector);
    EXPECT_TRUE(collector.frames.empty());
    input.SetInputData(reinterpret_cast<uint8_t*>(&second[0]), static_cast<int>(second.size()));
    demux.ParseData(&input, &collector);
    // Both blocks are there now, yet no bytes follow them, so the group is still held.
    EXPECT_TRUE(collector.frames.empty());
    demux.ParseEnd(&input, &collector);
    // The end releases both pictures together, not just the one that arrived last.
    ASSERT_EQ(2u, collector.frames.size());
    EXPECT_EQ(SP_VIDEO_P, collector.frames[1].info.frame_sub_type);
    EXPECT_EQ(picture, collector.frames[1].body);
}

// Parses single stored frames without a buffer. What a group header says stays in the
// demultiplexer, so the order of the three calls matters: the last one works because the second
// one has left a picture size behind.
TEST(MakerOwnHandMadeTest, HikParseFrameTakesOnePictureBlock)
{
    CHikPrivateStream demux;
    std::string block = hikBlock(0x1005, std::string(80, '\x42'));
    // One byte less than a group header, which must be refused.
    std::string shortFrame(47, '\0');
    SP_FRAME_INFO frame = {};
    frame.frame = reinterpret_cast<uint8_t*>(&shortFrame[0]);
    frame.frame_length = 47;
    EXPECT_EQ(6, demux.ParseFrame(&demux, &frame));
    // Without a group no picture size is known: a 0 x 0 picture holds no
    // payload, so the group comes first.
    std::string grouped = hikGroup(1, 320, 240) + block;
    frame.frame = reinterpret_cast<uint8_t*>(&grouped[0]);
    frame.frame_length = static_cast<int32_t>(grouped.size());
    ASSERT_EQ(0, demux.ParseFrame(&demux, &frame));
    EXPECT_EQ(SP_VIDEO_B, frame.frame_sub_type);
    // The body starts behind the 48-byte group. Its payload has no start code, so the 20-byte
    // block header stays on: 20 + 80 is 100.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&grouped[48]), frame.body);
    EXPECT_EQ(100, frame.body_length);
    EXPECT_EQ(25, frame.frame_rate);
    frame.frame = reinterpret_cast<uint8_t*>(&block[0]);
    frame.frame_length = static_cast<int32_t>(block.size());
    ASSERT_EQ(0, demux.ParseFrame(&demux, &frame));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&block[0]), frame.body);
    EXPECT_EQ(100, frame.body_length);
    // The refused first call did not count, so this is the second picture.
    EXPECT_EQ(2, frame.sequence);
}

// A 20-byte index header with the base time and the number of entries, followed by the entries.
// The frames' data comes behind the whole index, in the order of the entries and without
// separators, so the entry sizes are the only way to split it.
std::string starIndex(uint32_t timeBase, const std::vector<std::string>& entries)
{
    std::string out = std::string("FGGF") + std::string(4, '\0') + le32(timeBase) + std::string(4, '\0')
        + le16(static_cast<int>(entries.size())) + std::string(2, '\0');
    for (const std::string& e : entries) {
        out += e;
    }
    return out;
}

std::string starEntry(uint32_t size, uint32_t time, const char* code, int kind)
{
    return le32(size) + le32(time) + std::string(code, 4) + std::string(2, '\0') + le16(320) + le16(240) + le16(kind);
}

TEST(MakerOwnHandMadeTest, StarIndexesAndTheirFrames)
{
    const std::string a(30, '\x10');
    const std::string b(40, '\x20');
    const std::string c(50, '\x30');
    // Units in the length-prefixed layout: an SPS of 16 bytes, then an IDR
    // slice whose length (low byte first) and 2 bytes of padding stand
    // before its start code.
    const std::string sps = std::string("\0\0\0\1\x67", 5) + std::string(11, '\x11');
    const std::string slice = std::string("\0\0\0\1\x65\x88", 6) + std::string(10, '\x22');
    // 40 bytes in all. The four bytes before each unit are dropped from the body, which leaves the
    // two 16-byte units, while the frame keeps everything.
    const std::string nals = std::string(4, '\x7F') + sps + std::string("\x10\0\0\0", 4) + slice;
    {
        SCOPED_TRACE("empty index, then one with an entry of no data");
        const std::string stream = starIndex(0, {}) + starIndex(1000,
            { starEntry(30, 0, "x264", 3), starEntry(0, 40, "X264", 2), starEntry(40, 80, "X264", 2),
                starEntry(50, 120, "X264", 2) })
            + a + b + c;
        CStarStream demux;
        const std::vector<FedFrame> frames = Feed::feedWhole(demux, stream);
        ASSERT_EQ(4u, frames.size());
        EXPECT_EQ(a, frames[0].body);
        EXPECT_EQ(SP_VIDEO_I, frames[0].info.frame_sub_type);
        EXPECT_EQ(SP_VIDEO_H264_ES, frames[0].info.encode_type) << "codes are read in capitals";
        // The index's base time of 1000 plus the entry's own time of 0.
        EXPECT_EQ(1000, frames[0].info.timestamp);
        // The first non-zero video time is 40: 3 x 1000 / 80.
        EXPECT_EQ(37, frames[0].info.frame_rate);
        EXPECT_EQ(b, frames[1].body);
        EXPECT_EQ(c, frames[2].body);
        // The entry of size 0 takes no sequence number: c is the fourth entry but the third
        // picture.
        EXPECT_EQ(3, frames[2].info.sequence);
        EXPECT_EQ(SP_STATUS_NO_HEADER, frames[3].info.parse_status);
        EXPECT_EQ(0, frames[3].info.frame_length);
    }
    {
        SCOPED_TRACE("sound, collected H.264, a Hik block");
        // A group header of 48 bytes and one P block with 10 bytes of payload. The payload has no
        // start code, so the expected body begins at the block's own header.
        const std::string hik = le32(1) + std::string(8, '\0') + le32(0x1000) + le32(0x1001) + le16(320) + le16(240)
            + le32(0x1001) + le32(0x1000 + 25) + std::string(16, '\0') + le16(0x1004) + std::string(14, '\0')
            + le32(10) + std::string(10, '\x42');
        const std::string stream
            = starIndex(0, { starEntry(30, 5, "G711", 0), starEntry(static_cast<uint32_t>(nals.size()), 40, "SVH4", 3),
                  starEntry(static_cast<uint32_t>(hik.size()), 80, "HKH4", 2) })
            + a + nals + hik;
        // Pieces of at most 9 bytes are shorter than the index header and its entries, so both
        // arrive split.
        std::mt19937 random(3);
        CStarStream demux;
        const std::vector<FedFrame> frames = Feed::feedPieces(demux, stream, random, 9);
        ASSERT_EQ(3u, frames.size());
        EXPECT_EQ(SP_FRAME_AUDIO, frames[0].info.frame_type);
        EXPECT_EQ(0, frames[0].info.encode_type);
        // The entry says 5, but the sound record must carry 0.
        EXPECT_EQ(0, frames[0].info.timestamp);
        EXPECT_EQ(a, frames[0].body);
        EXPECT_EQ(SP_STREAM_LIYUAN, frames[1].info.stream_type);
        EXPECT_EQ(SP_VIDEO_H264_ES, frames[1].info.encode_type);
        EXPECT_EQ(nals, frames[1].frame);
        EXPECT_EQ(sps + slice, frames[1].body);
        EXPECT_EQ(SP_STREAM_HIK_PRIVATE, frames[2].info.stream_type);
        EXPECT_EQ(SP_VIDEO_P, frames[2].info.frame_sub_type);
        EXPECT_EQ(hik.substr(48), frames[2].body);
        EXPECT_EQ(25, frames[2].info.frame_rate);
    }
}

// A Hik frame in program-stream packs goes through the nested
// demultiplexer as one stored frame: one picture made of all its payloads,
// behind a copy of the whole container frame. The map of the first frame
// holds for the later ones.
TEST(MakerOwnHandMadeTest, StarProgramStreamFramesGoThroughTheNestedDemultiplexer)
{
    using namespace HikPsMaker;
    const std::string slice = std::string("\0\0\0\1\x65\x88", 6) + std::string(40, '\x11');
    const std::string next = std::string("\0\0\0\1\x41\x9A", 6) + std::string(30, '\x22');
    const std::string vop(50, '\x33');
    // One string of data for each index entry, a complete container frame, and beside it the body
    // expected from it: the payloads of its packets joined, without pack, map or packet headers.
    const struct {
        const char* name;
        std::vector<std::string> data;
        std::vector<std::string> bodies;
        int32_t encodeType;
    } cases[] = {
        { "H.264, one packet a picture",
            { pack(1) + map(0x1B, 320, 240) + pes(0xE0, 90000, slice), pack(2) + pes(0xE0, 93600, next) },
            { slice, next }, SP_VIDEO_H264_ES },
        // A stream would hand these out packet by packet.
        { "MPEG-4, two packets a picture",
            { pack(1) + map(0x10, 320, 240) + pes(0xE0, 90000, vop) + pes(0xE0, 90000, vop + "x"),
                pack(2) + pes(0xE0, 93600, vop) + pes(0xE0, 93600, vop + "y") },
            { vop + vop + "x", vop + vop + "y" }, SP_VIDEO_MPEG4 },
        { "H.264, the key frame's parameter sets in a packet of their own",
            { pack(1) + map(0x1B, 320, 240) + pes(0xE0, 90000, std::string("\0\0\0\1\x67\x42", 6), 1)
                    + pes(0xE0, 90000, slice),
                pack(2) + pes(0xE0, 93600, next) },
            { std::string("\0\0\0\1\x67\x42", 6) + slice, next }, SP_VIDEO_H264_ES },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sizes must be those of the container frames, since they mark where the second
        // begins.
        const std::string stream = starIndex(0, { starEntry(static_cast<uint32_t>(c.data[0].size()), 40, "HKH4", 3),
                                       starEntry(static_cast<uint32_t>(c.data[1].size()), 80, "HKH4", 2) })
            + c.data[0] + c.data[1];
        CStarStream demux;
        const std::vector<FedFrame> frames = Feed::feedWhole(demux, stream);
        // One record for each container frame, however many packets it holds; a record for each
        // packet would make four in the MPEG-4 row.
        ASSERT_EQ(2u, frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            const FedFrame& f = frames[i];
            EXPECT_EQ(SP_STREAM_HIK_PS, f.info.stream_type);
            EXPECT_EQ(SP_FRAME_VIDEO, f.info.frame_type);
            EXPECT_EQ(i == 0 ? SP_VIDEO_I : SP_VIDEO_P, f.info.frame_sub_type);
            EXPECT_EQ(c.encodeType, f.info.encode_type);
            // The second frame has no map, so its size and codec must come from the map of the
            // first.
            EXPECT_EQ(320, f.info.width);
            EXPECT_EQ(c.data[i], f.frame);
            EXPECT_EQ(c.bodies[i], f.body);
        }
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
