// CMediaBuffer: the frames of one media stream as lists of the producer's
// reference-counted packets, fanned out without copying to any number of
// CMediaStreamSender objects. A sender that falls behind skips frames whose
// age exceeds what their level allows and resumes at the channel's next key
// frame; a frame is freed once every sender has passed it.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace NetFramework {

class CMediaStreamSender;

// A packet the buffer points its write descriptors into; the bytes stay valid
// until release.
class CMediaPacket {
public:
    virtual ~CMediaPacket();
    // Drops the holder's reference.
    virtual void release() = 0;
    virtual uint8_t* getPacketBuffer() = 0;
};

// A counted object stored with a frame and handed back when a sender has sent
// that frame.
class CFrameTag {
public:
    virtual ~CFrameTag();
    virtual void release() = 0;
};

// Sees every packet before it is queued; a negative result leaves the list.
class CMediaSink {
public:
    virtual ~CMediaSink();
    virtual int put_packet(CMediaPacket* packet, int length, bool end, int levelChannel) = 0;
};

// One frame: descriptors into its packets and the references on them. Only
// used under its buffer's lock.
class CFrame {
public:
    enum { BUFFER_INCREMENT = 32, maxLevel = 10, expiredAge = -100 };

    CFrame();
    virtual ~CFrame();
    CFrame(const CFrame&) = delete;
    CFrame& operator=(const CFrame&) = delete;

    void append(CMediaPacket* packet, int length, int end, int levelChannel);
    // Releases packets and tag; the frame is empty again.
    void clear();
    void setTag(CFrameTag* tag, int value);

    // A finished frame may hold no bytes; only the one being filled is open.
    bool ended() const { return m_end == 1; }
    int level() const { return m_level_channel & 0xFFFFFF; }
    int channel() const { return (m_level_channel >> 24) & 0xFF; }

    struct iovec* m_iov;
    CMediaPacket** m_packets;
    int64_t m_size;
    int64_t m_in_flight;
    int m_capacity;
    int m_packet_num;
    int m_end;
    int m_level_channel;
    int m_sendable;
    int m_age;
    uint8_t m_key_mask;
    CFrame* m_next;
    CFrameTag* m_tag;
    int m_tag_value;
};

// Producer's thread (put_packet), the sender handler's pool thread (Flush)
// and session threads (add_sender, del_sender); the buffer lock guards the
// frames, the sender and sink lists and every sender's media state.
class CMediaBuffer {
public:
    CMediaBuffer();
    virtual ~CMediaBuffer();
    CMediaBuffer(const CMediaBuffer&) = delete;
    CMediaBuffer& operator=(const CMediaBuffer&) = delete;

    void add_sender(CMediaStreamSender* sender);
    void attach_sender(CMediaStreamSender* sender) { add_sender(sender); }
    void del_sender(CMediaStreamSender* sender);
    // Takes one reference on the packet. levelChannel: channel in bits 24-31,
    // level in bits 0-23. end closes the frame and drives the senders.
    int put_packet(CMediaPacket* packet, int length, bool end, int levelChannel);
    // Sends what is pending without adding anything.
    int Flush();
    void Clear();
    void StartPeriodicFlush();
    void StopPeriodicFlush();
    void SetFrameTag(CFrameTag* tag, int value);
    void AttachSink(CMediaSink* sink);
    void DetachSink(CMediaSink* sink);
    int GetValidFrameCount();

    // The "MediaBufferPrt" switch of the statistics lines.
    static void SetStatisticsPrint(int on);

private:
    struct Internal;
    Internal* m_internal;
};

} // namespace NetFramework
} // namespace Orvik
