// The stream writers against real peers: ffmpeg clips go through each
// writer; the stream parser reads VXAV back, ffmpeg and ffprobe judge the
// program streams, FLV files and RTP sessions, python reads the stream map.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <openssl/evp.h>

#include <signal.h>
#include <sys/socket.h>

#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streampackage/tests/PackageRig.h"
#include "streampackage/tests/StreamWritersRig.h"
#include "streamparser/StreamParserApi.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

namespace Orvik {
namespace StreamPackage {
namespace {

using StreamParser::SP_FRAME_INFO;
using StreamSvr::Rig::clip;

using Frame = Rig::SourceFrame;

// A clip's frames and the file they came from.
struct Clip : Rig::SourceClip {
    // Kept so that a test can also have ffmpeg read the source file itself and compare its packets
    // with a writer's output.
    std::string path;
};

// Adds the path to what the rig reads. A file that cannot be opened gives a clip without frames
// rather than an error, so the tests assert a minimum frame count before they use one.
Clip readClip(const std::string& path)
{
    Clip clip;
    // The cast assigns only the base part of the clip, and the qualified name picks the rig's
    // reader instead of calling this function again.
    static_cast<Rig::SourceClip&>(clip) = Rig::readClip(path);
    clip.path = path;
    return clip;
}

// Clips without B-frames, so that decode order is presentation order, as
// the fixed-rate writers assume; parameter sets in every key frame. H.264
// beside a tone at the rate, in the audio codec's options.
Clip h264With(int sampleRate, const std::string& audio, const std::string& container)
{
    // A key frame every 25 frames at 25 fps makes one per second, so four seconds hold about 100
    // video frames and four key frames. The unqualified clip() is the rig's ffmpeg helper, not the
    // struct above.
    return readClip(clip("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate="
                             + std::to_string(sampleRate)
                             + " -t 4 -c:v libx264 -bf 0 -g 25 -x264-params repeat-headers=1 -pix_fmt yuv420p " + audio
                             + " -shortest",
                         container));
}
const Clip& h264Aac()
{
    // The static runs ffmpeg on the first call only. Later calls, from other tests too, share the
    // same clip, which is why it is handed out const.
    static Clip c = h264With(48000, "-c:a aac", "mp4");
    return c;
}
const Clip& h264Alaw()
{
    // 320 samples at 8000 Hz last 40 ms, so one audio packet covers one video frame at 25 fps.
    static Clip c = h264With(8000, "-c:a pcm_alaw -ar 8000 -frame_size 320", "mkv");
    return c;
}
const Clip& h264Mp2()
{
    static Clip c = h264With(16000, "-c:a mp2 -ar 16000", "mkv");
    return c;
}
const Clip& h265()
{
    // This clip has no audio input at all, so its list of expected audio rows stays empty.
    static Clip c = readClip(clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx265 -bf 0 -g 25"
                                  " -x265-params repeat-headers=1:bframes=0:log-level=error -pix_fmt yuv420p",
                                  "mkv"));
    return c;
}

// Writes the clip's frames through a writer; the memory image.
std::string writeAll(int type, const Clip& clip, int* firstError = nullptr)
{
    // Runs a whole writer session in memory. A frame that is refused does not end the loop, so the
    // frames after it still reach the writer; firstError, if given, must come in as 0 and keeps
    // the first result that was not 0.
    Rig::CWriter writer(type);
    writer.start();
    for (const Frame& frame : clip.frames) {
        int result = writer.input(Rig::frameRecord(clip, frame));
        if (result != 0 && firstError != nullptr && *firstError == 0) {
            *firstError = result;
        }
    }
    // Stopping comes before the image is taken, so that anything the writer puts out or rewrites
    // at the end is included.
    SG_Stop(writer.handle, 0);
    return writer.sink.image;
}

// ---- VXAV ----

std::vector<SP_FRAME_INFO> parseVxav(const std::string& image, const std::string& key, std::vector<std::string>& bodies)
{
    // Fills frames and bodies in step: bodies[i] is the payload of frames[i]. Callers compare the
    // copy, because the body pointer inside a returned frame belongs to a parser that is closed by
    // then.
    std::vector<SP_FRAME_INFO> frames;
    SP_HANDLE handle = SP_CreateStreamParser(0x100000);
    if (!key.empty()) {
        SP_SetDecryptKey(handle, 1, reinterpret_cast<const uint8_t*>(key.data()), int32_t(key.size()));
    }
    // Pieces of 1 to 65536 bytes cut the stream at arbitrary places, inside headers as well as
    // bodies, so the parser has to join them. The fixed seed repeats the same cuts on every run,
    // which keeps a failure reproducible.
    std::mt19937 random(7);
    // The parser takes a pointer to non-const bytes, so it works on a copy and the caller's image
    // stays as written.
    std::string copy = image;
    // One piece may complete several frames or none, so frames are taken until the parser has no
    // more to give.
    auto drain = [&] {
        SP_FRAME_INFO frame {};
        while (SP_GetOneFrame(handle, &frame) == 0) {
            frames.push_back(frame);
            bodies.emplace_back(reinterpret_cast<const char*>(frame.body), frame.body_length);
        }
    };
    for (size_t at = 0; at < copy.size();) {
        size_t n = std::min<size_t>(copy.size() - at, std::uniform_int_distribution<size_t>(1, 65536)(random));
        SP_ParseData(handle, reinterpret_cast<uint8_t*>(&copy[at]), int32_t(n));
        drain();
        at += n;
    }
    // Ending the input lets the parser release a frame it was still holding, hence one more drain
    // before the handle is closed.
    SP_ParseEnd(handle);
    drain();
    SP_Close(handle);
    return frames;
}

// Makes one pass without a key and one with a 16-byte key. Each pass checks the written pieces
// with the stream server's reader first, then the joined image with the parser.
TEST(VavPacketPeersTest, ClipFramesReadBackThroughTheParser)
{
    const Clip& source = h264Aac();
    // The four seconds of video give only about 100 frames, so a count above 100 also shows that
    // audio was read.
    ASSERT_GT(source.frames.size(), 100u);
    for (const std::string& key : {std::string(), std::string("fedcba9876543210")}) {
        Rig::CWriter writer(SG_PACKAGE_VAV);
        ASSERT_EQ(0, writer.start());
        if (!key.empty()) {
            SG_SetEncrypt(writer.handle, 0, reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()));
        }
        for (const Frame& frame : source.frames) {
            SG_FRAME_INFO f = Rig::frameRecord(source, frame);
            // Encryption starts behind the four-byte start code. With a body of 65 bytes the range
            // is bytes 4 to 63, which still fits; bodies of 64 bytes or less get a length of 0.
            f.encryptOffset = 4;
            f.encryptLength = f.bodyLength > 64 ? 60 : 0;
            ASSERT_EQ(0, writer.input(f));
        }
        // The stream server's reader finds each frame's payload where it is.
        ASSERT_EQ(source.frames.size(), writer.sink.pieces.size());
        for (size_t i = 0; i < writer.sink.pieces.size(); ++i) {
            const std::string& piece = writer.sink.pieces[i].data;
            int payload = 0;
            // The offset has to be above 0 because a header precedes the payload. The payload
            // length must equal the source's in both passes, so encryption may not change the size
            // of a frame.
            int offset = StreamSvr::getVxavPayloadOffset(reinterpret_cast<const uint8_t*>(piece.data()),
                                                         int(piece.size()), payload);
            ASSERT_GT(offset, 0) << i;
            ASSERT_EQ(source.frames[i].body.size(), size_t(payload)) << i;
            // With a key the payload is not expected to match the source here; the parser pass
            // below compares it after decryption. EXPECT_TRUE on the comparison keeps binary
            // bodies out of the failure text.
            if (key.empty()) {
                EXPECT_TRUE(piece.compare(size_t(offset), size_t(payload), source.frames[i].body) == 0) << i;
            }
        }
        std::vector<std::string> bodies;
        std::vector<SP_FRAME_INFO> frames = parseVxav(writer.sink.image, key, bodies);
        ASSERT_EQ(source.frames.size(), frames.size()) << "key " << key;
        uint32_t video = 0, audio = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Frame& in = source.frames[i];
            const SP_FRAME_INFO& out = frames[i];
            SCOPED_TRACE("frame " + std::to_string(i) + " key " + key);
            EXPECT_EQ(0, out.parse_status);
            EXPECT_EQ(in.body, bodies[i]);
            EXPECT_EQ(in.frameType, out.frame_type);
            // Only the low 16 bits of the time are compared: 70000 would read back as 4464. The
            // clip ends near 4000 ms, so here the mask changes nothing. Frames at time 0 are not
            // compared.
            if (in.timestamp != 0) {
                EXPECT_EQ(int(in.timestamp & 0xFFFF), out.timestamp);
            }
            if (in.frameType == 1) {
                EXPECT_EQ(in.key ? 0 : 1, out.frame_sub_type);
                EXPECT_EQ(2, out.encode_type);
                // Video and audio are numbered separately, each from 1, so interleaving the two
                // must not leave gaps in either sequence.
                EXPECT_EQ(int(++video), out.sequence);
                // Picture size and frame rate are required of key frames only.
                if (in.key) {
                    EXPECT_EQ(320, out.width);
                    EXPECT_EQ(240, out.height);
                    EXPECT_EQ(25, out.frame_rate);
                }
            } else {
                EXPECT_EQ(26, out.encode_type);
                EXPECT_EQ(48000, out.sample_rate);
                EXPECT_EQ(1, out.channels);
                EXPECT_EQ(int(++audio), out.sequence);
            }
        }
    }
}

// ---- program streams ----

struct Md5Row {
    // Size and hash stay as the text ffmpeg prints, so rows built elsewhere must use decimal sizes
    // and lower-case hex to compare equal.
    double ms;
    std::string size;
    std::string hash;
};

// Video and audio rows of ffmpeg's framemd5 by media type, times in ms.
std::map<std::string, std::vector<Md5Row>> frameMd5(const std::string& options, const std::string& path,
                                                    const std::string& outputOptions = "")
{
    // With stream copy the hashes cover the packets, not decoded pictures. Error output is
    // dropped, so a failed run shows up as missing rows.
    std::string output = Orvik::Test::commandOutput("ffmpeg -v error " + options + " -i '" + path + "' -c copy "
                                             + outputOptions + " -f framemd5 - 2>/dev/null");
    std::map<int, std::string> types;
    std::map<int, double> timeBase;
    std::map<std::string, std::vector<Md5Row>> rows;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        int stream = 0, num = 0, den = 0;
        char type[32] = {};
        // The header gives each stream's time base and media type ahead of its rows. A line "#tb
        // 0: 1/90000" makes one tick 1/90 ms, so a pts of 3600 becomes 40 ms.
        if (std::sscanf(line.c_str(), "#tb %d: %d/%d", &stream, &num, &den) == 3) {
            timeBase[stream] = 1000.0 * num / den;
        } else if (std::sscanf(line.c_str(), "#media_type %d: %31s", &stream, type) == 2) {
            types[stream] = type;
        }
    }
    for (const auto& row : Orvik::Test::frameMd5Rows(output)) {
        // The columns are stream, dts, pts, duration, size and hash; the presentation time, the
        // size and the hash are kept.
        int stream = std::stoi(row[0]);
        rows[types[stream]].push_back(Md5Row {std::stod(row[2]) * timeBase[stream], row[4], row[5]});
    }
    return rows;
}

// The source's rows as the frames handed to the writer: the clip's packets
// with start codes (ffmpeg's own conversion writes three-byte codes inside a
// frame, so its bytes differ from what a camera sends), ADTS, plain audio.
std::map<std::string, std::vector<Md5Row>> sourceMd5(const Clip& clip)
{
    std::map<std::string, std::vector<Md5Row>> rows;
    for (const Frame& frame : clip.frames) {
        unsigned char digest[16];
        unsigned int length = 0;
        EVP_Digest(frame.body.data(), frame.body.size(), digest, &length, EVP_md5(), nullptr);
        char hex[33];
        // Each call writes two digits and a terminator that the next call overwrites, so 16 bytes
        // need 33 characters.
        for (int i = 0; i < 16; ++i) {
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        }
        // A source time slightly below zero was stored wrapped in an unsigned field. The signed
        // cast restores it: 4294967275 becomes -21 ms.
        rows[frame.frameType == 1 ? "video" : "audio"].push_back(
            Md5Row {double(int32_t(frame.timestamp)), std::to_string(frame.body.size()), hex});
    }
    return rows;
}

void expectSameRows(const std::vector<Md5Row>& expected, const std::vector<Md5Row>& actual, double origin,
                    double expectedOrigin, const std::string& what, bool bytes = true)
{
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (bytes) {
            EXPECT_EQ(expected[i].hash, actual[i].hash) << what << " packet " << i;
            EXPECT_EQ(expected[i].size, actual[i].size) << what << " packet " << i;
        }
        EXPECT_NEAR(expected[i].ms - expectedOrigin, actual[i].ms - origin, 1.5) << what << " packet " << i;
    }
}

// The audio PES packets of a program stream as rows.
std::vector<Md5Row> audioPes(const std::string& ps)
{
    std::vector<Md5Row> rows;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ps.data());
    // The bound leaves room for the nine fixed header bytes and the five PTS bytes read below.
    for (size_t at = 0; at + 14 <= ps.size(); ++at) {
        if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1 || p[at + 3] != 0xC0) {
            continue;
        }
        // The length field counts what follows it, so the whole packet is six bytes longer. With a
        // length of 328 and 5 bytes of optional header, the header takes 14 bytes and the body 328
        // + 6 - 14 = 320.
        size_t length = size_t(p[at + 4]) << 8 | p[at + 5];
        size_t header = 9 + p[at + 8];
        const uint8_t* t = p + at + 9;
        // The 33-bit PTS is spread over five bytes as 3, 8, 7, 8 and 7 bits, with marker bits
        // between them that the shifts drop. The last two bytes 0x1C 0x21 give 28 * 128 + 16 =
        // 3600, or 40 ms.
        uint64_t pts = uint64_t(t[0] >> 1 & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15
            | uint64_t(t[3]) << 7 | t[4] >> 1;
        std::string body = ps.substr(at + header, length + 6 - header);
        unsigned char digest[16];
        unsigned int n = 0;
        EVP_Digest(body.data(), body.size(), digest, &n, EVP_md5(), nullptr);
        char hex[33];
        for (int i = 0; i < 16; ++i) {
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        }
        rows.push_back(Md5Row {pts / 90.0, std::to_string(body.size()), hex});
        // Together with the loop's own step this moves on by length + 6, the whole packet, so a
        // start code pattern inside an audio body is not taken for a new packet.
        at += length + 5;
    }
    return rows;
}

// Checks every stream map: the map length and the elementary-stream map
// length agree with the bytes, and the CRC-32 is the MPEG one of the map.
std::string checkStreamMaps(const std::string& path)
{
    // For each map the script tests 12 + info + es + 4 against 6 + length: with no program info
    // and 8 bytes of stream entries, both sides are 24 when the length is 18. The CRC runs from
    // the start code up to its own four bytes, highest bit first, from all ones. The first bad map
    // ends the script with a message instead of the count.
    static const char* script = R"PY(
import sys
data = open(sys.argv[1], 'rb').read()
def crc(b):
    c = 0xFFFFFFFF
    for x in b:
        c ^= x << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    return c
maps = 0
at = data.find(b'\x00\x00\x01\xbc')
while at >= 0:
    length = int.from_bytes(data[at+4:at+6], 'big')
    end = at + 6 + length
    info = int.from_bytes(data[at+8:at+10], 'big')
    es = int.from_bytes(data[at+10+info:at+12+info], 'big')
    if 12 + info + es + 4 != 6 + length:
        print('bad es map length', es, 'in map of', length); sys.exit(1)
    if crc(data[at:end-4]) != int.from_bytes(data[end-4:end], 'big'):
        print('bad crc at', at); sys.exit(1)
    maps += 1
    at = data.find(b'\x00\x00\x01\xbc', end)
print('maps', maps)
)PY";
    // Python's own errors are folded into the output, so they appear in the caller's failure text.
    Orvik::Test::CTempFile program;
    program.write(script);
    return Orvik::Test::commandOutput("python3 '" + program.path() + "' '" + path + "' 2>&1");
}

TEST(PsPacketPeersTest, FfmpegReadsEveryFlavourAsTheSource)
{
    // The clips are given as functions, so each is encoded only when its first case runs and is
    // reused after that. The audio flag is false both for a clip without audio and for a flavour
    // whose output must not contain it.
    const struct {
        int type;
        const Clip& (*clip)();
        bool audio; // whether the flavour takes the clip's audio
        const char* name;
    } cases[] = {
        {SG_PACKAGE_STDPS, h264Mp2, true, "standard H.264+MP2"},
        {SG_PACKAGE_STDPS, h264Aac, false, "standard H.264+AAC"},
        {SG_PACKAGE_STDPS, h264Alaw, false, "standard H.264+G.711"},
        {SG_PACKAGE_STDPS, h265, false, "standard H.265"},
        {SG_PACKAGE_VXPS, h264Aac, true, "private H.264+AAC"},
        {SG_PACKAGE_VXPS, h264Mp2, true, "private H.264+MP2"},
        {SG_PACKAGE_VXPS, h264Alaw, false, "private H.264+G.711"},
        {SG_PACKAGE_VXPS, h265, false, "private H.265"},
        {SG_PACKAGE_DOZOPS, h264Aac, true, "Dozo H.264+AAC"},
        {SG_PACKAGE_DOZOPS, h264Alaw, true, "Dozo H.264+G.711"},
        {SG_PACKAGE_DOZOPS, h265, false, "Dozo H.265"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Clip& source = c.clip();
        // The limit is below 100 because the H.265 clip has video frames only.
        ASSERT_GT(source.frames.size(), 90u);
        Orvik::Test::CTempFile out;
        ASSERT_TRUE(out.write(writeAll(c.type, source)));
        auto expected = sourceMd5(source);
        // ffmpeg has no G.711 in program streams: there its audio PES
        // packets are read here.
        bool alaw = source.audioCodec == 14;
        auto actual = frameMd5("-f mpeg", out.path(), alaw ? "-map 0:v" : "");
        if (alaw && c.audio) {
            actual["audio"] = audioPes(Orvik::Test::readFile(out.path()));
        }
        ASSERT_FALSE(expected["video"].empty());
        ASSERT_FALSE(actual["video"].empty());
        // Each stream keeps its own spacing; the fixed-rate clocks keep the
        // start of audio against video to within one frame.
        // ffmpeg's H.265 parser gives the leading zero of a four-byte start
        // code to the packet before: there the joined stream is compared.
        bool h265 = source.videoCodec == 12;
        expectSameRows(expected["video"], actual["video"], actual["video"][0].ms, expected["video"][0].ms, "video",
                       !h265);
        if (h265) {
            std::string joined;
            for (const Frame& frame : source.frames) {
                joined += frame.body;
            }
            Orvik::Test::CTempFile stream;
            // Copying to a raw H.265 file joins the packets again, so it no longer matters to
            // which packet a start code's leading zero was given.
            Orvik::Test::commandOutput("ffmpeg -v error -f mpeg -i '" + out.path() + "' -c copy -f hevc -y '" + stream.path()
                                + "'");
            EXPECT_TRUE(joined == Orvik::Test::readFile(stream.path())) << "the H.265 stream is the source's";
        }
        if (c.audio) {
            ASSERT_FALSE(actual["audio"].empty());
            expectSameRows(expected["audio"], actual["audio"], actual["audio"][0].ms, expected["audio"][0].ms, "audio");
            // One frame at 25 fps is 40 ms; the extra half millisecond absorbs rounding.
            EXPECT_NEAR(expected["audio"][0].ms - expected["video"][0].ms, actual["audio"][0].ms - actual["video"][0].ms,
                        40.5);
        } else {
            // Looking up a media type that ffmpeg did not report creates an empty list, so this
            // also holds when the output has no audio stream.
            EXPECT_TRUE(actual["audio"].empty());
        }
        // Output that begins with "maps " means the script reached its end without finding a bad
        // map. The second run happens only on failure, to show what it printed.
        EXPECT_EQ(0u, checkStreamMaps(out.path()).find("maps ")) << checkStreamMaps(out.path());
    }
}


// ---- FLV ----

// Packet times (ms) of the video stream by ffprobe.
std::vector<long long> probeVideoTimes(const std::string& path)
{
    // FLV time stamps count milliseconds, so the printed pts values need no conversion for the
    // files read here.
    std::string output = Orvik::Test::commandOutput("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '"
                                                    + path + "' 2>/dev/null");
    std::vector<long long> times;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            times.push_back(std::stoll(line));
        }
    }
    return times;
}

// Both sides of the byte comparison are read by ffmpeg, the source from its MP4 file. MP4 and FLV
// both store H.264 with length prefixes, so the start-code form of the frames handed to the writer
// is not used as the reference.
TEST(FlvPacketPeersTest, FfprobeSeesTheSourceFramesAndTimes)
{
    const Clip& source = h264Aac();
    for (int type : {SG_PACKAGE_FLV, SG_PACKAGE_FLV2}) {
        SCOPED_TRACE(type);
        Orvik::Test::CTempFile out;
        ASSERT_TRUE(out.write(writeAll(type, source)));
        std::vector<long long> times = probeVideoTimes(out.path());
        auto expected = frameMd5("", source.path, "-map 0:v");
        auto actual = frameMd5("", out.path(), "-map 0:v");
        size_t frames = expected["video"].size();
        ASSERT_EQ(frames, times.size());
        for (size_t i = 0; i < frames; ++i) {
            // The output times are taken as they are, so the first frame must be at exactly 0 and
            // the rest on the source's spacing in whole milliseconds.
            EXPECT_EQ(llround(expected["video"][i].ms - expected["video"][0].ms), times[i]) << i;
        }
        expectSameRows(expected["video"], actual["video"], actual["video"][0].ms, expected["video"][0].ms, "video");
        if (type == SG_PACKAGE_FLV) {
            // The duration has to include the last frame's own 40 ms: for 100 frames the last one
            // starts at 3.96 s and 4.0 is expected.
            std::string duration = Orvik::Test::commandOutput(
                "ffprobe -v error -show_entries format_tags=duration:format=duration -of csv=p=0 '" + out.path() + "'");
            EXPECT_NEAR(frames / 25.0, std::stod(duration), 0.001) << duration;
        }
    }
}

// A timeline of one frame a second past 2^24 ms reads back whole.
TEST(FlvPacketPeersTest, TimesPastTwentyFourBitsReadBack)
{
    const Clip& source = h264Aac();
    Rig::CWriter writer(SG_PACKAGE_FLV2);
    // An audio frame may come first in the clip, in which case the second frame is taken. The
    // stream has to open with a key frame, since the frames repeated after it depend on one.
    const Frame& key = source.frames[0].frameType == 1 ? source.frames[0] : source.frames[1];
    SG_FRAME_INFO first = Rig::frameRecord(source, key);
    // At one frame per second the time line grows by 1000 ms a frame, so it gets past 2^24 ms with
    // a manageable number of frames.
    first.frameRate = 1;
    ASSERT_EQ(0, writer.input(first));
    // The smallest real P-frame of the clip, again and again.
    std::string p;
    for (const Frame& frame : source.frames) {
        if (frame.frameType == 1 && !frame.key && (p.empty() || frame.body.size() < p.size())) {
            p = frame.body;
        }
    }
    // 2^24 is 16777216, so frame 16778 is the first past it and the last one is at 16999000 ms. An
    // FLV tag keeps the low 24 bits of the time and the upper 8 in separate fields, and only such
    // times need the second.
    const int count = 17000;
    for (int i = 1; i < count; ++i) {
        SG_FRAME_INFO frame = Rig::videoRecord(p, 1, 2, 320, 240, 1);
        ASSERT_EQ(0, writer.input(frame));
    }
    Orvik::Test::CTempFile out;
    ASSERT_TRUE(out.write(writer.sink.image));
    std::vector<long long> times = probeVideoTimes(out.path());
    ASSERT_EQ(size_t(count), times.size());
    for (int i = 0; i < count; ++i) {
        // An assertion here stops at the first wrong time instead of reporting thousands that
        // follow from it.
        ASSERT_EQ(1000LL * i, times[i]) << i;
    }
    EXPECT_GT(times.back(), 1LL << 24);
}


// ---- RTP ----

// The writer's length-prefixed stream goes to ffmpeg over UDP: a python
// sender strips the lengths; ffmpeg's packets must be the source frames at
// their times.
TEST(RtpPacketPeersTest, FfmpegReceivesTheSourceFrames)
{
    const Clip& source = h264Aac();
    Rig::CWriter writer(SG_PACKAGE_RTP);
    SG_RTP_PARAM param {};
    uint32_t size = 52;
    // The settings are read first and written back with three fields changed, so the others keep
    // the writer's own values.
    ASSERT_EQ(0, SG_GetRtpParam(writer.handle, 0, &param, &size));
    // Must be the payload type that the session description below announces.
    param.payloadType = 96;
    param.timestamp = 1000;
    param.outputMode = 1;
    ASSERT_EQ(0, SG_SetRtpParam(writer.handle, 0, &param, 52));
    std::vector<const Frame*> video;
    std::vector<size_t> frameStart;
    for (const Frame& frame : source.frames) {
        if (frame.frameType == 1) {
            // Notes where the frame's packets begin in the image, so that frameStart[i] belongs to
            // video[i] and the next entry marks their end.
            frameStart.push_back(writer.sink.image.size());
            ASSERT_EQ(0, writer.input(Rig::frameRecord(source, frame)));
            video.push_back(&frame);
        }
    }
    // Every packet of a frame carries the frame's milliseconds times 90.
    for (size_t i = 0; i < video.size(); ++i) {
        size_t end = i + 1 < video.size() ? frameStart[i + 1] : writer.sink.image.size();
        // Each packet follows a two-byte length, and the RTP time stamp is at byte 4 of the
        // packet, hence at + 6. A frame 40 ms after the first must carry 1000 + 3600 = 4600.
        for (size_t at = frameStart[i]; at < end; at += 2 + Rig::be16(writer.sink.image, at)) {
            ASSERT_EQ(1000 + 90 * (video[i]->timestamp - video[0]->timestamp), Rig::be32(writer.sink.image, at + 6)) << i;
        }
    }
    int port = StreamSvr::Rig::freePort(SOCK_DGRAM, 2);
    ASSERT_GT(port, 0);
    Orvik::Test::CTempDir dir;
    std::string sdp = dir.path("x.sdp"), stream = dir.path("stream"), md5 = dir.path("md5");
    // The description holds no parameter sets, so ffmpeg takes them from the key frames in the
    // stream. Packetization mode 1 allows a large unit to be split over several packets.
    Orvik::Test::writeFile(sdp, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video "
                                    + std::to_string(port) + " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                    "a=fmtp:96 packetization-mode=1\r\n");
    Orvik::Test::writeFile(stream, writer.sink.image);
    // ffmpeg runs in the background with its streams redirected, so the command returns at once
    // with only the process id. Flushing after each packet lets the hash file be polled while
    // frames still arrive.
    std::string pidText = Orvik::Test::commandOutput(
        "ffmpeg -v error -protocol_whitelist file,udp,rtp -reorder_queue_size 0 -i '" + sdp
        + "' -c copy -f framemd5 -flush_packets 1 '" + md5 + "' </dev/null >/dev/null 2>&1 & echo $!");
    int pid = std::stoi(pidText);
    // A datagram sent before the port is bound would be lost, so sending waits until the socket is
    // listed.
    auto bound = [&] {
        return Orvik::Test::commandOutput("ss -Hnlu 'sport = :" + std::to_string(port) + "'").find(':') != std::string::npos;
    };
    bool listening = Orvik::Test::eventually(bound, 60000);
    std::string sent;
    if (listening) {
        // The short pause after each datagram gives ffmpeg time to empty its socket buffer; UDP
        // would drop packets silently if it overflowed. The printed count goes into the failure
        // message.
        sent = Orvik::Test::commandOutput(
            "python3 -c \"\nimport socket, sys, time\ndata = open(sys.argv[1], 'rb').read()\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\nat = n = 0\nwhile at < len(data):\n"
            "    length = int.from_bytes(data[at:at+2], 'big')\n    s.sendto(data[at+2:at+2+length], ('127.0.0.1', int(sys.argv[2])))\n"
            "    at += 2 + length\n    n += 1\n    time.sleep(0.0003)\nprint(n)\n\" '"
            + stream + "' " + std::to_string(port));
    }
    // ffmpeg holds the last frame until the next one begins: all but it.
    auto rows = [&] { return Orvik::Test::frameMd5Rows(Orvik::Test::readFile(md5)).size(); };
    bool received = listening && Orvik::Test::eventually([&] { return rows() + 1 >= video.size(); }, 60000);
    // ffmpeg is stopped before any assertion can leave the test, so a failure does not leave it
    // running. Waiting until the process is gone also ensures that the hash file is complete when
    // it is read below.
    kill(pid, SIGTERM);
    Orvik::Test::eventually([&] { return kill(pid, 0) != 0; }, 60000);
    ASSERT_TRUE(listening);
    ASSERT_TRUE(received) << rows() << " of " << video.size() << " frames, " << sent << " packets sent";
    auto expected = sourceMd5(source);
    std::vector<std::vector<std::string>> got = Orvik::Test::frameMd5Rows(Orvik::Test::readFile(md5));
    ASSERT_GE(got.size() + 1, video.size());
    // ffmpeg gives its first frame the time of the second whatever the
    // packets say (checked above): times are compared from the second on.
    for (size_t i = 0; i + 1 < video.size() && i < got.size(); ++i) {
        EXPECT_EQ(expected["video"][i].hash, got[i][5]) << i;
        if (i >= 1) {
            // Here the times are compared exactly, in 90 kHz ticks: a frame 80 ms after the second
            // one must differ from it by 7200.
            EXPECT_EQ(90LL * (video[i]->timestamp - video[1]->timestamp), std::stoll(got[i][2]) - std::stoll(got[1][2]))
                << i;
        }
    }
}

} // namespace
} // namespace StreamPackage
} // namespace Orvik
