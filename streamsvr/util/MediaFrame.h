// The media frame: every unit of media that moves through the stream
// libraries (a whole frame, one RTP or interleaved packet, one RTSP message).
// Stream::CMediaFrame is a packet whose user header holds the 128-byte
// frame-information header; StreamSvr::CMediaFrame is the handle used inside
// the stream transport, over a pooled body packet or bytes owned by someone
// else. CFrameRingQueue keeps recent frames and sheds them under memory
// pressure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/Packet.h"
#include "net/NetFramework/MediaBuffer.h"

namespace Orvik {
namespace Stream {

// One thread at a time per handle; handles on different threads may share a
// block (its count is atomic).
class CMediaFrame : public Memory::CPacket {
public:
    enum { headerSize = 128 };

    CMediaFrame();
    explicit CMediaFrame(size_t size);
    CMediaFrame(const Memory::CPacket& packet, size_t offset, size_t size);
    CMediaFrame(const Memory::CPacket& packet);
    CMediaFrame& operator=(const Memory::CPacket& packet);
    ~CMediaFrame() override;

    // 'A' for audio, else the video frame type.
    int getType() const;
    void setType(int type);
    // The audio or the video codec byte, chosen by the media kind.
    int getCodec() const;
    void setCodec(int codec);
    int getChannel() const;
    void setChannel(int channel);
    // Time values 0 to 5; time value 0 is the presentation time in ms.
    int64_t getTimestamp(int index = 0) const;
    void setTimestamp(int64_t value, int index = 0);
    // Absolute frame time: seconds with a millisecond part.
    double getTime() const;
    void setTime(double seconds);
    int getSequence() const;
    void setSequence(int sequence);
    int getNewFormat() const;
    void setNewFormat(int flag);
    int getFrameSize() const;
    void setFrameSize(int size);

private:
    void initHeader(size_t size);
};

} // namespace Stream

namespace StreamSvr {

// Ties an external-buffer frame to the receive buffer it points into.
struct BufferInfo {
    int32_t* releasePos;
    int32_t* consumerState;
    int32_t position;
};

// One thread at a time per handle; the record is the handle's own, the body
// and prefix packets are shared with other holders.
class CMediaFrame : public NetFramework::CMediaPacket {
public:
    enum { memoryPacket = 0, memoryExternal = 1 };

    CMediaFrame();
    CMediaFrame(size_t size, int memoryType);
    explicit CMediaFrame(const Stream::CMediaFrame& packet);
    CMediaFrame(const CMediaFrame& other);
    CMediaFrame& operator=(const CMediaFrame& other);
    // Exchanges the records: no copy of the record, no count changes.
    CMediaFrame& operator=(CMediaFrame&& other) noexcept;
    ~CMediaFrame() override;

    // Deletes this frame object.
    void release() override;
    // Body bytes; null for external bytes.
    uint8_t* getPacketBuffer() override;

    bool valid() const;
    uint8_t* getBuffer() const;
    size_t size() const;
    size_t capacity() const;
    bool resize(size_t size);
    size_t putBuffer(const void* data, size_t len);
    Stream::CMediaFrame getPacket() const;
    void setPrefixPacket(const Stream::CMediaFrame& packet);
    Stream::CMediaFrame getPrefixPacket() const;
    void setLevel(int level);
    int getLevel() const;
    int getMemoryType() const;
    void setBufferInfo(const BufferInfo& info);
    // Null unless the bytes are external.
    const BufferInfo* getBufferInfo() const;
    // External bytes only: the block they lie in, kept alive while this
    // frame or a copy of it exists.
    void setExternalOwner(const Memory::CPacket& block);

    int getType() const;
    void setType(int type);
    int getChannel() const;
    void setChannel(int channel);
    int64_t getTimestamp(int index = 0) const;
    void setTimestamp(int64_t value, int index = 0);
    double getTime() const;
    void setTime(double seconds);
    int getSequence() const;
    void setSequence(int sequence);
    int getNewFormat() const;
    void setNewFormat(int flag);

private:
    bool onBody() const;

    struct Record;
    Record* m_record;
};

} // namespace StreamSvr

namespace Stream {

// Any thread; the queue's mutex guards the ring. The pool-free share is one
// atomic value for the process.
class CFrameRingQueue {
public:
    enum { minimumSlots = 50 };

    explicit CFrameRingQueue(int capacity);
    ~CFrameRingQueue();
    CFrameRingQueue(const CFrameRingQueue&) = delete;
    CFrameRingQueue& operator=(const CFrameRingQueue&) = delete;

    void setLimit(int limit);
    void pushFrame(const CMediaFrame& frame);
    // cursor: a queue sequence, or -1 (all bits) for the newest frame.
    CMediaFrame fetchFrame(uint64_t& cursor, int& lost);
    // The sequence from which the last `seconds` of media are held.
    uint64_t findStartSequence(int seconds);
    void clear();

private:
    void dropLocked(int n);

    struct Internal;
    Internal* m_internal;
};

} // namespace Stream
} // namespace Orvik
