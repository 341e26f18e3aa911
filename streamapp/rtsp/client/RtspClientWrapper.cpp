/*
 * Runs one client session on behalf of an API user and passes its events to two plain callbacks.
 * start creates the session from the settings stored earlier; session messages then arrive in
 * handle_message, and deliver turns them into client codes. The ready message also connects
 * onFrame, from where frames reach the data callback. Each callback runs between enterCallback and
 * leaveCallback, and closing relies on that count: it bars new callbacks, waits for the running
 * ones, closes the session outside m_lock and leaves the deletion to handle_closed.
 */
#include "streamapp/rtsp/client/RtspClientWrapper.h"

#include <cstring>

#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/client/RtspClientSession.h"

// Uses this, so it works only inside member functions.
#define WRAPPER_LOG(severity, format, ...) RTSP_LOG(this, "RtspClientWrapper", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

// The wrapper whose callback runs on this thread, if any.
thread_local const CRtspClientWrapper* t_inCallback = nullptr;

// Posted to itself by a Close from inside a callback.
constexpr int msgDeferredClose = 1;

} // namespace

// Either callback may be null: onFrame and deliver then return without counting a callback.
CRtspClientWrapper::CRtspClientWrapper(DataCallback data, MessageCallback message, int32_t mode, void* user)
    : m_user(user)
    , m_messageCallback(message)
    , m_dataCallback(data)
    , m_mode(mode)
{
}

CRtspClientWrapper::~CRtspClientWrapper() { WRAPPER_LOG(Info, "destroy CRtspClientWrapper\n"); }

// Creates and configures the session on the first call, then runs Init. A failed Init closes and
// forgets the session, so the next start builds a new one with the settings stored by then.
int CRtspClientWrapper::start(int transportType, const char* url, int sock)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (url == nullptr) {
        WRAPPER_LOG(Error, "param is error!this: %p\n", static_cast<void*>(this));
        return -1;
    }
    if (m_session == nullptr) {
        // Kept for a transport type the switch doesn't name, such as 2. Types 0, 3 and 4 all use
        // TCP; 3 adds the packet flag and 4 a packet type of its own.
        int protocol = 3;
        bool packetFlag = false;
        switch (transportType) {
        case 0:
        case 4:
            protocol = CRtspClientSession::transTcp;
            break;
        case 1:
            protocol = CRtspClientSession::transUdp;
            break;
        case 3:
            protocol = CRtspClientSession::transTcp;
            packetFlag = true;
            break;
        default:
            break;
        }
        m_session = CRtspClientSession::create(protocol, packetFlag);
        if (m_session == nullptr) {
            WRAPPER_LOG(Error, "param is error!this: %p\n", static_cast<void*>(this));
            return -1;
        }
        // Has to be set before Init can raise messages, because handle_message later collects them
        // from the session through deliverOwnerMessages.
        m_session->keepOwnerMessages();
        if (transportType == 4) {
            m_session->setPacketType(9);
        }
        if (!m_userAgent.empty()) {
            m_session->addExtraHeader("User-Agent", m_userAgent.c_str(), CRtspClientSession::everyRequest);
        }
        if (!m_connectType.empty()) {
            m_session->addExtraHeader("Connect-Type", m_connectType.c_str(), CRtspClientSession::everyRequest);
        }
        if (m_encryptInfo != nullptr) {
            m_session->setOption(CRtspClientSession::optEncryptInfo, m_encryptInfo.get(), sizeof(EncryptInfo));
        }
    }
    if (m_mode == 2) {
        m_session->setOption(CRtspClientSession::optBackChannel, nullptr, 0);
    }
    if (m_session->Init(url, GetID(), sock, CRtspClientSessionImpl::TraceCallback()) != 0) {
        WRAPPER_LOG(Error, "m_client: %p start failed!this: %p\n", static_cast<void*>(m_session),
            static_cast<void*>(this));
        m_session->close();
        m_session = nullptr;
        return -1;
    }
    return 0;
}

// Like the two setters below, this only stores the value. start applies it when it creates a
// session, so a session that already exists isn't changed.
void CRtspClientWrapper::setEncryptInfo(const EncryptInfo& info)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_encryptInfo.reset(new EncryptInfo(info));
}

// An empty text means that start adds no such header.
void CRtspClientWrapper::setUserAgent(const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_userAgent = text;
}

void CRtspClientWrapper::setConnectType(const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_connectType = text;
}

// A negative start asks for play without a range: -1 gives kind none, while 0 gives an npt range
// from the beginning.
int CRtspClientWrapper::play(float start, float end, float scale, uint8_t flag)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_session == nullptr) {
        return -1;
    }
    RangeInfo range;
    range.kind = start >= 0 ? RangeInfo::npt : RangeInfo::none;
    range.nptStart = start;
    range.nptEnd = end;
    m_session->setPlayInfo(range, scale, flag);
    return m_session->Play();
}

void CRtspClientWrapper::pause()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_session != nullptr) {
        m_session->pause();
    }
}

void CRtspClientWrapper::sendAudio(const char* bytes, int length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Audio is dropped silently until deliver has seen the play message and set m_talkEnabled, and
    // again once closeNow has cleared it.
    if (m_session == nullptr || !m_talkEnabled || bytes == nullptr || length <= 0) {
        return;
    }
    StreamSvr::CMediaFrame frame(static_cast<size_t>(length), StreamSvr::CMediaFrame::memoryPacket);
    if (!frame.valid()) {
        return;
    }
    memcpy(frame.getBuffer(), bytes, static_cast<size_t>(length));
    m_session->sendTalk(frame, 0);
}

int CRtspClientWrapper::setup(int mediaIndex)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_session == nullptr ? -1 : m_session->send_setup_request(mediaIndex);
}

int CRtspClientWrapper::getMediaCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_session == nullptr ? -1 : m_session->getMediaCount();
}

// Without a session both outputs keep their old values. With one the result is 0, whatever the
// index.
int CRtspClientWrapper::getMediaInfo(int mediaIndex, int32_t& type, int32_t& direction)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_session == nullptr) {
        return -1;
    }
    m_session->getMediaInfo(mediaIndex, type, direction);
    return 0;
}

// Checks m_closing and raises the count under one lock. So a close either sees this callback in
// the count or has already barred it. Each true result needs exactly one leaveCallback.
bool CRtspClientWrapper::enterCallback()
{
    std::lock_guard<std::mutex> guard(m_callbackLock);
    if (m_closing) {
        return false;
    }
    ++m_runningCallbacks;
    t_inCallback = this;
    return true;
}

void CRtspClientWrapper::leaveCallback()
{
    t_inCallback = nullptr;
    std::lock_guard<std::mutex> guard(m_callbackLock);
    --m_runningCallbacks;
    // Notifies while holding the lock: the closing thread can't return from its wait, and go on
    // towards deletion, before this call is done with the condition variable.
    m_callbackDone.notify_all();
}

// The callback gets the frame's own buffer, not a copy, and its return value is ignored.
void CRtspClientWrapper::onFrame(int, StreamSvr::CMediaFrame& frame)
{
    if (m_dataCallback == nullptr || !enterCallback()) {
        return;
    }
    m_dataCallback(reinterpret_cast<const char*>(frame.getBuffer()), static_cast<int32_t>(frame.size()), m_user);
    leaveCallback();
}

// The detail matters only for failures and user messages. User code 12 becomes 100 + 12 = 112, and
// since user codes start at 100 they never meet codeServerBusy, which is 99.
int CRtspClientWrapper::mapMessageCode(int msg, int detail)
{
    switch (msg) {
    case MSG_RTSP_FAIL:
        return detail == failServerBusy ? codeServerBusy : detail == failEncryptRefused ? codeEncryptRefused : codeFailed;
    case MSG_RTSP_READY:
        return codeReady;
    case MSG_RTSP_PAUSE:
        return codePaused;
    case MSG_RTSP_PLAY:
        return codePlaying;
    case MSG_RTSP_FINISH:
        return codeFileFinished;
    case MSG_RTSP_AUTHFAIL:
        return codeAuthRefused;
    case MSG_RTSP_USRMSG:
        return codeUserBase + detail;
    default:
        return -1;
    }
}

// Apart from the deferred close, a message serves only as a wake-up: its number and detail are not
// used, and the real messages are taken from the session in order.
int CRtspClientWrapper::handle_message(int senderId, int msg, int)
{
    // The sender is checked as well, since a message from elsewhere may carry the same number.
    if (senderId == GetID() && msg == msgDeferredClose) {
        closeNow();
        return 0;
    }
    CRtspClientSession::deliverOwnerMessages(
        m_lock, m_delivering, m_session, [this](int message, int detail) { deliver(message, detail); });
    return 0;
}

void CRtspClientWrapper::deliver(int msg, int detail)
{
    // The frame procedure is attached outside m_lock: the frame path calls
    // onFrame under the data sink's lock, and a data callback may call into
    // the API. A close waits for this step as for a callback.
    if (msg == MSG_RTSP_READY && enterCallback()) {
        CRtspClientSession* session = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            session = m_session;
        }
        // The pointer is used without m_lock here; the callback counted above keeps closeNow from
        // closing the session meanwhile.
        if (session != nullptr) {
            session->attachDataProc(
                m_dataPacketType, StreamSvr::CMediaSession::DataProc(&CRtspClientWrapper::onFrame, this));
        }
        leaveCallback();
    }
    MessageCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set before the callback runs, so the user can already send audio from inside it.
        if (msg == MSG_RTSP_PLAY) {
            m_talkEnabled = true;
        }
        callback = m_messageCallback;
    }
    int code = mapMessageCode(msg, detail);
    // enterCallback comes last in the condition, so a return for one of the other reasons leaves
    // no callback counted.
    if (code < 0 || callback == nullptr || !enterCallback()) {
        return;
    }
    callback(code, m_user);
    leaveCallback();
}

// Bars new callbacks first, on both paths, then closes at once or posts the close to itself.
void CRtspClientWrapper::Close()
{
    {
        std::lock_guard<std::mutex> guard(m_callbackLock);
        m_closing = true;
    }
    // Closing here would wait for the count to reach zero while this thread's own callback is part
    // of it, and so never end.
    if (t_inCallback == this) {
        Notify(GetID(), msgDeferredClose, 0);
        return;
    }
    closeNow();
}

void CRtspClientWrapper::closeNow()
{
    {
        // No callback starts any more; a data callback that calls into the
        // API would wait for m_lock while holding the frame path.
        std::unique_lock<std::mutex> guard(m_callbackLock);
        m_callbackDone.wait(guard, [this] { return m_runningCallbacks == 0; });
    }
    CRtspClientSession* session = nullptr;
    {
        // Once the pointer is cleared, later API calls find no session and return -1 or do
        // nothing.
        std::lock_guard<std::mutex> guard(m_lock);
        m_talkEnabled = false;
        session = m_session;
        m_session = nullptr;
        m_messageCallback = nullptr;
    }
    // Outside m_lock: the close stops the receiving transport, whose lock
    // the frame path holds while it calls into the wrapper.
    if (session != nullptr) {
        // Frames are cut off from onFrame before the session they come from is closed.
        session->detachDataProc(m_dataPacketType);
        session->close();
    }
    CNetHandler::Close();
}

// The last step of a close. The object deletes itself, so it must have been created with new, and
// nothing may touch it after this call.
int CRtspClientWrapper::handle_closed(NetFramework::CNetHandler*)
{
    delete this;
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
