// The AVI and WAV demultiplexers over files ffmpeg writes, fed through a
// stream handle in pieces: each video frame is ffmpeg's packet (cut from
// its "-c copy" output by ffprobe's packet sizes), picture kinds are
// ffprobe's, the sound joined is ffmpeg's, and the codecs are those of the
// stream headers even when the headers arrive in many pieces.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/formats/avi.h"
#include "streamparser/tests/EsFeed.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::ApiRun;
using Feed::FedFrame;
using Feed::feedApi;

// Remuxes one stream with no container, so the packets come back to back and their limits are
// lost. packetSizes gives the lengths to cut them apart again. The path stands in single quotes in
// the shell command, so it must not hold one itself.
std::string ffmpegData(const std::string& path, const std::string& stream)
{
    return Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -map 0:" + stream + " -c copy -f data -");
}

// One entry for each packet line ffprobe prints, in the order it prints them; the p=0 option
// leaves the bare number on the line.
std::vector<long long> packetSizes(const std::string& path, const std::string& stream)
{
    std::istringstream lines(Orvik::Test::commandOutput(
        "ffprobe -v error -select_streams " + stream + " -show_entries packet=size -of csv=p=0 '" + path + "'"));
    std::vector<long long> sizes;
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            // Text that is no number becomes 0 here, and the caller passes over sizes of 0.
            sizes.push_back(atoll(line.c_str()));
        }
    }
    return sizes;
}

std::vector<int> pictureKinds(const std::string& path)
{
    std::vector<StreamSvr::MpegTest::ProbedPacket> frames = StreamSvr::MpegTest::probe(path, "v:0", "frame");
    // Stable, so frames with the same position keep the order ffprobe gave them.
    std::stable_sort(frames.begin(), frames.end(),
        [](const StreamSvr::MpegTest::ProbedPacket& a, const StreamSvr::MpegTest::ProbedPacket& b) {
            return a.pos < b.pos;
        });
    std::vector<int> kinds;
    for (const auto& frame : frames) {
        kinds.push_back(frame.pictType == "I" ? SP_VIDEO_I : frame.pictType == "B" ? SP_VIDEO_B : SP_VIDEO_P);
    }
    return kinds;
}

struct AviCase {
    const char* name;
    const char* ffmpegArgs;
    int32_t videoEncode;
    int32_t audioEncode;
    // MJPEG frames are all of kind 8.
    bool jpeg;
};

// Only the first clip has B frames, so there stored and displayed order differ. Names must be
// letters and digits, because they become part of the test names.
const AviCase aviCases[] = {
    { "H264Mp3",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 "
        "-bf 2 -g 12 -pix_fmt yuv420p -c:a libmp3lame -f avi",
        SP_VIDEO_H264, SP_AUDIO_MP3, false },
    { "XvidPcm",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:v mpeg4 "
        "-vtag XVID -bf 0 -g 12 -c:a pcm_s16le -f avi",
        SP_VIDEO_MPEG4, SP_AUDIO_PCM16, false },
    { "MjpegAlaw",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:v mjpeg "
        "-c:a pcm_alaw -f avi",
        SP_VIDEO_MJPEG, SP_AUDIO_G711A, true },
};

// GoogleTest finds this by argument-dependent lookup and prints the name in messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const AviCase& c, std::ostream* out)
{
    *out << c.name;
}

class AviStreamTest : public ::testing::TestWithParam<AviCase> {
};

// The expected frames, kinds and sound are worked out once from ffmpeg's tools, then the same file
// goes through the parser four times with different piece limits and types. Each run must give the
// identical result, however the file was cut.
TEST_P(AviStreamTest, PiecesGiveFfmpegsPacketsWithTheHeadersCodecs)
{
    const AviCase& c = GetParam();
    const std::string path = StreamSvr::Rig::clip(c.ffmpegArgs, "avi");
    const std::string file = Orvik::Test::readFile(path);
    ASSERT_FALSE(file.empty());
    const std::string video = ffmpegData(path, "v:0");
    const std::string audio = ffmpegData(path, "a:0");
    std::vector<std::string> expected;
    size_t at = 0;
    // Cuts the joined video at running offsets: sizes 5000 and 1200 give the bytes 0 to 4999 and
    // 5000 to 6199. An empty packet adds no expected frame.
    for (long long size : packetSizes(path, "v:0")) {
        if (size > 0) {
            expected.push_back(video.substr(at, static_cast<size_t>(size)));
            at += static_cast<size_t>(size);
        }
    }
    // The sizes must use up the stream exactly; otherwise every frame after the first difference
    // would be compared with the wrong bytes.
    ASSERT_EQ(video.size(), at);
    // For MJPEG the picture type is not asked of ffprobe: one fixed kind is expected for each
    // packet.
    const std::vector<int> kinds = c.jpeg ? std::vector<int>(expected.size(), SP_VIDEO_JPEG) : pictureKinds(path);
    // The fixed seed gives the same numbers in every execution, so a failure can be repeated.
    std::mt19937 random(5);
    // Pieces of up to 300 bytes split the header list many times; one dropped when split would lose the codecs.
    const struct {
        int32_t type;
        size_t maxPiece;
    } runs[] = { { 0, 0 }, { SP_STREAM_AVI, 65536 }, { 0, 4096 }, { SP_STREAM_AVI, 300 } };
    for (const auto& r : runs) {
        SCOPED_TRACE("type " + std::to_string(r.type) + ", pieces up to " + std::to_string(r.maxPiece));
        ApiRun run = feedApi(r.type, file, random, r.maxPiece);
        std::vector<std::string> frames;
        std::vector<int> ourKinds;
        std::string sound;
        for (const FedFrame& f : run.frames) {
            EXPECT_EQ(SP_STREAM_AVI, f.info.stream_type);
            ASSERT_EQ(SP_STATUS_OK, f.info.parse_status);
            if (f.info.frame_type == SP_FRAME_VIDEO) {
                frames.push_back(f.body);
                ourKinds.push_back(f.info.frame_sub_type);
                EXPECT_EQ(c.videoEncode, f.info.encode_type);
                EXPECT_EQ(320, f.info.width);
                EXPECT_EQ(240, f.info.height);
                EXPECT_EQ(25, f.info.frame_rate);
            } else {
                ASSERT_EQ(SP_FRAME_AUDIO, f.info.frame_type);
                // Sound is compared as one string, since the audio frames need not end where
                // ffmpeg's packets end; only the bytes and their order count.
                sound += f.body;
                EXPECT_EQ(c.audioEncode, f.info.encode_type);
            }
        }
        // Checked before the loop, which indexes both vectors with the same i.
        ASSERT_EQ(expected.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            // A plain truth check instead of ASSERT_EQ, which would print two whole binary frames
            // on failure.
            ASSERT_TRUE(expected[i] == frames[i]) << "frame " << i;
        }
        EXPECT_EQ(kinds, ourKinds);
        EXPECT_TRUE(sound == audio) << "sound " << sound.size() << " of " << audio.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, AviStreamTest, ::testing::ValuesIn(aviCases),
    [](const ::testing::TestParamInfo<AviCase>& info) { return std::string(info.param.name); });

// Lower-case hex with two digits a byte, 32 characters for MD5, the same form as the hashes in
// ffmpeg's framemd5 output, so both can be compared as strings.
std::string md5Hex(const uint8_t* data, int length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data, static_cast<size_t>(length), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes.
    char byte[3];
    for (unsigned int i = 0; i < size; ++i) {
        snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// Only the digests of the frames are kept: the file is larger than the
// memory a test should take.
class CDigestCollector : public IFrameCallBack {
public:
    // The digest is taken during the call, so nothing points into the parser's buffer afterwards.
    // The checks are EXPECT because the ASSERT macros need a function that returns void.
    int32_t OnFrame(const SP_FRAME_INFO* info) override
    {
        EXPECT_EQ(SP_STATUS_OK, info->parse_status);
        EXPECT_EQ(SP_FRAME_VIDEO, info->frame_type);
        digests.push_back(md5Hex(info->body, info->body_length));
        return 0;
    }
    std::vector<std::string> digests;
};

// Past 1 GiB ffmpeg goes on in a second RIFF list (OpenDML) with standard
// indexes in the movie data and a legacy index in the first list only:
// every frame of both lists comes out, equal to ffmpeg's packet.
TEST(AviStreamLargeTest, OpenDmlAboveOneGibibyte)
{
    Orvik::Test::CTempDir dir("opendml");
    const std::string path = dir.path("large.avi");
    Orvik::Test::commandOutput("ffmpeg -v error -y -f lavfi -i color=c=gray:size=1920x1080:rate=25 -t 15 "
                               "-c:v rawvideo -pix_fmt yuv420p -f avi '" + path + "'");
    // One yuv420p frame is 1920 x 1080 x 3 / 2 = 3110400 bytes, and 15 seconds at 25 a second make
    // 375 of them: 1166400000 bytes. That is above 1 GiB (1073741824), which the second RIFF list
    // needs.
    ASSERT_GT(Orvik::Test::fileSize(path), 1100000000LL);
    std::vector<std::string> expected;
    std::istringstream lines(Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -c copy -f framemd5 -"));
    std::string line;
    while (std::getline(lines, line)) {
        // Lines starting with # are the header of framemd5; in the others the hash is the last
        // field, behind the last space.
        if (!line.empty() && line[0] != '#') {
            expected.push_back(line.substr(line.rfind(' ') + 1));
        }
    }
    ASSERT_EQ(375u, expected.size());
    FILE* file = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    // Driven directly with a callback rather than through feedApi, whose result holds the bytes of
    // all the frames.
    CAVIStream demux;
    CLogicData input;
    input.Init(0);
    CDigestCollector collector;
    // One frame is nearly three of these pieces long, so each has to be put together from several
    // ParseData calls.
    std::vector<uint8_t> piece(1024 * 1024);
    for (size_t n; (n = fread(piece.data(), 1, piece.size(), file)) > 0;) {
        // The buffer is used again for every read, so each piece is parsed before the next fread
        // overwrites it.
        input.SetInputData(piece.data(), static_cast<int>(n));
        demux.ParseData(&input, &collector);
    }
    fclose(file);
    EXPECT_EQ(expected, collector.digests);
}

struct WavCase {
    const char* name;
    const char* ffmpegArgs;
    int32_t encode;
    // 0: 4096-byte frames; else the block size.
    int block;
    // The data size is overwritten with 0, as a writer leaves it that
    // cannot seek back.
    bool sizeZero;
};

// The last case has the arguments of the first and differs only in the size field, which the test
// changes in its own copy. For A-law the expected encode type is 0.
const WavCase wavCases[] = {
    { "Pcm", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -ac 2 -c:a pcm_s16le -f wav", SP_AUDIO_PCM16, 0,
        false },
    { "ImaAdpcm", "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 1 -c:a adpcm_ima_wav -f wav",
        SP_AUDIO_IMA_ADPCM, 1024, false },
    { "Alaw", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -c:a pcm_alaw -f wav", 0, 0, false },
    { "PcmSizeZero", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -ac 2 -c:a pcm_s16le -f wav",
        SP_AUDIO_PCM16, 0, true },
};

void PrintTo(const WavCase& c, std::ostream* out)
{
    *out << c.name;
}

class WavStreamTest : public ::testing::TestWithParam<WavCase> {
};

// The reference is ffmpeg's raw copy of the sound from the unchanged clip. The frames joined must
// equal it for each piece limit, with sequence numbers counting from 1.
TEST_P(WavStreamTest, PiecesGiveTheDataInFramesOfTheFormat)
{
    const WavCase& c = GetParam();
    const std::string path = StreamSvr::Rig::clip(c.ffmpegArgs, "wav");
    std::string file = Orvik::Test::readFile(path);
    const std::string data = ffmpegData(path, "a:0");
    ASSERT_FALSE(data.empty());
    // The first match is the chunk's name, since the header stands in front of the samples. The
    // four bytes after the name are the chunk's size.
    const size_t chunk = file.find("data");
    ASSERT_NE(std::string::npos, chunk);
    if (c.sizeZero) {
        file.replace(chunk + 4, 4, std::string(4, '\0'));
    }
    const int frameBytes = c.block != 0 ? c.block : 4096;
    std::mt19937 random(9);
    for (size_t maxPiece : { size_t(0), size_t(65536), size_t(300) }) {
        SCOPED_TRACE(maxPiece);
        ApiRun run = feedApi(SP_STREAM_WAV, file, random, maxPiece);
        std::string joined;
        for (size_t i = 0; i < run.frames.size(); ++i) {
            const FedFrame& f = run.frames[i];
            joined += f.frame;
            EXPECT_EQ(SP_FRAME_AUDIO, f.info.frame_type);
            EXPECT_EQ(SP_STREAM_WAV, f.info.stream_type);
            EXPECT_EQ(c.encode, f.info.encode_type);
            EXPECT_EQ(static_cast<int>(i + 1), f.info.sequence);
            // All frames but the last must be full. One second of the stereo PCM clip is 44100 x 4
            // = 176400 bytes: 43 frames of 4096 bytes and a last one of 272.
            if (i + 1 < run.frames.size()) {
                EXPECT_EQ(frameBytes, f.info.frame_length);
            }
        }
        // Frames start at the first data byte; a short last frame comes at
        // the end of a stream of unknown size.
        EXPECT_TRUE(joined == data) << joined.size() << " of " << data.size() << " bytes";
    }
    // Detection finds the same.
    ApiRun detected = feedApi(0, file, random, 4096);
    // Type 0 names no format, so the stream type has to come from the bytes. The check also guards
    // the access to the first frame below.
    ASSERT_FALSE(detected.frames.empty());
    EXPECT_EQ(SP_STREAM_WAV, detected.frames[0].info.stream_type);
}

INSTANTIATE_TEST_SUITE_P(Clips, WavStreamTest, ::testing::ValuesIn(wavCases),
    [](const ::testing::TestParamInfo<WavCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace StreamParser
} // namespace Orvik
