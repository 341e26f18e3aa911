// CMediaStreamSender: one receiver of a CMediaBuffer's stream, bound to one
// socket. It sends with scatter-gather writes at the socket's pace, never
// blocks, and puts side data (protocol replies) between frames.
// CSenderHandler flushes the buffers on its list every 100 ms.
#pragma once

#include <cstdint>

#include "base/Infra3/Function.h"
#include "net/NetFramework/MediaBuffer.h"
#include "net/NetFramework/NetHandler.h"

namespace Orvik {
namespace NetFramework {

class CSock;

// Media state is used under the lock of the buffer the sender is attached to
// (the producer's or the flush thread); the side data has its own lock, so
// any thread may add replies; the rest is set up before the sender is used.
class CMediaStreamSender : public CNetHandler {
public:
    enum { sideBufferSize = 4096 };
    // (tag object, tag value, frame size) once per sent frame.
    typedef Infra::TFunction3<void, CFrameTag*, int, int64_t> FrameSentProc;
    // Microseconds of a monotonic clock.
    typedef Infra::TFunction0<uint64_t> ClockProc;

    static CMediaStreamSender* Create();
    static CMediaStreamSender* create() { return Create(); }

    int SetStream(CSock* sock);
    CSock* DetachStream();
    void SetOwner(int id);
    // false when the data does not fit beside what is waiting; it is dropped
    // whole and logged.
    bool put_other_data(const char* data, int length);
    void SetFrameSentCallback(const FrameSentProc& callback);
    void ClearFrameSentCallback();
    // Seconds a socket may stay blocked before the owner is told. The limit
    // in microseconds is the product taken as an unsigned 32-bit number: the
    // default -1 is 4,293,967,296 us, about 71.6 minutes.
    void SetBlockLimit(int seconds);
    // The clock of the block limit, before the sender is used; an empty one
    // restores the monotonic clock. Tests drive long blocks with it.
    void SetClock(const ClockProc& clock);
    void EnableChannel(int channel);
    void DisableChannel(int channel);
    // The position reached, or -1 when the socket failed.
    int64_t Send(CFrame* frame);
    // Copies the unsent rest of a partly sent packet: its length, 0 when no
    // packet is partly sent, -1 when it does not fit.
    int ReadPacket(char* destination, int size);

    int handle_closed(CNetHandler* handler) override;

protected:
    CMediaStreamSender();
    ~CMediaStreamSender() override;

private:
    friend class CMediaBuffer;

    // Buffer side, under the buffer lock.
    int64_t position() const;
    void startAt(CFrame* frame, int64_t position);
    void forgetMedia();
    // Whether the sender has yet to pass this frame it has chosen.
    bool isAt(const CFrame* frame) const;
    CMediaStreamSender* m_next_sender;

    // Side data left after one plain send; negative when the socket failed.
    int checkOtherData();
    void noteBlocked(const char* what);
    void reportToOwner();
    // Skips expired, disabled and (while resyncing) non-key frames.
    CFrame* nextSendable(CFrame* from);
    bool mayStart(CFrame* frame);
    void advance(int64_t written);
    // The current frame went out whole: callback, then the next frame.
    void finishFrame();

    struct Internal;
    Internal* m_internal;
};

// Its timer runs on the pool; the process-wide flush list has its own lock,
// held while flushing (each buffer's lock is taken inside it).
class CSenderHandler : public CNetHandler {
public:
    enum { flushIntervalUs = 100000 };

    static void AddToFlushList(int kind, CMediaBuffer* buffer);
    static void RemoveFromFlushList(int kind, CMediaBuffer* buffer);

    int64_t handle_timeout(int timerId) override;
    int handle_closed(CNetHandler* handler) override;

private:
    CSenderHandler();
    ~CSenderHandler() override;

    int m_timer_id;
};

} // namespace NetFramework
} // namespace Orvik
