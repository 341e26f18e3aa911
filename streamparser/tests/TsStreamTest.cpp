// The transport-stream demultiplexer over files ffmpeg writes, fed through a
// stream handle in pieces: the video frames joined are ffmpeg's elementary
// stream, their number, kinds and times are ffprobe's, AAC comes one ADTS
// frame per record (a PES of several as one record would be one bad sample
// in a recording), and the last frames come at SP_ParseEnd (else they are
// lost). Hand-made
// streams (a PES without a picture, a second video stream, a PES shorter
// than its header) are written by the small packetiser below.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/tests/EsFeed.h"
#include "streamparser/tests/PesMaker.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::ApiRun;
using Feed::FedFrame;
using Feed::feedApi;

struct ProbedTimes {
    std::vector<long long> pts;
    std::vector<int> kinds;
};

// ffprobe's packets of one stream in file order: their PTS, and for video
// the picture kinds of the frames decoded from them.
ProbedTimes probeStream(const std::string& path, const std::string& stream, bool video)
{
    ProbedTimes probed;
    std::istringstream lines(Orvik::Test::commandOutput(
        "ffprobe -v error -select_streams " + stream + " -show_entries packet=pts -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
            probed.pts.push_back(atoll(line.c_str()));
        }
    }
    if (video) {
        std::vector<StreamSvr::MpegTest::ProbedPacket> frames = StreamSvr::MpegTest::probe(path, stream, "frame");
        std::stable_sort(frames.begin(), frames.end(),
            [](const StreamSvr::MpegTest::ProbedPacket& a, const StreamSvr::MpegTest::ProbedPacket& b) {
                return a.pos < b.pos;
            });
        for (const auto& frame : frames) {
            if (!frame.pictType.empty()) {
                probed.kinds.push_back(frame.pictType == "I" ? SP_VIDEO_I : frame.pictType == "B" ? SP_VIDEO_B : SP_VIDEO_P);
            }
        }
    }
    return probed;
}

std::string ffmpegCopy(const std::string& path, const std::string& stream, const std::string& format)
{
    return Orvik::Test::commandOutput(
        "ffmpeg -v error -i '" + path + "' -map 0:" + stream + " -c copy -f " + format + " -");
}

struct TsCase {
    const char* name;
    const char* ffmpegArgs;
    const char* videoFormat;
    int32_t videoEncode;
    // Null: the clip has no sound.
    const char* audioFormat;
    int32_t audioEncode;
};

const char* const h264Video = "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p";
const char* const sine = "-f lavfi -i sine=frequency=440:sample_rate=48000";

const TsCase tsCases[] = {
    { "H264Aac",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -bf 2 "
        "-g 12 -pix_fmt yuv420p -c:a aac -f mpegts",
        "h264", SP_VIDEO_H264_ES, "adts", SP_AUDIO_AAC },
    { "H265Aac",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx265 "
        "-x265-params log-level=none:keyint=12:bframes=2 -pix_fmt yuv420p -c:a aac -ac 1 -f mpegts",
        "hevc", SP_VIDEO_H265, "adts", SP_AUDIO_AAC },
    { "Mpeg2Mp2",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v mpeg2video "
        "-bf 2 -g 12 -c:a mp2 -f mpegts",
        "mpeg2video", SP_VIDEO_MPEG2, "mp2", SP_AUDIO_MPA },
    { "Mpeg4", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -bf 2 -g 12 -f mpegts", "m4v", SP_VIDEO_MPEG4,
        nullptr, 0 },
    // Two programs of different pictures: only the first program's streams
    // are taken, and their bytes never mix.
    { "TwoPrograms",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=660:sample_rate=48000 -t 2 "
        "-map 0:v -map 1:a -map 2:v -map 3:a -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -c:a aac "
        "-program title=one:st=0:st=1 -program title=two:st=2:st=3 -f mpegts",
        "h264", SP_VIDEO_H264_ES, "adts", SP_AUDIO_AAC },
    // Lossless 4K key frames of several MiB each.
    { "H264LargeKeyFrames",
        "-f lavfi -i testsrc2=size=3840x2160:rate=25 -t 0.2 -c:v libx264 -preset ultrafast -qp 0 -g 2 -pix_fmt yuv420p "
        "-f mpegts",
        "h264", SP_VIDEO_H264_ES, nullptr, 0 },
};

void PrintTo(const TsCase& c, std::ostream* out)
{
    *out << c.name;
}

class TsStreamTest : public ::testing::TestWithParam<TsCase> {
};

TEST_P(TsStreamTest, PiecesGiveFfmpegsStreamsWithFfprobesFrames)
{
    const TsCase& c = GetParam();
    const std::string path = StreamSvr::Rig::clip(c.ffmpegArgs, "ts");
    const std::string file = Orvik::Test::readFile(path);
    ASSERT_FALSE(file.empty());
    const std::string video = ffmpegCopy(path, "v:0", c.videoFormat);
    ASSERT_FALSE(video.empty());
    const ProbedTimes videoProbe = probeStream(path, "v:0", true);
    ASSERT_FALSE(videoProbe.pts.empty());
    const std::string audio = c.audioFormat != nullptr ? ffmpegCopy(path, "a:0", c.audioFormat) : std::string();
    const ProbedTimes audioProbe = c.audioFormat != nullptr ? probeStream(path, "a:0", false) : ProbedTimes();
    std::mt19937 random(11);
    // Detected and preset, whole and in pieces down to single bytes.
    const struct {
        int32_t type;
        size_t maxPiece;
    } runs[] = { { 0, 0 }, { SP_STREAM_TS, 65536 }, { 0, 4096 }, { SP_STREAM_TS, 400 } };
    for (const auto& r : runs) {
        SCOPED_TRACE("type " + std::to_string(r.type) + ", pieces up to " + std::to_string(r.maxPiece));
        ApiRun run = feedApi(r.type, file, random, r.maxPiece);
        std::string videoJoined;
        std::string audioJoined;
        std::vector<int> kinds;
        std::vector<long long> videoTimes;
        std::vector<long long> audioTimes;
        size_t lastVideo = 0;
        size_t lastAudio = 0;
        for (size_t i = 0; i < run.frames.size(); ++i) {
            const FedFrame& f = run.frames[i];
            EXPECT_EQ(SP_STREAM_TS, f.info.stream_type);
            if (f.info.frame_type == SP_FRAME_VIDEO) {
                videoJoined += f.frame;
                kinds.push_back(f.info.frame_sub_type);
                videoTimes.push_back(f.info.timestamp);
                EXPECT_EQ(c.videoEncode, f.info.encode_type);
                lastVideo = i;
            } else {
                ASSERT_EQ(SP_FRAME_AUDIO, f.info.frame_type);
                audioJoined += f.frame;
                audioTimes.push_back(f.info.timestamp);
                EXPECT_EQ(c.audioEncode, f.info.encode_type);
                lastAudio = i;
            }
        }
        EXPECT_TRUE(videoJoined == video) << "video " << videoJoined.size() << " of " << video.size() << " bytes";
        EXPECT_EQ(videoProbe.kinds, kinds);
        std::vector<long long> expected;
        for (long long pts : videoProbe.pts) {
            expected.push_back(pts / 90);
        }
        EXPECT_EQ(expected, videoTimes);
        // The last PES of each medium waits for the end of the stream.
        ASSERT_GE(run.atEnd, c.audioFormat != nullptr ? 2u : 1u);
        EXPECT_GE(lastVideo, run.frames.size() - run.atEnd);
        if (c.audioFormat != nullptr) {
            EXPECT_TRUE(audioJoined == audio) << "audio " << audioJoined.size() << " of " << audio.size() << " bytes";
            EXPECT_GE(lastAudio, run.frames.size() - run.atEnd);
            if (c.audioEncode == SP_AUDIO_AAC) {
                expected.clear();
                for (long long pts : audioProbe.pts) {
                    expected.push_back(pts / 90);
                }
                EXPECT_EQ(expected, audioTimes);
            }
        }
    }
}

// The stream server's transport-stream demultiplexer takes the first
// stream of the first program too: the same pictures, cut at the same
// places, the same key frames.
TEST_P(TsStreamTest, FramesAreTheStreamServersFrames)
{
    const TsCase& c = GetParam();
    if (c.videoEncode == SP_VIDEO_H265) {
        GTEST_SKIP() << "the stream server's demultiplexer does not type H.265";
    }
    const std::string path = StreamSvr::Rig::clip(c.ffmpegArgs, "ts");
    const std::string file = Orvik::Test::readFile(path);
    const StreamSvr::MpegTest::Demuxed theirs
        = StreamSvr::MpegTest::demux(file, StreamSvr::MpegTest::probePid(path, "v:0"));
    ASSERT_FALSE(theirs.failed);
    std::mt19937 random(3);
    ApiRun run = feedApi(SP_STREAM_TS, file, random, 65536);
    std::vector<const FedFrame*> ours;
    for (const FedFrame& f : run.frames) {
        if (f.info.frame_type == SP_FRAME_VIDEO) {
            ours.push_back(&f);
        }
    }
    ASSERT_EQ(theirs.frames.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(theirs.frames[i].bytes == ours[i]->frame);
        // It tells key frames from the others only.
        EXPECT_EQ(theirs.frames[i].type == 'I', ours[i]->info.frame_sub_type == SP_VIDEO_I);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, TsStreamTest, ::testing::ValuesIn(tsCases),
    [](const ::testing::TestParamInfo<TsCase>& info) { return std::string(info.param.name); });

// A small packetiser: PAT, PMT and PES packets cut into 188-byte packets,
// the last one of each PES filled out by adaptation-field stuffing.
class CTsWriter {
public:
    void packet(uint16_t pid, bool unitStart, const std::string& payload)
    {
        std::string p(4, '\0');
        p[0] = 0x47;
        p[1] = static_cast<char>((unitStart ? 0x40 : 0) | pid >> 8);
        p[2] = static_cast<char>(pid & 0xFF);
        const size_t room = 184;
        if (payload.size() < room) {
            const size_t field = room - payload.size() - 1;
            p[3] = static_cast<char>(0x30 | (m_counter++ & 0x0F));
            p += static_cast<char>(field);
            if (field > 0) {
                p += '\0';
                p += std::string(field - 1, '\xFF');
            }
        } else {
            p[3] = static_cast<char>(0x10 | (m_counter++ & 0x0F));
        }
        p += payload;
        m_stream += p;
    }

    void pat(uint16_t pmtPid)
    {
        std::string s = { 0, 0, 0, 0, 1, '\xC1', 0, 0, 0, 1, static_cast<char>(0xE0 | pmtPid >> 8),
            static_cast<char>(pmtPid & 0xFF), 0, 0, 0, 0 };
        s[2] = static_cast<char>(s.size() - 3);
        s[1] = static_cast<char>(0xB0);
        packet(0, true, std::string(1, '\0') + s);
    }

    // (stream_type, PID) pairs in PMT order.
    void pmt(uint16_t pmtPid, const std::vector<std::pair<uint8_t, uint16_t>>& streams)
    {
        std::string s = { 2, 0, 0, 0, 1, '\xC1', 0, 0, '\xE1', 0, '\xF0', 0 };
        for (const auto& stream : streams) {
            s += static_cast<char>(stream.first);
            s += static_cast<char>(0xE0 | stream.second >> 8);
            s += static_cast<char>(stream.second & 0xFF);
            s += '\xF0';
            s += '\0';
        }
        s += std::string(4, '\0');
        s[1] = static_cast<char>(0xB0 | (s.size() - 3) >> 8);
        s[2] = static_cast<char>((s.size() - 3) & 0xFF);
        packet(pmtPid, true, std::string(1, '\0') + s);
    }

    void pes(uint16_t pid, uint8_t streamId, long long pts, const std::string& es)
    {
        rawPes(pid, PesMaker::pesHeader(streamId, pts) + es);
    }

    void rawPes(uint16_t pid, const std::string& pes)
    {
        for (size_t at = 0; at < pes.size(); at += 184) {
            packet(pid, at == 0, pes.substr(at, 184));
        }
    }

    const std::string& stream() const { return m_stream; }

private:
    std::string m_stream;
    unsigned m_counter = 0;
};

// The access units of a raw stream by ffprobe's packet list.
std::vector<std::string> accessUnits(const std::string& path)
{
    const std::string bytes = Orvik::Test::readFile(path);
    std::vector<std::string> units;
    for (const auto& packet : StreamSvr::MpegTest::probe(path, "v:0", "packet")) {
        units.push_back(bytes.substr(static_cast<size_t>(packet.pos), static_cast<size_t>(packet.size)));
    }
    return units;
}

std::vector<std::string> adtsFrames(const std::string& path)
{
    const std::string bytes = Orvik::Test::readFile(path);
    std::vector<std::string> frames;
    for (size_t at = 0; at + 7 <= bytes.size();) {
        const uint8_t* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        size_t length = (h[3] & 3u) << 11 | h[4] << 3 | h[5] >> 5;
        frames.push_back(bytes.substr(at, length));
        at += length;
    }
    return frames;
}

// The first access unit's parameter sets in a PES of their own, a second
// H.264 stream beside the first, AAC frames three to a PES, and a PES cut
// short inside its header: the frames are the first stream's access units
// and the ADTS frames, each timed by its PTS, and the last ones come at the
// end.
TEST(TsStreamHandMadeTest, FramesOfTheFirstStreamsWholeAndTimed)
{
    const std::vector<std::string> units = accessUnits(StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p -f h264", "h264"));
    const std::vector<std::string> other = accessUnits(StreamSvr::Rig::clip(
        "-f lavfi -i testsrc=size=176x144:rate=25 -t 1 -c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p -f h264", "h264"));
    const std::vector<std::string> aac
        = adtsFrames(StreamSvr::Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a aac -f adts", "aac"));
    ASSERT_GT(units.size(), 10u);
    ASSERT_GT(aac.size(), 30u);
    const size_t idr = units[0].find(std::string("\x00\x00\x01\x65", 4));
    ASSERT_NE(std::string::npos, idr);

    CTsWriter ts;
    ts.pat(0x1000);
    ts.pmt(0x1000, { { 0x1B, 0x100 }, { 0x1B, 0x102 }, { 0x0F, 0x101 } });
    const long long start = 126000;
    ts.pes(0x100, 0xE0, start, units[0].substr(0, idr));
    ts.pes(0x100, 0xE0, start, units[0].substr(idr));
    size_t audio = 0;
    for (size_t i = 1; i < units.size(); ++i) {
        ts.pes(0x102, 0xE0, start + 3600 * i, other[i % other.size()]);
        if (i == 5) {
            // Nine bytes of header that promise five more.
            ts.rawPes(0x100, PesMaker::pesHeader(0xE0, 0).substr(0, 11));
        }
        ts.pes(0x100, 0xE0, start + 3600 * i, units[i]);
        if (audio + 3 <= aac.size()) {
            ts.pes(0x101, 0xC0, start + 1920 * audio, aac[audio] + aac[audio + 1] + aac[audio + 2]);
            audio += 3;
        }
    }
    std::mt19937 random(5);
    for (size_t maxPiece : { size_t(0), size_t(1000), size_t(188) }) {
        SCOPED_TRACE("pieces up to " + std::to_string(maxPiece));
        ApiRun run = feedApi(SP_STREAM_TS, ts.stream(), random, maxPiece);
        std::vector<std::string> gotVideo;
        std::vector<std::string> gotAudio;
        std::vector<long long> videoTimes;
        std::vector<long long> audioTimes;
        for (const FedFrame& f : run.frames) {
            (f.info.frame_type == SP_FRAME_VIDEO ? gotVideo : gotAudio).push_back(f.frame);
            (f.info.frame_type == SP_FRAME_VIDEO ? videoTimes : audioTimes).push_back(f.info.timestamp);
            if (f.info.frame_type == SP_FRAME_AUDIO) {
                EXPECT_EQ(48000, f.info.sample_rate);
                EXPECT_EQ(1, f.info.channels);
            } else {
                EXPECT_EQ(320, f.info.width);
            }
        }
        ASSERT_EQ(units.size(), gotVideo.size());
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_TRUE(units[i] == gotVideo[i]) << "access unit " << i;
            EXPECT_EQ((start + 3600 * static_cast<long long>(i)) / 90, videoTimes[i]);
        }
        ASSERT_EQ(audio, gotAudio.size());
        for (size_t i = 0; i < audio; ++i) {
            EXPECT_TRUE(aac[i] == gotAudio[i]) << "ADTS frame " << i;
            EXPECT_EQ((start + 1920 * static_cast<long long>(i)) / 90, audioTimes[i]);
        }
        ASSERT_GE(run.atEnd, 4u);
        EXPECT_EQ(SP_FRAME_VIDEO, run.frames[run.frames.size() - run.atEnd].info.frame_type);
    }
}

// Time stamps past 2^31 read as negative 32-bit values, and a jump back
// from there: the frames keep their times and the measured rate stays
// sane (under UBSan the distance must not overflow).
TEST(TsStreamHandMadeTest, TimeStampsPastTwoToTheThirtyFirst)
{
    const std::vector<std::string> units = accessUnits(StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p -f h264", "h264"));
    ASSERT_GE(units.size(), 4u);
    const long long pts[] = { 0x80000000LL, 0x80000E10LL, 0x7FFFF000LL, 0x7FFFFE10LL };
    CTsWriter ts;
    ts.pat(0x1000);
    ts.pmt(0x1000, { { 0x1B, 0x100 } });
    for (size_t i = 0; i < 4; ++i) {
        ts.pes(0x100, 0xE0, pts[i], units[i]);
    }
    std::mt19937 random(1);
    ApiRun run = feedApi(SP_STREAM_TS, ts.stream(), random, 0);
    ASSERT_EQ(4u, run.frames.size());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(units[i] == run.frames[i].frame) << i;
        EXPECT_EQ(static_cast<int32_t>(pts[i]) / 90, run.frames[i].info.timestamp) << i;
        EXPECT_EQ(25, run.frames[i].info.frame_rate) << i;
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
