// The component that makes the network reactor's media stream senders for
// the device-side RTSP server's sessions; its factory is registered under
// "ISenderCreateFactory" with the class id "Local" by
// initStreamSvrSenderCreaterComponent.
#pragma once

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"

namespace Orvik {
namespace NetFramework {
class CMediaStreamSender;
}

namespace StreamSvr {

// No state: any thread.
class CStreamSenderCreater : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Null when memory runs out.
        virtual CStreamSenderCreater* create() = 0;
    };
    static const char* iid() { return "ISenderCreateFactory"; }

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;

    // A new sender of the reactor; the caller owns it.
    NetFramework::CMediaStreamSender* create();
};

class CStreamSenderCreaterFactory : public CStreamSenderCreater::IFactory {
public:
    CStreamSenderCreaterFactory();
    ~CStreamSenderCreaterFactory() override;

    const char* getClassID() override;
    CStreamSenderCreater* create() override;
};

// Registers the one factory of the process on the first call.
void initStreamSvrSenderCreaterComponent();

} // namespace StreamSvr
} // namespace Orvik
