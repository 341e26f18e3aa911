// The ASF, AVI, Matroska and WAV writers against real peers: ffmpeg clips go
// through each writer into a file, which ffprobe, ffmpeg and the Matroska
// tools read back.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streampackage/tests/FlashBeepRig.h"
#include "streampackage/tests/PackageRig.h"
#include "streampackage/tests/StreamWritersRig.h"

namespace Orvik {
namespace StreamPackage {
namespace {

using Rig::SourceClip;
using Rig::SourceFrame;
using StreamSvr::Rig::clip;

// No B-frames, so that decode order is presentation order as the fixed-rate
// writers assume; parameter sets in every key frame.
std::string clipArgs(const std::string& audioInput, const std::string& audioOutput)
{
    // A key frame interval of 25 at 25 frames per second puts key frames at 0, 1, 2 and 3 s of the
    // 4 s clip. The seek and cluster checks below count on that spacing.
    return "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i " + audioInput
        + " -t 4 -c:v libx264 -bf 0 -g 25 -x264-params repeat-headers=1 -pix_fmt yuv420p " + audioOutput + " -shortest";
}

// Made at the first call and then shared by the tests for the rest of the run. A test that wants
// to change the frames has to copy the clip first.
const SourceClip& h264Alaw()
{
    // 320 samples at 8000 Hz last 40 ms, the same as one picture at 25 frames per second, so sound
    // and pictures come in step.
    static SourceClip c = Rig::readClip(clip(clipArgs("sine=frequency=440:sample_rate=8000", "-c:a pcm_alaw -ar 8000 -frame_size 320"),
                                             "mkv"));
    return c;
}
const SourceClip& h264Pcm()
{
    // At 16000 Hz the same 40 ms take 640 samples.
    static SourceClip c = Rig::readClip(clip(clipArgs("sine=frequency=440:sample_rate=16000", "-c:a pcm_s16le -ar 16000 -frame_size 640"),
                                             "mkv"));
    return c;
}
// Gives the path and not the parsed clip, because the Matroska test also compares against the
// packets ffprobe reads from this very file.
const std::string& h264AacPath()
{
    static std::string path = clip(clipArgs("sine=frequency=440:sample_rate=48000", "-c:a aac"),
                                   "mp4");
    return path;
}

// Lower-case hex, the form in which framemd5 prints its hashes, so that the two can be compared as
// strings.
std::string md5(const std::string& bytes)
{
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        // The size of 3 covers two digits and the terminator, which the next round overwrites. The
        // last terminator lands at hex[32], the final byte of the array.
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return hex;
}

// Size and hash stay text because framemd5 delivers them so. They are empty when no framemd5 row
// was found for the packet.
struct Packet {
    double ms;
    bool key;
    std::string size;
    std::string hash;
};

// ffprobe's packets of one stream ("v" or "a"): time and key flag; with
// framemd5 of the same stream for sizes and hashes.
std::vector<Packet> readPackets(const std::string& path, const std::string& stream, const std::string& input = "")
{
    std::vector<Packet> packets;
    std::istringstream lines(Orvik::Test::commandOutput("ffprobe -v error " + input + " -select_streams " + stream
                                                        + " -show_entries packet=pts_time,dts_time,flags -of csv=p=0 '"
                                                        + path + "' 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        // pts, dts, flags; files without presentation times give dts only.
        size_t first = line.find(','), second = line.find(',', first + 1);
        // Lines with fewer than two commas carry no packet and are passed over.
        if (second == std::string::npos) {
            continue;
        }
        std::string time = line.substr(0, first);
        if (time == "N/A") {
            time = line.substr(first + 1, second - first - 1);
        }
        // ffprobe gives seconds, and the flags start with K for a key frame:
        // "1.960000,1.960000,K__" becomes 1960 ms and key. A packet with neither time gets -1.
        packets.push_back(Packet {time == "N/A" ? -1.0 : std::stod(time) * 1000, line[second + 1] == 'K', "", ""});
    }
    // A second pass is needed since the first gives no hashes. Copying the stream instead of
    // decoding it makes the hashes cover the stored bytes.
    auto rows = Orvik::Test::frameMd5Rows(Orvik::Test::commandOutput(
        "ffmpeg -v error " + input + " -i '" + path + "' -map 0:" + stream + " -c copy -f framemd5 - 2>/dev/null"));
    // Both lists are in file order and are joined by position. In a framemd5 row, field 4 is the
    // size and field 5 the hash. If the counts differ, the leftover packets keep empty fields and
    // fail a later comparison.
    for (size_t i = 0; i < rows.size() && i < packets.size(); ++i) {
        packets[i].size = rows[i][4];
        packets[i].hash = rows[i][5];
    }
    return packets;
}

// The source's frames of one type as packets; times from the first video
// frame, as the writers start their clocks there.
std::vector<Packet> sourcePackets(const SourceClip& source, int frameType)
{
    std::vector<Packet> packets;
    for (const SourceFrame& frame : source.frames) {
        if (frame.frameType == frameType) {
            // Sound packets count as key whatever the source says, since ffprobe flags each packet
            // of these sound codecs that way.
            packets.push_back(
                Packet {double(frame.timestamp), frame.frameType == 2 || frame.key, std::to_string(frame.body.size()),
                        md5(frame.body)});
        }
    }
    return packets;
}

// Compares packet by packet. With times set to false only key flag, size and hash count.
void expectSamePackets(const std::vector<Packet>& expected, const std::vector<Packet>& actual, bool times = true)
{
    // The counts must match before the loop, which indexes both lists with one counter. A failure
    // here leaves only this helper; the calling test goes on.
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].key, actual[i].key) << "packet " << i;
        EXPECT_EQ(expected[i].size, actual[i].size) << "packet " << i;
        EXPECT_EQ(expected[i].hash, actual[i].hash) << "packet " << i;
        if (times) {
            // Times are taken relative to each list's first packet, so a constant start offset
            // does not matter: 0 and 40 match 3100 and 3140. The 1.5 ms leave room for formats
            // that round to whole milliseconds.
            EXPECT_NEAR(expected[i].ms - expected[0].ms, actual[i].ms - actual[0].ms, 1.5) << "packet " << i;
        }
    }
}

// Returns ffprobe's bare values, one comma-separated line per stream with its newline, so expected
// strings must end in one too. Without a stream selector all streams are listed.
std::string probe(const std::string& path, const std::string& entries, const std::string& stream = "")
{
    return Orvik::Test::commandOutput("ffprobe -v error " + (stream.empty() ? "" : "-select_streams " + stream + " ")
                                      + "-show_entries " + entries + " -of csv=p=0 '" + path + "' 2>/dev/null");
}

// Writes the clip through the writer into the file; the results of every
// frame that were not 0.
std::vector<int> writeFile(const SourceClip& source, int type, const std::string& path)
{
    std::vector<int> refused;
    // The sink has to outlive the package, which writes through it until it is stopped. It goes
    // away on return, so the caller reads the file only after writing has ended.
    Rig::CFileSink sink(path);
    SG_CREATE_PARAM param = sink.param();
    SG_HANDLE handle = SG_CreatePackage(type, &param);
    EXPECT_NE(nullptr, handle);
    SG_START_PARAM start {};
    start.size = sizeof(start);
    EXPECT_EQ(0, SG_Start(handle, &start));
    for (const SourceFrame& frame : source.frames) {
        SG_FRAME_INFO record = Rig::frameRecord(source, frame);
        // A refused frame does not end the run. Its result is collected, so that a test can demand
        // an empty list or pass over it.
        if (int result = SG_InputFrame(handle, &record)) {
            refused.push_back(result);
        }
    }
    EXPECT_EQ(0, SG_Stop(handle, 0));
    SG_DestroyPackage(handle);
    return refused;
}

TEST(AsfPacketPeersTest, BothTypesReadAsTheSourceAndTheFileSeeks)
{
    const SourceClip& source = h264Pcm();
    // Four seconds give about 100 pictures and 100 sound frames. The floor catches a clip that
    // came out short, which would make the checks below weak.
    ASSERT_GT(source.frames.size(), 150u);
    for (int type : {SG_PACKAGE_ASF, SG_PACKAGE_ASF2}) {
        SCOPED_TRACE(type);
        Orvik::Test::CTempFile out;
        EXPECT_TRUE(writeFile(source, type, out.path()).empty());
        EXPECT_EQ("h264,320,240\n", probe(out.path(), "stream=codec_name,width,height", "v"));
        EXPECT_EQ("pcm_s16le,16000,1\n", probe(out.path(), "stream=codec_name,sample_rate,channels", "a"));
        expectSamePackets(sourcePackets(source, 1), readPackets(out.path(), "v"));
        // Audio carries its bytes; ffmpeg cuts PCM packets of its own size.
        std::string audio;
        // Joining all sound bodies makes the comparison independent of where packets are cut.
        for (const SourceFrame& frame : source.frames) {
            if (frame.frameType == 2) {
                audio += frame.body;
            }
        }
        EXPECT_EQ(md5(audio), md5(Orvik::Test::commandOutput("ffmpeg -v error -i '" + out.path()
                                                             + "' -map 0:a -c copy -f s16le - 2>/dev/null")));
        if (type == SG_PACKAGE_ASF) {
            EXPECT_NEAR(4.0, std::stod(probe(out.path(), "format=duration")), 0.05);
            // The index takes a seek to the key frame at 2 s.
            auto seeked = Orvik::Test::frameMd5Rows(Orvik::Test::commandOutput(
                "ffmpeg -v error -ss 2.5 -i '" + out.path() + "' -map 0:v -c copy -f framemd5 - 2>/dev/null"));
            ASSERT_FALSE(seeked.empty());
            // Key frames lie 25 apart, so a seek to 2.5 s must land on frame 50 at 2.0 s. The
            // copied stream then begins with exactly that packet.
            EXPECT_EQ(sourcePackets(source, 1)[50].hash, seeked[0][5]);
        }
    }
}

TEST(AviPacketPeersTest, ClipReadsAsTheSource)
{
    const SourceClip& source = h264Alaw();
    Orvik::Test::CTempFile out;
    EXPECT_TRUE(writeFile(source, SG_PACKAGE_AVI, out.path()).empty());
    EXPECT_EQ("h264,320,240\n", probe(out.path(), "stream=codec_name,width,height", "v"));
    EXPECT_EQ("pcm_alaw,8000,1\n", probe(out.path(), "stream=codec_name,sample_rate,channels", "a"));
    expectSamePackets(sourcePackets(source, 1), readPackets(out.path(), "v"));
    // Here the sound too is compared packet by packet, so the writer must keep each source frame
    // as a chunk of its own.
    expectSamePackets(sourcePackets(source, 2), readPackets(out.path(), "a"));
    EXPECT_NEAR(4.0, std::stod(probe(out.path(), "format=duration")), 0.05);
}

// Writes every piece at its offset, but leaves holes for the pieces of one
// buffer of zeros: a sparse file of many GiB.
class CSparseSink {
public:
    CSparseSink(const std::string& path, const uint8_t* zeros)
        : m_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)), m_zeros(zeros)
    {
    }
    // Cutting the file to its full length matters when the last piece was a hole: nothing was
    // written there, and the file would otherwise end too early.
    ~CSparseSink()
    {
        if (m_fd >= 0) {
            EXPECT_EQ(0, ftruncate(m_fd, off_t(m_end)));
            close(m_fd);
        }
    }
    static void output(SG_OUTPUT_INFO* info, void* user)
    {
        CSparseSink* sink = static_cast<CSparseSink*>(user);
        // The furthest end is kept and not the latest, because a writer may return to an earlier
        // offset to fill in a header.
        sink->m_end = std::max<uint64_t>(sink->m_end, info->offset + info->length);
        // The pointer is compared, not the content, so the body must arrive from the writer
        // uncopied to become a hole. Holes read back as zeros, which is what the skipped piece
        // held.
        if (info->data != sink->m_zeros) {
            EXPECT_EQ(ssize_t(info->length), pwrite(sink->m_fd, info->data, info->length, off_t(info->offset)));
        }
    }

private:
    int m_fd;
    // Borrowed: the buffer belongs to the test and must outlive the sink.
    const uint8_t* m_zeros;
    uint64_t m_end = 0;
};

// 1.5 GiB of video with A-law beside it: the first RIFF closes at 1 GiB with
// its standard indexes, an AVIX segment follows, and ffprobe reads every
// frame through the OpenDML indexes.
TEST(AviPacketPeersTest, PastOneGiBEveryFrameReads)
{
    Orvik::Test::CTempFile out;
    std::vector<uint8_t> zeros(1u << 20);
    // Each frame is 1 MiB, so 1536 of them make 1.5 GiB and pass the 1 GiB mark about two thirds
    // of the way through.
    const uint32_t frames = 1536;
    {
        // The inner block ends the sink's life before anything is read, as its destructor sets the
        // final file length.
        CSparseSink sink(out.path(), zeros.data());
        SG_CREATE_PARAM param {};
        param.size = sizeof(param);
        param.user = &sink;
        param.output = CSparseSink::output;
        SG_HANDLE handle = SG_CreatePackage(SG_PACKAGE_AVI, &param);
        ASSERT_EQ(0, SG_Start(handle, nullptr));
        // 320 bytes of A-law at 8000 Hz are 40 ms, one video frame's time at 25 frames per second.
        std::string alaw(320, '\x55');
        for (uint32_t i = 0; i < frames; ++i) {
            SG_FRAME_INFO video {};
            video.size = sizeof(video);
            // Every frame passes the same buffer, which is how the sink recognises it. The zeros
            // are no real pictures; that does no harm, as the checks count packets and do not
            // decode.
            video.body = zeros.data();
            video.bodyLength = uint32_t(zeros.size());
            video.frameType = 1;
            video.subType = i % 25 == 0 ? 0 : 1;
            video.encodeType = 3;
            video.width = 320;
            video.height = 240;
            video.frameRate = 25;
            ASSERT_EQ(0, SG_InputFrame(handle, &video));
            SG_FRAME_INFO audio = Rig::audioRecord(alaw, 14, 8000, 1, 16);
            ASSERT_EQ(0, SG_InputFrame(handle, &audio));
        }
        ASSERT_EQ(0, SG_Stop(handle, 0));
        SG_DestroyPackage(handle);
    }
    // The frames alone are 1536 MiB, so headers, sound and indexes must push the file beyond that.
    EXPECT_GT(Orvik::Test::fileSize(out.path()), 1536ll << 20);
    EXPECT_EQ("mjpeg," + std::to_string(frames) + "\npcm_alaw," + std::to_string(frames) + "\n",
              probe(out.path(), "stream=codec_name,nb_read_packets -count_packets"));
    // The second RIFF begins where the first ends.
    int fd = open(out.path().c_str(), O_RDONLY);
    uint8_t head[12];
    ASSERT_EQ(12, pread(fd, head, 12, 0));
    // A RIFF size is little-endian in bytes 4 to 7 and leaves out the 8 bytes of tag and size, so
    // the next RIFF starts at 8 plus that value.
    uint64_t second = 8 + (uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24);
    ASSERT_EQ(12, pread(fd, head, 12, off_t(second)));
    close(fd);
    EXPECT_EQ("RIFF", std::string(reinterpret_cast<char*>(head), 4));
    // The form type stands 8 bytes into the chunk, after tag and size.
    EXPECT_EQ("AVIX", std::string(reinterpret_cast<char*>(head) + 8, 4));
}

TEST(MkvPacketPeersTest, ClipReadsAsTheSourceInOneSecondClusters)
{
    SourceClip source = Rig::readClip(h264AacPath());
    Orvik::Test::CTempFile out;
    EXPECT_TRUE(writeFile(source, SG_PACKAGE_MKV, out.path()).empty());
    EXPECT_EQ("h264,320,240\n", probe(out.path(), "stream=codec_name,width,height", "v"));
    EXPECT_EQ("aac,LC,48000,1\n", probe(out.path(), "stream=codec_name,profile,sample_rate,channels", "a"));
    // The writer stores length-prefixed units as the source file does, and
    // the sound from the first picture on as raw frames, their ADTS headers
    // taken off, at the times of their samples.
    std::vector<Packet> expected = readPackets(h264AacPath(), "v");
    expectSamePackets(expected, readPackets(out.path(), "v"));
    std::vector<Packet> sound;
    bool pictured = false;
    for (const SourceFrame& frame : source.frames) {
        // Set before the sound check and never cleared: sound ahead of the first picture is not
        // expected in the file, all later sound is.
        pictured = pictured || frame.frameType == 1;
        if (pictured && frame.frameType == 2) {
            // An ADTS header without a checksum is 7 bytes long, so a frame of 207 bytes is
            // expected as 200.
            const std::string raw = frame.body.substr(7);
            // Read as signed 32 bits, a stamp that wrapped below zero stays close to it:
            // 4294967275 counts as -21 ms.
            sound.push_back(Packet {double(int32_t(frame.timestamp)), true, std::to_string(raw.size()), md5(raw)});
        }
    }
    // AAC frames hold 1024 samples, so 4 s at 48000 Hz make about 187 of them.
    ASSERT_GT(sound.size(), 180u);
    expectSamePackets(sound, readPackets(out.path(), "a"));
    EXPECT_EQ("", Orvik::Test::commandOutput("ffmpeg -v error -i '" + out.path() + "' -f null - 2>&1"));
    // Without a Duration in Info ffprobe reports no length for the file.
    EXPECT_NEAR(4.0, std::stod(probe(out.path(), "format=duration")), 0.05);

    std::string info = Orvik::Test::commandOutput("mkvinfo -v '" + out.path() + "' 2>&1");
    // The stamps must fall on whole seconds, where the key frames are. The last picture is at 3.96
    // s, so a fifth cluster at 4 s would be wrong, which the check after this loop rules out.
    for (int second = 0; second < 4; ++second) {
        std::string stamp = "Cluster timestamp: 00:00:0" + std::to_string(second) + ".000000000";
        EXPECT_NE(std::string::npos, info.find(stamp)) << stamp;
    }
    EXPECT_EQ(std::string::npos, info.find("Cluster timestamp: 00:00:04"));
    EXPECT_NE(std::string::npos, info.find("Cues")) << info.substr(0, 2000);
    size_t keys = 0, blocks = 0, soundBlocks = 0;
    // The verbose listing has one line per block. The search resumes one character further on, so
    // no block is counted twice.
    for (size_t at = info.find("Simple block"); at != std::string::npos; at = info.find("Simple block", at + 1)) {
        size_t line = info.find('\n', at);
        const std::string block = info.substr(at, line - at);
        // Track 2 is the sound; its blocks are counted apart and kept out of the key count.
        if (block.find("track number 2") != std::string::npos) {
            ++soundBlocks;
            continue;
        }
        ++blocks;
        keys += block.find("key,") != std::string::npos;
    }
    EXPECT_EQ(expected.size(), blocks);
    // One key frame per second over four seconds. A missing or extra key flag on any picture block
    // shows here.
    EXPECT_EQ(4u, keys);
    EXPECT_EQ(sound.size(), soundBlocks);
    // The JSON report lists its complaints in two arrays, and the text of both must be empty
    // brackets.
    std::string json = Orvik::Test::commandOutput("mkvmerge -J '" + out.path() + "' 2>&1");
    EXPECT_NE(std::string::npos, json.find("\"warnings\": []")) << json;
    EXPECT_NE(std::string::npos, json.find("\"errors\": []")) << json;
}

// The flash-and-beep camera's AAC sound, sent once each frame is complete,
// into Matroska at 16 and 48 kHz, begun between key frames and at one:
// ffmpeg's decode plays each beep with its flash.
TEST(MkvPacketPeersTest, SoundPlaysWithItsPictures)
{
    for (Rig::BeepSound sound : {Rig::BeepSound::Aac16000, Rig::BeepSound::Aac48000}) {
        // Key frames come at whole seconds, so 600 ms starts between two of them and 1000 ms
        // exactly on one.
        for (double startMs : {600.0, 1000.0}) {
            SCOPED_TRACE(std::string(Rig::nameOf(sound)) + " from " + std::to_string(startMs) + " ms");
            const Rig::FlashBeepClip camera = Rig::flashBeepClip("320x240", sound, 12);
            Orvik::Test::CTempFile out;
            {
                Rig::CFileSink sink(out.path());
                SG_CREATE_PARAM param = sink.param();
                SG_HANDLE handle = SG_CreatePackage(SG_PACKAGE_MKV, &param);
                ASSERT_NE(nullptr, handle);
                ASSERT_EQ(0, SG_Start(handle, nullptr));
                for (const Rig::AccessUnit& unit : Rig::flashBeepUnits(camera, startMs, 40, true)) {
                    SG_FRAME_INFO frame {};
                    frame.size = sizeof(frame);
                    frame.body = reinterpret_cast<const uint8_t*>(unit.bytes.data());
                    frame.bodyLength = static_cast<uint32_t>(unit.bytes.size());
                    // Rounded to the nearest millisecond; plain truncation would shift stamps
                    // early by up to almost 1 ms.
                    frame.timestamp = static_cast<uint32_t>(std::lround(unit.timeMs));
                    if (unit.type == 'A') {
                        frame.frameType = 2;
                        frame.encodeType = 26;
                        frame.sampleRate = static_cast<uint32_t>(Rig::rateOf(sound));
                        frame.channels = 1;
                        frame.bitsPerSample = 16;
                    } else {
                        frame.frameType = 1;
                        frame.subType = unit.key ? 0 : 1;
                        frame.encodeType = 2;
                        frame.width = 320;
                        frame.height = 240;
                        frame.frameRate = 25;
                    }
                    // Frames that come before the first key frame must also return 0, even though
                    // the file does not begin until that key frame.
                    EXPECT_EQ(0, SG_InputFrame(handle, &frame));
                }
                EXPECT_EQ(0, SG_Stop(handle, 0));
                SG_DestroyPackage(handle);
            }
            // The file begins at the first key frame, 1 s into the clip:
            // three bursts follow.
            Rig::expectSoundWithPictures(out.path(), 3);
        }
    }
}

// The decoded pictures' hashes, in order.
std::vector<std::string> decodedMd5s(const std::string& path)
{
    // Unlike readPackets this does not copy the stream, so the hashes cover the decoded pictures.
    // Two files agree when they decode alike, even if their packets are stored differently.
    std::vector<std::string> hashes;
    for (const auto& row : Orvik::Test::frameMd5Rows(
             Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -map 0:v -f framemd5 - 2>/dev/null"))) {
        hashes.push_back(row[5]);
    }
    return hashes;
}

// MPEG-4 Part 2: the configuration goes into the header (ASF) or the codec
// private data (Matroska) and comes off the frames; ffmpeg decodes the same
// pictures as from the source.
TEST(FileWritersPeersTest, Mpeg4ConfigurationMovesIntoTheHeader)
{
    const std::string source = Rig::mpeg4AacClip();
    // The flag is handed to readClip. The two writers are thus fed differently, yet both have to
    // end with the same packets and pictures.
    const struct {
        int type;
        bool configInEveryKey;
    } cases[] = {{SG_PACKAGE_ASF, true}, {SG_PACKAGE_MKV, false}};
    std::vector<Packet> expected = readPackets(source, "v");
    std::vector<std::string> pictures = decodedMd5s(source);
    // Two empty lists would compare equal, so a source that failed to decode must stop the test
    // here.
    ASSERT_GT(pictures.size(), 40u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Orvik::Test::CTempFile out;
        // The results of the single frames are not looked at; a lost picture shows in the packet
        // comparison below.
        writeFile(Rig::readClip(source, c.configInEveryKey), c.type, out.path());
        EXPECT_EQ("mpeg4,320,240\n", probe(out.path(), "stream=codec_name,width,height", "v"));
        expectSamePackets(expected, readPackets(out.path(), "v"));
        EXPECT_EQ(pictures, decodedMd5s(out.path()));
    }
}

TEST(WavPacketPeersTest, SamplesEqualTheSourceFromTheFirstFrame)
{
    for (const SourceClip* source : {&h264Alaw(), &h264Pcm()}) {
        SCOPED_TRACE(source->audioCodec);
        // A copy, because the next step erases the pictures and the shared clip is still needed
        // whole by other tests.
        SourceClip audio = *source;
        audio.frames.erase(std::remove_if(audio.frames.begin(), audio.frames.end(),
                                          [](const SourceFrame& f) { return f.frameType != 2; }),
                           audio.frames.end());
        Orvik::Test::CTempFile out;
        EXPECT_TRUE(writeFile(audio, SG_PACKAGE_WAV, out.path()).empty());
        std::string expected;
        for (const SourceFrame& frame : audio.frames) {
            if (frame.frameType == 2) {
                expected += frame.body;
            }
        }
        std::string codec = audio.audioCodec == 14 ? "pcm_alaw" : "pcm_s16le";
        EXPECT_EQ(codec + "," + std::to_string(audio.sampleRate) + ",1\n",
                  probe(out.path(), "stream=codec_name,sample_rate,channels"));
        // The file is a 44-byte header and the samples, with nothing after them: 32000 bytes of
        // A-law give 32044.
        EXPECT_EQ(44 + expected.size(), size_t(Orvik::Test::fileSize(out.path())));
        // Decoded, the file and the source are the same samples.
        std::string decoded = Orvik::Test::commandOutput("ffmpeg -v error -i '" + out.path() + "' -f s16le - 2>/dev/null");
        Orvik::Test::CTempFile raw;
        ASSERT_TRUE(raw.write(expected));
        // The raw samples have no header, so format, rate and channel count must be told to
        // ffmpeg. For the WAV file above they come from its header, which is thereby tested as
        // well.
        std::string reference = Orvik::Test::commandOutput("ffmpeg -v error -f " + std::string(audio.audioCodec == 14 ? "alaw" : "s16le")
                                                           + " -ar " + std::to_string(audio.sampleRate) + " -ac 1 -i '"
                                                           + raw.path() + "' -f s16le - 2>/dev/null");
        // If both decodes failed, the two empty strings would be equal and the test would pass for
        // nothing.
        ASSERT_FALSE(reference.empty());
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the whole
        // binary content.
        EXPECT_TRUE(decoded == reference) << decoded.size() << " " << reference.size();
    }
}

} // namespace
} // namespace StreamPackage
} // namespace Orvik
