// The "StreamToStream" component: VXAV of ffmpeg-made clips in, transport and
// program streams, RTP packets out; ffmpeg and ffprobe read what comes out.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Infra3/Error.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamconvertor/StreamToStreamImpl.h"
#include "streamconvertor/tests/ConvRig.h"
#include "streamparser/StreamParserApi.h"
#include "streamapp/testhost/StreamPackaging.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

using StreamParser::VxavTest::ClipKind;

Component::TComPtr<IStreamToStream> createStreamToStream(const char* target, const char* source = "UNKNOWN")
{
    initStreamConvertor();
    return Component::createComponentObject<IStreamToStream>(
        Component::localClassId, Component::emptyServerInfo, source, target);
}

struct Source {
    std::string stream;
    std::vector<std::string> videoMd5s;
    bool h264;
};

// H.264 with G.711 A-law, as a camera sends it.
const Source& cameraSource()
{
    static Source source = [] {
        const Rig::SourceClip& video = Rig::h264Clip("320x240", 2);
        Rig::MakerOptions options = Rig::optionsFor("320x240");
        options.audioCodec = StreamSvr::vxavAudioG711A;
        options.audioRateCode = StreamSvr::vxavRate8000;
        const std::vector<Rig::AccessUnit> alaw = StreamParser::VxavTest::clipUnits(
            ClipKind::Alaw, StreamParser::VxavTest::elementaryClip(ClipKind::Alaw, 2));
        return Source { Rig::vxav(StreamParser::VxavTest::interleave(video.units, alaw), options), video.md5s, true };
    }();
    return source;
}

// H.265 720p with AAC.
const Source& hevcSource()
{
    static Source source = [] {
        const std::string path = StreamParser::VxavTest::elementaryClip(ClipKind::H265, 2);
        const std::vector<Rig::AccessUnit> video = StreamParser::VxavTest::clipUnits(ClipKind::H265, path);
        Rig::MakerOptions options = Rig::optionsFor("1280x720");
        options.videoCodec = StreamSvr::vxavVideoH265;
        return Source { Rig::vxav(StreamParser::VxavTest::interleave(video, Rig::aacClip(2).units), options),
            StreamParser::VxavTest::framemd5(path), false };
    }();
    return source;
}

// The largest video frame of a source, in bytes.
size_t largestFrame(const Source& source)
{
    size_t largest = 0;
    for (const std::string& row : source.videoMd5s) {
        largest = std::max(largest, static_cast<size_t>(std::stoul(row.substr(0, row.find(',')))));
    }
    return largest;
}

// 4K H.264 whose key frames are well above 1 MiB.
const Source& bigFrameSource()
{
    static Source source = [] {
        using StreamSvr::Rig::clip;
        const std::string mp4 = clip("-f lavfi -i testsrc2=s=3840x2160:r=25 -vf noise=alls=5:allf=t -frames:v 4 -c:v "
                                     "libx264 -preset ultrafast -crf 20 -g 2 -bf 0 -pix_fmt yuv420p",
            "mp4");
        const std::string path = clip("-i '" + mp4 + "' -c copy -bsf:v h264_mp4toannexb -f h264", "h264");
        const std::vector<Rig::AccessUnit> video = StreamParser::VxavTest::clipUnits(ClipKind::H264, path);
        return Source { Rig::vxav(video, Rig::optionsFor("3840x2160")), StreamParser::VxavTest::framemd5(path), true };
    }();
    return source;
}

// Feeds the stream in random pieces and collects every output.
std::string convertAll(IStreamToStream& converter, const std::string& stream, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pieceSize(1, 65536);
    std::string out;
    for (size_t at = 0; at < stream.size();) {
        const size_t length = std::min(pieceSize(random), stream.size() - at);
        EXPECT_TRUE(converter.inputData(
            reinterpret_cast<const unsigned char*>(stream.data() + at), static_cast<unsigned int>(length)));
        at += length;
        StreamConvertorDataPtr data;
        while (converter.getOutput(data)) {
            out.append(reinterpret_cast<const char*>(data->getData()), static_cast<size_t>(data->getLength()));
        }
    }
    return out;
}

// The video packets of the file as the source elementary stream holds them:
// the access unit delimiters the transport stream adds are taken out.
std::vector<std::string> videoMd5s(const std::string& path, bool h264)
{
    const std::string filter = h264 ? " -bsf:v filter_units=remove_types=9" : "";
    std::vector<std::string> result;
    for (const std::vector<std::string>& fields : Orvik::Test::frameMd5Rows(Orvik::Test::commandOutput(
             "ffmpeg -v error -i '" + path + "' -map 0:v -c copy" + filter + " -f framemd5 - 2>/dev/null"))) {
        if (fields.size() >= 6) {
            result.push_back(fields[4] + "," + fields[5]);
        }
    }
    return result;
}

// Every video frame of the source comes out whole, also key frames larger
// than the muxers' first output room of 1 MiB.
TEST(StreamToStreamPeersTest, TransportAndProgramStreamsCarryTheSourceFrames)
{
    const struct {
        const char* target;
        const char* extension;
        const Source& (*source)();
        // ffprobe's audio codec and rate; empty: not checked (AAC is not
        // transcoded, and ffprobe takes the flavours' A-law for MPEG audio).
        const char* audio;
    } cases[] = {
        { "ts", "ts", cameraSource, "mp2,16000" },
        { "TS", "ts", hevcSource, "" },
        { "ps", "mpg", cameraSource, "mp2,16000" },
        { "PS", "mpg", hevcSource, "" },
        { "gdps", "mpg", cameraSource, "" },
        { "gaysps", "mpg", cameraSource, "" },
        { "ts", "ts", bigFrameSource, "" },
        { "ps", "mpg", bigFrameSource, "" },
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        const Source& source = c.source();
        SCOPED_TRACE(std::string(c.target) + " of " + std::to_string(source.stream.size()) + " bytes");
        if (c.source == bigFrameSource) {
            ASSERT_GT(largestFrame(source), size_t(1) << 20);
        }
        Component::TComPtr<IStreamToStream> converter = createStreamToStream(c.target);
        ASSERT_NE(nullptr, converter.get());
        const std::string out = convertAll(*converter.get(), source.stream, seed++);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path(std::string("out.") + c.extension);
        Orvik::Test::writeFile(path, out);
        EXPECT_EQ(source.videoMd5s, videoMd5s(path, source.h264));
        if (*c.audio != '\0') {
            const std::string audio = Rig::streamEntry(path, "a:0", "codec_name,sample_rate");
            EXPECT_EQ(c.audio, audio.substr(0, audio.find('\n')));
        }
    }
}

// "ts_new" and "ps_new" go through the device host's parser and packager
// (the test host's, over the stream parser and the packagers): the bytes
// kept by inputBuffered come out of inputPacket with the camera's video
// frames and its A-law as Layer II at 16000 Hz; inputData is not this path.
TEST(StreamToStreamPeersTest, HostComponentTargetsCarryTheSourceFrames)
{
    TestHost::CStreamPackagingComponents hostComponents;
    const struct {
        const char* target;
        const char* extension;
    } cases[] = { { "ts_new", "ts" }, { "PS_NEW", "mpg" } };
    const Source& source = cameraSource();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Component::TComPtr<IStreamToStream> converter = createStreamToStream(c.target);
        ASSERT_NE(nullptr, converter.get());
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(source.stream.data());
        EXPECT_FALSE(converter->inputData(bytes, 16));
        std::mt19937 random(7);
        std::uniform_int_distribution<size_t> pieceSize(1, 65536);
        std::string out;
        for (size_t at = 0; at < source.stream.size();) {
            const size_t length = std::min(pieceSize(random), source.stream.size() - at);
            ASSERT_TRUE(converter->inputBuffered(bytes + at, static_cast<unsigned int>(length)));
            at += length;
            // Every few pieces, as a caller that keeps bytes until it wants output.
            if (random() % 3 == 0 || at == source.stream.size()) {
                Memory::CPacket packet(4 << 20);
                ASSERT_TRUE(packet.resize(0));
                ASSERT_TRUE(converter->inputPacket(packet));
                out.append(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
            }
        }
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path(std::string("out.") + c.extension);
        Orvik::Test::writeFile(path, out);
        EXPECT_EQ(source.videoMd5s, videoMd5s(path, source.h264));
        const std::string audio = Rig::streamEntry(path, "a:0", "codec_name,sample_rate");
        EXPECT_EQ("mp2,16000", audio.substr(0, audio.find('\n')));
    }
}

TEST(StreamToStreamPeersTest, RtpPacketsComeOneAtATime)
{
    Component::TComPtr<IStreamToStream> converter = createStreamToStream("rtp");
    ASSERT_NE(nullptr, converter.get());
    const std::string& stream = cameraSource().stream;
    ASSERT_TRUE(converter->inputData(reinterpret_cast<const unsigned char*>(stream.data()), unsigned(stream.size())));
    std::vector<std::string> packets;
    StreamConvertorDataPtr data;
    while (converter->getOutput(data)) {
        packets.emplace_back(reinterpret_cast<const char*>(data->getData()), size_t(data->getLength()));
    }
    EXPECT_FALSE(converter->getOutput(data));
    // More packets than the 50 video frames: key frames take several.
    EXPECT_GT(packets.size(), 100u);
    for (const std::string& packet : packets) {
        // Each a 16-bit length and an RTP packet of version 2.
        ASSERT_GE(packet.size(), 14u);
        ASSERT_EQ(packet.size() - 2, size_t(uint8_t(packet[0])) << 8 | uint8_t(packet[1]));
        ASSERT_EQ(0x80, uint8_t(packet[2]) & 0xC0);
    }
    int64_t payloadType = -1;
    EXPECT_TRUE(converter->setParam("package_rtp_payload_type", 98));
    EXPECT_TRUE(converter->getParam("package_rtp_payload_type", &payloadType));
    EXPECT_EQ(98, payloadType);
}

struct ParsedFrame {
    int32_t type;
    int32_t timestamp;
    std::string body;
};

// The frames the stream parser reads from a stream, to its end.
std::vector<ParsedFrame> parsedFrames(std::string stream)
{
    std::vector<ParsedFrame> frames;
    SP_HANDLE handle = SP_CreateStreamParser(0x100000);
    auto collect = [&] {
        StreamParser::SP_FRAME_INFO frame {};
        while (SP_GetOneFrame(handle, &frame) == 0) {
            frames.push_back(ParsedFrame { frame.frame_type, frame.timestamp,
                std::string(reinterpret_cast<const char*>(frame.body), size_t(frame.body_length)) });
        }
    };
    SP_ParseData(handle, reinterpret_cast<uint8_t*>(&stream[0]), int32_t(stream.size()));
    collect();
    SP_ParseEnd(handle);
    collect();
    SP_Close(handle);
    return frames;
}

// Camera VXAV (H.264 and G.711 A-law) to RTP, the packets back through an
// "rtp" source into VXAV, and that into a transport stream: the pictures
// and the sound survive the round, each in its own frames and on its time.
TEST(StreamToStreamPeersTest, RtpSourceTakesThePacketsBack)
{
    const Source& source = cameraSource();
    Component::TComPtr<IStreamToStream> toRtp = createStreamToStream("rtp");
    ASSERT_TRUE(
        toRtp->inputData(reinterpret_cast<const unsigned char*>(source.stream.data()), unsigned(source.stream.size())));
    int64_t payloadType = -1;
    ASSERT_TRUE(toRtp->getParam("package_rtp_payload_type", &payloadType));
    Component::TComPtr<IStreamToStream> toVav = createStreamToStream("vav", "rtp");
    ASSERT_TRUE(toVav->setParam("parser_rtp_payload_type", payloadType));
    ASSERT_TRUE(toVav->setParam("parser_rtp_encode_type", StreamParser::SP_VIDEO_H264));
    // A-law goes with its static payload type.
    ASSERT_TRUE(toVav->setParam("parser_rtp_audio_payload_type", 8));
    ASSERT_TRUE(toVav->setParam("parser_rtp_audio_encode_type", StreamParser::SP_AUDIO_G711A));
    ASSERT_TRUE(toVav->setParam("parser_rtp_audio_sample_rate", 8000));
    ASSERT_TRUE(toVav->setParam("parser_rtp_audio_channels", 1));
    std::string vav;
    StreamConvertorDataPtr data;
    while (toRtp->getOutput(data)) {
        // Each packet behind its 16-bit length.
        EXPECT_TRUE(toVav->inputData(data->getData() + 2, unsigned(data->getLength() - 2)));
        StreamConvertorDataPtr frames;
        while (toVav->getOutput(frames)) {
            vav.append(reinterpret_cast<const char*>(frames->getData()), size_t(frames->getLength()));
        }
    }
    ASSERT_FALSE(vav.empty());

    // The sound: the source's A-law bytes, in order, in pieces no larger
    // than a packet; nothing else among the pictures.
    std::string sourceSound;
    for (const ParsedFrame& frame : parsedFrames(source.stream)) {
        if (frame.type == StreamParser::SP_FRAME_AUDIO) {
            sourceSound += frame.body;
        }
    }
    ASSERT_GT(sourceSound.size(), 8000u);
    std::string sound;
    size_t videoFrames = 0;
    for (const ParsedFrame& frame : parsedFrames(vav)) {
        if (frame.type == StreamParser::SP_FRAME_AUDIO) {
            EXPECT_LE(frame.body.size(), 1000u);
            sound += frame.body;
        } else {
            ++videoFrames;
        }
    }
    EXPECT_TRUE(sound == sourceSound) << sound.size() << " of " << sourceSound.size() << " bytes";

    // The pictures, through a transport stream, as ffmpeg reads them.
    Component::TComPtr<IStreamToStream> toTs = createStreamToStream("ts");
    const std::string ts = convertAll(*toTs.get(), vav, 3);
    Orvik::Test::CTempDir dir;
    const std::string path = dir.path("round.ts");
    Orvik::Test::writeFile(path, ts);
    const std::vector<std::string> md5s = videoMd5s(path, true);
    // The last frame waits in the RTP parser for the next one's first packet.
    ASSERT_GE(md5s.size() + 1, source.videoMd5s.size());
    ASSERT_LE(md5s.size(), source.videoMd5s.size());
    EXPECT_EQ(md5s.size(), videoFrames);
    EXPECT_EQ(std::vector<std::string>(source.videoMd5s.begin(), source.videoMd5s.begin() + long(md5s.size())), md5s);
}

// An AVI stream goes out once and is never rewritten: its head must let a
// reader play it as it stands, from a file or from a pipe, with every frame.
TEST(StreamToStreamPeersTest, AviStreamPlaysWithoutARewrite)
{
    const Source& source = cameraSource();
    Component::TComPtr<IStreamToStream> converter = createStreamToStream("avi");
    const std::string out = convertAll(*converter.get(), source.stream, 7);
    ASSERT_GT(out.size(), 4128u);
    Orvik::Test::CTempDir dir;
    const std::string path = dir.path("out.avi");
    Orvik::Test::writeFile(path, out);
    EXPECT_EQ(source.videoMd5s, videoMd5s(path, true));
    EXPECT_EQ("h264", Rig::streamEntry(path, "v:0", "codec_name"));
    EXPECT_EQ("pcm_alaw,8000", Rig::streamEntry(path, "a:0", "codec_name,sample_rate"));
    // Every picture, read from the file and from a pipe, without complaint.
    for (const std::string input : { "'" + path + "'", "pipe:0 < '" + path + "'" }) {
        SCOPED_TRACE(input);
        EXPECT_EQ(std::to_string(source.videoMd5s.size()) + "\n",
            Orvik::Test::commandOutput("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                       "stream=nb_read_packets -of csv=p=0 "
                + input + " 2>&1"));
        EXPECT_EQ("", Orvik::Test::commandOutput("ffmpeg -v error -i " + input + " -f null - 2>&1"));
    }
}

// Without the host's components "ts_new" and "ps_new" have no conversion,
// and their construction leaves 4 as the last error; keywords outside the
// table make no conversion either. Nothing takes input.
TEST(StreamToStreamPeersTest, TargetsWithoutAConversion)
{
    const unsigned char bytes[16] = {};
    const struct {
        const char* target;
        int constructionError;
    } cases[] = { { "ts_new", 4 }, { "PS_NEW", 4 }, { "mp4", 0 }, { "nonsense", 0 } };
    for (const auto& c : cases) {
        const char* target = c.target;
        SCOPED_TRACE(target);
        Infra::setLastError(0);
        Component::TComPtr<IStreamToStream> converter = createStreamToStream(target);
        ASSERT_NE(nullptr, converter.get());
        EXPECT_EQ(c.constructionError, Infra::getLastError());
        Infra::setLastError(0);
        EXPECT_FALSE(converter->inputData(bytes, sizeof(bytes)));
        EXPECT_EQ(0, Infra::getLastError());
        EXPECT_FALSE(converter->inputBuffered(bytes, sizeof(bytes)));
        StreamConvertorDataPtr data;
        EXPECT_FALSE(converter->getOutput(data));
    }
}

TEST(StreamToStreamPeersTest, ProgramStreamWaitsForAKeyFrame)
{
    // Everything up to the second key frame's VXAV frame, less the first key frame.
    std::vector<Rig::AccessUnit> units = Rig::h264Clip("320x240", 2).units;
    units.erase(units.begin());
    units.resize(10);
    Component::TComPtr<IStreamToStream> converter = createStreamToStream("ps");
    const std::string stream = Rig::vxav(units, Rig::optionsFor("320x240"));
    ASSERT_TRUE(converter->inputData(reinterpret_cast<const unsigned char*>(stream.data()), unsigned(stream.size())));
    StreamConvertorDataPtr data;
    EXPECT_FALSE(converter->getOutput(data));
}

TEST(StreamToStreamPeersTest, OutputBufferGrowsByDoublingThenBy64KiB)
{
    Component::TComPtr<IStreamToStream> converter = createStreamToStream("ps");
    CStreamToStream* impl = dynamic_cast<CStreamToStream*>(converter.get());
    ASSERT_NE(nullptr, impl);
    const std::string& stream = hevcSource().stream;
    ASSERT_TRUE(converter->inputData(reinterpret_cast<const unsigned char*>(stream.data()), unsigned(stream.size())));
    StreamConvertorDataPtr data;
    ASSERT_TRUE(converter->getOutput(data));
    const size_t used = static_cast<size_t>(data->getLength());
    size_t expected = 16384;
    while (expected < used) {
        expected = expected <= 256000 ? expected * 2 : expected + 65536;
    }
    EXPECT_EQ(expected, impl->outputCapacity());
    EXPECT_GT(used, 300000u);
}

TEST(StreamToStreamPeersTest, FourConversionsInParallel)
{
    const std::string& stream = cameraSource().stream;
    Component::TComPtr<IStreamToStream> reference = createStreamToStream("ts");
    const std::string expected = convertAll(*reference.get(), stream, 7);
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> outputs(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&outputs, &stream, i] {
            Component::TComPtr<IStreamToStream> converter = createStreamToStream(i % 2 == 0 ? "ts" : "gdps");
            outputs[i] = convertAll(*converter.get(), stream, static_cast<uint32_t>(11 + i));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(outputs[0] == expected);
    EXPECT_TRUE(outputs[2] == expected);
    EXPECT_TRUE(outputs[1] == outputs[3]);
}

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
