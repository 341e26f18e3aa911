// The stream source base: the fmtp texts at their size limits, the AAC
// configuration against ffprobe's, and frames joined from pieces.
#include "streamapp/streamsource/StreamSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tests/TestSupport.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamsvr/media/data/VodStreamSource.h"
#include "streamapp/testhost/ClipEncoder.h"
#include "streamapp/tests/HostFixture.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

// Opens the protected members to the tests.
class CTestedSource : public CStreamSource {
public:
    using CStreamSource::addAudioMedia;
    using CStreamSource::assembleFrame;
    using CStreamSource::m_audioTable;
};

// Puts the four-byte start code 00 00 00 01 before each unit, the form in which the fmtp makers
// take their parameter sets. An empty list gives an empty string.
std::string keyInfo(const std::vector<std::string>& units)
{
    std::string bytes;
    for (const std::string& unit : units) {
        // The length 4 is needed: the literal begins with zero bytes, so without it the string
        // would end at the first one and be empty.
        bytes += std::string("\0\0\0\1", 4) + unit;
    }
    return bytes;
}

// An SPS-like unit: NAL header, then profile, constraints and level.
std::string sps(size_t size)
{
    // The filler has no zero byte, so no start code can turn up inside a unit and split it. The
    // size must be at least 1, because the header byte is written unconditionally.
    std::string unit(size, '\x2A');
    unit[0] = 0x67;
    // A unit of 3 bytes has no room for header, profile, constraints and level together, so it
    // keeps its filler; this is the length the makers must refuse.
    if (size > 3) {
        unit[1] = 0x42;
        unit[2] = static_cast<char>(0xC0);
        unit[3] = 0x1E;
    }
    return unit;
}

// As sps, but with the H.264 header of a picture parameter set (type 8 in the low five bits). The
// H.265 cases use it as plain filler of a given length for their second and third units.
std::string pps(size_t size)
{
    std::string unit(size, '\x55');
    unit[0] = 0x68;
    return unit;
}

TEST(StreamSourceFmtp, LimitsOfTheParameterSets)
{
    // Sets of 4 to 765 bytes pass on either side of the limits. In Base64, 765 bytes make 1020
    // characters and 766 make 1024. The H.265 units come in the order SPS, PPS, VPS. For MPEG-4
    // the byte after the start code is printed as a signed number, so 0xF5 gives -11, and 100
    // bytes of configuration make 200 hex digits.
    const struct {
        const char* what;
        int codec; // 2 H.264, 12 H.265, 1 MPEG-4
        std::string keyInfo;
        int result;
        size_t length; // of the fmtp text, 0: not checked
    } cases[] = {
        { "SPS of 3 bytes", 2, keyInfo({ sps(3), pps(4) }), -1, 0 },
        { "SPS of 4 bytes", 2, keyInfo({ sps(4), pps(4) }), 0, 0 },
        { "PPS of 765 bytes", 2, keyInfo({ sps(20), pps(765) }), 0, 0 },
        { "PPS of 766 bytes", 2, keyInfo({ sps(20), pps(766) }), -1, 0 },
        { "SPS of 766 bytes", 2, keyInfo({ sps(766), pps(4) }), -1, 0 },
        { "no second start code", 2, keyInfo({ sps(20) }), -1, 0 },
        { "no start code", 2, sps(20), -1, 0 },
        { "H.265 sets of 765 bytes", 12, keyInfo({ sps(765), pps(765), pps(765) }), 0, 0 },
        { "H.265 VPS of 766 bytes", 12, keyInfo({ sps(30), pps(10), pps(766) }), -1, 0 },
        { "H.265 SPS of 3 bytes", 12, keyInfo({ sps(3), pps(10), pps(10) }), -1, 0 },
        { "H.265 without VPS", 12, keyInfo({ sps(30), pps(10) }), -1, 0 },
        // Cut at the end of its 2048-byte buffer, terminator included.
        { "MPEG-4 of 1500 bytes", 1, std::string("\0\0\1\xB0\x01", 5) + std::string(1495, '\x33'), 0, 2047 },
        { "MPEG-4 of 100 bytes", 1, std::string("\0\0\1\xB0\xF5", 5) + std::string(95, '\x33'), 0,
            strlen("96 profile-level-id=-11;config=") + 200 },
        { "MPEG-4 without its start code", 1, std::string(100, '\x33'), -1, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string fmtp;
        // Codec 1 takes the last branch, as would a number other than 2 and 12, so a new codec in
        // the table needs its own branch here.
        int result = c.codec == 2 ? CStreamSource::makeH264Fmtp(c.keyInfo, fmtp, nullptr)
            : c.codec == 12       ? CStreamSource::makeH265Fmtp(c.keyInfo, fmtp, nullptr)
                                  : CStreamSource::makeMpeg4Fmtp(c.keyInfo, fmtp, nullptr);
        EXPECT_EQ(c.result, result);
        if (c.length != 0) {
            EXPECT_EQ(c.length, fmtp.size()) << fmtp.substr(0, 60);
        }
    }
    std::string fmtp;
    ASSERT_EQ(0, CStreamSource::makeH264Fmtp(keyInfo({ sps(4), pps(4) }), fmtp, nullptr));
    // Checks the text itself: bytes 1 to 3 of the SPS, 42 C0 1E, become the profile-level-id, and
    // the sets 67 42 C0 1E and 68 55 55 55 become the two Base64 parts, without their start codes.
    EXPECT_EQ("96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHg==,aFVVVQ==", fmtp);
}

// The AudioSpecificConfig of an AAC clip as ffprobe shows its extradata.
std::string ffprobeExtradata(const std::string& clip)
{
    std::string out = Orvik::Test::commandOutput(
        "ffprobe -v error -select_streams a:0 -show_streams -show_data '" + clip + "'");
    size_t at = out.find("extradata=");
    if (at == std::string::npos) {
        // An empty result fails the caller's check for four digits, so a clip without extradata
        // stops the test before the source is tried.
        return "";
    }
    std::istringstream lines(out.substr(at));
    std::string line;
    // The first line read is the rest of the extradata= line; the dump starts on the line after
    // it.
    std::getline(lines, line);
    // 00000000: 1190 56e5 00 ...
    std::getline(lines, line);
    std::string hex;
    // Starting behind the colon keeps the digits of the offset out. Four digits are the two bytes
    // of the basic configuration: from 1190 56e5 00 comes 1190, which is object type 2, rate index
    // 3 (48000) and 2 channels. The extension that follows is left out.
    for (size_t i = line.find(':') + 1; i < line.size() && hex.size() < 4; ++i) {
        if (isxdigit(static_cast<unsigned char>(line[i]))) {
            // Upper case, because the search in the SDP is case-sensitive and the config there is
            // written in upper case.
            hex += static_cast<char>(toupper(line[i]));
        }
    }
    return hex;
}

TEST(StreamSourceFmtp, AacAudioLineCarriesTheClipsConfiguration)
{
    const struct {
        int rate;
        int channels;
    } cases[] = { { 48000, 2 }, { 44100, 1 }, { 16000, 1 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        std::string clip = StreamSvr::Rig::clip("-f lavfi -i sine=frequency=440:sample_rate="
                + std::to_string(c.rate) + " -t 1 -ac " + std::to_string(c.channels) + " -c:a aac",
            "mp4");
        std::string expected = ffprobeExtradata(clip);
        ASSERT_EQ(4u, expected.size());
        CTestedSource source;
        // The table is filled by hand, so the media line is built from the rate and channels of
        // the clip without asking a device for them.
        source.m_audioTable.count = 1;
        source.m_audioTable.entry[0] = { 0, 1, 26, c.rate, c.channels };
        ASSERT_EQ(0, source.addAudioMedia(0, 0));
        std::string sdp = source.sdpText();
        // The search ends with the four digits, so it compares the start of the config value. Mono
        // at 44100 gives 1208 and mono at 16000 gives 1408.
        EXPECT_NE(std::string::npos,
            sdp.find("a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                     "indexdeltalength=3;config="
                + expected))
            << sdp;
        EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:97 MPEG4-GENERIC/" + std::to_string(c.rate))) << sdp;
        EXPECT_NE(std::string::npos, sdp.find("a=control:trackID=1")) << sdp;
    }
}

// The pieces of a frame as an encoder hands them over.
std::vector<Stream::CMediaFrame> piecesOf(const std::string& frame, size_t size)
{
    std::vector<Stream::CMediaFrame> pieces;
    // The size must not be 0, or the loop would never advance. The last piece takes what is left:
    // 10000 bytes by 4000 give 4000, 4000 and 2000.
    for (size_t at = 0; at < frame.size(); at += size) {
        pieces.push_back(TestHost::CClipReplay::piece(frame, at, std::min(size, frame.size() - at), 'P', true));
    }
    return pieces;
}

std::string bytesOf(const Stream::CMediaFrame& packet)
{
    // The explicit length keeps zero bytes, which the test frames contain.
    return std::string(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
}

TEST(StreamSourceAssembly, PiecesJoinIntoTheirFrame)
{
    // One source serves all the sizes, so each round also shows that a finished frame leaves
    // nothing behind for the next.
    CTestedSource source;
    std::string whole(20000, '\0');
    for (size_t i = 0; i < whole.size(); ++i) {
        whole[i] = static_cast<char>(i * 7);
    }
    // The sizes cover a frame in one piece, 8192 + 8192 + 3616, four times 4096 + 3616, and a last
    // piece of a single byte.
    for (size_t size : { size_t(20000), size_t(8192), size_t(1) << 12, size_t(19999) }) {
        SCOPED_TRACE(size);
        std::vector<Stream::CMediaFrame> pieces = piecesOf(whole, size);
        for (size_t i = 0; i < pieces.size(); ++i) {
            // The packet is passed by reference and holds the joined frame once the call returns
            // 1, so a separate object is used and the list entry is not assigned to.
            Stream::CMediaFrame packet = pieces[i];
            int result = source.assembleFrame(packet.getExtBuffer(), packet);
            // The result is 0 while pieces are still to come and 1 with the last; a frame of one
            // piece gives 1 at once.
            ASSERT_EQ(i + 1 == pieces.size() ? 1 : 0, result) << i;
            if (result == 1) {
                EXPECT_EQ(whole, bytesOf(packet));
                EXPECT_EQ(1, packet.getExtBuffer()[2]);
            }
        }
    }
}

// A piece beyond the whole size the first piece gave, and a later piece
// whose first was lost: the frame is dropped and the next one is whole.
TEST(StreamSourceAssembly, PiecesThatBelongToNoFrameAreDropped)
{
    Orvik::Test::CStreamLogCapture log;
    CTestedSource source;
    std::string whole(10000, 'w');
    std::vector<Stream::CMediaFrame> pieces = piecesOf(whole, 4000);
    ASSERT_EQ(3u, pieces.size());
    // Claims 6000 bytes, gets 4000 + 4000.
    uint32_t declared = 6000;
    // The 32-bit whole size sits at offset 24 of the extension bytes. It is changed before the
    // packet is taken from the list, so the assembly starts with the false size.
    memcpy(pieces[0].getExtBuffer() + 24, &declared, sizeof(declared));
    Stream::CMediaFrame packet = pieces[0];
    EXPECT_EQ(0, source.assembleFrame(packet.getExtBuffer(), packet));
    packet = pieces[1];
    // 4000 + 4000 is 8000, more than the 6000 declared, so this piece ends the assembly.
    EXPECT_EQ(-1, source.assembleFrame(packet.getExtBuffer(), packet));
    // The rest of the dropped frame has no assembly to go to.
    packet = pieces[2];
    EXPECT_EQ(-1, source.assembleFrame(packet.getExtBuffer(), packet));
    // An empty last piece with nothing joined before it is no frame either.
    packet = TestHost::CClipReplay::piece(whole, whole.size(), 0, 'P', true);
    EXPECT_EQ(-1, source.assembleFrame(packet.getExtBuffer(), packet));
    EXPECT_TRUE(log.contains("invalid packet failed!"));
    // The next frame is whole again.
    std::vector<Stream::CMediaFrame> next = piecesOf(std::string(9000, 'n'), 4000);
    int result = 0;
    for (Stream::CMediaFrame& piece : next) {
        // The pieces are 4000, 4000 and 1000 bytes. The result and packet of the last call are
        // what remains to be checked, and the packet must be taken after the call, which puts the
        // joined frame into the piece.
        result = source.assembleFrame(piece.getExtBuffer(), piece);
        packet = piece;
    }
    EXPECT_EQ(1, result);
    EXPECT_EQ(std::string(9000, 'n'), bytesOf(packet));
}

// Which requested channels are the device's own and which are relayed.
TEST(StreamSourceCreate, LocalAndRemoteChannels)
{
    // A relayed channel is numbered from 1 behind the local ones: with 4 inputs, a request for 7
    // becomes remote channel 3. Local channels keep their number.
    const struct {
        const char* device;
        int requested;
        bool remote;
        int channel;
    } cases[] = {
        { R"({"VideoInputs": 4})", 4, false, 4 },
        { R"({"VideoInputs": 4})", 5, true, 1 },
        { R"({"VideoInputs": 4})", 7, true, 3 },
        // No input count from the encoders: the product definition's.
        { R"({"ProductDefinition": {"VideoInputChannels": 2}})", 3, true, 1 },
        { R"({"ProductDefinition": {"VideoInputChannels": 2}})", 2, false, 2 },
        // Its logic channels list the local ones first.
        { R"({"VideoInputs": 2, "RemoteChannels": 2, "ProductDefinition": {"Device": "KOPA-M8"}})", 1, false, 1 },
        { R"({"VideoInputs": 2, "RemoteChannels": 2, "ProductDefinition": {"Device": "KOPA-M8"}})", 4, false, 4 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.requested));
        HostTest::CHostRoot root(c.device);
        int channel = c.requested;
        // The call rewrites the channel it is given by reference, so it must come before the check
        // of the number.
        EXPECT_EQ(c.remote, isRemoteChannel(channel));
        EXPECT_EQ(c.channel, channel);
    }
}

// Source ids the server cannot serve yet, or not at all, give no source.
TEST(StreamSourceCreate, SourceIdsWithoutASource)
{
    // With one input, channel 2 is the first remote one, which is why its message below says
    // channel=1.
    HostTest::CHostRoot root(R"({"VideoInputs": 1})");
    const struct {
        const char* id;
        const char* logged;
    } cases[] = {
        // The relay serves channel 2 (see the relay tests), but not encrypted yet.
        { "cam/realmonitor?channel=2&subtype=0&encrypt=1", "create encrypt remote live stream source, channel=1, stream=0" },
        { "cam/realmonitor?channel=1&subtype=0&encrypt=1", "create encrypt live stream source, channel=1, stream=0" },
        { "cam/realmonitor?channel=0&subtype=0", "channel:0  invalid" },
        { "nothing/we/know", "srcId(nothing/we/know)" },
    };
    // One capture: a capture made again at the same place may miss its lines.
    Orvik::Test::CStreamLogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Without this, a line logged by an earlier case could satisfy a later one.
        log.clear();
        EXPECT_EQ(nullptr, defaultLiveStreamSourceCreateProc(c.id));
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    EXPECT_EQ(nullptr, defaultLiveStreamSourceCreateProc(nullptr));
    EXPECT_EQ(nullptr, defaultVodStreamSourceCreateProc(nullptr));
    EXPECT_EQ(nullptr, defaultVodStreamSourceCreateProc("cam/playback?channel=0&starttime=2020_01_01_00_00_00"));
    StreamSvr::IVodStreamSource* vod =
        defaultVodStreamSourceCreateProc("cam/playback?channel=1&starttime=2020_01_01_00_00_00");
    // Stops the test here on null, since the next line uses the pointer.
    ASSERT_NE(nullptr, vod);
    vod->destroy();
    // The log was last cleared before the loop's final case, so this message may stem from that
    // case or from the calls after the loop.
    EXPECT_TRUE(log.contains("invalid parameter"));
}

TEST(StreamSourceDump, SettingsAndFolders)
{
    EXPECT_TRUE(CStreamSource::SetWriteConfig("cam/realmonitor?channel=1&subtype=0", "/tmp"));
    // The temporary string lives until the end of the whole expression, so its pointer is valid
    // throughout the call.
    EXPECT_FALSE(CStreamSource::SetWriteConfig("cam/realmonitor?channel=1&subtype=0", std::string(256, 'd').c_str()));
    EXPECT_FALSE(CStreamSource::SetWriteConfig(nullptr, "/tmp"));
    Orvik::Test::CTempDir dir("dumpdirs");
    std::string deep = dir.path("a/b\\c/d");
    // Folders are made prefix by prefix, with a cut at either separator, but the backslash stays
    // in the name. For a/b\c/d this leaves both a/b and a folder named b\c beside it, which holds
    // d.
    EXPECT_TRUE(CStreamSource::makeDirs(deep.c_str()));
    struct stat info;
    EXPECT_EQ(0, stat(dir.path("a/b\\c/d").c_str(), &info)) << "a backslash separates folders too";
    // Fills info anew, so the directory check that follows is about a/b.
    EXPECT_EQ(0, stat(dir.path("a/b").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_FALSE(CStreamSource::makeDirs(""));
    Orvik::Test::writeFile(dir.path("file"), "x");
    // A regular file stands where a parent folder is needed, so nothing can be made below it.
    EXPECT_FALSE(CStreamSource::makeDirs(dir.path("file/under").c_str()));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
