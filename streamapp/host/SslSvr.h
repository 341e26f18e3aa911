// The host's TLS listener for the RTSP server ("Orvik::StreamApp::ISslSvr",
// class id "Local"): the server asks the factory for one when it starts its
// TLS service and stops it when that service ends.
#pragma once

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Memory/SharedPtr.h"
#include "net/NetFramework/Sock.h"

namespace Orvik {
namespace StreamApp {

struct RtspSvrSessionConfig;
struct ConnectionRecord;

class ISslSvr : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Slot 2: a listener on (address "::" or "0.0.0.0", port) with the
        // host's TLS parameter, or null.
        virtual ISslSvr* create(const char* parameter, const char* address, int port) = 0;
    };
    static const char* iid() { return "Orvik::StreamApp::ISslSvr"; }

    // Slot 5: the server's session configuration, given right after create.
    virtual bool setConfig(const RtspSvrSessionConfig& config) = 0;
    // Slot 6.
    virtual bool stop(bool force) = 0;
    // Slot 7: a connection the host hands over as a TLS stream → the result
    // goes back to the host unchanged.
    virtual int addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes,
                              const ConnectionRecord* record) = 0;
};

} // namespace StreamApp
} // namespace Orvik
