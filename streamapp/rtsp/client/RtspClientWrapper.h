// Stands between the stream client API and one client session: prepares and
// starts the session, turns its messages into client message codes for the
// user's message callback and hands received frames to the data callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/NetFramework/NetHandler.h"
#include "streamapp/mediaadapter/EncryptInfo.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamApp {

class CRtspClientSession;

// Client message codes.
enum StreamClientCode {
    codeFailed = 1,
    codeReady = 2,
    codeAuthRefused = 3,
    codePlaying = 4,
    codeFileFinished = 5,
    codePaused = 6,
    codeEncryptRefused = 7,
    codeServerBusy = 99,
    codeUserBase = 100,
};

// API calls come from player and talker threads, messages and frames from
// reactor threads. m_lock guards the session and every call into it and the
// fields below it (m_delivering lets one thread at a time deliver the
// session's messages, in the order the session raised them); m_callbackLock
// guards m_closing and m_runningCallbacks, and is never held while a
// callback runs.
class CRtspClientWrapper : public NetFramework::CNetHandler {
public:
    typedef int (*DataCallback)(const char* bytes, int32_t length, void* user);
    typedef void (*MessageCallback)(int32_t code, void* user);

    CRtspClientWrapper(DataCallback data, MessageCallback message, int32_t mode, void* user);

    // 0 or -1; after a failure the wrapper has no session.
    int start(int transportType, const char* url, int sock);
    void setEncryptInfo(const EncryptInfo& info);
    void setUserAgent(const std::string& text);
    void setConnectType(const std::string& text);
    int play(float start, float end, float scale, uint8_t flag);
    void pause();
    void sendAudio(const char* bytes, int length);
    int setup(int mediaIndex);
    // -1 without a session.
    int getMediaCount();
    int getMediaInfo(int mediaIndex, int32_t& type, int32_t& direction);
    // Ends the session; no callback runs once it has returned. Called from
    // inside one of this wrapper's callbacks it only marks the wrapper
    // closed and the session is closed right after, on a reactor thread.
    // The reactor deletes the wrapper later.
    void Close() override;

    int handle_message(int senderId, int msg, int detail) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

    // The client code of a session message, -1 for none.
    static int mapMessageCode(int msg, int detail);

private:
    ~CRtspClientWrapper() override;

    void onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    // One session message: its client code to the message callback.
    void deliver(int msg, int detail);
    // Whether a callback may run: counts it as running when it may.
    bool enterCallback();
    void leaveCallback();
    // Waits for the running callbacks, then closes the session and the handler.
    void closeNow();

    CRtspClientSession* m_session = nullptr;
    std::mutex m_lock;
    void* const m_user;
    MessageCallback m_messageCallback;
    const DataCallback m_dataCallback;
    const int32_t m_mode;
    bool m_talkEnabled = false;
    std::string m_userAgent;
    std::string m_connectType;
    const int32_t m_dataPacketType = 0;
    std::unique_ptr<EncryptInfo> m_encryptInfo;
    // A reactor thread takes the session's messages and delivers them.
    bool m_delivering = false;

    std::mutex m_callbackLock;
    std::condition_variable m_callbackDone;
    bool m_closing = false;
    int m_runningCallbacks = 0;
};

} // namespace StreamApp
} // namespace Orvik
