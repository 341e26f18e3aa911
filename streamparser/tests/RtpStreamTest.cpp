// The RTP demultiplexer through a stream handle: packets that ffmpeg sends
// to a socket of the test, and packets built here for what ffmpeg does not
// send (aggregation units, JPEG with its own markers, loss, reordering, a
// lost marker, a frame that never ends).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/formats/rtp.h"
#include "streamparser/tests/EsFeed.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::FedFrame;

// The defaults describe H.264 video under payload type 96 with no audio codec set. Each test
// changes only the fields it is about, and openRtp copies them into the parser's parameter struct.
struct Session {
    int32_t payloadType = 96;
    int32_t encodeType = SP_VIDEO_H264;
    int32_t audioPayloadType = 97;
    int32_t audioEncodeType = 0;
    int32_t audioSample = 0;
    int32_t audioChannels = 0;
    int32_t discard = 0;
    int32_t channelCount = 0;
    int32_t channelId = 0;
};

// A handle set up as the converter does it, with SP_SetRtpParam.
SP_HANDLE openRtp(const Session& s)
{
    SP_HANDLE handle = SP_CreateStreamParserByType(SP_STREAM_RTP, 0);
    SP_RTP_PARAM param;
    // Fields that have no counterpart in Session go in as 0 instead of stack contents.
    memset(&param, 0, sizeof(param));
    param.size = sizeof(param);
    param.rtp_payload_type = s.payloadType;
    param.rtp_encode_type = s.encodeType;
    param.rtp_audio_payload_type = s.audioPayloadType;
    param.rtp_audio_encode_type = s.audioEncodeType;
    param.rtp_audio_sample = s.audioSample;
    param.rtp_audio_channels = s.audioChannels;
    param.rtp_discard_flag = s.discard;
    param.rtp_channel_count = s.channelCount;
    param.rtp_channel_id = s.channelId;
    // EXPECT rather than ASSERT, as the function returns a value. The handle passes to the caller,
    // who must give it to SP_Close.
    EXPECT_EQ(0, SP_SetRtpParam(handle, 0, &param, sizeof(param)));
    return handle;
}

// One SP_ParseData call for each packet, because RTP has no framing of its own in the bytes: the
// call is the packet's limit. Finished frames are drained after every call. Nothing flushes at the
// end, so a frame still being gathered then is not in the result; that is why the H.264 table
// closes each case with a marker packet.
std::vector<FedFrame> feedPackets(SP_HANDLE handle, const std::vector<std::string>& packets)
{
    std::vector<FedFrame> frames;
    for (const std::string& packet : packets) {
        // SP_ParseData takes a pointer to bytes that may be written, and the caller's packets are
        // const.
        std::vector<uint8_t> copy(packet.begin(), packet.end());
        SP_ParseData(handle, copy.data(), static_cast<int32_t>(copy.size()));
        Feed::drain(handle, frames);
    }
    return frames;
}

// Builds the 12-byte fixed RTP header, all numbers big-endian, and puts the payload behind it. The
// type must be below 128, as the top bit of its byte is the marker.
std::string rtpPacket(int type, bool marker, uint16_t sequence, uint32_t timestamp, const std::string& payload)
{
    std::string p(12, '\0');
    // Version 2, with no padding, no extension and no contributing sources, so the payload starts
    // at byte 12.
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>((marker ? 0x80 : 0) | type);
    p[2] = static_cast<char>(sequence >> 8);
    p[3] = static_cast<char>(sequence);
    // Highest byte first: 900 is 0x384 and gives 00 00 03 84.
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
    }
    // First byte of the source identifier; being constant, it makes all packets built here come
    // from one sender.
    p[8] = 0x12;
    return p + payload;
}

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::string> nalUnits(const std::string& stream)
{
    std::vector<std::string> units;
    std::vector<size_t> starts;
    std::vector<size_t> codes;
    // Written as i + 2 < size so that a stream shorter than three bytes ends the loop at once,
    // without the unsigned size going below 0.
    for (size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            // A zero in front of 00 00 01 belongs to the start code, so codes of three and four
            // bytes give equal units. In 00 00 00 01 65 AA 00 00 01 41 the codes begin at 0 and 6
            // and the units at 4 and 9, which gives 65 AA and 41.
            codes.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            starts.push_back(i + 3);
            // Together with the loop's own step this goes on right behind the start code.
            i += 2;
        }
    }
    for (size_t n = 0; n < starts.size(); ++n) {
        // A unit ends where the next start code begins, the last one at the end of the stream.
        size_t end = n + 1 < starts.size() ? codes[n + 1] : stream.size();
        units.push_back(stream.substr(starts[n], end - starts[n]));
    }
    return units;
}

// Packets that a sender run by the command (given our port) sends, read
// from a socket of our own once the sender has ended.
std::vector<std::string> capturedPackets(const std::function<std::string(int)>& command)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Nothing reads while the sender runs, so everything it sends has to wait in the socket's
    // buffer. The size is a request that the system may cap.
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one, and getsockname below
    // tells which. Binding comes before the sender starts, so that its first packets find the
    // socket there.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    Orvik::Test::commandOutput(command(ntohs(address.sin_port)) + " 2>&1");
    std::vector<std::string> packets;
    // Larger than any UDP payload over IPv4, so no packet is cut short.
    char buffer[65536];
    for (;;) {
        // Without MSG_DONTWAIT the call would block for ever once the queue is empty; with it the
        // call returns -1 and the loop ends.
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            break;
        }
        packets.emplace_back(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return packets;
}

// ffmpeg's RTP of the clip with these output options, at the clip's pace.
std::vector<std::string> ffmpegPackets(const std::string& input, const std::string& options)
{
    // The limit of 1200 bytes makes ffmpeg split larger units into fragments, so the tests on its
    // streams also put frames back together.
    return capturedPackets([&](int port) {
        return "ffmpeg -v error -re -i '" + input + "' " + options + " -f rtp 'rtp://127.0.0.1:" + std::to_string(port)
            + "?pkt_size=1200'";
    });
}

// The frames are the source's access units, unit by unit.
void expectSourceUnits(const std::string& file, const std::vector<std::string>& packets)
{
    // The reference comes from the parser for raw H.264 over the same file, which cuts it into
    // access units; the RTP path has to find the same limits from markers and time stamps.
    std::mt19937 random(1);
    Feed::ApiRun source = Feed::feedApi(SP_STREAM_RAW_H264, file, random, 0);
    ASSERT_FALSE(packets.empty());
    SP_HANDLE handle = openRtp(Session());
    std::vector<FedFrame> frames = feedPackets(handle, packets);
    SP_Close(handle);
    ASSERT_EQ(source.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // Compared as lists of units rather than bytes, because the start codes written by the RTP
        // path need not be as long as those in the file.
        EXPECT_EQ(nalUnits(source.frames[i].frame), nalUnits(frames[i].frame));
        EXPECT_EQ(source.frames[i].info.frame_sub_type, frames[i].info.frame_sub_type);
        EXPECT_EQ(352, frames[i].info.width);
        EXPECT_EQ(288, frames[i].info.height);
        EXPECT_EQ(SP_STREAM_RTP, frames[i].info.stream_type);
        EXPECT_EQ(static_cast<int32_t>(i + 1), frames[i].info.sequence);
    }
}

// The picture size is the one expectSourceUnits checks, so a change here has to be made there too.
const char* const h264Clip
    = "-f lavfi -i testsrc2=size=352x288:rate=25 -t 1 -c:v libx264 -bf 2 -g 10 -pix_fmt yuv420p -f h264";

TEST(RtpStreamTest, FfmpegH264GivesTheSourceAccessUnits)
{
    // With -c copy the units are sent as they are in the file, so they can be compared byte for
    // byte.
    const std::string path = StreamSvr::Rig::clip(h264Clip, "h264");
    expectSourceUnits(Orvik::Test::readFile(path), ffmpegPackets(path, "-c copy"));
}

TEST(RtpStreamTest, GstreamerAggregatesGiveTheSourceAccessUnits)
{
    const std::string path = StreamSvr::Rig::clip(h264Clip, "h264");
    // This aggregate mode packs several small units into one packet, and a config-interval of 0
    // keeps the payloader from adding parameter sets that the file does not have at that place.
    // With sync=false the packets go out without waiting for the clip's clock.
    const std::vector<std::string> packets = capturedPackets([&](int port) {
        return "gst-launch-1.0 -q filesrc location='" + path
            + "' ! h264parse ! rtph264pay aggregate-mode=zero-latency config-interval=0 ! udpsink host=127.0.0.1 port="
            + std::to_string(port) + " sync=false";
    });
    size_t aggregates = 0;
    for (const std::string& packet : packets) {
        // The low five bits of the first payload byte are the packet's unit type, and 24 is
        // STAP-A. The length check keeps byte 12 inside the packet.
        aggregates += packet.size() > 12 && (packet[12] & 0x1F) == 24 ? 1 : 0;
    }
    // Without this the test could pass on a stream that has no aggregates in it.
    EXPECT_GT(aggregates, 0u);
    expectSourceUnits(Orvik::Test::readFile(path), packets);
}

TEST(RtpStreamTest, FfmpegMpeg4GivesTheStreamBack)
{
    const std::string path = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v mpeg4 -g 10 -f m4v", "m4v");
    const std::string file = Orvik::Test::readFile(path);
    const std::vector<std::string> packets = ffmpegPackets(path, "-c copy");
    ASSERT_FALSE(packets.empty());
    Session session;
    session.encodeType = SP_VIDEO_MPEG4;
    SP_HANDLE handle = openRtp(session);
    std::vector<FedFrame> frames = feedPackets(handle, packets);
    SP_Close(handle);
    std::string joined;
    for (const FedFrame& frame : frames) {
        joined += frame.frame;
    }
    EXPECT_EQ(25u, frames.size());
    // The payloads are pieces of the elementary stream, headers included, so the frames joined
    // must be the file itself, with nothing added or lost.
    EXPECT_TRUE(joined == file) << joined.size() << " of " << file.size() << " bytes";
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(320, frames[0].info.width);
    EXPECT_EQ(240, frames[0].info.height);
    EXPECT_EQ(SP_VIDEO_I, frames[0].info.frame_sub_type);
}

TEST(RtpStreamTest, FfmpegAacGivesAdtsFrames)
{
    // The encoder is deterministic: the RTP session and the ADTS file carry
    // the same units.
    const std::string wav
        = StreamSvr::Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a pcm_s16le", "wav");
    const std::string file
        = Orvik::Test::readFile(StreamSvr::Rig::clip("-i '" + wav + "' -c:a aac -b:a 64k -f adts", "aac"));
    // Encodes the sound a second time with the options used for the file above; the two must stay
    // alike for the comparison below.
    const std::vector<std::string> packets = ffmpegPackets(wav, "-c:a aac -b:a 64k");
    ASSERT_FALSE(packets.empty());
    Session session;
    session.audioEncodeType = SP_AUDIO_AAC;
    session.audioSample = 48000;
    session.audioChannels = 1;
    SP_HANDLE handle = openRtp(session);
    std::vector<FedFrame> frames = feedPackets(handle, packets);
    SP_Close(handle);
    // ffmpeg puts several units in a packet (taken as one, they would be
    // corrupted), each gets our ADTS header (the one ffmpeg writes for the
    // same profile, rate and channels), so the frames joined are the file's
    // units; the last few, still in the sender's aggregation when it closed,
    // are not sent.
    std::string joined;
    for (const FedFrame& frame : frames) {
        joined += frame.frame;
    }
    // One frame comes out for each packet, even where the packet holds several units.
    EXPECT_EQ(packets.size(), frames.size());
    // The comparison below accepts any beginning of the file, even an empty one; this makes sure
    // that nearly all of it was received.
    EXPECT_GT(joined.size(), file.size() * 9 / 10);
    EXPECT_TRUE(file.compare(0, joined.size(), joined) == 0);
}

TEST(RtpStreamTest, FfmpegAudioOneFramePerPacket)
{
    struct Case {
        const char* name;
        const char* codec;
        int32_t encodeType;
        int payloadType;
    };
    // 0 and 8 are the payload types that the RTP audio profile fixes for these codecs, so the
    // session has to name them in place of its default of 97.
    const Case cases[] = {
        { "PCMU", "-c:a pcm_mulaw", SP_AUDIO_G711U, 0 },
        { "PCMA", "-c:a pcm_alaw", SP_AUDIO_G711A, 8 },
    };
    const std::string path
        = StreamSvr::Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -c:a pcm_s16le", "wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> packets = ffmpegPackets(path, c.codec);
        ASSERT_FALSE(packets.empty());
        Session session;
        session.audioPayloadType = c.payloadType;
        session.audioEncodeType = c.encodeType;
        session.audioSample = 8000;
        session.audioChannels = 1;
        // The only test that sets a channel count other than 0; ext96_byte[0] is still expected to
        // be 0 below.
        session.channelCount = 3;
        SP_HANDLE handle = openRtp(session);
        std::vector<FedFrame> frames = feedPackets(handle, packets);
        SP_Close(handle);
        ASSERT_EQ(packets.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            // The frame is the packet's payload as it is, without the 12 header bytes.
            EXPECT_EQ(packets[i].substr(12), frames[i].frame);
            EXPECT_EQ(SP_FRAME_AUDIO, frames[i].info.frame_type);
            EXPECT_EQ(c.encodeType, frames[i].info.encode_type);
            // Set before the audio container was made, which starts from 0.
            EXPECT_EQ(0, frames[i].info.ext96_byte[0]);
        }
        // Milliseconds of the 8 kHz clock from the first packet on.
        auto clock = [](const std::string& packet) {
            // Each byte goes through uint8_t first: as a signed char, a value from 0x80 up would
            // be widened with ones in all the higher bits.
            return uint32_t(uint8_t(packet[4])) << 24 | uint32_t(uint8_t(packet[5])) << 16
                | uint32_t(uint8_t(packet[6])) << 8 | uint8_t(packet[7]);
        };
        ASSERT_GE(frames.size(), 3u);
        // At 8000 Hz a millisecond is 8 ticks, so a distance of 1600 ticks is 200 ms. The sender
        // may start its clock anywhere, and the unsigned subtraction stays right even if the clock
        // wraps between the two packets.
        EXPECT_EQ(static_cast<int32_t>((clock(packets[2]) - clock(packets[0])) / 8), frames[2].info.timestamp);
        EXPECT_GT(frames[2].info.timestamp, 0);
    }
}

// Builds one FU-A fragment from the unit's original header byte, which is not sent as such but
// split over two. For 0x65 the first byte is 0x7C (the upper three bits and type 28), the second
// 0x85 on the first fragment, 0x05 in the middle and 0x45 on the last. The receiver joins 0x60 and
// 0x05 to get 0x65 back.
std::string fu(uint8_t header, bool start, bool end, const std::string& data)
{
    std::string payload;
    payload.push_back(static_cast<char>((header & 0xE0) | 28));
    payload.push_back(static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (header & 0x1F)));
    return payload + data;
}

// The payload starts with type 24, then each unit follows its length in two big-endian bytes: a
// unit of 11 bytes is preceded by 00 0B. A unit must therefore be shorter than 65536 bytes.
std::string stapA(const std::vector<std::string>& units)
{
    std::string payload(1, '\x18');
    for (const std::string& unit : units) {
        payload.push_back(static_cast<char>(unit.size() >> 8));
        payload.push_back(static_cast<char>(unit.size()));
        payload += unit;
    }
    return payload;
}

// The length is given because the constructor for a plain C string would stop at the first zero
// and leave this empty.
const std::string sc("\0\0\0\1", 4);

TEST(RtpStreamTest, H264PacketTable)
{
    // The units hold zero bytes, so their lengths are written out here as well. The low five bits
    // of the first byte tell the kinds used below: 7 and 8 are the parameter sets, 5 a key
    // picture's slice and 1 another slice.
    const std::string spsUnit("\x67\x42\xC0\x1E\xDA\x02\x80\xBF\xE5\x84\x00", 11);
    const std::string ppsUnit("\x68\xCE\x3C\x80", 4);
    const std::string idr("\x65\x88\x84\x00\x33\xFF", 6);
    const std::string slice("\x41\x9A\x02\x04\x55", 5);
    // The frames are expected with a four-byte start code before each unit. A gap in the expected
    // sequences stands for a frame that was dropped but still counted.
    struct Case {
        const char* name;
        int discard;
        std::vector<std::string> packets;
        std::vector<std::string> frames;
        std::vector<int> sequences;
    };
    // A step of 3600 in the time stamp is one picture at 25 a second on the 90 kHz clock. In the
    // first discard case packet 3 is missing, and the picture at 4500 never gets its marker: it
    // takes number 2 and is dropped, so the frames that come out are numbered 1, 3 and 4.
    const Case cases[] = {
        { "FU-A fragments of one slice", 0,
            { rtpPacket(96, false, 1, 900, fu(0x65, true, false, "AAAA")),
                rtpPacket(96, false, 2, 900, fu(0x65, false, false, "BBBB")),
                rtpPacket(96, true, 3, 900, fu(0x65, false, true, "CCCC")) },
            { sc + "\x65" "AAAABBBBCCCC" }, { 1 } },
        { "parameter sets travel with the next picture", 0,
            { rtpPacket(96, true, 1, 900, spsUnit), rtpPacket(96, true, 2, 900, ppsUnit),
                rtpPacket(96, true, 3, 900, idr) },
            { sc + spsUnit + sc + ppsUnit + sc + idr }, { 1 } },
        // Split: as one unit, decoders would get the STAP-A header and lose the parameter sets.
        { "STAP-A holds three units", 0, { rtpPacket(96, false, 1, 900, stapA({ spsUnit, ppsUnit, idr })),
                                               rtpPacket(96, true, 2, 900, slice) },
            { sc + spsUnit + sc + ppsUnit + sc + idr + sc + slice }, { 1 } },
        { "a lost marker packet: the new time stamp ends the frame", 0,
            { rtpPacket(96, false, 1, 900, idr), rtpPacket(96, false, 3, 4500, slice),
                rtpPacket(96, true, 4, 4500, slice) },
            { sc + idr, sc + slice + sc + slice }, { 1, 2 } },
        { "with discard, the frame without its marker goes", 1,
            { rtpPacket(96, true, 1, 900, idr), rtpPacket(96, false, 2, 4500, slice),
                rtpPacket(96, true, 4, 8100, slice), rtpPacket(96, true, 5, 11700, slice) },
            { sc + idr, sc + slice, sc + slice }, { 1, 3, 4 } },
        { "with discard, a frame with a hole goes and the count shows it", 1,
            { rtpPacket(96, true, 1, 900, idr), rtpPacket(96, false, 10, 4500, fu(0x41, true, false, "AA")),
                rtpPacket(96, false, 11, 4500, fu(0x41, false, false, "BB")),
                rtpPacket(96, true, 13, 4500, fu(0x41, false, true, "CC")), rtpPacket(96, true, 14, 8100, slice) },
            { sc + idr, sc + slice }, { 1, 3 } },
        // The dropped frame had its slice: the parameter sets that follow
        // wait for the next picture as at the start; going alone, the I frame
        // after them would come without them.
        { "with discard, parameter sets after a dropped frame travel with the next picture", 1,
            { rtpPacket(96, true, 1, 900, idr), rtpPacket(96, false, 10, 4500, fu(0x41, true, false, "AA")),
                rtpPacket(96, true, 12, 4500, fu(0x41, false, true, "CC")), rtpPacket(96, true, 13, 8100, spsUnit),
                rtpPacket(96, true, 14, 8100, ppsUnit), rtpPacket(96, true, 15, 8100, idr) },
            { sc + idr, sc + spsUnit + sc + ppsUnit + sc + idr }, { 1, 3 } },
        { "without discard, a reordered frame comes as it arrived", 0,
            { rtpPacket(96, false, 2, 900, fu(0x65, false, true, "BB")),
                rtpPacket(96, true, 1, 900, fu(0x65, true, false, "AA")) },
            { "BB" + sc + "\x65" "AA" }, { 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session.discard = c.discard;
        // A new handle for each case, so numbering starts at 1 and neither parameter sets nor half
        // a frame come over from the case before.
        SP_HANDLE handle = openRtp(session);
        std::vector<FedFrame> frames = feedPackets(handle, c.packets);
        SP_Close(handle);
        std::vector<std::string> bytes;
        std::vector<int> sequences;
        for (const FedFrame& frame : frames) {
            bytes.push_back(frame.frame);
            sequences.push_back(frame.info.sequence);
        }
        // Whole lists are compared, so a frame too many fails just as a missing one does.
        EXPECT_EQ(c.frames, bytes);
        EXPECT_EQ(c.sequences, sequences);
    }
}

TEST(RtpStreamTest, JpegPicturesCarryingTheirOwnMarkers)
{
    const std::string picture = Orvik::Test::readFile(StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 2 -c:v mjpeg -pix_fmt yuvj420p -f mjpeg", "mjpeg"));
    // Two pictures one after the other; each goes in packets of 1000 bytes,
    // the marker on its last.
    std::vector<std::string> pictures;
    // Splits at the end marker FF D9. Inside the compressed data an FF is followed by a stuffed 00
    // or a restart marker, so the pair does not turn up there.
    for (size_t at = 0; at < picture.size();) {
        size_t end = picture.find("\xFF\xD9", at);
        // Must stop the test here: with npos, end + 2 would wrap round to 1 and the loop would not
        // end.
        ASSERT_NE(std::string::npos, end);
        pictures.push_back(picture.substr(at, end + 2 - at));
        at = end + 2;
    }
    ASSERT_EQ(2u, pictures.size());
    std::vector<std::string> packets;
    uint16_t sequence = 1;
    for (size_t n = 0; n < pictures.size(); ++n) {
        for (size_t at = 0; at < pictures[n].size(); at += 1000) {
            // True for the packet that reaches the end: a picture of 2500 bytes has its last
            // packet at 2000, and one of exactly 2000 bytes at 1000, with no empty packet behind
            // it.
            bool last = at + 1000 >= pictures[n].size();
            // The payload is a plain slice of the JPEG file, without the header that the RTP
            // format for JPEG puts in front. The picture therefore brings its own size and tables.
            packets.push_back(rtpPacket(26, last, sequence++, static_cast<uint32_t>(3600 * n), pictures[n].substr(at, 1000)));
        }
    }
    Session session;
    // 26 is the fixed RTP payload type of JPEG and has to match the type in the packets above.
    session.payloadType = 26;
    session.encodeType = SP_VIDEO_MJPEG;
    SP_HANDLE handle = openRtp(session);
    std::vector<FedFrame> frames = feedPackets(handle, packets);
    SP_Close(handle);
    ASSERT_EQ(2u, frames.size());
    for (size_t n = 0; n < frames.size(); ++n) {
        EXPECT_TRUE(frames[n].frame == pictures[n]);
        EXPECT_EQ(352, frames[n].info.width);
        EXPECT_EQ(288, frames[n].info.height);
        EXPECT_EQ(SP_VIDEO_JPEG, frames[n].info.frame_sub_type);
        EXPECT_EQ(SP_VIDEO_MJPEG, frames[n].info.encode_type);
    }
}

// Sends more payload under one time stamp than a frame may hold, then ends that frame and sends a
// small whole one. Only the small one may come out, which shows both that the limit holds and that
// the parser recovers after it.
TEST(RtpStreamTest, FramesStopAt16MiB)
{
    struct Case {
        const char* name;
        int32_t encodeType;
        std::string payload;
    };
    const Case cases[] = {
        { "video whose marker never comes", SP_VIDEO_H264, std::string("\x41", 1) + std::string(1199, 'v') },
        { "JPEG without a frame header", SP_VIDEO_MJPEG, std::string(1200, 'j') },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session.encodeType = c.encodeType;
        SP_HANDLE handle = openRtp(session);
        std::vector<FedFrame> frames;
        // Ten packets more than fit: with a limit of 16 MiB, 16777216 / 1200 gives 13981, so 13991
        // packets go out with 16789200 bytes. The count also stays below 65536, so the sequence
        // numbers do not wrap.
        const uint32_t packets = (CRTPMediaContainer::maxFrameBytes / 1200) + 10;
        for (uint32_t i = 0; i < packets; ++i) {
            // The time stamp stays at 900, so it never ends the frame. The video gets no marker at
            // all; the JPEG case sets one on every 50th packet, with a payload that holds no JPEG
            // marker.
            std::string packet = rtpPacket(96, c.encodeType == SP_VIDEO_MJPEG && i % 50 == 49, static_cast<uint16_t>(i + 1), 900, c.payload);
            SP_ParseData(handle, reinterpret_cast<uint8_t*>(&packet[0]), static_cast<int32_t>(packet.size()));
            Feed::drain(handle, frames);
        }
        // The frame dropped at its end; the next one is whole.
        std::string picture("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x90\x00\xB0\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xFF\xD9",
            23);
        std::string last = c.encodeType == SP_VIDEO_MJPEG ? picture : std::string("\x65\x88", 2);
        // The first packet still has the time stamp 900 and carries the marker that ends the
        // oversized frame; the second is a complete frame under a new time stamp.
        for (const std::string& packet : { rtpPacket(96, true, 1, 900, c.payload), rtpPacket(96, true, 2, 4500, last) }) {
            std::string copy = packet;
            SP_ParseData(handle, reinterpret_cast<uint8_t*>(&copy[0]), static_cast<int32_t>(copy.size()));
            Feed::drain(handle, frames);
        }
        SP_Close(handle);
        ASSERT_EQ(1u, frames.size());
        if (c.encodeType == SP_VIDEO_MJPEG) {
            EXPECT_EQ(picture, frames[0].frame);
            // The frame header in the picture stores the height first, 00 90, then the width, 00
            // B0: 144 and 176.
            EXPECT_EQ(176, frames[0].info.width);
            EXPECT_EQ(144, frames[0].info.height);
        } else {
            EXPECT_EQ(sc + last, frames[0].frame);
        }
    }
}

// Every rate of the ADTS table: with 11 for the others, 24 and 12 kHz
// streams would be labelled 8 kHz.
TEST(RtpStreamTest, AacGetsAdtsWithItsRateIndex)
{
    struct Case {
        int32_t rate;
        int index;
    };
    const Case cases[] = { { 96000, 0 }, { 88200, 1 }, { 64000, 2 }, { 48000, 3 }, { 44100, 4 }, { 32000, 5 },
        { 24000, 6 }, { 22050, 7 }, { 16000, 8 }, { 12000, 9 }, { 11025, 10 }, { 8000, 11 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Session session;
        session.audioEncodeType = SP_AUDIO_AAC;
        session.audioSample = c.rate;
        session.audioChannels = 2;
        SP_HANDLE handle = openRtp(session);
        // AU-headers-length 16 bits, one AU header of 44 bytes, the unit.
        std::string payload = std::string("\x00\x10\x01\x60", 4) + std::string(44, 'a');
        // Two bytes of headers length, two of AU header and 44 of data. The AU header 0x0160 holds
        // the size in its upper 13 bits, 352 >> 3 = 44, and an index of 0 in the lower three.
        ASSERT_EQ(48u, payload.size());
        // The marker is not set: the frame is expected from this single packet all the same.
        std::vector<FedFrame> frames = feedPackets(handle, { rtpPacket(97, false, 1, 0, payload) });
        SP_Close(handle);
        ASSERT_EQ(1u, frames.size());
        const std::string& f = frames[0].frame;
        // The four bytes in front of the unit are gone and a 7-byte ADTS header has taken their
        // place: 7 + 44 = 51.
        ASSERT_EQ(51u, f.size());
        // The rate index is the four bits below the two profile bits of the third byte.
        EXPECT_EQ(c.index, (static_cast<uint8_t>(f[2]) >> 2) & 0x0F);
        // The channel number is split over two bytes: its highest bit is the last of the third
        // byte, the other two lead the fourth. For 2 these are 0 and binary 10.
        EXPECT_EQ(2, (static_cast<uint8_t>(f[2]) & 1) << 2 | static_cast<uint8_t>(f[3]) >> 6);
        // The length has 13 bits over three bytes and counts the header too. 51 is stored as 0 in
        // the low two bits of the fourth byte, 6 in the fifth and 3 in the top three bits of the
        // sixth: 6 x 8 + 3.
        EXPECT_EQ(51, (static_cast<uint8_t>(f[3]) & 3) << 11 | static_cast<uint8_t>(f[4]) << 3 | static_cast<uint8_t>(f[5]) >> 5);
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
