/*
 * Holds the process-wide OSD length and offers it through the component factory.
 * initVxframeModifyComponent creates the factory, whose constructor registers it, and lookups then
 * reach the single object through instance(). The length must be set before frame builders are
 * constructed, because each copies it in its constructor.
 */
#include "streamsvr/media/streamparser/VxframeModify.h"

#include "base/Infra3/Error.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

const int errorNotImplemented = 0x10030010;

// Gives the interface's default bodies one shared way to fail, so an implementation needs to
// override only what it supports.
bool notImplemented()
{
    Infra::setLastError(errorNotImplemented);
    return false;
}

} // namespace

bool IVxframeModify::setOsdConfig(uint8_t)
{
    return notImplemented();
}

bool IVxframeModify::getOsdConfig(uint8_t&)
{
    return notImplemented();
}

bool IVxframeModify::reservedOperation1()
{
    return notImplemented();
}

bool IVxframeModify::reservedOperation2()
{
    return notImplemented();
}

bool IVxframeModify::reservedOperation3()
{
    return notImplemented();
}

bool IVxframeModify::reservedOperation4()
{
    return notImplemented();
}

bool IVxframeModify::reservedOperation5()
{
    return notImplemented();
}

bool IVxframeModify::reservedOperation6()
{
    return notImplemented();
}

void CVxframeModify::destroy()
{
    // Lives for the whole process.
}

Infra::CModuleVersion CVxframeModify::getVersion() const
{
    return Infra::CModuleVersion("IVxframeModify", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

bool CVxframeModify::setOsdConfig(uint8_t length)
{
    if (length > maxOsdText || m_osdlen != 0) {
        STREAMSVR_LOG(this, Error, "setOsdConfig failed, len:%d， m_osdlen:%d \n", length, m_osdlen);
        return false;
    }
    // A length of 10 gives 16, and the largest, 200, gives 204, which still fits the byte. Even 0
    // gives 4, so any accepted call makes the value nonzero and blocks a second one.
    m_osdlen = static_cast<uint8_t>((length + 6) & ~3);
    STREAMSVR_LOG(this, Info, "setOsdConfig, m_osdlen: %d \n", m_osdlen);
    return true;
}

bool CVxframeModify::getOsdConfig(uint8_t& length)
{
    // Before any successful setOsdConfig this is 0, which still counts as success and means no OSD
    // area.
    length = m_osdlen;
    return true;
}

CVxframeModify* getVxframeModifyInstance()
{
    static CVxframeModify object;
    return &object;
}

CVxframeModifyFactory::CVxframeModifyFactory()
{
    registerFor(IVxframeModify::iid());
}

CVxframeModifyFactory::~CVxframeModifyFactory()
{
    unregisterFor(IVxframeModify::iid());
}

const char* CVxframeModifyFactory::getClassID()
{
    // The same class id the frame builder asks for; with another one its lookup would not match
    // this factory.
    return Component::localClassId.name;
}

IVxframeModify* CVxframeModifyFactory::instance()
{
    return getVxframeModifyInstance();
}

void initVxframeModifyComponent()
{
    STREAMSVR_LOG(nullptr, Info, "[StreamSvrComponent] initVxframeModifyComponent \n");
    // The local static is constructed once, so repeated calls log again but do not register again.
    // Its destructor unregisters at process exit.
    static CVxframeModifyFactory factory;
}

} // namespace StreamSvr
} // namespace Orvik
