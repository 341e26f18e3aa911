/*
 * Rebuilds whole video frames from single transport stream packets. PutPacket passes each packet
 * to demux, which learns the PMT's PID from the PAT and the streams from the PMT, keeps the clock,
 * and hands on PES payload. Payload of the first listed stream goes to assemble, which collects it
 * in one growing buffer until a boundary shows; finish then marks the leading m_finished bytes as
 * the frame and reads its type and size. The next PutPacket removes that frame, so it has to be
 * read before. An error drops the partial frame but keeps the tables and the clock.
 */
#include "streamsvr/media/streamparser/Ts2Frame.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "streamsvr/media/streamparser/H264Header.h"
#include "streamsvr/media/streamparser/MpegMux.h"
#include "streamsvr/media/streamparser/Mpeg2Header.h"
#include "streamsvr/media/streamparser/Mpeg4Header.h"
#include "streamsvr/protocol/StreamSeparator.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// Must not be zero: append grows the buffer by doubling.
const size_t initialCapacity = 512 * 1024;

enum {
    demuxError = -1,
    demuxOtherPid = -2,
    demuxNoPayload = 0,
    demuxPayload = 1,
};

enum : uint16_t {
    patPid = 0,
    sdtPid = 0x11,
    firstPmtPid = 32,
    noPcrPid = 0x1FFF,
};

int streamKindOf(int streamType)
{
    switch (streamType) {
    case 0x10:
        return CTs2Frame::kindMpeg4;
    case 0x1B:
        return CTs2Frame::kindH264;
    case 0x02:
        return CTs2Frame::kindMpeg2;
    case 0x03:
        return CTs2Frame::kindMpegAudio;
    default:
        return CTs2Frame::kindOther;
    }
}

uint16_t pidAt(const uint8_t* at)
{
    return static_cast<uint16_t>((at[0] & 0x1F) << 8 | at[1]);
}

// The upper four bits are flags or reserved: B0 0D gives 13.
size_t length12At(const uint8_t* at)
{
    return static_cast<size_t>((at[0] & 0x0F) << 8 | at[1]);
}

// The section a payload unit start points at, within the payload; the
// bytes from table_id to the CRC, or null when it does not fit. sectionSize
// gets 3 + section_length.
const uint8_t* sectionOf(const uint8_t* data, size_t size, size_t minimumLength, size_t& sectionSize)
{
    // data[0] is the pointer field, the number of bytes to skip before the section. The 4 covers
    // that byte, table_id and the two length bytes, so the length can be read before the section's
    // full size is checked.
    if (size < 1 || static_cast<size_t>(data[0]) + 4 > size) {
        return nullptr;
    }
    const uint8_t* section = data + 1 + data[0];
    size_t room = size - 1 - data[0];
    size_t length = length12At(section + 1);
    if (length < minimumLength || 3 + length > room) {
        return nullptr;
    }
    sectionSize = 3 + length;
    return section;
}

// The first NAL unit of type 1 to 5 (slice) or `type` behind a three-byte
// start code in [from, end); its header byte, or null.
const uint8_t* findNal(const uint8_t* from, const uint8_t* end, int firstType, int lastType)
{
    // A header byte must follow the start code, hence at + 3 < end. A four-byte start code matches
    // too, from its second zero.
    for (const uint8_t* at = from; at + 3 < end; ++at) {
        if (at[0] == 0 && at[1] == 0 && at[2] == 1) {
            int type = at[3] & 0x1F;
            if (type >= firstType && type <= lastType) {
                return at + 3;
            }
        }
    }
    return nullptr;
}

const uint8_t* findStartCode(const uint8_t* from, const uint8_t* end, uint8_t code)
{
    for (const uint8_t* at = from; at + 3 < end; ++at) {
        if (at[0] == 0 && at[1] == 0 && at[2] == 1 && at[3] == code) {
            return at;
        }
    }
    return nullptr;
}

} // namespace

// m_pmtPid 0 and m_streamCount 0 mean that no PAT or PMT was taken yet; noPcrPid keeps demux from
// reading a clock until a PMT names its PID.
CTs2Frame::CTs2Frame()
    : m_pmtPid(0),
      m_pcrPid(noPcrPid),
      m_streams(),
      m_streamCount(0),
      m_streamTime(0),
      m_capacity(0),
      m_length(0),
      m_finished(0),
      m_pesPending(false),
      m_pesStart(0),
      m_scanFrom(0),
      m_timeBeforePes(0),
      m_nextTime(0),
      m_frameTime(0),
      m_kind(0),
      m_frameType('P'),
      m_width(0),
      m_height(0),
      m_progressive(1)
{
}

CTs2Frame::~CTs2Frame() = default;

int CTs2Frame::parsePat(const uint8_t* data, size_t size)
{
    size_t sectionSize = 0;
    const uint8_t* section = sectionOf(data, size, 9, sectionSize);
    if (section == nullptr) {
        printf("%s:%d, PAT section beyond the packet.\n", __FILE__, __LINE__);
        return demuxError;
    }
    // The first PMT PID found stays for the object's life; later PATs are ignored.
    if (section[0] != 0 || m_pmtPid != 0) {
        return demuxNoPayload;
    }
    // Entries start behind the 8 header bytes and end before the 4 CRC bytes. With section_length
    // 13 the section has 16 bytes, so one entry at 8 to 11 is read.
    for (const uint8_t* entry = section + 8; entry + 4 <= section + sectionSize - 4; entry += 4) {
        uint16_t pid = pidAt(entry + 2);
        if (pid >= firstPmtPid) {
            m_pmtPid = pid;
            break;
        }
    }
    return demuxNoPayload;
}

int CTs2Frame::parsePmt(const uint8_t* data, size_t size)
{
    size_t sectionSize = 0;
    const uint8_t* section = sectionOf(data, size, 13, sectionSize);
    if (section == nullptr) {
        printf("%s:%d, PMT section beyond the packet.\n", __FILE__, __LINE__);
        return demuxError;
    }
    if (section[0] != 2 || m_streamCount != 0) {
        return demuxNoPayload;
    }
    size_t end = sectionSize - 4;
    // Entries follow the 12 fixed bytes and the program descriptors. With section_length 18 and no
    // descriptors, end is 17 and a single entry fills 12 to 16.
    size_t entry = 12 + length12At(section + 10);
    Elementary found[2] = {};
    int count = 0;
    for (; entry < end; entry += 5 + length12At(section + entry + 3)) {
        // The first test guards the second, which reads the entry's own length bytes. The loop
        // step reads them again only after both have passed.
        if (entry + 5 > end || entry + 5 + length12At(section + entry + 3) > end) {
            printf("%s:%d, PMT entry beyond the section.\n", __FILE__, __LINE__);
            return demuxError;
        }
        // Further entries are only checked for length, not kept.
        if (count < 2) {
            found[count++] = { pidAt(section + entry + 1), streamKindOf(section[entry]), false };
        }
    }
    // Entries that pass the loop stop at or before end, so only an oversized program info length
    // gets here.
    if (entry > end) {
        printf("%s:%d, PMT program info beyond the section.\n", __FILE__, __LINE__);
        return demuxError;
    }
    // Members are written after the whole section has passed, so a malformed PMT leaves them
    // untouched and a later one can still be taken.
    memcpy(m_streams, found, sizeof(found));
    m_streamCount = count;
    m_pcrPid = pidAt(section + 8);
    return demuxNoPayload;
}

int CTs2Frame::demux(const uint8_t* packet, Payload& payload)
{
    if (packet[0] != 0x47) {
        return demuxError;
    }
    uint16_t pid = pidAt(packet + 1);
    bool unitStart = (packet[1] & 0x40) != 0;
    int control = packet[3] >> 4 & 3;
    size_t offset = 4;
    // Bit 2 of control announces an adaptation field, bit 1 a payload. A field length of 183 puts
    // offset at 188, the packet's end, which is allowed and leaves no payload.
    if ((control & 2) != 0) {
        offset = 5 + static_cast<size_t>(packet[4]);
        if (offset > tsPacketSize) {
            printf("%s:%d, adaptation field beyond the packet.\n", __FILE__, __LINE__);
            return demuxError;
        }
    }
    if ((control & 1) == 0) {
        offset = tsPacketSize;
    }
    const uint8_t* data = packet + offset;
    size_t size = tsPacketSize - offset;

    if (pid == patPid) {
        return unitStart && size > 0 ? parsePat(data, size) : demuxNoPayload;
    }
    // m_pmtPid is still 0 before a PAT, but PID 0 has been handled above, so no packet is mistaken
    // for a PMT.
    if (pid == m_pmtPid) {
        return unitStart && size > 0 ? parsePmt(data, size) : demuxNoPayload;
    }
    // The clock is read before the stream lookup, so a PCR on a PID of its own counts too. A
    // length of 7 covers the flags byte and the 6 PCR bytes. The 33-bit base runs at 90 kHz:
    // 900000 becomes 10000 ms.
    if (pid == m_pcrPid && pid != noPcrPid && (control & 2) != 0 && packet[4] >= 7 && (packet[5] & 0x10) != 0) {
        uint64_t base = static_cast<uint64_t>(packet[6]) << 25 | static_cast<uint64_t>(packet[7]) << 17 |
                        static_cast<uint64_t>(packet[8]) << 9 | static_cast<uint64_t>(packet[9]) << 1 |
                        packet[10] >> 7;
        m_streamTime = base / 90;
    }
    int stream = 0;
    while (stream < m_streamCount && m_streams[stream].pid != pid) {
        ++stream;
    }
    if (stream == m_streamCount || pid == sdtPid) {
        return demuxOtherPid;
    }
    if (unitStart) {
        if (size < 6 || data[0] != 0 || data[1] != 0 || data[2] != 1) {
            printf("%s:%d, invalid pes header.\n", __FILE__, __LINE__);
            return demuxError;
        }
        size_t header = 6;
        // Stream ids from 0xC0 carry an optional header whose length is in data[8]: a value of 10
        // skips 19 bytes. With fewer than 9 bytes the header is set to a full packet, which
        // exceeds size and so fails the next test.
        if (data[3] >= 0xC0) {
            header = size >= 9 ? 9 + static_cast<size_t>(data[8]) : static_cast<size_t>(tsPacketSize);
            if (header > size) {
                printf("%s:%d, PES header beyond the packet.\n", __FILE__, __LINE__);
                return demuxError;
            }
        }
        data += header;
        size -= header;
    }
    payload = { stream, unitStart, data, size };
    // A unit start counts even without payload bytes, since assemble needs it as a possible frame
    // boundary.
    return size > 0 || unitStart ? demuxPayload : demuxNoPayload;
}

bool CTs2Frame::append(const uint8_t* data, size_t size)
{
    // The buffer grows to 16 MiB: a fixed 512 KiB lost every frame above it, a 4K key frame among them.
    if (m_length + size > IStreamSeparator::maxFrameSize) {
        return false;
    }
    if (m_length + size > m_capacity) {
        // Needs the buffer PutPacket allocates first: doubling from 0 would never end. A full 512
        // KiB buffer grows to 1 MiB.
        size_t capacity = m_capacity * 2;
        while (capacity < m_length + size) {
            capacity *= 2;
        }
        uint8_t* grown = new (std::nothrow) uint8_t[capacity];
        if (grown == nullptr) {
            return false;
        }
        memcpy(grown, m_buffer.get(), m_length);
        m_buffer.reset(grown);
        m_capacity = capacity;
    }
    if (size > 0) {
        memcpy(m_buffer.get() + m_length, data, size);
        m_length += size;
    }
    // The frame's time is the clock at the last packet added to it.
    m_frameTime = m_streamTime;
    return true;
}

// Searches only bytes not yet examined, and none before m_pesStart, where the previous frame's
// slices lie. With 1000 bytes in the buffer the last position tried is 996, so the next search
// starts at 997.
bool CTs2Frame::pesHasSlice()
{
    const uint8_t* base = m_buffer.get();
    bool found = findNal(base + m_scanFrom, base + m_length, 1, 5) != nullptr;
    // A start code may straddle two packets: look at the last three bytes again.
    m_scanFrom = m_length > m_pesStart + 3 ? m_length - 3 : m_pesStart;
    return found;
}

bool CTs2Frame::finish(size_t length, uint64_t time)
{
    // Bytes behind the finished frame already carry a newer time. It is parked in m_nextTime while
    // m_frameTime describes the finished frame; clear puts it back.
    m_nextTime = m_frameTime;
    m_finished = length;
    m_frameTime = time;
    m_pesPending = false;
    if (!parseFrameInfo()) {
        m_finished = 0;
        return false;
    }
    return true;
}

void CTs2Frame::clear()
{
    // The bytes behind the frame begin the next one: with 5000 bytes held and 4800 finished, 200
    // move to the front. The PES marks may stay stale, as the next unit start sets them before
    // they are used.
    if (m_finished > 0) {
        memmove(m_buffer.get(), m_buffer.get() + m_finished, m_length - m_finished);
        m_length -= m_finished;
        m_frameTime = m_nextTime;
    } else {
        m_length = 0;
        m_pesStart = 0;
        m_scanFrom = 0;
    }
    m_finished = 0;
}

// Assembly resumes at a later unit start; with started false, bytes before it are absorbed.
void CTs2Frame::reset()
{
    m_length = 0;
    m_finished = 0;
    m_pesPending = false;
    m_streams[0].started = false;
}

// H.264 and MPEG video end a frame differently. An H.264 PES start is only a candidate, confirmed
// once a slice turns up in that PES; by then the packet is in the buffer behind the finished
// frame. For MPEG-2 and MPEG-4 the unit start itself ends the frame.
int CTs2Frame::assemble(const Payload& payload, bool last)
{
    Elementary& stream = m_streams[0];
    bool h264 = stream.kind == kindH264;
    if (payload.unitStart) {
        if (h264) {
            if (!stream.started) {
                // Until a first slice has been seen, each new PES discards what came before it.
                m_length = 0;
            }
            m_pesPending = true;
            m_pesStart = m_length;
            m_scanFrom = m_length;
            m_timeBeforePes = m_frameTime;
        } else if (stream.kind == kindMpeg2 || stream.kind == kindMpeg4) {
            // MPEG-4 Visual starts as MPEG-2 video does: left out, a transport stream of it gave no frame at all.
            if (stream.started && m_length > 0) {
                // The packet is not stored here, so the caller has to put it again. That second
                // call clears the frame first, m_length is 0, and the packet then starts the next
                // frame.
                return finish(m_length, m_frameTime) ? putFrameBeforePacket : putError;
            }
            stream.started = true;
        }
    }
    if (!stream.started && !m_pesPending) {
        return putAbsorbed;
    }
    if (!append(payload.data, payload.size)) {
        return putError;
    }
    if (m_pesPending && pesHasSlice()) {
        m_pesPending = false;
        // A PES at position 0 has no frame before it, as for the first frame or after a flush.
        bool boundary = stream.started && m_pesStart > 0;
        stream.started = true;
        if (boundary) {
            return finish(m_pesStart, m_timeBeforePes) ? putFrameWithPacket : putError;
        }
    }
    // No later start will come to close the frame, so everything held becomes one.
    if (last && stream.started) {
        return finish(m_length, m_frameTime) ? putFrameWithPacket : putError;
    }
    return putAbsorbed;
}

int CTs2Frame::PutPacket(const uint8_t* packet, int length, bool last)
{
    // Comes before the argument checks, so even a refused call ends the life of the previous
    // frame.
    if (m_finished > 0) {
        clear();
    }
    if (!m_buffer) {
        m_buffer.reset(new (std::nothrow) uint8_t[initialCapacity]);
        if (!m_buffer) {
            printf("%s:%d new failed \n", __FILE__, __LINE__);
            return putError;
        }
        m_capacity = initialCapacity;
    }
    if (packet == nullptr || length < tsPacketSize) {
        return putError;
    }
    Payload payload = {};
    int ret = demux(packet, payload);
    if (ret == demuxError) {
        STREAMSVR_LOG(this, Warn, "%s:%d _ts_stream.demux ret:%d \n", __FILE__, __LINE__, ret);
        reset();
        return putError;
    }
    // Tables, clock-only packets, foreign PIDs and the second stream end here without touching the
    // buffer.
    if (ret != demuxPayload || payload.stream != 0) {
        return putAbsorbed;
    }
    ret = assemble(payload, last);
    if (ret == putError) {
        STREAMSVR_LOG(this, Error, "%s:%d _ts_stream.dec ret:%d \n", __FILE__, __LINE__, ret);
        reset();
    }
    return ret;
}

bool CTs2Frame::parseFrameInfo()
{
    m_kind = m_streams[0].kind;
    const uint8_t* frame = m_buffer.get();
    const uint8_t* end = frame + m_finished;
    int width = 0;
    int height = 0;
    if (m_kind == kindMpeg2) {
        int rate = 0;
        char type = 'P';
        mpeg2ParseFrame(frame, static_cast<int>(m_finished), width, height, rate, type);
        m_frameType = type;
    } else if (m_kind == kindMpeg4) {
        const uint8_t* vop = findStartCode(frame, end, 0xB6);
        // The top two bits behind the start code are the VOP coding type, 0 for intra: 0x10 gives
        // 'I', 0x50 gives 'P'.
        m_frameType = vop != nullptr && vop + 4 < end && vop[4] < 64 ? 'I' : 'P';
        const uint8_t* config = m_frameType == 'I' && m_finished > 64 ? findStartCode(frame, end, 0xB0) : nullptr;
        int resolution = 0;
        char type = 0;
        if (config != nullptr) {
            mpeg4ParseConfig(config, static_cast<int>(end - config), width, height, resolution, type);
        }
    } else if (m_kind == kindH264) {
        const uint8_t* slice = findNal(frame, end, 1, 5);
        // The first slice decides: NAL type 5 is an IDR slice, types 1 to 4 give 'P'.
        m_frameType = slice != nullptr && (slice[0] & 0x1F) == 5 ? 'I' : 'P';
        const uint8_t* sps = m_frameType == 'I' && m_finished > 64 ? findNal(frame, end, 7, 7) : nullptr;
        int frameMbsOnly = 1;
        if (sps != nullptr && h264ParseSps(sps, static_cast<int>(end - sps), width, height, frameMbsOnly) >= 0) {
            m_progressive = frameMbsOnly;
        }
    } else {
        printf("%s:%d, unsupported encode type, %d.\n", __FILE__, __LINE__, m_kind);
        return false;
    }
    // Other frames leave the last known size in place.
    if (m_frameType == 'I' && width > 0 && height > 0) {
        m_width = static_cast<uint16_t>(width);
        m_height = static_cast<uint16_t>(height);
    }
    return true;
}

} // namespace StreamSvr
} // namespace Orvik
