// The transformats against real peers: ffmpeg's RTP and its session
// descriptions through the RTP-raw transformat, whose VXAV frames must carry
// the clip's frames; our RTP, TS over RTP and TS decoded by ffmpeg and read
// by ffprobe.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TempDir.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/media/transformat/TransformatRtpRaw.h"
#include "streamsvr/media/transformat/TransformatVX.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/RtpDecodeSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Orvik::Test::commandOutput;
using Orvik::Test::CTempDir;
using Orvik::Test::readFile;
using Orvik::Test::writeFile;
using RtpTest::md5Column;

// Copies the bytes into the frame's own buffer, so the string may be a temporary. RTP packets are
// wrapped with the default type, while transform passes the type of its source frame.
CMediaFrame frameOf(const std::string& bytes, int type = 'P')
{
    CMediaFrame frame(bytes.size(), CMediaFrame::memoryPacket);
    memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    frame.setType(type);
    return frame;
}

// Takes the length from the frame and not from a terminator, since media data holds zero bytes.
std::string bytesOf(const CMediaFrame& frame)
{
    return std::string(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
}

// The description with attributes added to every media section: the
// direction, and with selection 0 the control naming track position + 2.
std::string withDirection(const std::string& sdp, const char* direction, bool control)
{
    std::string out;
    int position = 0;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        // The end lies one past the newline, so each line keeps its own ending and a last line
        // without one runs to the end of the text.
        end = end == std::string::npos ? sdp.size() : end + 1;
        std::string line = sdp.substr(start, end - start);
        start = end;
        // A last line without a newline gets CRLF here; otherwise an attribute added after it
        // would run into the same line.
        out += line.back() == '\n' ? line : line + "\r\n";
        // The attributes go straight behind the m= line, which puts them inside that section
        // whatever follows. With control set, the first section gets trackID=2 and the second
        // trackID=3.
        if (line.compare(0, 2, "m=") == 0) {
            out += std::string("a=") + direction + "\r\n";
            if (control) {
                out += "a=control:trackID=" + std::to_string(position + 2) + "\r\n";
            }
            ++position;
        }
    }
    return out;
}

enum class Media { h264, h265, mpeg4, jpeg, aac, mp2t };

// What one media section must turn into. The payload type assigns a packet to the track, so it has
// to be unique within a case; the codec is the value expected in the VXAV codec record.
struct TrackCase {
    Media media;
    int payloadType;
    int vxavCodec;
};

// One sender run. The clip of the first track replaces CLIP, and a second input has to come in
// through AUDIO. A null fixedSdp means that the description is read from the file the sender
// wrote.
struct RtpRawCase {
    const char* name;
    std::vector<std::string> sender; // CLIP, AUDIO, SDP and PORT are filled in
    std::vector<TrackCase> tracks; // in the order of the description's media
    const char* fixedSdp; // for senders that write none
};

// One second at 25 frames a second, so 25 pictures. The trailing space lets the encoder options be
// appended directly.
const char* const video = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ";

// Gives the path of the clip for a medium. The H.264 and H.265 clips are made without B-frames, so
// their coding order is also their display order, and frames can be compared by position.
std::string clipOf(Media media)
{
    switch (media) {
    case Media::h264:
        return Rig::clip(std::string(video) + "-c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p", "h264");
    case Media::h265:
        return Rig::clip(std::string(video)
                + "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=10 "
                  "-pix_fmt yuv420p",
            "hevc");
    case Media::mpeg4:
        return Rig::clip(std::string(video) + "-c:v mpeg4 -g 10 -q:v 4", "m4v");
    // RTP's JPEG payload carries no Huffman tables and its receivers assume the standard ones, so
    // the encoder must not use optimised tables.
    case Media::jpeg:
        return Rig::clip(std::string(video) + "-c:v mjpeg -huffman default -pix_fmt yuvj420p -q:v 4", "mjpeg");
    case Media::aac:
        return Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a aac -ac 1", "m4a");
    case Media::mp2t:
        return Rig::clip(std::string(video) + "-c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p", "ts");
    }
    // Reached only by a value outside the enumerators; every listed medium returns above.
    return std::string();
}

// The name serves both as the file extension and as ffmpeg's input format. Only the decoding
// branch of expectClipFrames calls this, after AAC and TS have gone their own ways, so the default
// stands for JPEG.
const char* formatOf(Media media)
{
    switch (media) {
    case Media::h264:
        return "h264";
    case Media::h265:
        return "hevc";
    case Media::mpeg4:
        return "m4v";
    default:
        return "mjpeg";
    }
}

// The payloads of a track's VXAV frames held against the clip.
void expectClipFrames(const TrackCase& track, const std::vector<std::string>& vxav, const CTempDir& dir)
{
    // A failed ASSERT leaves only this function, and the caller goes on to its next track. Without
    // this check vxav[0] below would read from an empty vector.
    ASSERT_FALSE(vxav.empty());
    std::vector<std::string> payloads;
    for (const std::string& frame : vxav) {
        int length = 0;
        // The call also sets length to the size of the payload, which the substr below relies on.
        // An offset of zero or less counts as a frame without a readable payload.
        int offset = getVxavPayloadOffset(RtpTest::bytesOf(frame), static_cast<int>(frame.size()), length);
        ASSERT_GT(offset, 0);
        payloads.push_back(frame.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
    }
    // The codec in the first frame's record.
    bool audio = track.media == Media::aac;
    // Audio and video keep their codec under different tags. The record must be four bytes long
    // before its third byte is read as the codec.
    std::string codec = RtpTest::recordOf(vxav[0], audio ? vxavTagAudioFormat : vxavTagVideoCodec);
    ASSERT_EQ(4u, codec.size());
    EXPECT_EQ(track.vxavCodec, static_cast<uint8_t>(codec[2]));
    std::string clip = clipOf(track.media);
    switch (track.media) {
    case Media::aac: {
        // Cuts an ADTS stream into frames and drops the 7-byte header of each, so that the
        // comparison covers the AAC data and not the header fields.
        auto rawFrames = [](const std::string& adts) {
            std::vector<std::string> frames = RtpTest::splitAdts(adts);
            for (std::string& frame : frames) {
                frame.erase(0, 7);
            }
            return frames;
        };
        // The m4a clip stores its AAC without ADTS headers, so ffmpeg rewrites it as ADTS, without
        // encoding again, to make it splittable.
        std::vector<std::string> expected
            = rawFrames(commandOutput("ffmpeg -v error -nostdin -i " + clip + " -c copy -f adts -"));
        std::vector<std::string> ours;
        for (const std::string& payload : payloads) {
            // One VXAV payload may hold several ADTS frames, so each is split before the units are
            // lined up with the clip's.
            for (const std::string& unit : rawFrames(payload)) {
                ours.push_back(unit);
            }
        }
        ASSERT_FALSE(ours.empty());
        ASSERT_LE(ours.size(), expected.size());
        // Only the tail may be missing: with 48 expected and 45 received, the first 45 must match
        // one for one. A gap in the middle shifts the rest and fails.
        expected.resize(ours.size());
        EXPECT_TRUE(expected == ours);
        break;
    }
    case Media::mp2t: {
        MpegTest::Demuxed expected = MpegTest::demux(readFile(clip), -1);
        ASSERT_LE(payloads.size(), expected.frames.size());
        // Nothing flushes the transformat after the last packet, so up to two frames may be
        // missing at the end. Of 25 expected frames, 23 to 25 pass.
        ASSERT_GE(payloads.size() + 2, expected.frames.size());
        for (size_t i = 0; i < payloads.size(); ++i) {
            // EXPECT_TRUE on the comparison keeps whole binary frames out of the failure message;
            // the index is enough to find the frame.
            EXPECT_TRUE(expected.frames[i].bytes == payloads[i]) << i;
        }
        break;
    }
    default: {
        std::string ours = dir.path(std::string("ours.") + formatOf(track.media));
        // The payloads joined together must form a plain elementary stream that ffmpeg can decode.
        // The file is overwritten by the next call, which is harmless because it is decoded right
        // below.
        writeFile(ours, RtpTest::concatenated(payloads));
        std::vector<std::string> expected
            = md5Column(commandOutput("ffmpeg -v error -nostdin -i " + clip + " -f framemd5 -"));
        // Hashes of decoded pictures are compared, not the coded bytes, so a difference that
        // leaves the pictures alone, such as repeated parameter sets, still passes.
        std::vector<std::string> decoded = md5Column(commandOutput(
            std::string("ffmpeg -v error -nostdin -f ") + formatOf(track.media) + " -i " + ours + " -f framemd5 -"));
        ASSERT_FALSE(decoded.empty());
        ASSERT_GE(decoded.size() + 1, expected.size());
        // One picture may be missing at the end, so 24 of 25 pass. Should ffmpeg decode more than
        // the clip has, resize pads with empty strings and the comparison fails.
        expected.resize(decoded.size());
        EXPECT_EQ(expected, decoded);
        break;
    }
    }
}

class TransformatRtpRawPeers : public ::testing::TestWithParam<RtpRawCase> { };

// GoogleTest finds this by the argument's namespace and prints the case name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const RtpRawCase& c, std::ostream* out) { *out << c.name; }

TEST_P(TransformatRtpRawPeers, VxavFramesOfTheClip)
{
    const RtpRawCase& c = GetParam();
    CTempDir dir("transformatpeer");
    std::string sdpPath = dir.path("sender.sdp");
    std::vector<std::string> argv = c.sender;
    for (std::string& arg : argv) {
        // AUDIO is replaced here because filledIn takes a single clip. The whole argument has to
        // match, not a part of it.
        if (arg == "AUDIO") {
            arg = clipOf(Media::aac);
        }
    }
    // The packets are captured once and then replayed for both selections, so a difference between
    // the two runs cannot come from the sender.
    std::vector<std::string> packets
        = RtpTest::capture(RtpTest::filledIn(argv, clipOf(c.tracks[0].media), sdpPath), dir.path(""));
    ASSERT_GT(packets.size(), 3u) << readFile(dir.path("sender.err"));
    std::string sdp = c.fixedSdp != nullptr ? c.fixedSdp : readFile(sdpPath);
    // Without a media section withDirection would add nothing, and the failure would only surface
    // later, further from its cause.
    ASSERT_NE(std::string::npos, sdp.find("m=")) << sdp;
    // Selection 1 takes what the device does not only receive, by position;
    // selection 0 what it sends, by the track its control names.
    const struct {
        int selection;
        const char* direction;
        // For selection 0 this must equal the offset withDirection writes into the control. The
        // AAC section at position 1 is then track 1 under selection 1 and track 3 under selection
        // 0.
        int firstTrack;
    } selections[] = { { 1, "recvonly", 0 }, { 0, "sendonly", 2 } };
    for (const auto& selection : selections) {
        SCOPED_TRACE(selection.direction);
        SdpInfo info(withDirection(sdp, selection.direction, selection.selection == 0).c_str());
        info.mediaSelection = selection.selection;
        // A fresh transformat for each selection, so neither a description nor a half-built frame
        // carries over.
        CTransformatRtpRaw transformat(transformatVX, transformatRtp);
        ASSERT_EQ(0, transformat.setParameter(&info));
        std::map<int, std::vector<std::string>> frames;
        CMediaFrame out;
        for (const std::string& packet : packets) {
            // The top bit of this byte is RTP's marker and changes from packet to packet, so it is
            // masked off.
            int payloadType = packet[1] & 0x7F;
            size_t position = 0;
            while (position < c.tracks.size() && c.tracks[position].payloadType != payloadType) {
                ++position;
            }
            ASSERT_LT(position, c.tracks.size()) << payloadType;
            int track = selection.firstTrack + static_cast<int>(position);
            CMediaFrame frame = frameOf(packet);
            // Any answer but 1 means there is nothing to fetch, as for a packet that holds only
            // part of a frame. Errors are not checked here; they show up as missing frames in
            // expectClipFrames.
            if (transformat.inputData(track, frame) != 1) {
                continue;
            }
            // One packet can complete several frames, so the output is drained before the next
            // input.
            while (transformat.getOutput(track, out) == 0) {
                frames[static_cast<int>(position)].push_back(bytesOf(out));
            }
        }
        for (size_t position = 0; position < c.tracks.size(); ++position) {
            SCOPED_TRACE(position);
            // A track that delivered nothing gets an empty list from the map, which
            // expectClipFrames rejects.
            expectClipFrames(c.tracks[position], frames[static_cast<int>(position)], dir);
        }
    }
}

// One ffmpeg process sends both clips to the same port, so the payload type is all that separates
// them: 97 is forced on the audio, while the video is expected at 96. The -re option applies to
// the input after it and is therefore given twice; it paces sending at the clip's own speed.
std::vector<std::string> h264AndAac()
{
    return { "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", "CLIP", "-re", "-i",
        "AUDIO", "-map", "0:v", "-c", "copy", "-f", "rtp", "rtp://127.0.0.1:PORT", "-map", "1:a", "-c", "copy", "-f",
        "rtp", "-payload_type", "97", "-sdp_file", "SDP", "rtp://127.0.0.1:PORT" };
}

// Payload type 33 must match the Mp2t case. The port may be 0 because the packets are handed to
// the transformat directly and no socket is opened from this text.
const char* const mp2tSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=ts\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n";

// The Mp2t case expects the H.264 codec because the transport stream is unpacked down to its
// video. The last argument turns the case names into test names, so they must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, TransformatRtpRawPeers,
    ::testing::Values(RtpRawCase { "H264AndAac", h264AndAac(),
                          { { Media::h264, 96, vxavVideoH264 }, { Media::aac, 97, vxavAudioAac } }, nullptr },
        RtpRawCase { "H265", RtpTest::ffmpegSender("-c copy -f rtp"), { { Media::h265, 96, vxavVideoH265 } }, nullptr },
        RtpRawCase {
            "Mpeg4", RtpTest::ffmpegSender("-c copy -f rtp"), { { Media::mpeg4, 96, vxavVideoMpeg4 } }, nullptr },
        RtpRawCase {
            "Jpeg", RtpTest::ffmpegSender("-c copy -f rtp"), { { Media::jpeg, 26, vxavVideoMjpeg } }, nullptr },
        RtpRawCase { "Mp2t", RtpTest::ffmpegSender("-c copy -f rtp_mpegts", false),
            { { Media::mp2t, 33, vxavVideoH264 } }, mp2tSdp }),
    [](const ::testing::TestParamInfo<RtpRawCase>& info) { return std::string(info.param.name); });

// The RTP packets of an output: each behind its own 4-byte interleave
// header on the channel; empty when one is not.
std::vector<std::string> splitInterleaved(const std::string& output, int channel)
{
    std::vector<std::string> packets;
    size_t at = 0;
    while (at + 4 <= output.size() && output[at] == '$' && output[at + 1] == channel) {
        // The length is big-endian: 0x01 0x2C gives 300. The casts keep bytes from 0x80 up from
        // turning negative.
        size_t length = static_cast<uint8_t>(output[at + 2]) << 8 | static_cast<uint8_t>(output[at + 3]);
        if (at + 4 + length > output.size()) {
            break;
        }
        packets.push_back(output.substr(at + 4, length));
        at += 4 + length;
    }
    // A wrong marker, a wrong channel or a length past the end stops the loop early, and then the
    // packets already found are dropped too, so callers need only test for empty.
    return at == output.size() ? packets : std::vector<std::string>();
}

// Every output of the transformat for the frames (video on track 0, audio
// on track 1).
std::vector<std::string> transform(CTransformatVX& transformat, const std::vector<MpegTest::SourceFrame>& frames)
{
    std::vector<std::string> outputs;
    CMediaFrame out;
    for (const MpegTest::SourceFrame& source : frames) {
        CMediaFrame frame = frameOf(source.bytes, source.type);
        // The cast drops the fraction: AAC frames 21.33 ms apart get 21, 42 and 64.
        frame.setTimestamp(static_cast<int64_t>(source.timeMs));
        int track = source.type == 'A' ? 1 : 0;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(1, transformat.inputData(track, frame));
        while (transformat.getOutput(track, out) == 0) {
            outputs.push_back(bytesOf(out));
        }
    }
    return outputs;
}

// Reads four bytes in network order. The caller must make sure that at + 4 lies within the bytes;
// the check for 12 bytes below covers offsets 0, 4 and 8.
uint32_t word32(const std::string& bytes, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24
        | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16
        | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

// RTP, and TS in RTP, of the H.264 clip decoded by ffmpeg from our
// description; the first packet as getTrackInfo announced it.
TEST(TransformatVXPeers, RtpAndTsOverRtpDecodeToTheSource)
{
    std::string clip = MpegTest::h264Clip();
    // The step of 40 ms matches 25 frames a second.
    std::vector<MpegTest::SourceFrame> frames = MpegTest::sourceFrames(clip, 40, false);
    ASSERT_GT(frames.size(), 10u);
    std::vector<std::string> expected
        = md5Column(commandOutput("ffmpeg -v error -nostdin -i " + clip + " -f framemd5 -"));
    const struct {
        const char* name;
        int dst;
        int payloadType;
        const char* rtpmap;
    } cases[] = {
        { "RTP", transformatRtp, 96, "H264/90000" },
        { "TS over RTP", transformatTsOverRtp, 33, "MP2T/90000" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RtpTest::SdpMedia> received = { { "video", 0, c.payloadType, c.rtpmap, "" } };
        if (c.dst == transformatRtp) {
            received[0].fmtp = "packetization-mode=1";
        }
        RtpTest::CFfmpegRtpReceiver ffmpeg(received, "framemd5");
        // The receiver has to be listening before the first packet goes out, since UDP packets
        // sent earlier would be lost and the strict comparison at the end would fail.
        ASSERT_TRUE(ffmpeg.listening()) << ffmpeg.errors();
        int port = ffmpeg.port(0);
        // The transformat reads its own track's description, ffmpeg the one it receives.
        std::string ours = RtpTest::sdpOf({ { "video", port, 96, "H264/90000", "packetization-mode=1" } });
        CTransformatVX transformat(c.dst);
        // Channel 6 is the one splitInterleaved looks for below; with another number every output
        // would count as one without headers.
        ASSERT_EQ(0, transformat.setTrackId(0, 6));
        SdpInfo info(withDirection(ours, "sendonly", false).c_str());
        info.mediaSelection = 1;
        ASSERT_EQ(0, transformat.setParameter(&info));
        TrackInfo announced;
        // Read before any frame goes in, so the record has to predict the first packet instead of
        // repeating it.
        ASSERT_EQ(0, transformat.getTrackInfo(0, announced));
        std::vector<std::string> packets;
        for (const std::string& output : transform(transformat, frames)) {
            std::vector<std::string> split = splitInterleaved(output, 6);
            ASSERT_FALSE(split.empty()) << "an output without interleave headers";
            packets.insert(packets.end(), split.begin(), split.end());
        }
        ASSERT_GE(packets[0].size(), 12u);
        EXPECT_EQ(c.payloadType, packets[0][1] & 0x7F);
        // The first word holds flags, payload type and sequence number, the last in its low 16
        // bits. The timestamp follows at byte 4 and the SSRC at byte 8.
        EXPECT_EQ(announced.sequence, word32(packets[0], 0) & 0xFFFF);
        EXPECT_EQ(static_cast<uint32_t>(announced.rtpTimestamp), word32(packets[0], 4));
        EXPECT_EQ(announced.ssrc, word32(packets[0], 8));
        RtpTest::sendRtp(port, packets, announced.ssrc);
        // The full lists are compared, so unlike in expectClipFrames not even the last picture may
        // be missing.
        EXPECT_EQ(expected, md5Column(ffmpeg.decoded())) << ffmpeg.errors();
    }
}

// The stream_type of each elementary PID in the first PMT (PID 0x1001) of
// a transport stream.
std::map<int, int> pmtStreamTypes(const std::string& ts)
{
    std::map<int, int> types;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* packet = reinterpret_cast<const uint8_t*>(ts.data() + at);
        // PID 0x1001 is split over two bytes: 0x10 in the low five bits of the first and 0x01 in
        // the second. Bit 0x40 marks a packet in which a section starts; others cannot be read
        // from their beginning.
        if ((packet[1] & 0x1F) << 8 != 0x1000 || packet[2] != 0x01 || (packet[1] & 0x40) == 0) {
            continue;
        }
        // The adaptation field is present only with bit 0x20 set, and its length byte does not
        // count itself.
        size_t payload = 4 + ((packet[3] & 0x20) != 0 ? 1 + packet[4] : 0);
        // The first payload byte tells how many bytes to skip before the section starts. The
        // section must fit into this one packet.
        const uint8_t* section = packet + payload + 1 + packet[payload];
        // The section length counts from behind its own three bytes and includes the 4-byte CRC.
        // Two streams without descriptors give a length of 23, so the entries end at 22: one
        // starts at 12, the other at 17.
        size_t sectionEnd = 3 + ((section[1] & 0x0F) << 8 | section[2]) - 4;
        size_t entry = 12 + ((section[10] & 0x0F) << 8 | section[11]);
        // Each entry takes five bytes plus its descriptors, whose length stands in its last 12
        // bits.
        for (; entry + 5 <= sectionEnd; entry += 5 + ((section[entry + 3] & 0x0F) << 8 | section[entry + 4])) {
            types[(section[entry + 1] & 0x1F) << 8 | section[entry + 2]] = section[entry];
        }
        break;
    }
    return types;
}

// Destination 7: the frames of every track in one transport stream, its
// program table listing H.264 and AAC whatever other sections the
// description has; AAC frames without an ADTS header get the one of the
// track's configuration.
TEST(TransformatVXPeers, OneTransportStreamOfBothTracks)
{
    std::string videoClip = MpegTest::h264Clip();
    std::string audioClip = MpegTest::aacClip();
    std::vector<MpegTest::SourceFrame> sourceVideo = MpegTest::sourceFrames(videoClip, 40, false);
    // An AAC frame holds 1024 samples, which at 48000 Hz last 21.33 ms.
    std::vector<MpegTest::SourceFrame> sourceAudio = MpegTest::sourceFrames(audioClip, 1024 * 1000 / 48000.0, true);
    std::vector<MpegTest::SourceFrame> rawAudio = sourceAudio;
    for (MpegTest::SourceFrame& frame : rawAudio) {
        // Removes the ADTS header, leaving the configuration in the description as the source for
        // a new one.
        frame.bytes.erase(0, 7);
    }
    std::string audioConfig = RtpTest::aacConfigOf(readFile(audioClip));
    std::vector<RtpTest::SdpMedia> sections = { { "video", 0, 96, "H264/90000", "packetization-mode=1" },
        { "audio", 0, 97, "MPEG4-GENERIC/48000/1", RtpTest::aacHbrFmtp + audioConfig } };
    std::vector<RtpTest::SdpMedia> withData = sections;
    withData.push_back({ "application", 0, 107, "vnd.onvif.metadata/90000", "" });
    const struct {
        const char* name;
        // The cases only refer to the vectors above, which must stay alive and unchanged while the
        // loop runs.
        const std::vector<RtpTest::SdpMedia>& sections;
        const std::vector<MpegTest::SourceFrame>& audio;
    } cases[] = {
        { "video and audio", sections, sourceAudio },
        { "and an application section", withData, sourceAudio },
        { "raw AAC", withData, rawAudio },
    };
    std::vector<std::string> expectedVideo
        = md5Column(commandOutput("ffmpeg -v error -nostdin -i " + videoClip + " -f framemd5 -"));
    std::vector<std::string> expectedAudio
        = md5Column(commandOutput("ffmpeg -v error -nostdin -i " + audioClip + " -c copy -f framemd5 -"));
    ASSERT_FALSE(expectedAudio.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTransformatVX transformat(transformatTs);
        SdpInfo info(withDirection(RtpTest::sdpOf(c.sections), "sendonly", false).c_str());
        info.mediaSelection = 1;
        ASSERT_EQ(0, transformat.setParameter(&info));
        CTempDir dir("transformatts");
        std::string path = dir.path("out.ts");
        // The outputs are joined as they come: this destination is expected to give bare TS
        // packets, without the interleave headers of the RTP outputs.
        std::string ts = RtpTest::concatenated(transform(transformat, MpegTest::interleave(sourceVideo, c.audio)));
        writeFile(path, ts);
        EXPECT_EQ(0u, ts.size() % 188);
        // 0x1B is the stream type of H.264 and 0x0F that of AAC in ADTS. The whole map is
        // compared, so an entry for the application section would fail.
        EXPECT_EQ((std::map<int, int> { { 0x100, 0x1B }, { 0x101, 0x0F } }), pmtStreamTypes(ts));
        EXPECT_EQ("h264,320,240,progressive", MpegTest::probeStream(path, "v:0"));
        EXPECT_EQ("aac", MpegTest::probeStream(path, "a:0").substr(0, 3));
        std::vector<std::string> decoded
            = md5Column(commandOutput("ffmpeg -v error -nostdin -i " + path + " -map 0:v -f framemd5 -"));
        ASSERT_FALSE(decoded.empty());
        ASSERT_GE(decoded.size() + 1, expectedVideo.size());
        std::vector<std::string> expected = expectedVideo;
        expected.resize(decoded.size());
        EXPECT_EQ(expected, decoded);
        // The ADTS frames as they stand, headers included.
        EXPECT_EQ(expectedAudio,
            md5Column(commandOutput("ffmpeg -v error -nostdin -i " + path + " -map 0:a -c copy -f framemd5 -")));
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
