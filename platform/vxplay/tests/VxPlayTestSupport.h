// What the play library's tests share: clips made by ffmpeg as elementary
// streams, cut into frames by libavcodec's parsers and wrapped as VXAV by the
// frame builder; ffmpeg's own decode as the oracle; a frame sink that keeps
// what it gets.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/tests/TestSupport.h"
#include "platform/vxplay/VxPlay.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace VxPlay {
namespace Test {

using Bytes = std::vector<uint8_t>;

struct Codec {
    const char* name;
    std::string encoder; // ffmpeg output options
    const char* extension;
    AVCodecID id;
    uint8_t code; // VXAV codec code
};

inline const Codec& h264Codec()
{
    static const Codec codec{"h264", "-c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p", "h264", AV_CODEC_ID_H264,
                             StreamSvr::vxavVideoH264};
    return codec;
}

// No pictures held back in the decoder: every frame shows when it is decoded.
inline const Codec& h264NoBCodec()
{
    static const Codec codec{"h264nob", "-c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p", "h264", AV_CODEC_ID_H264,
                             StreamSvr::vxavVideoH264};
    return codec;
}

// A clip of the codec at this size, seconds long at 25 frames a second.
inline std::string makeClip(const Codec& codec, int width, int height, int seconds)
{
    std::ostringstream args;
    args << "-f lavfi -i testsrc2=size=" << width << "x" << height << ":rate=25 -t " << seconds << " "
         << codec.encoder;
    return StreamSvr::Rig::clip(args.str(), codec.extension);
}

struct Unit {
    Bytes bytes;
    char type; // 'I', 'P' or 'B'
};

// The clip cut into the frames its parser finds.
inline std::vector<Unit> accessUnits(const std::string& path, AVCodecID id)
{
    std::vector<Unit> units;
    const std::string data = Orvik::Test::readFile(path);
    AVCodecParserContext* parser = av_parser_init(id);
    const AVCodec* decoder = avcodec_find_decoder(id);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    if (parser == nullptr || context == nullptr) {
        ADD_FAILURE() << "no parser for " << avcodec_get_name(id);
        return units;
    }
    const uint8_t* at = reinterpret_cast<const uint8_t*>(data.data());
    size_t left = data.size();
    for (;;) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser, context, &out, &outSize, at, static_cast<int>(left),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0) {
            char type = 'P';
            if (id == AV_CODEC_ID_MJPEG || parser->key_frame == 1 || parser->pict_type == AV_PICTURE_TYPE_I) {
                type = 'I';
            } else if (parser->pict_type == AV_PICTURE_TYPE_B) {
                type = 'B';
            }
            units.push_back(Unit{Bytes(out, out + outSize), type});
        }
        if (left == 0 && outSize == 0) {
            break;
        }
        at += used;
        left -= static_cast<size_t>(used);
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return units;
}

// The local date-time the frames carry.
constexpr time_t kClipTime = 1767265200; // 2026-01-01 11:00:00 UTC

struct Wrapped {
    Bytes stream;
    std::vector<size_t> ends; // where each frame ends in the stream
};

// The units as VXAV frames numbered from firstSequence, 40 ms apart; skip
// lists indices left out (their numbers stay used: a gap).
inline Bytes vxavFrame(StreamSvr::CVxavFrameBuilder& builder, const Unit& unit, uint32_t sequence, uint16_t stamp)
{
    builder.setFrameType(static_cast<uint8_t>(unit.type));
    builder.setSequence(sequence);
    builder.setTimestamp(stamp);
    builder.setTime(kClipTime + stamp / 1000);
    uint32_t offset = 0;
    Bytes frame(builder.expand_len(static_cast<uint32_t>(unit.bytes.size()), offset));
    std::memcpy(frame.data() + offset, unit.bytes.data(), unit.bytes.size());
    builder.build(frame.data());
    return frame;
}

inline StreamSvr::CVxavFrameBuilder builderFor(const Codec& codec, int width, int height)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType('I');
    builder.setEncodeType(codec.code);
    builder.setFrameRate(25);
    builder.setResolution(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    return builder;
}

inline Wrapped wrap(const Codec& codec, int width, int height, const std::vector<Unit>& units,
                    const std::vector<size_t>& skip = {}, size_t firstIndex = 0)
{
    Wrapped out;
    StreamSvr::CVxavFrameBuilder builder = builderFor(codec, width, height);
    for (size_t i = 0; i < units.size(); ++i) {
        if (std::find(skip.begin(), skip.end(), i) != skip.end()) {
            continue;
        }
        const size_t index = firstIndex + i;
        const Bytes frame = vxavFrame(builder, units[i], static_cast<uint32_t>(1000 + index),
                                      static_cast<uint16_t>(index * 40));
        out.stream.insert(out.stream.end(), frame.begin(), frame.end());
        out.ends.push_back(out.stream.size());
    }
    return out;
}

// The first key frame again, numbered and timed after the last frame.
inline Bytes closingKeyFrame(const Codec& codec, int width, int height, const std::vector<Unit>& units)
{
    StreamSvr::CVxavFrameBuilder builder = builderFor(codec, width, height);
    return vxavFrame(builder, units[0], static_cast<uint32_t>(1000 + units.size()),
                     static_cast<uint16_t>(units.size() * 40));
}

// The clip, then the clip again numbered and timed on: the second copy makes
// the decoder hand out the pictures of the first that it holds back.
inline Bytes clipTwice(const Codec& codec, int width, int height, const std::vector<Unit>& units)
{
    Bytes stream = wrap(codec, width, height, units).stream;
    const Bytes again = wrap(codec, width, height, units, {}, units.size()).stream;
    stream.insert(stream.end(), again.begin(), again.end());
    return stream;
}

// Pieces of 1 B to 64 KiB, sizes spread evenly over their logarithm.
inline std::vector<size_t> pieceSizes(size_t total, std::mt19937& random)
{
    std::vector<size_t> sizes;
    std::uniform_real_distribution<double> exponent(0.0, 16.0);
    for (size_t at = 0; at < total;) {
        size_t size = std::min(total - at, static_cast<size_t>(std::pow(2.0, exponent(random))));
        size = std::max<size_t>(size, 1);
        sizes.push_back(size);
        at += size;
    }
    return sizes;
}

// Feeds bytes to the port in random pieces; a refused piece is offered again
// until taken (a playback port refuses what does not fit its buffer).
inline bool feed(long port, const Bytes& bytes, std::mt19937& random)
{
    size_t at = 0;
    for (size_t size : pieceSizes(bytes.size(), random)) {
        const bool taken = Orvik::Test::eventually(
            [&] { return PLAY_InputData(port, bytes.data() + at, size) == static_cast<int>(size); }, 120000);
        if (!taken) {
            return false;
        }
        at += size;
    }
    return true;
}

inline std::string md5Hex(const uint8_t* data, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digestLength; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// ffmpeg's decode of the clip through the filter (empty: none) as BGRA: the
// md5 of each picture.
inline std::vector<std::string> ffmpegMd5s(const std::string& clip, const std::string& filter = "")
{
    std::string command = "ffmpeg -v error -i '" + clip + "' " + (filter.empty() ? "" : "-vf '" + filter + "' ") +
                          "-fps_mode passthrough -pix_fmt bgra -f framemd5 -";
    std::istringstream lines(Orvik::Test::commandOutput(command));
    std::vector<std::string> md5s;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            md5s.push_back(line.substr(line.rfind(',') + 2));
        }
    }
    return md5s;
}

// ffmpeg's decode through the filter as raw BGRA pictures of this size.
inline std::vector<Bytes> ffmpegPictures(const std::string& clip, const std::string& filter, int width, int height)
{
    const std::string raw = Orvik::Test::commandOutput("ffmpeg -v error -i '" + clip + "' -vf '" + filter +
                                                       "' -fps_mode passthrough -pix_fmt bgra -f rawvideo -");
    const size_t size = static_cast<size_t>(width) * height * 4;
    std::vector<Bytes> pictures;
    for (size_t at = 0; at + size <= raw.size(); at += size) {
        pictures.emplace_back(raw.begin() + static_cast<ptrdiff_t>(at),
                              raw.begin() + static_cast<ptrdiff_t>(at + size));
    }
    return pictures;
}

// PSNR of the colour channels of two BGRA pictures.
inline double psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) {
            continue;
        }
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
        ++count;
    }
    if (sum == 0.0) {
        return 100.0;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(count)));
}

// A registered frame sink that keeps the md5 of every picture and, when
// asked, the pictures; unregistered with the object.
class CSinkRecorder {
public:
    CSinkRecorder(int width, int height, bool keepPictures)
        : m_keep(keepPictures), m_handle(static_cast<void*>(this))
    {
        EXPECT_EQ(PLAY_RegisterFrameSink(m_handle, width, height, &CSinkRecorder::onPicture, this), 1);
    }
    ~CSinkRecorder() { PLAY_UnregisterFrameSink(m_handle); }
    CSinkRecorder(const CSinkRecorder&) = delete;
    CSinkRecorder& operator=(const CSinkRecorder&) = delete;

    PLAY_HWND handle() const { return m_handle; }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_md5s.size();
    }
    std::vector<std::string> md5s()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_md5s;
    }
    std::vector<Bytes> pictures()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pictures;
    }
    std::vector<std::chrono::steady_clock::time_point> times()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    bool waitFor(size_t pictures)
    {
        return Orvik::Test::eventually([&] { return count() >= pictures; }, 120000);
    }

private:
    static void onPicture(PLAY_HWND, long, const unsigned char* bgra, int width, int height, int stride, void* user)
    {
        auto* self = static_cast<CSinkRecorder*>(user);
        Bytes picture;
        for (int y = 0; y < height; ++y) {
            picture.insert(picture.end(), bgra + static_cast<ptrdiff_t>(y) * stride,
                           bgra + static_cast<ptrdiff_t>(y) * stride + width * 4);
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_times.push_back(std::chrono::steady_clock::now());
        self->m_md5s.push_back(md5Hex(picture.data(), picture.size()));
        if (self->m_keep) {
            self->m_pictures.push_back(std::move(picture));
        }
    }

    const bool m_keep;
    PLAY_HWND m_handle;
    std::mutex m_mutex;
    std::vector<std::string> m_md5s;
    std::vector<Bytes> m_pictures;
    std::vector<std::chrono::steady_clock::time_point> m_times;
};

// A reserved port, released with the object.
class CPort {
public:
    CPort() { EXPECT_EQ(PLAY_GetFreePort(&m_port), 1); }
    ~CPort()
    {
        if (m_port >= 0) {
            PLAY_Stop(m_port);
            PLAY_CloseStream(m_port);
            PLAY_ReleasePort(m_port);
        }
    }
    CPort(const CPort&) = delete;
    CPort& operator=(const CPort&) = delete;
    long get() const { return m_port; }

private:
    long m_port = -1;
};

} // namespace Test
} // namespace VxPlay
} // namespace Orvik
