/*
 * Registers a factory whose creator objects hand out the network reactor's media stream senders,
 * so that other code can find them through the component system by interface name.
 */
#include "streamsvr/util/StreamSenderCreater.h"

#include <new>

#include "net/NetFramework/MediaStreamSender.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

// Fits only objects made with new, as the factory makes them.
void CStreamSenderCreater::destroy() { delete this; }

Infra::CModuleVersion CStreamSenderCreater::getVersion() const
{
    return Infra::CModuleVersion("CStreamSenderCreater", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

NetFramework::CMediaStreamSender* CStreamSenderCreater::create() { return NetFramework::CMediaStreamSender::create(); }

// Registration lasts as long as the factory object, since the destructor takes the same name out
// again.
CStreamSenderCreaterFactory::CStreamSenderCreaterFactory() { registerFor(CStreamSenderCreater::iid()); }

CStreamSenderCreaterFactory::~CStreamSenderCreaterFactory() { unregisterFor(CStreamSenderCreater::iid()); }

const char* CStreamSenderCreaterFactory::getClassID() { return Component::localClassId.name; }

CStreamSenderCreater* CStreamSenderCreaterFactory::create() { return new (std::nothrow) CStreamSenderCreater; }

void initStreamSvrSenderCreaterComponent()
{
    STREAMSVR_LOG(nullptr, Info, "[StreamSvrComponent] initStreamSvrSenderCreaterComponent \n");
    // Built once, on the first call; gone at process exit.
    static CStreamSenderCreaterFactory factory;
}

} // namespace StreamSvr
} // namespace Orvik
