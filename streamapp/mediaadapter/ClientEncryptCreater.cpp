/*
 * Connects the component registry to the MIKEY adapter: constructing the factory registers it for
 * the interface, its create gives a stateless creater, and the creater's createAdapter gives a
 * fresh CMikeyAdapter. The init function has to run before a lookup by interface and class id can
 * reach this factory.
 */
#include "streamapp/mediaadapter/ClientEncryptCreater.h"

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "streamapp/mediaadapter/MikeyAdapter.h"
#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

StreamSvr::IMediaAdapter* IClientEncryptCreater::createAdapter()
{
    Infra::setLastError(Component::errorNotSupported);
    return nullptr;
}

void CClientEncryptCreater::destroy() { delete this; }

Infra::CModuleVersion CClientEncryptCreater::getVersion() const
{
    return Infra::CModuleVersion("CClientEncryptCreater", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

StreamSvr::IMediaAdapter* CClientEncryptCreater::createAdapter() { return new CMikeyAdapter(); }

CClientEncryptCreaterFactory::CClientEncryptCreaterFactory() { registerFor(IClientEncryptCreater::iid()); }

CClientEncryptCreaterFactory::~CClientEncryptCreaterFactory() { unregisterFor(IClientEncryptCreater::iid()); }

const char* CClientEncryptCreaterFactory::getClassID() { return Component::localClassId.name; }

IClientEncryptCreater* CClientEncryptCreaterFactory::create() { return new CClientEncryptCreater(); }

void initStreamAppVXEncryptClientComponent()
{
    RTSP_LOG(nullptr, "StreamAppComponent", Info, "[StreamAppComponent] initStreamAppVXEncryptClientComponent \n");
    // Being a function-local static, the factory is constructed once even if init is called
    // repeatedly or from several threads, so registerFor runs a single time.
    static CClientEncryptCreaterFactory factory;
}

} // namespace StreamApp
} // namespace Orvik
