// The device end of HTTP talk: a connection the service loader hands over
// after its first bytes named "/videotalk HTTP/1.1". The session checks the
// talker's credentials the way the RTSP server does, answers with the fixed
// talk reply, plays the audio packets it receives through the host's
// "AudioDec" decoder and sends the device's own audio from the host's
// "DevAudioEnc" talk encoders, both as "$"-framed packets on one
// interleave transport channel. The decoder's device (the host's speaker,
// one talk at a time) is taken only once the talker was let in, and a
// connection not let in within the first-request wait is closed, so that
// no unauthenticated peer holds the speaker.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "net/NetFramework/NetHandler.h"
#include "streamapp/host/AudioDec.h"
#include "streamapp/host/DevEncoders.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {
class CTransportChannelInterleave;
}
namespace StreamApp {

class IAuthModule;

class IHttpTalkbackSvrSession : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Null when the host has no audio decoder or no talk encoder.
        virtual IHttpTalkbackSvrSession* create() = 0;
    };
    static const char* iid();

    // Slot 5: the accepted socket and the bytes read from it so far. The
    // session owns the handle from this call on, whatever it answers.
    virtual bool init(int handle, const char* bytes, int length);
};

// Socket events, separator records and the exception callback arrive on
// reactor threads, device audio on the encoders' threads; m_lock guards the
// status. The session keeps one reference of itself while its connection
// lives; the teardown runs on a reactor thread of its own handler (never
// inside a callback of its channel) and the reactor's close and closed
// sequence lets that reference go. A stop asked for before init is done
// (from another thread, or by the channel while init sets it up) is
// carried out at init's end. The process's list of sessions has its own
// lock, taken before m_lock.
class CHttpTalkbackSvrSession : public IHttpTalkbackSvrSession, public NetFramework::CNetHandler {
public:
    enum Status { statusInitiating = 0, statusTalking = 1, statusStopAsked = 2, statusStopped = 3 };
    enum { replyLength = 116 };

    // The fixed reply, exactly as sent.
    static const char* reply();
    // Sessions alive in the process: made and not destroyed to the last
    // member (their references to the host's components).
    static int liveCount();
    // Ends every talk session of the process and gives the newest one's
    // serial; awaitGone waits until it and every older one are destroyed,
    // with a line every 5 seconds while some are not.
    static uint64_t stopAll();
    static void awaitGone(uint64_t serial);
    // Off by default: a request without credentials is challenged. On, a
    // request that carries no Authorization header is let in, as peers
    // older than the check need.
    static void setAcceptBareRequest(bool accept);
    static bool acceptBareRequest();

    CHttpTalkbackSvrSession(const Component::TComPtr<Media::IDevAudioEnc>& encoder0,
        const Component::TComPtr<Media::IDevAudioEnc>& encoder1, const Component::TComPtr<Media::IAudioDec>& audio);

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool init(int handle, const char* bytes, int length) override;

    int handle_message(int senderId, int msg, int attach) override;
    // The first-request wait: a talker not let in by then is closed.
    int64_t handle_timeout(int timerId) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

    // Answers a request text: 0 answered (talking, or challenged and
    // waiting for the next request), -1 refused or failed.
    int deal_request(const char* text, int length);
    void stopTalk();

private:
    enum { msgTeardown = 0x7a11, reportMs = 5000 };
    enum Verdict { verdictRefused = -1, verdictChallenged = 0, verdictAccepted = 1 };

    // The first member, so that it goes last: the session is counted alive
    // from its making until every other member is gone.
    class CAlive {
    public:
        CAlive();
        ~CAlive();
        const uint64_t serial;
    };

    ~CHttpTalkbackSvrSession() override;

    // init's work; false when the session must end.
    bool start(int handle, const char* bytes, int length);
    void onMedia(int channel, StreamSvr::CMediaFrame& frame);
    void onCommand(StreamSvr::CMediaFrame& frame);
    void onException(int error);
    void onDeviceAudio(int channel, const Stream::CMediaFrame& packet);
    int authorise(const char* text, int length);
    bool sendText(const std::string& text);
    void teardown();

    CAlive m_alive;
    StreamSvr::CTransportChannelInterleave* m_channel = nullptr;
    Component::TComPtr<Media::IDevAudioEnc> m_encoder[2];
    Component::TComPtr<Media::IAudioDec> m_audio;
    // Taken when the talker is let in; set before the status says talking.
    Media::IAudioDecDevice* m_decoder = nullptr;
    std::atomic<int> m_loginTimer { -1 };
    std::mutex m_lock;
    int m_status = statusInitiating;
    // A deal_request is running: a stop waits for its end.
    bool m_dealing = false;
    // Until init is done: a stop waits for its end.
    bool m_starting = true;
    std::atomic<bool> m_encodersStarted {false};
    // Only the thread that answers requests (init, then the receive thread).
    IAuthModule* m_auth = nullptr;
    int m_failedLogins = 0;
    std::string m_peer;
    int m_handle = -1;
    bool m_handleTaken = false;
    std::atomic<bool> m_selfHeld { false };
    std::atomic<bool> m_closed { false };
    std::atomic<bool> m_tornDown { false };
    // Set with the last reply after the bound of failed logins: the
    // teardown shuts the sending side and reads on (m_draining) until the
    // talker ends, instead of closing over bytes it still sends, which
    // makes the kernel reset the connection.
    std::atomic<bool> m_drainOnClose { false };
    // Under m_lock: the drain began; a stop came once the status said
    // stopped (the drain need not begin).
    bool m_draining = false;
    bool m_endAsked = false;
};

class CHttpTalkbackSvrSessionFactory : public IHttpTalkbackSvrSession::IFactory {
public:
    CHttpTalkbackSvrSessionFactory();
    ~CHttpTalkbackSvrSessionFactory() override;
    const char* getClassID() override;
    IHttpTalkbackSvrSession* create() override;
};

// Registers the server factory once per process.
void initStreamAppHttpTalkbackSvrComponent();

} // namespace StreamApp
} // namespace Orvik
