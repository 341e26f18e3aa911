#include "streampackage/mkv/MkvPacket.h"

#include <cstring>
#include <ctime>

#include "streampackage/core/AvcConvert.h"
#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

namespace {

enum : uint32_t {
    ebmlHeaderSize = 47,
    segmentHeaderSize = 12,
    seekHeadSize = 500,
    infoSize = 73,
    headAreaSize = 1000, // SeekHead, Info, Tracks and padding
    clusterHeaderSize = 18,
};

const char muxingApp[] = "Lavf55.33.100";

// Appends big-endian Matroska elements.
class CElements {
public:
    explicit CElements(std::vector<uint8_t>& out) : m_out(out) {}
    void id(uint32_t value)
    {
        int n = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
        uint(value, n);
    }
    void uint(uint64_t value, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i) {
            m_out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    // The 8-byte size form.
    void size8(uint64_t value)
    {
        m_out.push_back(0x01);
        uint(value, 7);
    }
    // An unsigned element of 4 bytes, or 8 when the value needs them.
    void number(uint32_t elementId, uint64_t value)
    {
        id(elementId);
        int bytes = value > 0xFFFFFFFFull ? 8 : 4;
        m_out.push_back(static_cast<uint8_t>(0x80 | bytes));
        uint(value, bytes);
    }
    void small(uint32_t elementId, uint32_t value, int bytes)
    {
        id(elementId);
        m_out.push_back(static_cast<uint8_t>(0x80 | bytes));
        uint(value, bytes);
    }
    void binary(uint32_t elementId, const void* data, uint32_t length);
    void voidElement(uint32_t total)
    {
        m_out.push_back(0xEC);
        size8(total - 9);
        m_out.insert(m_out.end(), total - 9, 0);
    }
    size_t size() const { return m_out.size(); }

private:
    std::vector<uint8_t>& m_out;
};

// Info: the time scale, a Duration (filled in at the flush, so that readers
// know the length without reading every cluster), the date and the apps.
void appendInfo(std::vector<uint8_t>& out, double durationMs)
{
    CElements e(out);
    e.id(0x1549A966);
    e.size8(61);
    e.small(0x2AD7B1, 1000000, 3);
    uint64_t bits = 0;
    std::memcpy(&bits, &durationMs, 8);
    e.id(0x4489);
    out.push_back(0x88);
    e.uint(bits, 8);
    // Nanoseconds since 2001-01-01 UTC.
    int64_t nanoseconds = (int64_t(time(nullptr)) - 978307200) * 1000000000;
    e.id(0x4461);
    out.push_back(0x88);
    e.uint(static_cast<uint64_t>(nanoseconds), 8);
    e.binary(0x4D80, muxingApp, 13);
    e.binary(0x5741, muxingApp, 13);
}

// The shortest EBML size of 1 to 4 bytes; its length.
int minimalSize(uint8_t* to, uint32_t value)
{
    if (value < 127) {
        to[0] = static_cast<uint8_t>(0x80 | value);
        return 1;
    }
    if (value < 0x3FFF) {
        return WriteBE16(to, 0x4000 | value);
    }
    if (value < 0x1FFFFF) {
        return WriteBE24(to, 0x200000 | value);
    }
    return WriteBE32(to, 0x10000000 | value);
}

void CElements::binary(uint32_t elementId, const void* data, uint32_t length)
{
    id(elementId);
    uint8_t size[4];
    int n = minimalSize(size, length);
    m_out.insert(m_out.end(), size, size + n);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_out.insert(m_out.end(), bytes, bytes + length);
}

bool isKey(int32_t subType)
{
    return subType == 0 || subType == 18 || subType == 20;
}

} // namespace

CMkvPacket::CMkvPacket(int32_t type, const SG_CREATE_PARAM* param)
    : CPackage(type, param), m_buffer(workBufferLimit, m_allocator)
{
    m_buffer.Allocate(workBufferSize);
}

int32_t CMkvPacket::Init()
{
    CSGAutoMutexLock lock(m_mutex);
    m_initialised = true;
    return SG_OK;
}

int32_t CMkvPacket::Start(const SG_START_PARAM*, uint32_t)
{
    CSGAutoMutexLock lock(m_mutex);
    if (m_buffer.Data() == nullptr) {
        return SG_ERR_ARGUMENT;
    }
    std::vector<uint8_t> head;
    head.reserve(ebmlHeaderSize + segmentHeaderSize + headAreaSize);
    CElements e(head);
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
    m_segmentData = head.size();
    // The SeekHead with its positions still 0, and the Info.
    e.id(0x114D9B74);
    head.push_back(0x80 | 51);
    for (uint32_t target : {0x1549A966u, 0x1654AE6Bu, 0x1C53BB6Bu}) {
        e.id(0x4DBB);
        head.push_back(0x8E);
        e.small(0x53AB, target, 4);
        e.small(0x53AC, 0, 4);
    }
    e.voidElement(static_cast<uint32_t>(m_segmentData + seekHeadSize - head.size()));
    appendInfo(head, 0);
    e.id(0x1654AE6B);
    head.resize(m_segmentData + headAreaSize);
    Output(head.data(), static_cast<uint32_t>(head.size()), 0, 0);
    m_end = m_segmentData + headAreaSize;
    m_started = true;
    return SG_OK;
}

void CMkvPacket::declareTrack(const SG_FRAME_INFO& frame, const uint8_t*& data, uint32_t& length)
{
    m_encodeType = frame.encodeType;
    m_width = frame.width;
    m_height = frame.height;
    m_codecPrivate.clear();
    if (frame.encodeType == 2 || frame.encodeType == 4) {
        if (m_sps.size() >= 4 && !m_pps.empty()) {
            const uint8_t head[] = {1, m_sps[1], m_sps[2], m_sps[3], 0xFF, 0xE1};
            m_codecPrivate.assign(head, head + sizeof(head));
            m_codecPrivate.push_back(static_cast<uint8_t>(m_sps.size() >> 8));
            m_codecPrivate.push_back(static_cast<uint8_t>(m_sps.size()));
            m_codecPrivate.insert(m_codecPrivate.end(), m_sps.begin(), m_sps.end());
            m_codecPrivate.push_back(1);
            m_codecPrivate.push_back(static_cast<uint8_t>(m_pps.size() >> 8));
            m_codecPrivate.push_back(static_cast<uint8_t>(m_pps.size()));
            m_codecPrivate.insert(m_codecPrivate.end(), m_pps.begin(), m_pps.end());
        }
    } else if (frame.encodeType == 1) {
        uint32_t begin = 0, end = 0;
        // From the visual object sequence or the visual object.
        static const uint8_t first[2] = {0xB0, 0xB5};
        if (FindMpeg4Config(data, length, first, 2, &begin, &end)) {
            m_codecPrivate.assign(data + begin, data + end);
            data += end;
            length -= end;
        }
    }
    // Info, Tracks and padding share 500 bytes: a configuration that would
    // not fit leaves the decoder to the in-band one.
    if (m_codecPrivate.size() > 300) {
        m_codecPrivate.clear();
    }
    m_declared = true;
}

void CMkvPacket::beginCluster()
{
    uint64_t at = m_clusters.empty() ? m_segmentData + headAreaSize
                                     : m_clusters.back().position + clusterHeaderSize + m_clusters.back().blockBytes;
    uint8_t header[clusterHeaderSize];
    WriteBE32(header, 0x1F43B675);
    header[4] = 0x01;
    std::memset(header + 5, 0, 7);
    header[12] = 0xE7;
    header[13] = 0x84;
    WriteBE32(header + 14, static_cast<uint32_t>(m_clusters.size() * 1000));
    Output(header, clusterHeaderSize, at, 0);
    m_clusters.push_back(Cluster {at, 0});
    m_clusterFirstFrame = m_frames;
    m_clusterRate = m_frameRate;
    m_end = at + clusterHeaderSize;
}

int32_t CMkvPacket::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
{
    CSGAutoMutexLock lock(m_mutex);
    if (frame == nullptr || frame->body == nullptr || frame->bodyLength == 0 || frame->frameType != 1) {
        return SG_ERR_ARGUMENT;
    }
    if (!m_started) {
        return SG_OK;
    }
    int32_t sub = frame->subType;
    if (sub != 0 && sub != 1 && sub != 2 && sub != 18 && sub != 19 && sub != 20) {
        return SG_OK;
    }
    bool key = isKey(sub);
    uint32_t rate = m_rate.Rate(*frame);
    bool avc = frame->encodeType == 2 || frame->encodeType == 4;
    if (avc && m_sps.empty()) {
        uint8_t sps[256], pps[256];
        uint32_t spsLength = ExtractSps(frame->body, frame->bodyLength, sps, sizeof(sps));
        uint32_t ppsLength = ExtractPps(frame->body, frame->bodyLength, pps, sizeof(pps));
        if (spsLength != 0 && spsLength < 256 && ppsLength != 0 && ppsLength < 256) {
            m_sps.assign(sps, sps + spsLength);
            m_pps.assign(pps, pps + ppsLength);
        }
    }
    const uint8_t* data = frame->body;
    uint32_t length = frame->bodyLength;
    if (!m_declared) {
        if (!key) {
            return SG_OK;
        }
        m_frameRate = rate;
        declareTrack(*frame, data, length);
    } else if (frame->encodeType != m_encodeType) {
        return SG_OK;
    }
    if (length == 0) {
        return SG_OK;
    }
    // Block: ID, size of up to 4 bytes, track, time, flags, then the data; a
    // three-byte start code becomes a four-byte length.
    uint64_t need = uint64_t(length) + (avc ? length / 3 + 4 : 0) + 16;
    m_buffer.Reset();
    if (need > workBufferLimit || m_buffer.Reserve(static_cast<uint32_t>(need)) != CSGBuffer::ok) {
        return SG_ERR_ARGUMENT;
    }
    uint8_t* block = m_buffer.Data();
    uint32_t headRoom = 9;
    uint32_t body = length;
    if (avc) {
        bool whole = true;
        body = ConvertToLengthPrefixed(data, length, block + headRoom, m_buffer.Capacity() - headRoom, &whole);
        if (!whole || body == 0 || body == 0xFFFFFFFFu) {
            return SG_ERR_ARGUMENT;
        }
    } else {
        std::memcpy(block + headRoom, data, length);
    }
    if (m_clusters.empty() || m_frames - m_clusterFirstFrame >= m_clusterRate) {
        m_frameRate = rate;
        beginCluster();
    }
    Cluster& cluster = m_clusters.back();
    uint32_t relative = static_cast<uint32_t>((m_frames - m_clusterFirstFrame) * 1000 / m_clusterRate);
    uint8_t head[9];
    uint32_t n = 0;
    head[n++] = 0xA3;
    n += minimalSize(head + n, body + 4);
    head[n++] = 0x81;
    n += WriteBE16(head + n, relative);
    head[n++] = key ? 0x80 : 0;
    uint8_t* start = block + headRoom - n;
    std::memcpy(start, head, n);
    if (key) {
        m_cues.push_back(Cue {cluster.position - m_segmentData,
                              static_cast<uint32_t>((m_clusters.size() - 1) * 1000 + relative),
                              6 + cluster.blockBytes});
    }
    uint32_t total = n + body;
    Output(start, total, m_end, 0);
    m_end += total;
    cluster.blockBytes += total;
    uint8_t size[8] = {0x01};
    uint64_t clusterSize = cluster.blockBytes + 6;
    for (int i = 0; i < 7; ++i) {
        size[1 + i] = static_cast<uint8_t>(clusterSize >> (8 * (6 - i)));
    }
    Output(size, 8, cluster.position + 4, 0);
    ++m_frames;
    return SG_OK;
}

int32_t CMkvPacket::Flush(uint32_t, uint32_t)
{
    CSGAutoMutexLock lock(m_mutex);
    if (!m_initialised) {
        return SG_ERR_ARGUMENT;
    }
    if (!m_started) {
        return SG_OK;
    }
    // Tracks: its size and the entry, then padding up to the first cluster.
    std::vector<uint8_t> entry;
    CElements t(entry);
    if (m_declared) {
        std::vector<uint8_t> body;
        CElements b(body);
        b.small(0xD7, 1, 1);
        b.small(0x73C5, 1, 1);
        b.small(0x83, 1, 1);
        char codec[16] = {};
        const char* name = m_encodeType == 1                         ? "V_MPEG4/ISO/ASP"
            : m_encodeType == 2 || m_encodeType == 4 ? "V_MPEG4/ISO/AVC"
                                                     : "";
        std::memcpy(codec, name, std::strlen(name));
        b.binary(0x86, codec, name[0] != 0 ? 16 : 0);
        b.small(0x23E383, static_cast<uint32_t>(1000000000ull / m_frameRate), 4);
        b.binary(0x22B59C, "und", 3);
        b.binary(0x63A2, m_codecPrivate.data(), static_cast<uint32_t>(m_codecPrivate.size()));
        b.id(0xE0);
        body.push_back(0x88);
        b.small(0xB0, m_width, 2);
        b.small(0xBA, m_height, 2);
        t.id(0xAE);
        t.size8(body.size());
        entry.insert(entry.end(), body.begin(), body.end());
    }
    uint64_t tracksAt = m_segmentData + seekHeadSize + infoSize;
    std::vector<uint8_t> tracks;
    CElements tr(tracks);
    tr.size8(entry.size());
    tracks.insert(tracks.end(), entry.begin(), entry.end());
    uint64_t areaLeft = m_segmentData + headAreaSize - (tracksAt + 4 + tracks.size());
    tr.voidElement(static_cast<uint32_t>(areaLeft));
    Output(tracks.data(), static_cast<uint32_t>(tracks.size()), tracksAt + 4, 0);

    // Info again with the duration: every cluster but the last holds one
    // second.
    std::vector<uint8_t> info;
    double duration = 0;
    if (!m_clusters.empty()) {
        duration = (m_clusters.size() - 1) * 1000.0 + double(m_frames - m_clusterFirstFrame) * 1000.0 / m_clusterRate;
    }
    appendInfo(info, duration);
    Output(info.data(), static_cast<uint32_t>(info.size()), m_segmentData + seekHeadSize, 0);

    // Cues after the last cluster.
    uint64_t cuesAt = m_clusters.empty() ? m_segmentData + headAreaSize
                                         : m_clusters.back().position + clusterHeaderSize + m_clusters.back().blockBytes;
    std::vector<uint8_t> points;
    CElements c(points);
    for (const Cue& cue : m_cues) {
        std::vector<uint8_t> positions;
        CElements p(positions);
        p.small(0xF7, 1, 1);
        p.number(0xF1, cue.clusterPosition);
        if (cue.relative > 0xFFFF) {
            p.number(0xF0, cue.relative);
        } else {
            p.small(0xF0, static_cast<uint32_t>(cue.relative), 2);
        }
        std::vector<uint8_t> point;
        CElements q(point);
        q.small(0xB3, cue.time, 4);
        q.id(0xB7);
        point.push_back(static_cast<uint8_t>(0x80 | positions.size()));
        point.insert(point.end(), positions.begin(), positions.end());
        c.id(0xBB);
        points.push_back(static_cast<uint8_t>(0x80 | point.size()));
        points.insert(points.end(), point.begin(), point.end());
    }
    std::vector<uint8_t> cues;
    CElements cu(cues);
    cu.id(0x1C53BB6B);
    cu.size8(points.size());
    cues.insert(cues.end(), points.begin(), points.end());
    Output(cues.data(), static_cast<uint32_t>(cues.size()), cuesAt, 0);

    // The SeekHead again with the positions of Info, Tracks and Cues; the
    // last takes 8 bytes past 4 GiB.
    const uint64_t targets[3] = {seekHeadSize, seekHeadSize + infoSize, cuesAt - m_segmentData};
    const uint32_t ids[3] = {0x1549A966u, 0x1654AE6Bu, 0x1C53BB6Bu};
    std::vector<uint8_t> seeks;
    CElements s(seeks);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> seek;
        CElements k(seek);
        k.small(0x53AB, ids[i], 4);
        k.number(0x53AC, targets[i]);
        s.id(0x4DBB);
        seeks.push_back(static_cast<uint8_t>(0x80 | seek.size()));
        seeks.insert(seeks.end(), seek.begin(), seek.end());
    }
    std::vector<uint8_t> seekHead;
    CElements h(seekHead);
    h.id(0x114D9B74);
    seekHead.push_back(static_cast<uint8_t>(0x80 | seeks.size()));
    seekHead.insert(seekHead.end(), seeks.begin(), seeks.end());
    h.voidElement(static_cast<uint32_t>(seekHeadSize - seekHead.size()));
    Output(seekHead.data(), static_cast<uint32_t>(seekHead.size()), m_segmentData, 0);
    uint8_t size[8] = {0x01};
    uint64_t segmentSize = cuesAt + cues.size() - m_segmentData;
    for (int i = 0; i < 7; ++i) {
        size[1 + i] = static_cast<uint8_t>(segmentSize >> (8 * (6 - i)));
    }
    Output(size, 8, m_segmentData - 8, 0);
    return SG_OK;
}

} // namespace StreamPackage
} // namespace Orvik
