#include "streampackage/mkv/MkvPacket.h"

#include <cstring>
#include <ctime>
#include <new>

#include "streampackage/core/AvcConvert.h"
#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

namespace {

enum : uint32_t {
    segmentHeaderSize = 12,
    headAreaSize = 1000, // SeekHead, Info, Tracks and padding
    clusterHeaderSize = 18,
    blockHeadRoom = 9, // the longest SimpleBlock head
    cuePointLimit = 33,
    // What is left of the 500 bytes for Info (73), the Tracks ID and size,
    // both entries (64 bytes each without the video's codec private data)
    // and a Void of at least 9 bytes, less two for the private data's size.
    maxVideoPrivate = 500 - 73 - 12 - 64 - 64 - 9 - 2,
    aacFrameSamples = 1024,
    aacPriming = 1024,
};

// The first sound is placed by its time against the first picture's within
// this many milliseconds.
const int32_t maxSoundStart = 1000;

const char muxingApp[] = "Lavf55.33.100";

// The bytes of the shortest EBML size of 1 to 4 bytes.
int minimalSizeLength(uint32_t value)
{
    return value < 127 ? 1 : value < 0x3FFF ? 2 : value < 0x1FFFFF ? 3 : 4;
}

int minimalSize(uint8_t* to, uint32_t value)
{
    switch (minimalSizeLength(value)) {
    case 1:
        to[0] = static_cast<uint8_t>(0x80 | value);
        return 1;
    case 2:
        return WriteBE16(to, 0x4000 | value);
    case 3:
        return WriteBE24(to, 0x200000 | value);
    default:
        return WriteBE32(to, 0x10000000 | value);
    }
}

// The 8-byte size form.
void size8At(uint8_t* to, uint64_t value)
{
    to[0] = 0x01;
    for (int i = 0; i < 7; ++i) {
        to[1 + i] = static_cast<uint8_t>(value >> (8 * (6 - i)));
    }
}

// Sequential big-endian writing of Matroska elements into a buffer.
class CEbmlWriter {
public:
    explicit CEbmlWriter(uint8_t* buffer) : m_start(buffer), m_at(buffer) {}
    void byte(uint32_t value) { *m_at++ = static_cast<uint8_t>(value); }
    void id(uint32_t value)
    {
        int n = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
        uint(value, n);
    }
    void uint(uint64_t value, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i) {
            byte(static_cast<uint32_t>(value >> (8 * i)));
        }
    }
    void size8(uint64_t value)
    {
        size8At(m_at, value);
        m_at += 8;
    }
    // An unsigned element of 4 bytes, or 8 when the value needs them.
    void number(uint32_t elementId, uint64_t value)
    {
        id(elementId);
        int bytes = value > 0xFFFFFFFFull ? 8 : 4;
        byte(0x80 | bytes);
        uint(value, bytes);
    }
    void small(uint32_t elementId, uint32_t value, int bytes)
    {
        id(elementId);
        byte(0x80 | bytes);
        uint(value, bytes);
    }
    void binary(uint32_t elementId, const void* data, uint32_t length)
    {
        id(elementId);
        m_at += minimalSize(m_at, length);
        if (length > 0) {
            std::memcpy(m_at, data, length);
            m_at += length;
        }
    }
    void voidElement(uint64_t total)
    {
        byte(0xEC);
        size8(total - 9);
        std::memset(m_at, 0, total - 9);
        m_at += total - 9;
    }
    // Leaves room for a field written later; where it is.
    uint8_t* skip(uint32_t n)
    {
        uint8_t* at = m_at;
        m_at += n;
        return at;
    }
    uint8_t* at() const { return m_at; }
    uint32_t count() const { return static_cast<uint32_t>(m_at - m_start); }

private:
    uint8_t* m_start;
    uint8_t* m_at;
};

bool isKey(int32_t subType)
{
    return subType == 0 || subType == 18 || subType == 20;
}

const uint32_t infoId = 0x1549A966;
const uint32_t tracksId = 0x1654AE6B;
const uint32_t cuesId = 0x1C53BB6B;

} // namespace

// ---- element objects

uint32_t CBasicatom::Write(uint8_t* buffer)
{
    uint32_t header = WriteHeader(buffer);
    return header + WriteData(buffer + header);
}

uint32_t CBasicatom::WriteHeader(uint8_t* buffer)
{
    std::memset(buffer, 0, 4);
    return 4;
}

void CTracks::Set(int kind, const void* description)
{
    if (description == nullptr) {
        return;
    }
    // The fields both kinds of entry carry.
    auto takeCommon = [this](const auto& track) {
        m_number = track.number;
        m_uid = track.uid;
        m_type = track.type;
        m_codecId = track.codecId;
        m_codecPrivate.assign(track.codecPrivate, track.codecPrivate + track.codecPrivateLength);
    };
    if (kind == mkvTrackVideo) {
        const MkvVideoTrack& track = *static_cast<const MkvVideoTrack*>(description);
        takeCommon(track);
        m_defaultDuration = track.defaultDuration;
        m_width = track.width;
        m_height = track.height;
    } else if (kind == mkvTrackAudio) {
        const MkvAudioTrack& track = *static_cast<const MkvAudioTrack*>(description);
        takeCommon(track);
        m_samplingFrequency = track.samplingFrequency;
        m_channels = track.channels;
        m_bitDepth = track.bitDepth;
    } else {
        return;
    }
    m_kind = kind;
}

uint32_t CTracks::WriteHeader(uint8_t* buffer)
{
    m_size = 0;
    m_lastItem = 0;
    return WriteBE32(buffer, tracksId);
}

uint32_t CTracks::WriteData(uint8_t* buffer)
{
    m_lastItem = m_kind == mkvTrackVideo ? writeVideo(buffer) : m_kind == mkvTrackAudio ? writeAudio(buffer) : 0;
    return m_lastItem;
}

namespace {

// The name and a zero byte in 16 bytes; nothing for a codec without a name.
void putCodecId(CEbmlWriter& e, const std::string& name)
{
    char codec[16] = {};
    std::memcpy(codec, name.data(), name.size() < sizeof(codec) ? name.size() : sizeof(codec));
    e.binary(0x86, codec, name.empty() ? 0 : sizeof(codec));
}

} // namespace

uint32_t CTracks::writeVideo(uint8_t* buffer)
{
    CEbmlWriter e(buffer);
    e.id(0xAE);
    uint8_t* size = e.skip(8);
    uint8_t* body = e.at();
    e.small(0xD7, m_number, 1);
    e.small(0x73C5, m_uid, 1);
    e.small(0x83, m_type, 1);
    putCodecId(e, m_codecId);
    e.small(0x23E383, m_defaultDuration, 4);
    e.binary(0x22B59C, "und", 3);
    e.binary(0x63A2, m_codecPrivate.data(), static_cast<uint32_t>(m_codecPrivate.size()));
    e.id(0xE0);
    e.byte(0x88);
    e.small(0xB0, m_width, 2);
    e.small(0xBA, m_height, 2);
    size8At(size, static_cast<uint64_t>(e.at() - body));
    return e.count();
}

uint32_t CTracks::writeAudio(uint8_t* buffer)
{
    CEbmlWriter e(buffer);
    e.id(0xAE);
    uint8_t* size = e.skip(8);
    uint8_t* body = e.at();
    e.small(0xD7, m_number, 1);
    e.small(0x73C5, m_uid, 1);
    e.small(0x9C, 0, 1);
    e.small(0x83, m_type, 1);
    putCodecId(e, m_codecId);
    e.binary(0x63A2, m_codecPrivate.data(), static_cast<uint32_t>(m_codecPrivate.size()));
    e.id(0xE1);
    uint8_t* audioSize = e.skip(1);
    uint8_t* audio = e.at();
    uint64_t bits = 0;
    std::memcpy(&bits, &m_samplingFrequency, 8);
    e.id(0xB5);
    e.byte(0x88);
    e.uint(bits, 8);
    e.small(0x9F, m_channels, 1);
    e.small(0x6264, m_bitDepth, 1);
    *audioSize = static_cast<uint8_t>(0x80 | (e.at() - audio));
    size8At(size, static_cast<uint64_t>(e.at() - body));
    return e.count();
}

// Nanoseconds since 2001-01-01 UTC.
CSegInfo::CSegInfo() : m_date((int64_t(time(nullptr)) - 978307200) * 1000000000) {}

// With a Duration (0 until the flush), 73 bytes: without it ffprobe reports no length for a whole recording (N/A).
uint32_t CSegInfo::Write(uint8_t* buffer)
{
    CEbmlWriter e(buffer);
    e.id(infoId);
    e.size8(61);
    e.small(0x2AD7B1, 1000000, 3);
    uint64_t bits = 0;
    std::memcpy(&bits, &m_duration, 8);
    e.id(0x4489);
    e.byte(0x88);
    e.uint(bits, 8);
    e.id(0x4461);
    e.byte(0x88);
    e.uint(static_cast<uint64_t>(m_date), 8);
    e.binary(0x4D80, muxingApp, 13);
    e.binary(0x5741, muxingApp, 13);
    m_size = e.count();
    return m_size;
}

void CMetaseekBox::SetPositions(uint64_t info, uint64_t tracks, uint64_t cues)
{
    m_positions[0] = info;
    m_positions[1] = tracks;
    m_positions[2] = cues;
}

// A position past 4 GiB takes 8 bytes.
uint32_t CMetaseekBox::WriteData(uint8_t* buffer)
{
    const uint32_t ids[3] = {infoId, tracksId, cuesId};
    CEbmlWriter e(buffer);
    for (int i = 0; i < 3; ++i) {
        e.id(0x4DBB);
        uint8_t* size = e.skip(1);
        uint8_t* seek = e.at();
        e.small(0x53AB, ids[i], 4);
        e.number(0x53AC, m_positions[i]);
        *size = static_cast<uint8_t>(0x80 | (e.at() - seek));
    }
    return e.count();
}

uint32_t CMetaseekBox::Write(uint8_t* buffer)
{
    uint32_t at = WriteBE32(buffer, 0x114D9B74);
    uint32_t entries = WriteData(buffer + at + 1);
    buffer[at] = static_cast<uint8_t>(0x80 | entries);
    at += 1 + entries;
    CEbmlWriter(buffer + at).voidElement(size - at);
    m_size = size;
    return m_size;
}

void CClusters::SetItem(int track, const void* record)
{
    if (record == nullptr) {
        return;
    }
    m_track = static_cast<uint32_t>(track);
    m_block = *static_cast<const MkvBlock*>(record);
    m_lastItem = 0;
}

uint32_t CClusters::WriteHeader(uint8_t* buffer)
{
    m_blockBytes = 0;
    m_lastItem = 0;
    return WriteBE32(buffer, 0x1F43B675);
}

uint32_t CClusters::HeadLength() const
{
    return 1 + minimalSizeLength(m_block.length + 4) + 4;
}

uint32_t CClusters::WriteData(uint8_t* buffer)
{
    uint32_t head = HeadLength();
    if (buffer + head != m_block.data && m_block.length > 0) {
        std::memmove(buffer + head, m_block.data, m_block.length);
    }
    uint32_t n = 0;
    buffer[n++] = 0xA3;
    n += minimalSize(buffer + n, m_block.length + 4);
    buffer[n++] = static_cast<uint8_t>(0x80 | m_track);
    n += WriteBE16(buffer + n, static_cast<uint16_t>(m_block.relativeTime));
    buffer[n++] = m_block.flags;
    m_lastItem = head + m_block.length;
    return m_lastItem;
}

// ---- the writer

CMkvPacket::CMkvPacket(int32_t type, const SG_CREATE_PARAM* param)
    : CPackage(type, param), m_buffer(workBufferLimit, m_allocator)
{
    m_buffer.Allocate(workBufferSize);
}

int32_t CMkvPacket::Init()
{
    CSGAutoMutexLock lock(m_mutex);
    if (!m_clusters) {
        m_clusters.reset(new (std::nothrow) CClusters);
    }
    if (!m_seekHead) {
        m_seekHead.reset(new (std::nothrow) CMetaseekBox);
    }
    if (!m_info) {
        m_info.reset(new (std::nothrow) CSegInfo);
    }
    for (std::unique_ptr<CTracks>* tracks : {&m_videoTrack, &m_audioTrack, &m_tracks}) {
        if (!*tracks) {
            tracks->reset(new (std::nothrow) CTracks);
        }
    }
    return SG_OK;
}

bool CMkvPacket::haveElements() const
{
    return m_clusters && m_seekHead && m_info && m_videoTrack && m_audioTrack && m_tracks;
}

int32_t CMkvPacket::Start(const SG_START_PARAM*, uint32_t)
{
    CSGAutoMutexLock lock(m_mutex);
    if (m_buffer.Data() == nullptr || !haveElements()) {
        return SG_ERR_ARGUMENT;
    }
    uint8_t* head = m_buffer.Data();
    CEbmlWriter e(head);
    e.id(0x1A45DFA3);
    e.size8(35);
    e.small(0x4286, 1, 1);
    e.small(0x42F7, 1, 1);
    e.small(0x42F2, 4, 1);
    e.small(0x42F3, 8, 1);
    e.binary(0x4282, "matroska", 8);
    e.small(0x4287, 4, 1);
    e.small(0x4285, 2, 1);
    e.id(0x18538067);
    e.size8(0);
    m_segmentData = e.count();
    // The SeekHead with its positions still 0, the Info, the Tracks ID.
    uint32_t at = e.count();
    m_seekHead->SetPositions(0, 0, 0);
    at += m_seekHead->Write(head + at);
    m_info->SetDuration(0);
    at += m_info->Write(head + at);
    at += m_tracks->WriteHeader(head + at);
    uint32_t headSize = static_cast<uint32_t>(m_segmentData) + headAreaSize;
    std::memset(head + at, 0, headSize - at);
    Output(head, headSize, 0, 0);
    m_end = headSize;
    m_started = true;
    return SG_OK;
}

void CMkvPacket::declareTrack(const SG_FRAME_INFO& frame, const uint8_t*& data, uint32_t& length)
{
    m_encodeType = frame.encodeType;
    std::vector<uint8_t> codecPrivate;
    if (frame.encodeType == 2 || frame.encodeType == 4) {
        if (m_sps.size() >= 4 && !m_pps.empty()) {
            const uint8_t head[] = {1, m_sps[1], m_sps[2], m_sps[3], 0xFF, 0xE1};
            codecPrivate.assign(head, head + sizeof(head));
            codecPrivate.push_back(static_cast<uint8_t>(m_sps.size() >> 8));
            codecPrivate.push_back(static_cast<uint8_t>(m_sps.size()));
            codecPrivate.insert(codecPrivate.end(), m_sps.begin(), m_sps.end());
            codecPrivate.push_back(1);
            codecPrivate.push_back(static_cast<uint8_t>(m_pps.size() >> 8));
            codecPrivate.push_back(static_cast<uint8_t>(m_pps.size()));
            codecPrivate.insert(codecPrivate.end(), m_pps.begin(), m_pps.end());
        }
    } else if (frame.encodeType == 1) {
        uint32_t begin = 0, end = 0;
        // From the visual object sequence or the visual object to the next start code 00 00 01 B3 or B6: ended
        // at any 0xB6 byte, a configuration holding one was cut short.
        static const uint8_t first[2] = {0xB0, 0xB5};
        if (FindMpeg4Config(data, length, first, 2, &begin, &end)) {
            codecPrivate.assign(data + begin, data + end);
            data += end;
            length -= end;
        }
    }
    // Info, Tracks with both entries and padding share 500 bytes: a
    // configuration that would not fit leaves the decoder to the in-band one.
    if (codecPrivate.size() > maxVideoPrivate) {
        codecPrivate.clear();
    }
    const char* codec = frame.encodeType == 1                       ? "V_MPEG4/ISO/ASP"
        : frame.encodeType == 2 || frame.encodeType == 4 ? "V_MPEG4/ISO/AVC"
                                                         : "";
    // Track number 1, UID 1, type 1 (video).
    MkvVideoTrack track {1, 1, 1, codec, codecPrivate.data(), static_cast<uint32_t>(codecPrivate.size()),
                         static_cast<uint32_t>(1000000000ull / m_frameRate), frame.width, frame.height};
    m_videoTrack->Set(mkvTrackVideo, &track);
    m_declared = true;
    m_videoStamp = frame.timestamp;
}

void CMkvPacket::declareAudio(const SG_FRAME_INFO& frame, const uint8_t* adts)
{
    // AudioSpecificConfig: object type (the ADTS profile + 1), frequency
    // index, channel configuration.
    const uint32_t objectType = (adts[2] >> 6) + 1u;
    const uint32_t index = (adts[2] >> 2) & 0xF;
    const uint32_t configuration = ((adts[2] & 1u) << 2) | (adts[3] >> 6);
    const uint8_t config[2] = {static_cast<uint8_t>(objectType << 3 | index >> 1),
                               static_cast<uint8_t>((index & 1) << 7 | configuration << 3)};
    m_audioRate = AacSampleRate(index) != 0 ? AacSampleRate(index) : frame.sampleRate;
    const uint32_t channels = configuration == 7 ? 8 : configuration != 0 ? configuration : frame.channels;
    const uint32_t bits = frame.bitsPerSample == 0 || frame.bitsPerSample > 16 ? 16 : frame.bitsPerSample;
    // Track number 2, UID 2, type 2 (audio).
    MkvAudioTrack track {2, 2, 2, "A_AAC", config, sizeof(config), double(m_audioRate), channels, bits};
    m_audioTrack->Set(mkvTrackAudio, &track);
    m_audioDeclared = true;
    // The first sound's time against the first picture's places the track;
    // clocks further apart than a second are not taken to agree. Without
    // times it starts with the last picture.
    m_audioStartMs = m_lastVideoMs;
    if (frame.timestamp != 0 && m_videoStamp != 0) {
        int32_t lead = static_cast<int32_t>(frame.timestamp - m_videoStamp);
        m_audioStartMs = lead >= -maxSoundStart && lead <= maxSoundStart ? lead : 0;
    }
}

uint64_t CMkvPacket::clustersEnd() const
{
    if (m_clusterTable.empty()) {
        return m_segmentData + headAreaSize;
    }
    const Cluster& last = m_clusterTable.back();
    return last.position + 12 + last.size;
}

void CMkvPacket::beginCluster()
{
    uint64_t at = clustersEnd();
    uint8_t header[clusterHeaderSize];
    uint32_t n = m_clusters->WriteHeader(header);
    size8At(header + n, 0);
    header[12] = 0xE7;
    header[13] = 0x84;
    WriteBE32(header + 14, static_cast<uint32_t>(m_clusterTable.size() * 1000));
    Output(header, clusterHeaderSize, at, 0);
    m_clusterTable.push_back(Cluster {at, m_clusters->GetSize()});
    m_clusterFirstFrame = m_frames;
    m_clusterRate = m_frameRate;
    m_end = at + clusterHeaderSize;
}

void CMkvPacket::writeBlock(uint32_t track, int16_t relative, uint8_t flags, uint32_t length)
{
    Cluster& cluster = m_clusterTable.back();
    uint8_t* payload = m_buffer.Data() + blockHeadRoom;
    MkvBlock block {relative, flags, payload, length};
    m_clusters->SetItem(static_cast<int>(track), &block);
    uint8_t* start = payload - m_clusters->HeadLength();
    uint32_t total = m_clusters->WriteData(start);
    Output(start, total, m_end, 0);
    m_end += total;
    m_clusters->AddItemSize();
    cluster.size = m_clusters->GetSize();
    uint8_t size[8];
    size8At(size, cluster.size);
    Output(size, 8, cluster.position + 4, 0);
}

int32_t CMkvPacket::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
{
    CSGAutoMutexLock lock(m_mutex);
    if (frame == nullptr || frame->body == nullptr || frame->bodyLength == 0) {
        return SG_ERR_ARGUMENT;
    }
    if (frame->frameType == 2) {
        return inputAudio(*frame);
    }
    if (frame->frameType != 1) {
        return SG_ERR_ARGUMENT;
    }
    return inputVideo(*frame);
}

int32_t CMkvPacket::inputVideo(const SG_FRAME_INFO& frame)
{
    if (!m_started) {
        return SG_OK;
    }
    int32_t sub = frame.subType;
    if (sub != 0 && sub != 1 && sub != 2 && sub != 18 && sub != 19 && sub != 20) {
        return SG_OK;
    }
    bool key = isKey(sub);
    uint32_t rate = m_rate.Rate(frame);
    bool avc = frame.encodeType == 2 || frame.encodeType == 4;
    if (avc && m_sps.empty()) {
        uint8_t sps[256], pps[256];
        uint32_t spsLength = ExtractSps(frame.body, frame.bodyLength, sps, sizeof(sps));
        uint32_t ppsLength = ExtractPps(frame.body, frame.bodyLength, pps, sizeof(pps));
        if (spsLength != 0 && spsLength < 256 && ppsLength != 0 && ppsLength < 256) {
            m_sps.assign(sps, sps + spsLength);
            m_pps.assign(pps, pps + ppsLength);
        }
    }
    const uint8_t* data = frame.body;
    uint32_t length = frame.bodyLength;
    if (!m_declared) {
        if (!key) {
            return SG_OK;
        }
        m_frameRate = rate;
        declareTrack(frame, data, length);
    } else if (frame.encodeType != m_encodeType) {
        return SG_OK;
    }
    if (length == 0) {
        return SG_OK;
    }
    // The data goes after room for the longest SimpleBlock head, so that the
    // head is put right in front of it; a three-byte start code becomes a
    // four-byte length.
    uint64_t need = uint64_t(length) + (avc ? length / 3 + 4 : 0) + 16;
    m_buffer.Reset();
    if (need > workBufferLimit || m_buffer.Reserve(static_cast<uint32_t>(need)) != CSGBuffer::ok) {
        return SG_ERR_ARGUMENT;
    }
    uint8_t* payload = m_buffer.Data() + blockHeadRoom;
    uint32_t body = length;
    if (avc) {
        bool whole = true;
        body = ConvertToLengthPrefixed(data, length, payload, m_buffer.Capacity() - blockHeadRoom, &whole);
        if (!whole || body == 0 || body == 0xFFFFFFFFu) {
            return SG_ERR_ARGUMENT;
        }
    } else {
        std::memcpy(payload, data, length);
    }
    if (m_clusterTable.empty() || m_frames - m_clusterFirstFrame >= m_clusterRate) {
        m_frameRate = rate;
        beginCluster();
    }
    const Cluster& cluster = m_clusterTable.back();
    uint32_t relative = static_cast<uint32_t>((m_frames - m_clusterFirstFrame) * 1000 / m_clusterRate);
    if (key) {
        // The block starts after the cluster's Timecode and the blocks before it.
        m_cues.push_back(Cue {cluster.position - m_segmentData,
                              static_cast<uint32_t>((m_clusterTable.size() - 1) * 1000 + relative),
                              m_clusters->GetSize()});
    }
    // B frames (sub type 2) are no key frames: flagged 0x80, a reader seeks to one and decodes it broken.
    writeBlock(1, static_cast<int16_t>(relative), static_cast<uint8_t>(key ? 0x80 : 0), body);
    m_lastVideoMs = (m_clusterTable.size() - 1) * 1000.0 + relative;
    ++m_frames;
    return SG_OK;
}

int32_t CMkvPacket::inputAudio(const SG_FRAME_INFO& frame)
{
    if (frame.encodeType != 26) {
        return SG_ERR_ARGUMENT;
    }
    // Sound before the first picture has nothing to be placed against.
    if (!m_started || !m_declared) {
        return SG_OK;
    }
    // One block per ADTS frame, its header taken off: an A_AAC block holds
    // one raw frame, so an ADTS frame of several is refused.
    for (uint32_t at = 0; at + 7 <= frame.bodyLength;) {
        const uint8_t* adts = frame.body + at;
        const uint32_t frameLength = (uint32_t(adts[3] & 3) << 11) | (uint32_t(adts[4]) << 3) | (adts[5] >> 5);
        const uint32_t headerLength = (adts[1] & 1) != 0 ? 7 : 9;
        if (adts[0] != 0xFF || (adts[1] & 0xF6) != 0xF0 || (adts[6] & 3) != 0 || frameLength <= headerLength
            || frameLength > frame.bodyLength - at) {
            return SG_ERR_ARGUMENT;
        }
        if (!m_audioDeclared) {
            declareAudio(frame, adts);
        }
        // The decoder's output begins the encoder's priming (1024 samples)
        // after the frame's time: each block goes that much earlier, as the
        // MP4 writer's edit list skips them.
        const double ms = m_audioStartMs
            + (double(m_audioSamples) - aacPriming) * 1000.0 / (m_audioRate != 0 ? m_audioRate : 1);
        m_audioSamples += aacFrameSamples;
        const double relative = ms - (m_clusterTable.size() - 1) * 1000.0;
        const uint32_t length = frameLength - headerLength;
        m_buffer.Reset();
        if (relative < -32768 || relative > 32767 || m_buffer.Reserve(length + 16) != CSGBuffer::ok) {
            return SG_ERR_ARGUMENT;
        }
        std::memcpy(m_buffer.Data() + blockHeadRoom, adts + headerLength, length);
        writeBlock(2, static_cast<int16_t>(relative < 0 ? relative - 0.5 : relative + 0.5), 0x80, length);
        at += frameLength;
    }
    return SG_OK;
}

int32_t CMkvPacket::Flush(uint32_t, uint32_t)
{
    CSGAutoMutexLock lock(m_mutex);
    if (!haveElements()) {
        return SG_ERR_ARGUMENT;
    }
    if (!m_started) {
        return SG_OK;
    }
    uint8_t* area = m_buffer.Data();
    uint64_t infoAt = m_segmentData + m_seekHead->GetSize();
    uint64_t tracksAt = infoAt + m_info->GetSize();

    // Tracks: its ID, its size and the entries (the audio one when sound was
    // declared), then padding up to the first cluster.
    m_videoTrack->SetDefaultDuration(static_cast<uint32_t>(1000000000ull / m_frameRate));
    uint32_t n = m_tracks->WriteHeader(area);
    uint32_t entries = 0;
    for (CTracks* entry : {m_videoTrack.get(), m_audioTrack.get()}) {
        entries += entry->WriteData(area + n + 8 + entries);
        m_tracks->AddItemSize(*entry);
    }
    size8At(area + n, entries);
    n += 8 + entries;
    uint64_t areaLeft = m_segmentData + headAreaSize - (tracksAt + m_tracks->GetSize());
    CEbmlWriter(area + n).voidElement(areaLeft);
    n += static_cast<uint32_t>(areaLeft);
    Output(area, n, tracksAt, 0);

    // Info again with the duration: every cluster but the last holds one
    // second.
    double duration = 0;
    if (!m_clusterTable.empty()) {
        duration =
            (m_clusterTable.size() - 1) * 1000.0 + double(m_frames - m_clusterFirstFrame) * 1000.0 / m_clusterRate;
    }
    m_info->SetDuration(duration);
    uint32_t info = m_info->Write(area);
    Output(area, info, infoAt, 0);

    // Cues after the last cluster.
    uint64_t cuesAt = clustersEnd();
    std::vector<uint8_t> cues(segmentHeaderSize + cuePointLimit * m_cues.size());
    CEbmlWriter c(cues.data());
    c.id(cuesId);
    uint8_t* cuesSize = c.skip(8);
    for (const Cue& cue : m_cues) {
        c.id(0xBB);
        uint8_t* pointSize = c.skip(1);
        uint8_t* point = c.at();
        c.small(0xB3, cue.time, 4);
        c.id(0xB7);
        uint8_t* positionsSize = c.skip(1);
        uint8_t* positions = c.at();
        c.small(0xF7, 1, 1);
        c.number(0xF1, cue.clusterPosition);
        if (cue.relative > 0xFFFF) {
            c.number(0xF0, cue.relative);
        } else {
            c.small(0xF0, static_cast<uint32_t>(cue.relative), 2);
        }
        *positionsSize = static_cast<uint8_t>(0x80 | (c.at() - positions));
        *pointSize = static_cast<uint8_t>(0x80 | (c.at() - point));
    }
    size8At(cuesSize, c.count() - segmentHeaderSize);
    Output(cues.data(), c.count(), cuesAt, 0);

    // The SeekHead again with the positions of Info, Tracks and Cues.
    m_seekHead->SetPositions(infoAt - m_segmentData, tracksAt - m_segmentData, cuesAt - m_segmentData);
    uint32_t seekHead = m_seekHead->Write(area);
    Output(area, seekHead, m_segmentData, 0);
    uint8_t size[8];
    size8At(size, cuesAt + c.count() - m_segmentData);
    Output(size, 8, m_segmentData - 8, 0);
    return SG_OK;
}

} // namespace StreamPackage
} // namespace Orvik
