// CMediaStreamReceiver: a media socket read by polling on a fixed tick
// instead of readiness callbacks. CMediaRecvHandler serves a list of
// receivers from one pinned pool thread, one pass per tick; the reactor pool
// creates two sets of them and tears them down with itself. A receiver of
// plain reads that names its socket is read on the socket's readiness
// instead, by the reactor's pool threads, and costs nothing while its peer
// sends nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "net/NetFramework/NetHandler.h"

namespace Orvik {
namespace NetFramework {

class CMediaRecvHandler;
class CSock;

// Start, stop and close from any thread; reads on the serving handler's
// thread, or as readiness callbacks on the reactor's pool threads. The
// receiver lock guards the record, the state transitions and the read
// interest of a watched socket.
class CMediaStreamReceiver : public CNetHandler {
public:
    enum { stateClosed = 0, stateCreated = 1, stateRunning = 2, stateStopped = 3 };
    // Plain reads, reads paced by media time, reads by the second handler set.
    enum { modePlain = 0, modePaced = 1, modeSecond = 2 };

    CMediaStreamReceiver();
    // The first start joins the least-loaded handler (or watches the named
    // socket), a later one resumes on the same handler; 0, or -1 when there
    // is no handler to join.
    int StartReceive(int64_t base, float rate);
    // 0, or -1 when the receiver is not running.
    int StopReceive();
    // The handler removes a started receiver at its next tick; the owner
    // gets msgReceiverClosed either way.
    void Close() override;
    void SetFrameRate(int rate);
    void SetMode(int mode);
    void SetOwner(int id);
    int GetState() const;

protected:
    ~CMediaStreamReceiver() override;
    // Before the first start, by the owner of the socket, which outlives the
    // receiver's close: mode 0 reads then run when the socket is readable
    // (the tick serves it when the reactor cannot watch the socket). A read
    // that fails for good gives the socket's read interest up itself
    // (StopWatching), or the reactor reports the socket again at once.
    void SetReadySock(const CSock* sock);
    void StopWatching();
    // Mode 0 and mode 2 reads; below 0 reports a socket failure to the owner.
    virtual int32_t handle_receive();
    // Mode 1: the media time of the unit delivered, 0 or less when none.
    virtual int64_t handle_paced_receive();
    virtual int32_t handle_second_receive();

    // The readiness of a watched socket.
    int handle_input(int handle) override;

private:
    friend class CMediaRecvHandler;
    // Under the receiver lock: starts or ends the read interest of a watched
    // receiver as its state asks.
    void syncWatch();
    struct Internal;
    Internal* m_internal;
};

// Runs its loop on the pool thread that delivered its start message.
// Its lock guards the receiver list and count; the set lock guards the
// choice of handler and the sets themselves.
class CMediaRecvHandler : public CNetHandler {
public:
    enum { kindFirst = -1, kindSecond = 2 };
    enum { secondInterval = 40000 };

    // Both sets of `size` handlers; handler i runs pinned to processor
    // i mod size, or unpinned where that processor cannot be had, and back
    // on the processors the process may run on now when its loop ends.
    static void CreateSets(int size);
    // Ends every loop, closes the receivers left and the handlers.
    static void DestroySets();
    // Receivers served by each handler of a set.
    static std::vector<int> Load(int kind);

    int handle_message(int senderId, int msg, int attach) override;
    int handle_closed(CNetHandler* handler) override;

private:
    friend class CMediaStreamReceiver;
    CMediaRecvHandler(int index, int kind, int setSize, const std::vector<int>& cpus);
    ~CMediaRecvHandler() override;

    // The receiver joins the least-loaded handler of its mode's set.
    static CMediaRecvHandler* join(CMediaStreamReceiver* receiver);
    void append(CMediaStreamReceiver* receiver);
    void startTicks();
    int64_t firstDeadline(int64_t now) const;
    // Unlinks closed receivers after `previous` (the head when null); under
    // the handler lock.
    void unlinkClosed(CMediaStreamReceiver* previous);
    static bool closedUnderLock(CMediaStreamReceiver* receiver);
    static void finish(CMediaStreamReceiver* receiver);
    // The receivers read on readiness, which the sets' teardown closes as
    // the handlers close theirs. Forget answers false when the teardown has
    // taken the receiver already, and ends it then.
    static void remember(CMediaStreamReceiver* receiver);
    static bool forget(CMediaStreamReceiver* receiver);
    int64_t read(CMediaStreamReceiver* receiver);
    void loop();

    int64_t m_base_deadline;
    int32_t m_index;
    int32_t m_kind;
    int32_t m_set_size;
    int64_t m_ticks;
    int32_t m_interval;
    CMediaStreamReceiver* m_head;
    CMediaStreamReceiver* m_tail;
    Infra::CSimpleMutex m_lock;
    int32_t m_number;
    bool m_looping;
    bool m_stopping;
    std::vector<int> m_cpus;
};

} // namespace NetFramework
} // namespace Orvik
