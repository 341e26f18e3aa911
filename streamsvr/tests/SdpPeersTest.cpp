// Session descriptions of real peers, made at test time: ffmpeg's RTP
// muxer, a GStreamer RTSP server's DESCRIBE answer and VLC's RTP output;
// and ffprobe reading a description built here.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streamsvr/media/SdpHelper.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamSvr;
using Orvik::Test::CTempDir;
using Orvik::Test::commandOutput;
using Orvik::Test::eventually;
using Orvik::Test::readFile;

namespace {

// What one media section should give.
struct Expected {
    int mediaType;
    int payloadType;
    // Compared with what getEncodeType returns, while codec is compared with what it writes
    // through its last argument.
    int format; // EncodeType
    int codec;  // VXAV codec code
    // The RTP clock rate, which need not be the audio sampling rate: the MP2 case below encodes
    // 44100 Hz sound and expects 90000.
    int rate;
    int channels; // audio only
    // An empty string also stands for a section with no control attribute, since checkDescription
    // turns a null result into "".
    const char* control;
};

// Collects the attribute lines in order, without their line ends, so texts with CRLF and LF
// compare equal. In "v=0\r\na=x\r\na=y\r\n" the first hit is the 'a' at 5, and the next is the
// newline at 9, whose line begins at 10.
std::vector<std::string> attributeLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = text.find("a="); at != std::string::npos; at = text.find("\na=", at + 1)) {
        size_t begin = text[at] == '\n' ? at + 1 : at;
        // On a last line without a line end, find_first_of gives npos; the count is then still
        // larger than what is left, and substr stops at the end of the text.
        lines.push_back(text.substr(begin, text.find_first_of("\r\n", begin) - begin));
    }
    return lines;
}

// The ASSERT checks return from this function only, so a caller goes on with its own checks after
// a failure here.
void checkDescription(const std::string& text, const std::vector<Expected>& expected)
{
    SCOPED_TRACE(text);
    CSdpParser parser;
    ASSERT_EQ(parser.parse(text.c_str()), 0);
    CSdpHelper helper(&parser);
    // This has to stop the function on a mismatch, because the loop uses the indexes of expected
    // to ask the parser for sections.
    ASSERT_EQ(parser.getMediaTotal(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Expected& e = expected[i];
        int index = static_cast<int>(i);
        EXPECT_EQ(parser.getMediaType(index), e.mediaType);
        EXPECT_EQ(parser.getPayloadType(index), e.payloadType);
        // Both start at -1 so that a codec the helper leaves unset shows up as a mismatch rather
        // than as a random value.
        int kind = -1;
        int codec = -1;
        EXPECT_EQ(helper.getEncodeType(index, &kind, &codec), e.format);
        EXPECT_EQ(codec, e.codec);
        EXPECT_EQ(helper.getSample(index), e.rate);
        if (e.mediaType == CSdpParser::mediaAudio) {
            EXPECT_EQ(helper.getAudioToneNum(index), e.channels);
        }
        const char* control = parser.getMediaControl(index);
        // Building a std::string from a null pointer is undefined, hence the replacement by "".
        EXPECT_EQ(std::string(control != nullptr ? control : ""), e.control);
    }
    // Printing keeps the attributes in their order, and a second round gives the same text.
    std::string printed = parser.getSdpString();
    // Against the peer's own text only the attributes are compared; the whole text is compared
    // only between two printed rounds.
    EXPECT_EQ(attributeLines(printed), attributeLines(text));
    CSdpParser again;
    ASSERT_EQ(again.parse(printed.c_str()), 0);
    EXPECT_EQ(again.getSdpString(), printed);
}

// The H.264 parameter sets of a description: SPS and PPS both found.
void checkParameterSets(const std::string& text)
{
    CSdpParser parser;
    ASSERT_EQ(parser.parse(text.c_str()), 0);
    uint8_t buffer[1024];
    // Zeroed so that a set the helper does not find stays null and is caught before its first byte
    // is read below.
    SpropParameterSets sets = {};
    EXPECT_GT(CSdpHelper(&parser).getSpropParameterSets(buffer, sizeof(buffer), &sets), 8);
    ASSERT_NE(sets.sps, nullptr);
    ASSERT_NE(sets.pps, nullptr);
    // The low five bits of the first byte of an H.264 NAL unit are its type, 7 for SPS and 8 for
    // PPS: 0x67 & 0x1F is 7.
    EXPECT_EQ(sets.sps[0] & 0x1F, 7);
    EXPECT_EQ(sets.pps[0] & 0x1F, 8);
}

// The SDP file ffmpeg writes for its RTP outputs (args name them; PORT and
// PORT2 stand for two ports that nobody listens on).
std::string ffmpegSdp(const std::string& args)
{
    CTempDir dir("sdptest");
    std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " -sdp_file " +
                          dir.path("out.sdp") + " 2>&1";
    // RTP and RTCP of up to two streams.
    int port = Rig::freePort(SOCK_DGRAM, 4);
    // PORT2 has to go first because PORT is its prefix. With port 5000 it becomes 5002; in the
    // other order it would turn into 50002.
    for (const std::string& name : {std::string("PORT2"), std::string("PORT")}) {
        // Searching from the start each time ends, since the digits put in never contain the name.
        for (size_t at = command.find(name); at != std::string::npos; at = command.find(name)) {
            // The second stream is two ports up because RTCP of the first one uses the port right
            // after its RTP port.
            command.replace(at, name.size(), std::to_string(name == "PORT" ? port : port + 2));
        }
    }
    std::string output = commandOutput(command);
    std::string sdp = readFile(dir.path("out.sdp"));
    // An ASSERT cannot be used in a function that returns a value, so after a failure the caller
    // still gets the empty text.
    EXPECT_FALSE(sdp.empty()) << command << "\n" << output;
    return sdp;
}

// The trailing space matters, as encoder options are appended directly. Being a plain pointer, it
// is wrapped in std::string before a literal is added to it.
const char* const video = "-f lavfi -i testsrc2=size=160x120:rate=10 -t 0.5 ";

TEST(SdpPeers, ReadsWhatFfmpegDescribes)
{
    struct Case {
        std::string args;
        std::vector<Expected> media;
        bool parameterSets;
    };
    // MJPEG and MP2 have the static payload types 26 and 14; the others get dynamic ones from 96.
    // MP2 is encoded in stereo, yet one channel is expected from its description. The
    // global_header flag makes the encoder hand over its headers up front, so that they can be put
    // in the description.
    const Case cases[] = {
        {"-f lavfi -i testsrc2=size=160x120:rate=10 -f lavfi -i sine=sample_rate=44100 -map 0:v -c:v libx264 "
         "-flags:v +global_header -t 0.5 -f rtp rtp://127.0.0.1:PORT -map 1:a -c:a aac -ac 2 -t 0.5 "
         "-f rtp rtp://127.0.0.1:PORT2",
         {{CSdpParser::mediaVideo, 96, encodeTypeH264, vxavVideoH264, 90000, 0, ""},
          {CSdpParser::mediaAudio, 97, encodeTypeAac, vxavAudioAac, 44100, 2, ""}},
         true},
        {std::string(video) + "-c:v libx265 -f rtp rtp://127.0.0.1:PORT",
         {{CSdpParser::mediaVideo, 96, encodeTypeH265, vxavVideoH265, 90000, 0, ""}},
         false},
        {std::string(video) + "-c:v mpeg4 -flags:v +global_header -f rtp rtp://127.0.0.1:PORT",
         {{CSdpParser::mediaVideo, 96, encodeTypeMpeg4, vxavVideoMpeg4, 90000, 0, ""}},
         false},
        {std::string(video) + "-c:v mjpeg -pix_fmt yuvj420p -f rtp rtp://127.0.0.1:PORT",
         {{CSdpParser::mediaVideo, 26, encodeTypeJpeg, vxavVideoMjpeg, 90000, 0, ""}},
         false},
        {"-f lavfi -i sine=sample_rate=44100 -t 0.3 -ac 2 -c:a mp2 -f rtp rtp://127.0.0.1:PORT",
         {{CSdpParser::mediaAudio, 14, encodeTypeMpa, vxavAudioMpa, 90000, 1, ""}},
         false},
        {"-f lavfi -i sine=sample_rate=16000 -t 0.3 -c:a pcm_s16be -f rtp rtp://127.0.0.1:PORT",
         {{CSdpParser::mediaAudio, 97, encodeTypeL16, vxavAudioPcm16, 16000, 1, ""}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string sdp = ffmpegSdp(c.args);
        checkDescription(sdp, c.media);
        if (c.parameterSets) {
            checkParameterSets(sdp);
        }
    }
    CSdpParser mpeg4;
    ASSERT_EQ(mpeg4.parse(ffmpegSdp(std::string(video) + "-c:v mpeg4 -flags:v +global_header -f rtp "
                                                         "rtp://127.0.0.1:PORT")
                              .c_str()),
              0);
    uint8_t config[256];
    Mpeg4Config out = {};
    // More than four bytes are required, so the four compared next were really written.
    ASSERT_GT(CSdpHelper(&mpeg4).getMpeg4Config(config, sizeof(config), &out), 4);
    // The start code of an MPEG-4 visual object sequence. Both lengths are given because the bytes
    // begin with zeros, at which a string built without a length would end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config), 4), std::string("\0\0\1\xB0", 4));
}

TEST(SdpPeers, ReadsAGstreamerDescribeAnswer)
{
    Rig::ServerOptions options;
    // The checks below rest on these options: rate 15 is the frame rate read back, 48000 the audio
    // clock, and -t 4 the end in "npt=now-4".
    options.clip = Rig::clip("-f lavfi -i testsrc2=size=160x120:rate=15 -f lavfi -i sine=sample_rate=48000 -t 4 "
                             "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 -shortest",
                             "mp4");
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    std::string sdp = Rig::describe(server.url());
    ASSERT_NE(sdp.find("m=video"), std::string::npos) << sdp;
    checkDescription(sdp, {{CSdpParser::mediaVideo, 96, encodeTypeH264, vxavVideoH264, 90000, 0, "stream=0"},
                           {CSdpParser::mediaAudio, 97, encodeTypeAac, vxavAudioAac, 48000, 2, "stream=1"}});
    checkParameterSets(sdp);
    CSdpParser parser;
    ASSERT_EQ(parser.parse(sdp.c_str()), 0);
    // A clip is described from "now" to its end, a start the range reader refuses.
    ASSERT_NE(sdp.find("a=range:npt=now-4"), std::string::npos);
    // The type reads as npt even though getRange returns -1, so only the return value tells that
    // the range was refused.
    SdpRange range;
    EXPECT_EQ(parser.getRange(&range), -1);
    EXPECT_EQ(range.type, SdpRange::typeNpt);
    int payloadType = -1;
    EXPECT_EQ(parser.getVideoFrameRate(&payloadType), 15);
    EXPECT_EQ(payloadType, 96);
}

TEST(SdpPeers, ReadsWhatVlcDescribes)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "VLC runs as the user nobody, which takes root";
    }
    // VLC refuses root and runs as nobody: it must be able to read the clip and write the SDP.
    std::string clip = Rig::clip("-f lavfi -i testsrc2=size=160x120:rate=10 -f lavfi -i sine=sample_rate=44100 -t 20 "
                                 "-c:v libx264 -c:a aac -ac 2",
                                 "mp4");
    ASSERT_EQ(chmod(clip.c_str(), 0644), 0);
    CTempDir dir("sdpvlc");
    // Creating a file needs write permission on the directory itself, which nobody would not have
    // otherwise.
    ASSERT_EQ(chmod(dir.root().c_str(), 0777), 0);
    std::string sdpPath = dir.path("out.sdp");
    std::string sdp;
    {
        Rig::CChildProcess vlc({"/usr/sbin/runuser", "-u", "nobody", "--", "/usr/bin/cvlc", "-I", "dummy", "-q", clip,
                                "--sout",
                                "#rtp{dst=127.0.0.1,port=" + std::to_string(Rig::freePort(SOCK_DGRAM, 4)) +
                                    ",sdp=file://" + sdpPath + "}"},
                               "/dev/null", "/dev/null");
        ASSERT_TRUE(vlc.started());
        // The file is written again as each stream starts.
        EXPECT_TRUE(eventually([&] {
            sdp = readFile(sdpPath);
            size_t first = sdp.find("\nm=");
            return first != std::string::npos && sdp.find("\nm=", first + 1) != std::string::npos &&
                   sdp.back() == '\n';
        }));
    }
    CSdpParser parser;
    ASSERT_EQ(parser.parse(sdp.c_str()), 0);
    // The sections may come in either order, so the index of the video is looked up and 1 - video
    // is the audio. This local hides the option string of the same name.
    int video = parser.getMediaType(0) == CSdpParser::mediaVideo ? 0 : 1;
    std::vector<Expected> expected(2);
    expected[video] = {CSdpParser::mediaVideo, 96, encodeTypeH264, vxavVideoH264, 90000, 0, ""};
    expected[1 - video] = {CSdpParser::mediaAudio, 96, encodeTypeAac, vxavAudioAac, 44100, 2, ""};
    checkDescription(sdp, expected);
    checkParameterSets(sdp);
}

// A description built here for what ffmpeg sends is one ffprobe reads.
TEST(SdpPeers, FfprobeReadsADescriptionBuiltHere)
{
    CTempDir dir("sdpprobe");
    int port = Rig::freePort(SOCK_DGRAM, 4);
    std::string theirs = dir.path("ffmpeg.sdp");
    // With -re the 60 seconds are sent in real time, so packets still flow when ffprobe starts. A
    // key frame every 5 frames, half a second at 10 per second, lets it join late.
    Rig::CChildProcess sender({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f",
                               "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-f", "lavfi", "-i",
                               "sine=sample_rate=44100", "-map", "0:v", "-c:v", "libx264", "-flags:v", "+global_header",
                               "-g", "5", "-t", "60", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port), "-map",
                               "1:a", "-c:a", "aac", "-ac", "2", "-t", "60", "-f", "rtp",
                               "rtp://127.0.0.1:" + std::to_string(port + 2), "-sdp_file", theirs},
                              "/dev/null", "/dev/null");
    ASSERT_TRUE(sender.started());
    // Payload type 97 is the audio, the second section, so its fmtp line shows that the video
    // section is already written.
    ASSERT_TRUE(eventually([&] { return readFile(theirs).find("a=fmtp:97") != std::string::npos; }));
    CSdpParser described;
    ASSERT_EQ(described.parse(readFile(theirs).c_str()), 0);
    ASSERT_EQ(described.getMediaTotal(), 2);

    CSdpParser ours;
    ASSERT_EQ(ours.setOrigin("-", 1, 1, "IN", "IP4", "127.0.0.1"), 0);
    ASSERT_EQ(ours.setSessionName("probe"), 0);
    ASSERT_EQ(ours.setSessionConnection("127.0.0.1", 0, 0), 0);
    for (int i = 0; i < 2; ++i) {
        const char* kind = described.getMediaType(i) == CSdpParser::mediaVideo ? "video" : "audio";
        std::string format = std::to_string(described.getPayloadType(i));
        // The section has to exist before its attributes are added, as they are attached by index.
        ASSERT_EQ(ours.addMedia(kind, described.getMediaPort(i), 1, "RTP/AVP", format.c_str(), i), 0);
        for (const char* name : {"rtpmap", "fmtp"}) {
            // These two carry the codec, its clock and its parameter sets or configuration, copied
            // from the sender so that they match the packets on the wire.
            ASSERT_EQ(ours.addMediaAttribute(i, name, described.getMediaAttribute(i, name)), 0);
        }
    }
    std::string ourPath = dir.path("ours.sdp");
    Orvik::Test::writeFile(ourPath, ours.getSdpString());
    // The whitelist must name udp and rtp as well as file, since the description is a file that
    // makes ffprobe open network inputs.
    std::string streams = commandOutput("timeout 60 ffprobe -v error -protocol_whitelist file,udp,rtp "
                                        "-show_entries stream=codec_type,codec_name,width,sample_rate,channels "
                                        "-of compact=p=0 " +
                                        ourPath);
    // Each line holds only the entries that apply to its stream, so width is missing for audio;
    // p=0 drops the section name at the start of the line.
    EXPECT_EQ(streams, "codec_name=h264|codec_type=video|width=160\n"
                       "codec_name=aac|codec_type=audio|sample_rate=44100|channels=2\n")
        << ours.getSdpString();
}

} // namespace
