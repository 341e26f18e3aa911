/*
 * Puts the RTSP service behind the host's component interface. The interface's own methods are
 * fallbacks for slots an implementation leaves out; CStreamApp overrides those it offers and
 * passes most calls straight to the one CRtspServiceLoader, keeping hardly any state itself.
 * Initialisation registers a factory, and each create through it returns the same instance after
 * offering that instance's callbacks to the host's web server. Connections can therefore come from
 * a direct call or through those callbacks, and both end in the loader.
 */
#include "streamapp/rtsp/server/StreamApp.h"

#include <mutex>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "streamapp/host/WebApp.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvrSession.h"
#include "streamsvr/media/data/DataSourceManager.h"

namespace Orvik {
namespace StreamApp {

namespace {

// The result type follows the argument, so one helper serves the int and the bool slots. An int
// slot's 0 can also be a normal answer, as it is from CStreamApp::stop, so a caller has to look at
// the last error to tell them apart.
template <typename R>
R notSupported(R result)
{
    Infra::setLastError(Component::errorNotSupported);
    return result;
}

} // namespace

int IStreamApp::StartSvr(int) { return notSupported(0); }
int IStreamApp::setUrlMap(int, int, const char*, int) { return notSupported(0); }
int IStreamApp::checkRequest(const char*, int) { return notSupported(0); }
int IStreamApp::addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>&, const char*, int, const ConnectionRecord*)
{
    return notSupported(0);
}
int IStreamApp::addNewConnect(int, const char*, int, const int*) { return notSupported(0); }
int IStreamApp::addNewConnect(int, const char*, int) { return notSupported(0); }
int IStreamApp::getStatistics(Json::Value&) { return notSupported(0); }
bool IStreamApp::reservedSlot12() { return notSupported(false); }
bool IStreamApp::reservedSlot13() { return notSupported(false); }
bool IStreamApp::setConfig(int, const void*) { return notSupported(false); }
// Unlike its neighbours, this slot leaves the thread's last error as it was.
int IStreamApp::reservedSlot15(int, int) { return 0; }
bool IStreamApp::getConfig(int, void*) { return notSupported(false); }
int IStreamApp::stop(bool) { return notSupported(0); }
int IStreamApp::StartSsl(const char*, int) { return notSupported(0); }
bool IStreamApp::stopSsl(bool) { return notSupported(false); }
bool IStreamApp::closeSession(int, int64_t, int) { return notSupported(false); }
bool IStreamApp::getSourceRefCount(int, const char*, int*) { return notSupported(false); }
int IStreamApp::reservedSlot22() { return notSupported(0); }
int IStreamApp::reservedSlot23() { return notSupported(0); }
int IStreamApp::reservedSlot24() { return notSupported(0); }
int IStreamApp::reservedSlot25() { return notSupported(0); }
int IStreamApp::reservedSlot26() { return notSupported(0); }
int IStreamApp::reservedSlot27() { return notSupported(0); }
int IStreamApp::reservedSlot28() { return notSupported(0); }
int IStreamApp::reservedSlot29() { return notSupported(0); }
int IStreamApp::reservedSlot30() { return notSupported(0); }
int IStreamApp::reservedSlot31() { return notSupported(0); }
int IStreamApp::reservedSlot32() { return notSupported(0); }
int IStreamApp::reservedSlot33() { return notSupported(0); }
int IStreamApp::reservedSlot34() { return notSupported(0); }
int IStreamApp::reservedSlot35() { return notSupported(0); }

// The object is made on the first call, which the language guards against concurrent callers, and
// is never deleted. Pointers handed to the host and callbacks bound to it thus stay valid until
// the process ends.
CStreamApp* CStreamApp::instance()
{
    static CStreamApp* app = new CStreamApp;
    return app;
}

Infra::CModuleVersion CStreamApp::getVersion() const
{
    return Infra::CModuleVersion("StreamApp", 1, 0, 0, "", "Jul 28 2016");
}

void CStreamApp::offerToWebApp()
{
    Component::TComPtr<WebApp::IWebApp> web =
        Component::getComponentInstance<WebApp::IWebApp>(Component::localClassId, Component::emptyServerInfo);
    // The address of the last web server serves as a key: asking again with the same instance
    // registers nothing, while a different instance gets the callbacks anew. Without a web server
    // the key stays unchanged, so a later call can still make the offer.
    if (web.get() == nullptr || web.get() == m_webApp) {
        return;
    }
    m_webApp = web.get();
    // addNewConnect has three overloads, so the cast is needed to pick the one taking handle,
    // bytes and length; checkRequest has one form and needs none.
    web->registerRtspHandler(
        WebApp::IWebApp::ConnectionAdder(static_cast<int (CStreamApp::*)(int, const char*, int)>(&CStreamApp::addNewConnect),
                                         this),
        WebApp::IWebApp::RequestChecker(&CStreamApp::checkRequest, this));
}

int CStreamApp::StartSvr(int port) { return CRtspServiceLoader::instance().StartSvr(port); }

int CStreamApp::setUrlMap(int channel, int subtype, const char* path, int)
{
    return CRtspServiceLoader::instance().setUrlMap(channel, subtype, path);
}

int CStreamApp::checkRequest(const char* bytes, int length)
{
    return CRtspServiceLoader::instance().checkRequest(bytes, length);
}

int CStreamApp::addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes, int length,
                              const ConnectionRecord* record)
{
    return CRtspServiceLoader::instance().addNewConnect(sock, bytes, length, record);
}

int CStreamApp::addNewConnect(int handle, const char* bytes, int length, const int* kind)
{
    // A null kind leaves the record at its defaults, kind 2 with null pointers and zero words; a
    // kind of 1 changes that field alone. The record is a local, so its address holds only for the
    // duration of the loader's call.
    ConnectionRecord record;
    if (kind != nullptr) {
        record.kind = *kind;
    }
    return CRtspServiceLoader::instance().addNewConnect(handle, bytes, length, &record);
}

int CStreamApp::addNewConnect(int handle, const char* bytes, int length)
{
    // Passes no record at all, whereas the overload above passes a default one even when its kind
    // is null.
    return CRtspServiceLoader::instance().addNewConnect(handle, bytes, length, nullptr);
}

int CStreamApp::getStatistics(Json::Value& out) { return CRtspServiceLoader::instance().getStatistics(out); }

bool CStreamApp::setConfig(int code, const void* value) { return CRtspServiceLoader::instance().setConfig(code, value); }

bool CStreamApp::getConfig(int code, void* value) { return CRtspServiceLoader::instance().getConfig(code, value); }

// The answer is 0 whatever happens in the loader, so it says nothing about how the stop went.
int CStreamApp::stop(bool force)
{
    RTSP_LOG(this, "StreamApp", Info, "stop rtsp svr now...force=%d \n", force ? 1 : 0);
    CRtspServiceLoader::instance().stop(force);
    return 0;
}

int CStreamApp::StartSsl(const char* parameter, int port) { return CRtspServiceLoader::instance().StartSsl(parameter, port); }

bool CStreamApp::stopSsl(bool force) { return CRtspServiceLoader::instance().stopSsl(force); }

bool CStreamApp::closeSession(int selector, int64_t handle, int)
{
    return CRtspServiceLoader::instance().closeSession(selector, handle);
}

bool CStreamApp::getSourceRefCount(int kind, const char* sourceId, int* count)
{
    // Only kind 0 is answered. Any other kind, or a null pointer, gives false and leaves the
    // caller's count as it was; true means that the count was written, even if it is 0.
    if (kind != 0 || sourceId == nullptr || count == nullptr) {
        return false;
    }
    *count = StreamSvr::CDataSourceManager::instance()->getLiveSourceRefCount(sourceId);
    return true;
}

// Offering on each create lets a web server that appeared after the first one be reached by the
// next.
IStreamApp* CStreamAppFactory::create()
{
    CStreamApp* app = CStreamApp::instance();
    app->offerToWebApp();
    return app;
}

void initStreamAppServerComponent()
{
    RTSP_LOG(nullptr, "StreamAppComponent", Info, "[StreamAppComponent] initStreamAppServerComponent \n");
    static std::once_flag once;
    // Callers arriving at the same time wait here until the registration is done. The factory is
    // static because it has to outlast the call that registers it.
    std::call_once(once, [] {
        static CStreamAppFactory factory;
        factory.registerFor(IStreamApp::iid());
    });
}

} // namespace StreamApp
} // namespace Orvik
