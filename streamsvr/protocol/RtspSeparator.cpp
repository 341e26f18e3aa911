/*
 * Cuts the byte stream of an RTSP connection into text messages and '$'-framed packets. The
 * transport asks GetBuffer for room, receives into it and passes the byte count to separate, which
 * answers the number of records cut or -1 for a broken stream. In copying mode each packet gets a
 * frame of its own. In user mode frames point into the receive window, so the release position
 * holds back bytes that an unfinished frame still needs, and getUserBuffer picks the next free
 * stretch or moves the window to another block.
 */
#include "streamsvr/protocol/RtspSeparator.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// '$', the channel, then two bytes of length.
const int headerLength = 4;
// A window with less room than this past the read position is renewed.
const int windowReserve = 2048;

// The length is big-endian and leaves out the 4 header bytes, so callers add headerLength for the
// whole record.
int packetLength(const uint8_t* p)
{
    return (p[2] << 8) | p[3];
}

} // namespace

CRtspSeparator::CRtspSeparator()
{
    STREAMSVR_LOG(this, Debug, "CRtspSeparator create, this:%p\n", static_cast<void*>(this));
}

CRtspSeparator::~CRtspSeparator() = default;

int CRtspSeparator::separate(int n)
{
    return m_user.userMode ? separateUser(n) : separateCopying(n);
}

uint8_t* CRtspSeparator::GetBuffer(int& length)
{
    return m_user.userMode ? getUserBuffer(length) : IStreamSeparator::GetBuffer(length);
}

void CRtspSeparator::setUserBufferMode(int on)
{
    m_user.userMode = on != 0;
}

// p and u are the unread position and count; whatever they still cover when the loop breaks goes
// to compact. A packet split over several reads is collected in m_pending, so the window need not
// hold all of it at once.
int CRtspSeparator::separateCopying(int n)
{
    SeparatorStatus& s = *m_status;
    if (n < 0 || s.m_recv_len + n > s.m_buf_len) {
        STREAMSVR_LOG(this, Error, "m_recv_len:%d is larger than %d. \n", s.m_recv_len + n, s.m_buf_len);
        return -1;
    }
    s.m_recv_len += n;
    releasePackets();

    const uint8_t* p = s.m_buf;
    int u = s.m_recv_len;
    int result = 0;
    // No 14-byte floor nor 32-record stop: both left complete records for the next read, lost at a stream's end.
    while (u > 0 && result >= 0) {
        // The count lives in the status and so spans reads: with 1000 bytes to skip and 300 here,
        // the next read drops the other 700.
        if (s.m_skip_len > 0) {
            int k = std::min(u, s.m_skip_len);
            p += k;
            u -= k;
            s.m_skip_len -= k;
            continue;
        }
        // Has to come before cutMessage: these bytes are the middle of a packet and must not be
        // taken for the start of a message or a '$' header.
        if (s.m_pending.frame.valid()) {
            int missing = s.m_pending.length - static_cast<int>(s.m_pending.frame.size());
            int k = std::min(u, missing);
            s.m_pending.frame.putBuffer(p, k);
            p += k;
            u -= k;
            if (k < missing) {
                break;
            }
            storeRecord(s.m_pending);
            s.m_pending = SeparatedPacket();
            ++result;
            continue;
        }
        int messageLength = 0;
        CutResult cut = cutMessage(p, u, messageLength);
        if (cut == cutBroken) {
            result = -1;
            break;
        }
        if (cut == cutIncomplete || cut == cutNoHeaderEnd) {
            break;
        }
        if (cut == cutDone) {
            ++result;
            p += messageLength;
            u -= messageLength;
            continue;
        }
        // Neither a message nor a packet starts here, so the stream is searched for the next
        // start. The loop relies on skipLength answering at least 1, otherwise it would not move
        // on.
        if (*p != '$') {
            STREAMSVR_LOG(this, Error, "rtp over rtsp stream error, buf:%s \n", logExcerpt(p, u).c_str());
            int k = skipLength(p, u);
            p += k;
            u -= k;
            continue;
        }
        if (u < headerLength) {
            break;
        }
        int len = packetLength(p);
        if (len == 0) {
            STREAMSVR_LOG(this, Error, "rtp over rtsp stream error, len:%d \n", len);
            result = -1;
            break;
        }
        int total = len + headerLength;
        SeparatedPacket record{CMediaFrame(total, CMediaFrame::memoryPacket), p[1], total};
        if (!record.frame.valid()) {
            // An empty frame would read as a broken connection: drop the
            // packet's bytes instead.
            STREAMSVR_LOG(this, Error, "no memory for packet, channel:%d len:%d, dropped\n", record.channel, total);
            s.m_skip_len = total;
            continue;
        }
        // The frame was created with room for the whole record; emptied, its size counts the bytes
        // received so far, from which the pending branch works out what is missing.
        record.frame.resize(0);
        int k = std::min(u, total);
        record.frame.putBuffer(p, k);
        p += k;
        u -= k;
        if (k < total) {
            s.m_pending = std::move(record);
            break;
        }
        storeRecord(record);
        ++result;
    }
    if (result >= 0) {
        compact(p, u);
    }
    return result;
}

// The block the window lies in: the last one newBuffer added, or the main block when there is
// none.
const Memory::CPacket& CRtspSeparator::currentBlock() const
{
    return m_user.retained.empty() ? m_status->m_buf_packet : m_user.retained.back();
}

void CRtspSeparator::skipUserBytes(int n)
{
    // Packets of an unfinished frame may lie before these bytes (a message
    // can come between two packets of a frame): only when none does is the
    // window released up to here.
    m_status->m_read_pos += n;
    if (releaseToOldestOpen()) {
        m_user.frameBoundary = 1;
    }
}

void CRtspSeparator::notePacket(int channel, int32_t start, bool marker)
{
    UserBuffer::Channel& c = m_user.channels[static_cast<uint8_t>(channel)];
    // Order 0 means that no packet was seen, which works because packetOrder is raised before use.
    // The release slot starts at the common position, otherwise takeConsumerRelease would take an
    // old value in it for a consumer's write.
    if (c.lastOrder == 0 && c.openOrder == 0) {
        m_user.seen.push_back(static_cast<uint8_t>(channel));
        m_status->m_channel_release[static_cast<uint8_t>(channel)] = m_status->m_release_pos;
    }
    c.lastOrder = ++m_user.packetOrder;
    c.lastStart = start;
    // The caller has already moved m_read_pos past the packet, so this is its end.
    c.lastEnd = m_status->m_read_pos;
    if (marker) {
        c.openOrder = 0;
    } else if (c.openOrder == 0) {
        // Only the first packet of a frame sets the open start; later ones leave it, so that the
        // whole frame stays held.
        c.openOrder = c.lastOrder;
        c.openStart = start;
    }
}

// Consumers write positions through the pointer in BufferInfo. releaseToOldestOpen sets all slots
// to m_release_pos, so a slot that differs has been written. The end of the channel's last packet
// means that nothing is open; its start means that this packet begins the frame now open. With
// packets at 0-1000 and 1000-2000, writing 1000 moves the open start from 0 to 1000. Other
// positions leave the channel as it is.
void CRtspSeparator::takeConsumerRelease()
{
    SeparatorStatus& s = *m_status;
    bool written = false;
    for (uint8_t channel : m_user.seen) {
        int32_t position = s.m_channel_release[channel];
        if (position == s.m_release_pos) {
            continue;
        }
        written = true;
        UserBuffer::Channel& c = m_user.channels[channel];
        if (position == c.lastEnd) {
            c.openOrder = 0;
        } else if (position == c.lastStart) {
            c.openOrder = c.lastOrder;
            c.openStart = c.lastStart;
        }
    }
    if (written) {
        releaseToOldestOpen();
    }
}

// With channel 0 open from 0, channel 2 from 1500 and the read position at 4000, the release
// position is 0; once channel 0 ends it is 1500, and once both have ended it is the read position.
// Age is compared by order and not by position, because after the window wraps a newer packet can
// lie at a lower position.
bool CRtspSeparator::releaseToOldestOpen()
{
    SeparatorStatus& s = *m_status;
    const UserBuffer::Channel* oldest = nullptr;
    for (uint8_t channel : m_user.seen) {
        const UserBuffer::Channel& c = m_user.channels[channel];
        if (c.openOrder != 0 && (oldest == nullptr || c.openOrder < oldest->openOrder)) {
            oldest = &c;
        }
    }
    s.m_release_pos = oldest != nullptr ? oldest->openStart : s.m_read_pos;
    for (uint8_t channel : m_user.seen) {
        s.m_channel_release[channel] = s.m_release_pos;
    }
    return oldest == nullptr;
}

// Needed whenever the window restarts or moves: the stored positions refer to the old layout and
// would hold or release the wrong bytes.
void CRtspSeparator::forgetOpenFrames()
{
    for (uint8_t channel : m_user.seen) {
        m_user.channels[channel] = UserBuffer::Channel();
    }
    m_user.seen.clear();
}

// Unlike the copying mode, a packet is cut only when it is complete in the window; until then its
// bytes wait there and m_read_pos stays at its header.
int CRtspSeparator::separateUser(int n)
{
    SeparatorStatus& s = *m_status;
    if (n < 0 || n > s.m_buf_len - s.m_recv_len) {
        STREAMSVR_LOG(this, Error, "m_recv_len:%d is larger than %d. \n", s.m_recv_len + n, s.m_buf_len);
        return -1;
    }
    s.m_recv_len += n;
    releasePackets();
    takeConsumerRelease();

    int result = 0;
    // No 16-byte floor: it held a lone 12-byte BYE until the peer sent again, and a stream's last one never came.
    while (s.m_read_pos < s.m_recv_len) {
        const uint8_t* p = s.m_buf + s.m_read_pos;
        int u = s.m_recv_len - s.m_read_pos;
        int messageLength = 0;
        CutResult cut = cutMessage(p, u, messageLength, true);
        if (cut == cutBroken) {
            return -1;
        }
        if (cut == cutNoHeaderEnd) {
            STREAMSVR_LOG(this, Error, "get msg type failed \n");
        }
        if (cut == cutIncomplete || cut == cutNoHeaderEnd) {
            // A partial record is waiting, so this is no place to rewind the window, nor to switch
            // blocks unless the consumer's state asks for it.
            m_user.frameBoundary = 0;
            break;
        }
        if (cut == cutDone) {
            ++result;
            skipUserBytes(messageLength);
            // Stops between two records so that the next getUserBuffer can carry out the switch;
            // the rest of the bytes stay in the window.
            if (m_user.switchPending) {
                break;
            }
            continue;
        }
        if (*p != '$') {
            int k = skipLength(p, u);
            STREAMSVR_LOG(this, Error, "rtsp error pos = %d\n", k);
            skipUserBytes(k);
            continue;
        }
        if (u < headerLength) {
            m_user.frameBoundary = 0;
            break;
        }
        int len = packetLength(p);
        if (len == 0) {
            STREAMSVR_LOG(this, Error, "rtp over rtsp stream error, len: %d\n", len);
            return -1;
        }
        int total = len + headerLength;
        if (u < total) {
            m_user.frameBoundary = 0;
            break;
        }
        SeparatedPacket record{CMediaFrame(0, CMediaFrame::memoryExternal), p[1], total};
        record.frame.putBuffer(p, total);
        // The frame refers to bytes inside the window; holding the block keeps them alive after
        // the window has moved elsewhere.
        record.frame.setExternalOwner(currentBlock());
        int32_t start = s.m_read_pos;
        s.m_read_pos += total;
        // The RTP marker bit (every RTCP packet type has it too) ends a
        // frame of its channel; the window is given back up to the oldest
        // frame still open on any channel.
        bool marker = len >= 2 && (p[headerLength + 1] & 0x80) != 0;
        // The order matters: m_read_pos has moved already, the packet is noted next, and only then
        // is the release position worked out. Otherwise the packet's own bytes could be given back
        // while its frame is open.
        notePacket(record.channel, start, marker);
        bool noneOpen = releaseToOldestOpen();
        m_user.frameBoundary = marker && noneOpen ? 1 : 0;
        // Gives the consumer the addresses it answers through, its channel's release slot and the
        // shared state, together with the position just past this packet. takeConsumerRelease and
        // getUserBuffer read the answers.
        record.frame.setBufferInfo(BufferInfo{
            &s.m_channel_release[static_cast<uint8_t>(record.channel)], &m_user.consumerState, s.m_read_pos});
        storeRecord(record);
        ++result;
        if (marker && m_user.switchPending) {
            break;
        }
    }
    return result;
}

// w is the end of the received bytes, r the read position and l the release position. Tries in
// turn a pending switch, a rewind of the empty window, a wrap to its front, the free room behind
// w, and at last a new block. A length of 0 with null means failure.
uint8_t* CRtspSeparator::getUserBuffer(int& length)
{
    length = 0;
    SeparatorStatus& s = *m_status;
    if (s.m_buf == nullptr) {
        STREAMSVR_LOG(this, Error, "there is no user socket recv buffer \n");
        return nullptr;
    }
    int& w = s.m_recv_len;
    int& r = s.m_read_pos;
    int& l = s.m_release_pos;
    const int cap = s.m_buf_len;
    takeConsumerRelease();
    // A pending switch waits for a frame boundary or a word from the consumer; a consumer that
    // leaves forces it at once.
    if (((m_user.consumerState != consumerNone || m_user.frameBoundary) && m_user.switchPending) ||
        m_user.consumerState == consumerLeave) {
        return switchBuffer(length);
    }
    // All bytes are released and no frame is open, so the main block can be filled from its start
    // again.
    if (l == w && m_user.frameBoundary) {
        s.m_buf = s.m_buf_packet.getBuffer();
        r = l = w = 0;
        forgetOpenFrames();
        length = cap;
        return s.m_buf;
    }
    if (r > cap - windowReserve || w == cap) {
        int u = w - r;
        // At u equal to L the move leaves no room (length 0), which the transport takes for a broken connection.
        if (u >= l) {
            return newBuffer(length);
        }
        // Wraps: the unread tail moves into the released front, and l stays as the limit. With a
        // capacity of 65536, r 64000, w 65000 and l 40000, 1000 bytes move to 0 and 39000 are
        // free; the held bytes from 40000 on are not touched.
        memmove(s.m_buf, s.m_buf + r, u);
        w = u;
        r = 0;
        length = l - u;
        return s.m_buf + w;
    }
    if (l != w) {
        // After a wrap l lies above w and the room ends there; otherwise it runs to the end of the
        // block.
        length = l > w ? l - w : cap - w;
        return s.m_buf + w;
    }
    // With l equal to w and no boundary, the window may be full after a wrap, so only the
    // untouched state with all three at 0 is handed out whole.
    if (l == 0 && r == 0 && w == 0) {
        length = cap;
        return s.m_buf;
    }
    return newBuffer(length);
}

// Carries on in an additional block. Only the unread bytes are copied; packets already cut stay
// where their frames point. switchPending makes a later call replace the blocks by a single larger
// one.
uint8_t* CRtspSeparator::newBuffer(int& length)
{
    SeparatorStatus& s = *m_status;
    int u = s.m_recv_len - s.m_read_pos;
    Memory::CPacket block(m_user.newBufferSize);
    if (!block.valid() || !block.resize(m_user.newBufferSize)) {
        STREAMSVR_LOG(this, Error, "not enough buffer for using \n");
        return nullptr;
    }
    m_user.retained.push_back(block);
    m_user.switchPending = 1;
    s.m_buf_len = m_user.newBufferSize;
    if (u > s.m_buf_len) {
        STREAMSVR_LOG(this, Error, "buffer(%d, %d) too small, please  \n", u, s.m_buf_len);
        return nullptr;
    }
    memcpy(block.getBuffer(), s.m_buf + s.m_read_pos, u);
    s.m_buf = block.getBuffer();
    s.m_read_pos = 0;
    s.m_release_pos = 0;
    s.m_recv_len = u;
    forgetOpenFrames();
    length = s.m_buf_len - u;
    return s.m_buf + u;
}

// Replaces the window by one fresh block and, when the consumer leaves, goes back to copying mode.
// The state is read before it is cleared, since the choices below depend on it.
uint8_t* CRtspSeparator::switchBuffer(int& length)
{
    SeparatorStatus& s = *m_status;
    int state = m_user.consumerState;
    m_user.switchPending = 0;
    m_user.frameBoundary = 0;
    m_user.consumerState = consumerNone;
    length = 0;

    int capacity = s.m_buf_len;
    int start = s.m_release_pos;
    // Without an additional block the only reason to be here is a leaving consumer; the capacity
    // then stays as it is.
    if (m_user.retained.empty()) {
        if (state != consumerLeave) {
            STREAMSVR_LOG(this, Error, "internal error \n");
            return nullptr;
        }
        m_user.userMode = false;
        start = s.m_read_pos;
    } else {
        // Added in 64 bits so that the limit check sees the true sum. A main block of 1048576
        // bytes and two additional ones of 524288 give 2097152.
        uint64_t sum = static_cast<uint64_t>(m_user.retained.size()) * m_user.newBufferSize + s.m_buf_packet.size();
        if (sum > INT32_MAX) {
            STREAMSVR_LOG(this, Error, "packet length overflow\n");
            return nullptr;
        }
        capacity = static_cast<int>(sum);
        STREAMSVR_LOG(this, Warn, "now buffer length: %d\n", capacity);
        // Once the consumer has spoken only unread bytes move over; without its word the copy
        // begins at the release position.
        if (state != consumerNone) {
            start = s.m_read_pos;
        }
        if (state == consumerReleasedLeave || state == consumerLeave) {
            m_user.userMode = false;
        }
    }
    int u = s.m_recv_len - start;
    if (u < 0) {
        STREAMSVR_LOG(this, Error, m_user.retained.empty() ? "internal error for 3\n" : "internal error\n");
        u = 0;
    }
    // Frames handed out keep the blocks they point into alive; the window
    // moves to a fresh block so that none of their bytes is overwritten.
    Memory::CPacket block(capacity);
    if (!block.valid() || !block.resize(capacity)) {
        STREAMSVR_LOG(this, Error, "have not enough mem \n");
        return nullptr;
    }
    // Has to come before the two lines below: m_buf may point into the main block or the last
    // retained one, and dropping those references could free the bytes being copied.
    memcpy(block.getBuffer(), s.m_buf + start, u);
    s.m_buf_packet = block;
    m_user.retained.clear();
    s.m_buf = s.m_buf_packet.getBuffer();
    s.m_buf_len = capacity;
    s.m_recv_len = u;
    s.m_read_pos = 0;
    s.m_release_pos = 0;
    forgetOpenFrames();
    length = capacity - u;
    return s.m_buf + u;
}

} // namespace StreamSvr
} // namespace Orvik
