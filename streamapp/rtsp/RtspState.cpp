/*
 * Keeps the method-by-state table as two switches, one that answers whether a method may go ahead
 * and one that moves the state, plus a locked queue of requests. A caller can ask first and switch
 * later, or do both at once through checkAndSwitch. The two ways don't mix for a first SETUP,
 * because asking already marks it outstanding and a second ask is refused until setupFailed or
 * reset clears the mark.
 */
#include "streamapp/rtsp/RtspState.h"

#include <algorithm>

namespace Orvik {
namespace StreamApp {

CRtspState::~CRtspState() = default;

bool CRtspState::isAllowed(int method)
{
    Infra::CGuard guard(m_lock);
    if (method >= rtspUnknown || m_state == S_FINISH) {
        return false;
    }
    // Methods outside the describe to pause range don't depend on the session's progress, so they
    // pass in every state except S_FINISH.
    if (method < rtspDescribe || method > rtspPause) {
        return true;
    }
    switch (m_state) {
    case S_INIT:
        return method == rtspDescribe || method == rtspAnnounce;
    case S_DESCRIBED:
        if (method == rtspSetup) {
            if (m_setupState == setupOutstanding) {
                return false;
            }
            // This query changes state: the first SETUP that passes sets the mark that turns away
            // the next one while still in S_DESCRIBED.
            if (m_setupState == setupNone) {
                m_setupState = setupOutstanding;
            }
            return true;
        }
        return method == rtspDescribe || method == rtspAnnounce;
    case S_READY:
        return method == rtspSetup || method == rtspPlay || method == rtspRecord;
    case S_PLAYING:
        return method == rtspSetup || method == rtspPlay || method == rtspPause;
    case S_RECORDING:
        return method == rtspSetup || method == rtspRecord || method == rtspPause;
    default:
        return false;
    }
}

// Doesn't check permission itself; a method with no transition in the current state leaves it
// unchanged. Teardown ends the session from any state, and only reset leads out of S_FINISH.
void CRtspState::switchState(int method)
{
    Infra::CGuard guard(m_lock);
    if (method == rtspTeardown) {
        m_state = S_FINISH;
        return;
    }
    switch (m_state) {
    case S_INIT:
        if (method == rtspDescribe || method == rtspAnnounce) {
            m_state = S_DESCRIBED;
        }
        break;
    case S_DESCRIBED:
        if (method == rtspSetup) {
            m_state = S_READY;
            m_setupState = setupAnswered;
        }
        break;
    case S_READY:
        if (method == rtspPlay) {
            m_state = S_PLAYING;
        } else if (method == rtspRecord) {
            m_state = S_RECORDING;
        }
        break;
    case S_PLAYING:
    case S_RECORDING:
        if (method == rtspPause) {
            m_state = S_READY;
        }
        break;
    default:
        break;
    }
}

bool CRtspState::checkAndSwitch(int method)
{
    Infra::CGuard guard(m_lock);
    if (!isAllowed(method)) {
        return false;
    }
    switchState(method);
    return true;
}

// Only the first SETUP is tracked, so a failure reported in S_READY or later changes nothing.
void CRtspState::setupFailed()
{
    Infra::CGuard guard(m_lock);
    if (m_state == S_DESCRIBED && m_setupState == setupOutstanding) {
        m_setupState = setupNone;
    }
}

int CRtspState::reset()
{
    Infra::CGuard guard(m_lock);
    int had = m_state;
    m_state = S_INIT;
    m_setupState = setupNone;
    return had;
}

int CRtspState::getState() const
{
    Infra::CGuard guard(m_lock);
    return m_state;
}

int CRtspState::getSetupState() const
{
    Infra::CGuard guard(m_lock);
    return m_setupState;
}

void RequestList::push_back(const RtspRequestItem& item)
{
    Infra::CGuard guard(m_lock);
    m_items.push_back(item);
}

bool RequestList::front(RtspRequestItem& item) const
{
    Infra::CGuard guard(m_lock);
    if (m_items.empty()) {
        return false;
    }
    item = m_items.front();
    return true;
}

void RequestList::pop_front()
{
    Infra::CGuard guard(m_lock);
    if (!m_items.empty()) {
        m_items.pop_front();
    }
}

void RequestList::clear()
{
    Infra::CGuard guard(m_lock);
    m_items.clear();
}

// With cseqs 3, 4, 5 queued, asking for 4 hands out 3 and 4 and leaves 5. Earlier contents of
// taken are replaced on a match and kept otherwise.
bool RequestList::takeThrough(uint32_t cseq, std::vector<RtspRequestItem>& taken)
{
    Infra::CGuard guard(m_lock);
    auto match = std::find_if(
        m_items.begin(), m_items.end(), [cseq](const RtspRequestItem& item) { return item.cseq == cseq; });
    if (match == m_items.end()) {
        return false;
    }
    // Steps past the match, since both ranges below exclude their end.
    ++match;
    taken.assign(m_items.begin(), match);
    m_items.erase(m_items.begin(), match);
    return true;
}

} // namespace StreamApp
} // namespace Orvik
