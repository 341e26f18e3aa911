// The RTSP session state table the client and the device-side server share:
// which methods the current state allows and how an accepted method moves
// it; and the locked request list both sides queue their requests in.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "base/Infra3/SimpleMutex.h"
#include "streamapp/rtsp/RtspDefine.h"

namespace Orvik {
namespace StreamApp {

// Any thread; m_lock guards state and setupState, and each operation takes
// it (the lock may be entered again, so checkAndSwitch holds it across both).
class CRtspState {
public:
    enum State { S_INIT = 0, S_DESCRIBED, S_READY, S_PLAYING, S_RECORDING, S_FINISH };
    enum SetupState { setupNone = 0, setupOutstanding, setupAnswered };

    virtual ~CRtspState();

    // method: an RtspMethod value. The first SETUP allowed after a
    // description marks a SETUP outstanding, so that a second one waits for
    // its answer.
    bool isAllowed(int method);
    void switchState(int method);
    // Switches when allowed; whether it was.
    bool checkAndSwitch(int method);
    // A SETUP answered with a failure is no longer outstanding, so that it
    // can be sent again.
    void setupFailed();
    // Back to S_INIT without a SETUP; the state it had.
    int reset();
    int getState() const;
    int getSetupState() const;

private:
    int32_t m_state = S_INIT;
    int32_t m_setupState = setupNone;
    mutable Infra::CSimpleMutex m_lock;
};

struct RtspRequestItem {
    uint32_t cseq = 0;
    int32_t status = 200;
    int32_t method = rtspUnknown;
    std::string text;
};

// Any thread; m_lock guards the items. Items are handed out as copies, so
// none is read after another thread removed it.
class RequestList {
public:
    void push_back(const RtspRequestItem& item);
    // A copy of the first item; false when the list is empty.
    bool front(RtspRequestItem& item) const;
    void pop_front();
    void clear();
    // When an item with cseq is listed, removes it and every item ahead of
    // it and hands them out in their order (the match last); otherwise
    // changes nothing and answers false.
    bool takeThrough(uint32_t cseq, std::vector<RtspRequestItem>& taken);

private:
    std::list<RtspRequestItem> m_items;
    mutable Infra::CSimpleMutex m_lock;
};

} // namespace StreamApp
} // namespace Orvik
