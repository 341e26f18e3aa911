// The host's web server ("Orvik::WebApp::IWebApp", class id "Local"): it
// hands connections that are meant for the RTSP server over to it.
#pragma once

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"

namespace Orvik {
namespace WebApp {

class IWebApp : public Component::IUnknown {
public:
    // (socket handle, first bytes NUL-terminated, their length) → 0 taken;
    // negative refused, the handle already closed.
    typedef Infra::TFunction3<int, int, const char*, int> ConnectionAdder;
    // (first bytes, length) → 0 for the RTSP server, -1 not, -2 more bytes needed.
    typedef Infra::TFunction2<int, const char*, int> RequestChecker;

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IWebApp* instance() = 0;
    };
    static const char* iid() { return "Orvik::WebApp::IWebApp"; }

    virtual bool reservedSlot5();
    virtual bool reservedSlot6();
    virtual bool reservedSlot7();
    virtual bool reservedSlot8();
    virtual bool reservedSlot9();
    virtual bool reservedSlot10();
    virtual bool reservedSlot11();
    // Slot 12.
    virtual bool registerRtspHandler(const ConnectionAdder& adder, const RequestChecker& checker) = 0;
};

} // namespace WebApp
} // namespace Orvik
