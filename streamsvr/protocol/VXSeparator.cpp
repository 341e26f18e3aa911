/*
 * Cuts a stream that mixes RTSP messages with '$' packets carrying a 32-bit length. Messages are
 * cut from the window only when they are whole. A packet whose payload is not yet complete moves
 * to m_pending, and from then on GetBuffer hands out the free part of its frame instead of the
 * window. separate must therefore follow each read, because it credits the bytes to whichever
 * target GetBuffer gave.
 */
#include "streamsvr/protocol/VXSeparator.h"

#include <algorithm>
#include <utility>

#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

const int headerLength = 6;

// The bytes 00 00 01 2C give 300. A set top bit makes the result negative, which separate refuses
// together with 0.
int32_t packetLength(const uint8_t* p)
{
    return static_cast<int32_t>((uint32_t(p[2]) << 24) | (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 8) | p[5]);
}

} // namespace

CVXSeparator::CVXSeparator()
{
    STREAMSVR_LOG(this, Debug, "CVXSeparator create \n");
}

uint8_t* CVXSeparator::GetBuffer(int& length)
{
    SeparatorStatus& s = *m_status;
    CMediaFrame& pending = s.m_pending.frame;
    if (pending.valid()) {
        // A packet of 5000 bytes that has 4090 so far offers exactly the missing 910, so a read
        // cannot run into the next record.
        length = s.m_pending.length - static_cast<int>(pending.size());
        return pending.getBuffer() + pending.size();
    }
    length = 0;
    if (s.m_recv_len < vxWindowSize) {
        length = vxWindowSize - s.m_recv_len;
        return s.m_buf + s.m_recv_len;
    }
    // The window can fill up when a message is longer than 4096 bytes, since only packets continue
    // in a frame of their own.
    if (s.m_recv_len == vxWindowSize) {
        STREAMSVR_LOG(this, Info, "StreamSeparator have not enouth buffer to recv! \n");
    } else {
        STREAMSVR_LOG(this, Error, "m_recv_len:%d is larger than %d\n", s.m_recv_len, static_cast<int>(vxWindowSize));
    }
    return nullptr;
}

int CVXSeparator::separate(int n)
{
    SeparatorStatus& s = *m_status;
    CMediaFrame& pending = s.m_pending.frame;
    if (n < 0) {
        return -1;
    }
    if (pending.valid()) {
        // The bytes went straight into the pending packet.
        int missing = s.m_pending.length - static_cast<int>(pending.size());
        if (n > missing) {
            STREAMSVR_LOG(this, Error, "m_recv_len:%d is larger than %d, this: %p\n", n, missing,
                          static_cast<void*>(this));
            return -1;
        }
        // m_recv_len stays 0 here: a packet becomes pending only after it has used up the whole
        // window.
        pending.resize(pending.size() + n);
    } else {
        s.m_recv_len += n;
    }
    if (s.m_recv_len > vxWindowSize) {
        STREAMSVR_LOG(this, Error, "m_recv_len:%d is larger than %d, this: %p\n", s.m_recv_len,
                      static_cast<int>(vxWindowSize), static_cast<void*>(this));
        return -1;
    }
    // The pending packet lies outside the record array and survives this.
    releasePackets();

    const uint8_t* p = s.m_buf;
    int u = s.m_recv_len;
    int result = 0;
    // No stop at 32 records: the rest waited for the peer's next bytes, and at a stream's end were never delivered.
    while (result >= 0 && (pending.valid() || u >= 13)) {
        if (pending.valid()) {
            if (static_cast<int>(pending.size()) < s.m_pending.length) {
                break;
            }
            storeRecord(s.m_pending);
            // An empty record makes the frame invalid again, which sends GetBuffer back to the
            // window.
            s.m_pending = SeparatedPacket();
            ++result;
            continue;
        }
        int messageLength = 0;
        // At least 13 bytes are present, the length of the longest prefix, so isMessage can always
        // decide and cutIncomplete means a body that is still arriving.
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
        if (*p != '$') {
            STREAMSVR_LOG(this, Error, "stream error, buf:%s \n\n", logExcerpt(p, u).c_str());
            result = -1;
            break;
        }
        if (u < headerLength) {
            break;
        }
        int32_t len = packetLength(p);
        if (len <= 0 || len > maxFrameSize) {
            STREAMSVR_LOG(this, Error, "refused packet length:%d\n", len);
            result = -1;
            break;
        }
        // The frame gets room for the full length at once, because later reads write straight into
        // it. The channel is 0 to 255 and so never the -1 of a text message.
        SeparatedPacket record{CMediaFrame(len, CMediaFrame::memoryPacket), p[1], len};
        if (!record.frame.valid()) {
            STREAMSVR_LOG(this, Error, "get packet failed, size:%d\n", len);
            result = -1;
            break;
        }
        record.frame.resize(0);
        // With len 5000 and a full window of 4096 bytes, k is 4090 and u drops to 0. The next turn
        // of the loop finds the packet pending and leaves.
        int k = std::min(u - headerLength, len);
        record.frame.putBuffer(p + headerLength, k);
        p += headerLength + k;
        u -= headerLength + k;
        if (k < len) {
            s.m_pending = std::move(record);
            continue;
        }
        storeRecord(record);
        ++result;
    }
    // After an error the window is left as it was, and the caller gets -1 even if records were cut
    // before it.
    if (result >= 0) {
        compact(p, u);
    }
    return result;
}

} // namespace StreamSvr
} // namespace Orvik
