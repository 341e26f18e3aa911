/*
 * Delivers a recording as a stream of VXAV bytes, whether it is stored that way or as MP4. open
 * looks at the first four bytes and chooses: a private file is scanned header by header and later
 * read raw, while an MP4 file is demuxed and its packets are wrapped one by one. Both ways fill
 * m_keys in time order, and seek searches it. open has to succeed before next or seek is called.
 * Both of these move the same read position, so next goes on from where seek left it.
 */
#include "platform/vxplay/FileSource.h"

#include <algorithm>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace Orvik {
namespace VxPlay {

namespace {

// Header and trailer together make 32 bytes, the smallest length readHeader accepts.
constexpr size_t kHeaderSize = 24;
constexpr size_t kTrailerSize = 8;
constexpr uint32_t kMaxFrameBytes = 16u * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

constexpr uint8_t kKindP = 0xFC;
constexpr uint8_t kKindI = 0xFD;
constexpr uint8_t kKindPicture = 0xFB;

// Built byte by byte, so neither the host's byte order nor the alignment of the address matters:
// 10 27 00 00 in hex gives 10000.
uint32_t le32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

void putLe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The header's packed local time as seconds since 1970.
int64_t calendarSeconds(uint32_t packed)
{
    // From the low end the fields are 6 bits of seconds, 6 of minutes, 5 of hours, 5 of day, 4 of
    // month and 6 of years since 2000. struct tm counts months from 0 and years from 1900, hence
    // the -1 and the +100.
    struct tm local = {};
    local.tm_sec = static_cast<int>(packed & 0x3F);
    local.tm_min = static_cast<int>(packed >> 6 & 0x3F);
    local.tm_hour = static_cast<int>(packed >> 12 & 0x1F);
    local.tm_mday = static_cast<int>(packed >> 17 & 0x1F);
    local.tm_mon = static_cast<int>(packed >> 22 & 0xF) - 1;
    local.tm_year = static_cast<int>(packed >> 26 & 0x3F) + 100;
    // A negative value lets mktime work out whether daylight saving time applied at that moment.
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

// The reverse of calendarSeconds, from the year down: each shift makes room for the next field. A
// time of 06:07:08 ends up in the low 17 bits as 6 << 12 | 7 << 6 | 8 = 25032.
uint32_t packTime(time_t seconds)
{
    struct tm local = {};
    localtime_r(&seconds, &local);
    uint32_t packed = static_cast<uint32_t>(local.tm_year + 1900 - 2000) & 0x3F;
    packed = packed << 4 | (static_cast<uint32_t>(local.tm_mon + 1) & 0xF);
    packed = packed << 5 | (static_cast<uint32_t>(local.tm_mday) & 0x1F);
    packed = packed << 5 | (static_cast<uint32_t>(local.tm_hour) & 0x1F);
    packed = packed << 6 | (static_cast<uint32_t>(local.tm_min) & 0x3F);
    packed = packed << 6 | (static_cast<uint32_t>(local.tm_sec) & 0x3F);
    return packed;
}

// A private frame's header at this offset: its length, kind, time and stamp.
struct Header {
    uint32_t length = 0;
    uint8_t kind = 0;
    uint32_t dateTime = 0;
    // The low 16 bits of a millisecond clock, which starts again at 0 after 65535.
    uint16_t stamp = 0;
};

// Accepts a header when the magic matches, the length lies between 32 bytes and 16 MiB, and the
// frame ends within the file. The lower limit also guarantees that the scan in openPrivate moves
// forward. The call moves the file position, and header may be filled in even when the result is
// false.
bool readHeader(std::FILE* file, int64_t offset, int64_t size, Header& header)
{
    uint8_t bytes[kHeaderSize];
    if (offset + static_cast<int64_t>(kHeaderSize) > size || fseeko(file, offset, SEEK_SET) != 0 ||
        std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes || std::memcmp(bytes, "VXAV", 4) != 0) {
        return false;
    }
    header.length = le32(bytes + 12);
    header.kind = bytes[4];
    header.dateTime = le32(bytes + 16);
    header.stamp = static_cast<uint16_t>(bytes[20] | bytes[21] << 8);
    return header.length >= kHeaderSize + kTrailerSize && header.length <= kMaxFrameBytes &&
           offset + header.length <= size;
}

} // namespace

CFileSource::CFileSource() = default;

CFileSource::~CFileSource()
{
    // fclose must not be given null, whereas the libav calls below accept members that were not
    // set up. Because of this a failed open can return at once and leave the freeing to the
    // destructor.
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
    av_packet_free(&m_packet);
    av_bsf_free(&m_filter);
    avformat_close_input(&m_format);
}

bool CFileSource::open(const std::string& path)
{
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        return false;
    }
    char magic[4] = {};
    // The content decides, not the file name. A file shorter than four bytes goes to openMp4.
    const bool vxav = std::fread(magic, 1, 4, probe) == 4 && std::memcmp(magic, "VXAV", 4) == 0;
    std::fclose(probe);
    return vxav ? openPrivate(path) : openMp4(path);
}

// Makes one pass over the headers, without reading payloads, to collect key frames, the calendar
// range and the length.
bool CFileSource::openPrivate(const std::string& path)
{
    m_file = std::fopen(path.c_str(), "rb");
    if (m_file == nullptr || fseeko(m_file, 0, SEEK_END) != 0) {
        return false;
    }
    m_fileSize = ftello(m_file);
    // The index: every frame's header, whole frames only; a damaged stretch
    // is stepped over to the next frame that reads whole.
    bool haveStamp = false;
    uint16_t lastStamp = 0;
    int64_t stamp = 0;
    bool haveTime = false;
    uint32_t firstTime = 0;
    uint32_t lastTime = 0;
    int64_t lastMs = 0;
    // The loop has no step of its own: a good frame advances by its length, a failed read by one
    // byte.
    for (int64_t offset = 0; offset < m_fileSize;) {
        Header header;
        if (!readHeader(m_file, offset, m_fileSize, header)) {
            ++offset;
            continue;
        }
        // Other kinds, such as audio, are stepped over and affect neither the clock nor the index.
        const bool video = header.kind == kKindI || header.kind == kKindP || header.kind == kKindPicture ||
                           header.kind == 0xFE;
        if (video) {
            if (!haveStamp) {
                haveStamp = true;
                stamp = 0;
                m_firstStampMs = header.stamp;
            } else {
                // The signed 16-bit difference carries the clock across the wrap: from 65500 to 20
                // is +56 ms, and from 1000 back to 900 is -100 ms.
                stamp += static_cast<int16_t>(static_cast<uint16_t>(header.stamp - lastStamp));
            }
            lastStamp = header.stamp;
            // The length is the highest time reached, so a clock that steps back does not shorten
            // it.
            lastMs = std::max(lastMs, stamp);
            if (!haveTime) {
                haveTime = true;
                firstTime = header.dateTime;
            }
            lastTime = header.dateTime;
            if (header.kind == kKindI || header.kind == kKindPicture) {
                // Times that step back (a restarted camera) keep the index in order.
                const int64_t ms = std::max<int64_t>(stamp, m_keys.empty() ? 0 : m_keys.back().ms);
                m_keys.push_back(KeyFrame{ms, stamp, offset});
            }
        }
        offset += header.length;
    }
    if (m_keys.empty()) {
        return false;
    }
    m_beginTime = calendarSeconds(firstTime);
    m_endTime = calendarSeconds(lastTime);
    m_totalMs = lastMs;
    // The scan moved the file position; next has to start from the first byte.
    return fseeko(m_file, 0, SEEK_SET) == 0;
}

// Prepares what wrapAudio needs: the rate code and the ADTS header bytes that are the same for
// each packet. If the stream does not qualify, m_audioStream stays -1 and the file plays as video
// alone.
void CFileSource::findAudio()
{
    const int index = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        return;
    }
    const AVCodecParameters* audio = m_format->streams[index]->codecpar;
    // The position in this table is the ADTS sampling frequency index, so the order must not
    // change: 44100 is index 4.
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // The VXAV codes of the rates both can name.
    static const struct {
        int rate;
        uint8_t code;
    } codes[] = {{8000, 2}, {11025, 3}, {16000, 4}, {22050, 6}, {32000, 7}, {44100, 8}, {48000, 9}, {96000, 10}, {64000, 13}};
    int rateIndex = -1;
    for (int i = 0; i < static_cast<int>(sizeof rates / sizeof rates[0]); ++i) {
        if (rates[i] == audio->sample_rate) {
            rateIndex = i;
        }
    }
    uint8_t rateCode = 0;
    for (const auto& entry : codes) {
        if (entry.rate == audio->sample_rate) {
            rateCode = entry.code;
        }
    }
    const int channels = audio->ch_layout.nb_channels;
    // ADTS carries the main, LC, SSR and LTP profiles (object types 1 to 4).
    const int objectType = audio->profile >= 0 ? audio->profile + 1 : 2;
    // ADTS has three bits for the channel configuration, hence the limit of 7. Rates without a
    // VXAV code, such as 24000, are turned down too.
    if (audio->codec_id != AV_CODEC_ID_AAC || rateIndex < 0 || rateCode == 0 || channels < 1 || channels > 7 ||
        objectType < 1 || objectType > 4) {
        return;
    }
    m_audioStream = index;
    m_audioRateCode = rateCode;
    // Twelve sync bits, then MPEG-4 without a checksum, which makes the header 7 bytes long.
    m_adts[0] = 0xFF;
    m_adts[1] = 0xF1;
    // Profile, rate index and the top channel bit share this byte. LC stereo at 44100 Hz gives 1
    // << 6 | 4 << 2 | 0 = 0x50, and the next byte gets 2 << 6 = 0x80.
    m_adts[2] = static_cast<uint8_t>((objectType - 1) << 6 | rateIndex << 2 | channels >> 2);
    m_adts[3] = static_cast<uint8_t>((channels & 3) << 6);
}

bool CFileSource::openMp4(const std::string& path)
{
    m_mp4 = true;
    if (avformat_open_input(&m_format, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(m_format, nullptr) < 0) {
        return false;
    }
    m_videoStream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m_videoStream < 0) {
        return false;
    }
    AVStream* stream = m_format->streams[m_videoStream];
    // MP4 stores NAL units behind length fields; the filter turns these into start codes and puts
    // the parameter sets into the stream.
    const char* filterName = nullptr;
    if (stream->codecpar->codec_id == AV_CODEC_ID_H264) {
        m_codecCode = 2;
        filterName = "h264_mp4toannexb";
    } else if (stream->codecpar->codec_id == AV_CODEC_ID_HEVC) {
        m_codecCode = 12;
        filterName = "hevc_mp4toannexb";
    } else {
        return false;
    }
    const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
    if (filter == nullptr || av_bsf_alloc(filter, &m_filter) < 0 ||
        avcodec_parameters_copy(m_filter->par_in, stream->codecpar) < 0) {
        return false;
    }
    // The filter reads its input parameters and time base in av_bsf_init, so both are set before
    // it.
    m_filter->time_base_in = stream->time_base;
    if (av_bsf_init(m_filter) < 0) {
        return false;
    }
    m_packet = av_packet_alloc();
    if (m_packet == nullptr) {
        return false;
    }
    findAudio();
    const AVRational rate = av_guess_frame_rate(m_format, stream, nullptr);
    // Whole frames per second, cut down and held to one byte: 30000/1001 becomes 29.
    m_frameRate = rate.den > 0 ? static_cast<uint8_t>(std::min(255, std::max(0, rate.num / rate.den))) : 0;
    m_startPts = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    int64_t lastMs = 0;
    // The index: the key frames by a pass over the packets.
    while (av_read_frame(m_format, m_packet) >= 0) {
        if (m_packet->stream_index == m_videoStream && m_packet->pts != AV_NOPTS_VALUE) {
            const int64_t ms = av_rescale_q(m_packet->pts - m_startPts, stream->time_base, AVRational{1, 1000});
            lastMs = std::max(lastMs, ms);
            if ((m_packet->flags & AV_PKT_FLAG_KEY) != 0) {
                // For MP4 the two times are equal, and offset holds the packet's own timestamp,
                // which seek passes to libavformat.
                m_keys.push_back(KeyFrame{ms, ms, m_packet->pts});
            }
        }
        av_packet_unref(m_packet);
    }
    if (m_keys.empty()) {
        return false;
    }
    // seek does a binary search, while packets come in file order, which need not be time order.
    std::sort(m_keys.begin(), m_keys.end(), [](const KeyFrame& a, const KeyFrame& b) { return a.ms < b.ms; });
    // The container's duration is in microseconds; without one the latest video time serves as the
    // length.
    m_totalMs = m_format->duration > 0 ? m_format->duration / 1000 : lastMs;
    m_beginTime = 0;
    m_endTime = totalSeconds();
    m_packedTime = packTime(m_format->start_time_realtime > 0 ? m_format->start_time_realtime / 1000000 : 0);
    int64_t stampMs = 0;
    // The index pass ran to the end of the file, so reading goes back to the first key frame.
    seek(0.0, stampMs);
    return true;
}

bool CFileSource::seek(double fraction, int64_t& stampMs)
{
    // Written as negated comparisons so that NaN is turned down as well.
    if (m_keys.empty() || !(fraction >= 0.0) || !(fraction <= 1.0)) {
        return false;
    }
    const double target = fraction * static_cast<double>(m_totalMs);
    // Finds the first key frame after the target and takes the one before it. With keys at 0, 2000
    // and 4000 ms and a length of 6000, fraction 0.5 aims at 3000 and lands on 2000. A target
    // before the first key takes the first.
    auto after = std::upper_bound(m_keys.begin(), m_keys.end(), target,
                                  [](double ms, const KeyFrame& key) { return ms < static_cast<double>(key.ms); });
    const KeyFrame& key = after == m_keys.begin() ? m_keys.front() : *(after - 1);
    if (!m_mp4) {
        stampMs = key.stamp;
        return fseeko(m_file, key.offset, SEEK_SET) == 0;
    }
    // Drops packets from the old position and clears the filter's end state, so playing can resume
    // after the end was reached.
    av_bsf_flush(m_filter);
    stampMs = key.stamp;
    // The key's timestamp is also the upper limit, so the demuxer does not land behind it.
    return avformat_seek_file(m_format, m_videoStream, INT64_MIN, key.offset, key.offset, 0) >= 0;
}

bool CFileSource::next(std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (m_mp4) {
        return nextMp4(bytes);
    }
    // Chunks ignore frame borders: a frame may be split over two calls, and the reader has to join
    // the parts.
    bytes.resize(kReadChunk);
    const size_t read = std::fread(bytes.data(), 1, bytes.size(), m_file);
    bytes.resize(read);
    return read > 0;
}

// Empties the filter before feeding it, since one input packet may have output waiting. Each
// successful call yields one complete VXAV frame.
bool CFileSource::nextMp4(std::vector<uint8_t>& bytes)
{
    for (;;) {
        const int received = av_bsf_receive_packet(m_filter, m_packet);
        if (received == 0) {
            wrap(m_packet, bytes);
            av_packet_unref(m_packet);
            return true;
        }
        if (received == AVERROR_EOF) {
            return false;
        }
        // The filter wants input.
        const int read = av_read_frame(m_format, m_packet);
        if (read < 0) {
            // A null packet tells the filter that the input is over. The loop then collects what
            // it still holds until it reports the end.
            if (av_bsf_send_packet(m_filter, nullptr) < 0) {
                return false;
            }
            continue;
        }
        // Audio bypasses the filter and is handed out in file order among the video. An empty
        // result means wrapAudio skipped the packet.
        if (m_packet->stream_index == m_audioStream && m_audioStream >= 0) {
            wrapAudio(m_packet, bytes);
            av_packet_unref(m_packet);
            if (!bytes.empty()) {
                return true;
            }
            continue;
        }
        if (m_packet->stream_index != m_videoStream) {
            av_packet_unref(m_packet);
            continue;
        }
        // On success the filter takes over the packet's data; on failure it still belongs to this
        // loop and is released here.
        if (av_bsf_send_packet(m_filter, m_packet) < 0) {
            av_packet_unref(m_packet);
        }
    }
}

void CFileSource::wrapAudio(const AVPacket* packet, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    const size_t adtsLength = sizeof m_adts + static_cast<size_t>(packet->size);
    // The ADTS length field has 13 bits and counts the 7 header bytes too, so a packet over 8184
    // bytes cannot be described.
    if (packet->size <= 0 || adtsLength > 0x1FFF) {
        return;
    }
    const AVStream* stream = m_format->streams[m_audioStream];
    const int64_t ms = packet->pts != AV_NOPTS_VALUE
                           ? av_rescale_q(packet->pts - (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0),
                                          stream->time_base, AVRational{1, 1000})
                           : 0;
    const size_t extension = 4;
    // 400 bytes of AAC make 24 + 4 + 7 + 400 + 8 = 443.
    const size_t total = kHeaderSize + extension + adtsLength + kTrailerSize;
    bytes.assign(total, 0);
    uint8_t* header = bytes.data();
    writeHeader(header, 0xF0, m_audioSequence++, total, ms, extension);
    const uint8_t channels = static_cast<uint8_t>(stream->codecpar->ch_layout.nb_channels);
    const uint8_t record[4] = {0x83, channels, 26, m_audioRateCode};
    std::memcpy(header + kHeaderSize, record, sizeof record);
    uint8_t* adts = header + kHeaderSize + extension;
    std::memcpy(adts, m_adts, sizeof m_adts);
    // The length is spread over three bytes: 407 gives 0 in the top two bits, 50 in the middle
    // byte and 7 in the last three bits. The remaining ones mark a variable bit rate.
    adts[3] = static_cast<uint8_t>(adts[3] | (adtsLength >> 11 & 3));
    adts[4] = static_cast<uint8_t>(adtsLength >> 3);
    adts[5] = static_cast<uint8_t>((adtsLength & 7) << 5 | 0x1F);
    adts[6] = 0xFC;
    std::memcpy(adts + sizeof m_adts, packet->data, static_cast<size_t>(packet->size));
    uint8_t* trailer = header + total - kTrailerSize;
    std::memcpy(trailer, "vxav", 4);
    putLe32(trailer + 4, static_cast<uint32_t>(total));
}

// The 24-byte frame header with its checksum; the times are the file's packed
// start and the milliseconds since the first frame.
void CFileSource::writeHeader(uint8_t* header, uint8_t kind, uint32_t sequence, size_t total, int64_t ms,
                              size_t extension) const
{
    std::memcpy(header, "VXAV", 4);
    header[4] = kind;
    putLe32(header + 8, sequence);
    putLe32(header + 12, static_cast<uint32_t>(total));
    putLe32(header + 16, m_packedTime);
    // The low 16 bits of the time are kept, so 70000 ms is written as 4464; a reader restores the
    // rest from the differences, as openPrivate does.
    header[20] = static_cast<uint8_t>(ms);
    header[21] = static_cast<uint8_t>(ms >> 8);
    header[22] = static_cast<uint8_t>(extension);
    unsigned sum = 0;
    // The byte sum of the 23 bytes before it, modulo 256, so it comes last. Bytes 5 to 7 are
    // counted but not written here, so the caller must pass a zeroed buffer.
    for (size_t i = 0; i < 23; ++i) {
        sum += header[i];
    }
    header[23] = static_cast<uint8_t>(sum);
}

// One packet as a VXAV video frame: the header, on a key frame the codec
// record, the payload and the trailer.
void CFileSource::wrap(const AVPacket* packet, std::vector<uint8_t>& bytes)
{
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const AVStream* stream = m_format->streams[m_videoStream];
    // A packet without a presentation time falls back on its decode time, and without either it
    // gets time 0.
    const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const int64_t ms = pts != AV_NOPTS_VALUE ? av_rescale_q(pts - m_startPts, stream->time_base, AVRational{1, 1000}) : 0;
    // Key frames carry a four-byte record with codec and frame rate. A payload of 1000 bytes makes
    // 1036 bytes on a key frame and 1032 otherwise.
    const size_t extension = key ? 4 : 0;
    const size_t total = kHeaderSize + extension + static_cast<size_t>(packet->size) + kTrailerSize;
    bytes.assign(total, 0);
    uint8_t* header = bytes.data();
    writeHeader(header, key ? kKindI : kKindP, m_sequence++, total, ms, extension);
    if (key) {
        const uint8_t record[4] = {0x81, 0, m_codecCode, m_frameRate};
        std::memcpy(header + kHeaderSize, record, sizeof record);
    }
    std::memcpy(header + kHeaderSize + extension, packet->data, static_cast<size_t>(packet->size));
    uint8_t* trailer = header + total - kTrailerSize;
    std::memcpy(trailer, "vxav", 4);
    // The trailer repeats the total length from the header.
    putLe32(trailer + 4, static_cast<uint32_t>(total));
}

} // namespace VxPlay
} // namespace Orvik
