// The talker end of HTTP talk ("Talkback", class id "Local"): connects to a
// device, sends the talk request (with credentials when it was given them
// and the device asks for them), then the caller's audio frames as
// "$"-framed packets on channel 0, and hands the device's audio packets to
// the attached callback. An empty frame to the callback means the talk has
// ended (connection failed, refused or lost).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"
#include "net/NetFramework/NetHandler.h"
#include "net/NetFramework/SockStream.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {
class CTransportChannelInterleave;
}
namespace StreamApp {

class ITalkback : public Component::IUnknown {
public:
    // The device's audio packets; an empty frame ends the talk.
    typedef Infra::TFunction1<void, StreamSvr::CMediaFrame&> FrameProc;

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual ITalkback* create() = 0;
    };
    static const char* iid();

    // Slot 5.
    virtual bool stop();
    // Slot 6: the device's address and port; the third argument is not read.
    virtual bool start(const char* address, int port, int unused);
    // Slot 7.
    virtual bool attach(const FrameProc& proc);
    // Slot 8: one audio frame.
    virtual bool sendMedia(const uint8_t* data, int length);
    // Slot 9: the account answered when the device challenges the request
    // (Digest or Basic, as the device offers); before start.
    virtual bool setAuthInfo(const char* user, const char* password);
    virtual bool reservedSlot10();
    virtual bool reservedSlot11();
    virtual bool reservedSlot12();
    virtual bool reservedSlot13();
    virtual bool reservedSlot14();
    virtual bool reservedSlot15();
    virtual bool reservedSlot16();
    virtual bool reservedSlot17();
    virtual bool reservedSlot18();
    virtual bool reservedSlot19();
    virtual bool reservedSlot20();
    virtual bool reservedSlot21();
    virtual bool reservedSlot22();
    virtual bool reservedSlot23();
    virtual bool reservedSlot24();
    virtual bool reservedSlot25();
    virtual bool reservedSlot26();
    virtual bool reservedSlot27();
    virtual bool reservedSlot28();
    virtual bool reservedSlot29();
    virtual bool reservedSlot30();
    virtual bool reservedSlot31();
    virtual bool reservedSlot32();
    virtual bool reservedSlot33();
    virtual bool reservedSlot34();
    virtual bool reservedSlot35();
};

// The caller's calls come from its threads, socket events and channel
// callbacks from reactor threads; m_lock guards the started flag, the
// callback and the channel pointer. destroy closes the handler, and
// handle_closed deletes the object.
class CHttpTalkbackClientSession : public ITalkback, public NetFramework::CNetHandler {
public:
    enum { requestLength = 150, connectTimeoutUs = 5000000, maxAuthAttempts = 2 };

    // The fixed request, exactly as sent when no credentials are asked for.
    static const char* request();
    // Clients alive in the process.
    static int liveCount();

    CHttpTalkbackClientSession();

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool stop() override;
    bool start(const char* address, int port, int unused) override;
    bool attach(const FrameProc& proc) override;
    bool sendMedia(const uint8_t* data, int length) override;
    bool setAuthInfo(const char* user, const char* password) override;

    int handle_output(int handle) override;
    int handle_exception(int handle) override;
    int handle_output_timeout(int handle) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

    bool started();

private:
    ~CHttpTalkbackClientSession() override;

    void onMedia(int channel, StreamSvr::CMediaFrame& frame);
    void onCommand(StreamSvr::CMediaFrame& frame);
    void onException(int error);
    // The empty frame to the callback, once.
    void signalEnd();
    int sendRequest(const std::string& authorization);
    // The Authorization value answering the challenges of a 401; empty
    // when none can be made.
    std::string answerChallenge(const std::string& reply);

    StreamSvr::CTransportChannelInterleave* m_channel = nullptr;
    NetFramework::CSockStream m_sock;
    FrameProc m_proc;
    std::mutex m_lock;
    bool m_started = false;
    bool m_ended = false;
    std::string m_user;
    std::string m_password;
    int m_authAttempts = 0;
};

class CHttpTalkbackClientSessionFactory : public ITalkback::IFactory {
public:
    CHttpTalkbackClientSessionFactory();
    ~CHttpTalkbackClientSessionFactory() override;
    const char* getClassID() override;
    ITalkback* create() override;
};

// Registers the client factory once per process.
void initStreamAppHttpTalkClientComponent();

} // namespace StreamApp
} // namespace Orvik
