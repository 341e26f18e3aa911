/*
 * Lets a host reach the component registry and reactor inside the library. Registering a factory
 * and creating the server both first enter the server's own components, once per process, while
 * unregistering goes straight to the factory.
 */
#include "vistrand/VistrandHost.h"

#include <mutex>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/rtsp/server/HttpTalkbackClientSession.h"
#include "streamapp/rtsp/server/QuickMulticast.h"
#include "streamapp/rtsp/server/StreamApp.h"

namespace {

// The server's components, registered in the library's registry once. The
// server is named here so that its objects are part of the library: the
// client's component initialisation refers to them only weakly.
void registerServerComponents()
{
    // The flag is shared by both callers, so whichever comes first registers and a concurrent one
    // waits until the registration is done.
    static std::once_flag once;
    std::call_once(once, [] {
        Orvik::StreamApp::initStreamAppServerComponent();
        Orvik::StreamApp::initStreamAppQuickMulticastComponent();
        Orvik::StreamApp::initStreamAppHttpTalkClientComponent();
        InitStreamAppComponentLibrary();
    });
}

} // namespace

bool VistrandHost::registerFactory(const char* iid, Orvik::Component::IFactoryUnknown* factory)
{
    // Checked before the registration, so a refused call leaves the registry untouched.
    if (iid == nullptr || factory == nullptr) {
        return false;
    }
    registerServerComponents();
    return factory->registerFor(iid);
}

bool VistrandHost::unregisterFactory(const char* iid, Orvik::Component::IFactoryUnknown* factory)
{
    if (iid == nullptr || factory == nullptr) {
        return false;
    }
    return factory->unregisterFor(iid);
}

Orvik::Component::IUnknown* VistrandHost::createServer()
{
    registerServerComponents();
    Orvik::Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<Orvik::StreamApp::IStreamApp::IFactory*>(Orvik::Component::getComponentFactory(
        Orvik::StreamApp::IStreamApp::iid(), Orvik::Component::localClassId, Orvik::Component::emptyServerInfo, client));
    // Released before the factory is tested, so the early return for null has nothing left to
    // clean up.
    Orvik::Component::releaseObject(Orvik::Component::Detail::clientObject(client));
    // Null covers both a registry without a matching factory and an object of another type, since
    // dynamic_cast gives null for either.
    if (factory == nullptr) {
        return nullptr;
    }
    return Orvik::Component::prepareNewObject(factory->create());
}

int VistrandHost::startReactor(int threadCount) { return Orvik::NetFramework::InitNetFramework(threadCount, 0); }
