// The bodies of the reserved slots of the host interfaces and the registry
// look-ups the server shares.
#include "base/Component/ComPtr.h"
#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "streamapp/host/AudioDec.h"
#include "streamapp/host/ConfigManager.h"
#include "streamapp/host/EventManager.h"
#include "streamapp/host/DevEncoders.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/host/LogicDeviceManager.h"
#include "streamapp/host/MagicBox.h"
#include "streamapp/host/StreamSource.h"
#include "streamapp/host/SvrEncryptCreater.h"
#include "streamapp/host/UserManager.h"
#include "streamapp/host/WebApp.h"

namespace Orvik {

namespace {

// Sets the error code as well as returning false, so that a caller can tell an operation the host
// does not offer from one that was tried and failed.
bool notSupported()
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

// Fits an interface that has a static iid() and a nested IFactory with getCaps(int&), as
// IDevVideoIn and IDevAudioIn do. Only the factory is asked; no component is created.
template <typename I>
int inputCount()
{
    Component::IClient* client = nullptr;
    // The cast gives null both for a missing factory and for one of another type, so the single
    // null test below covers the two cases.
    auto* factory = dynamic_cast<typename I::IFactory*>(Component::getComponentFactory(
        I::iid(), Component::localClassId, Component::emptyServerInfo, client));
    int count = 0;
    // The null test must come first, since it keeps getCaps from being called without a factory.
    // When getCaps answers false, whatever it wrote to count is dropped and 0 is returned.
    if (factory == nullptr || !factory->getCaps(count)) {
        return 0;
    }
    return count;
}

} // namespace

namespace Manager {

// Reserved slots have bodies so that a host class need not override them, while their declarations
// hold the positions of the operations after them. Removing or reordering one in the header would
// move every later operation, such as getConfigExt at slot 29. The gaps in the numbers here, 8,
// 11, 12, 14, 16 and 29, are the pure virtual operations.
bool IConfigManager::reservedSlot5() { return notSupported(); }
bool IConfigManager::reservedSlot6() { return notSupported(); }
bool IConfigManager::reservedSlot7() { return notSupported(); }
bool IConfigManager::reservedSlot9() { return notSupported(); }
bool IConfigManager::reservedSlot10() { return notSupported(); }
bool IConfigManager::reservedSlot13() { return notSupported(); }
bool IConfigManager::reservedSlot15() { return notSupported(); }
bool IConfigManager::reservedSlot17() { return notSupported(); }
bool IConfigManager::reservedSlot18() { return notSupported(); }
bool IConfigManager::reservedSlot19() { return notSupported(); }
bool IConfigManager::reservedSlot20() { return notSupported(); }
bool IConfigManager::reservedSlot21() { return notSupported(); }
bool IConfigManager::reservedSlot22() { return notSupported(); }
bool IConfigManager::reservedSlot23() { return notSupported(); }
bool IConfigManager::reservedSlot24() { return notSupported(); }
bool IConfigManager::reservedSlot25() { return notSupported(); }
bool IConfigManager::reservedSlot26() { return notSupported(); }
bool IConfigManager::reservedSlot27() { return notSupported(); }
bool IConfigManager::reservedSlot28() { return notSupported(); }

// Packs a login into the general text fields of a ServerInfo. The texts are passed as c_str(),
// which stays valid only while the request lives unchanged, so keep the request until the info is
// no longer used. A text with an embedded null character is cut there.
Component::ServerInfo makeLoginInfo(const LoginRequest& request)
{
    Component::ServerInfo info;
    info.userName = request.userName.c_str();
    info.auxText1 = request.password.c_str();
    info.auxText2 = request.loginType.c_str();
    info.auxText3 = request.clientType.c_str();
    info.auxText4 = request.accountKind.c_str();
    info.auxText5 = request.nonce.c_str();
    info.auxText6 = request.authorityInfo.c_str();
    // The numbering jumps from 6 to 10. loginRequestOf reads the address from the same field, so
    // the two must change together.
    info.auxText10 = request.clientAddress.c_str();
    return info;
}

// The reverse of makeLoginInfo, field by field: a password stored in auxText1 is read back from
// auxText1. A field added to one function but not to the other would be lost on the way.
LoginRequest loginRequestOf(const Component::ServerInfo& info)
{
    using Component::Detail::textOrEmpty;
    LoginRequest request;
    request.userName = textOrEmpty(info.userName);
    request.password = textOrEmpty(info.auxText1);
    request.loginType = textOrEmpty(info.auxText2);
    request.clientType = textOrEmpty(info.auxText3);
    request.accountKind = textOrEmpty(info.auxText4);
    request.nonce = textOrEmpty(info.auxText5);
    request.authorityInfo = textOrEmpty(info.auxText6);
    request.clientAddress = textOrEmpty(info.auxText10);
    return request;
}

// The numbers left out, 12, 15 and 23, are getDeviceClass, getSerialNo and getProductDefinition,
// which a host must implement.
bool IMagicBox::reservedSlot5() { return notSupported(); }
bool IMagicBox::reservedSlot6() { return notSupported(); }
bool IMagicBox::reservedSlot7() { return notSupported(); }
bool IMagicBox::reservedSlot8() { return notSupported(); }
bool IMagicBox::reservedSlot9() { return notSupported(); }
bool IMagicBox::reservedSlot10() { return notSupported(); }
bool IMagicBox::reservedSlot11() { return notSupported(); }
bool IMagicBox::reservedSlot13() { return notSupported(); }
bool IMagicBox::reservedSlot14() { return notSupported(); }
bool IMagicBox::reservedSlot16() { return notSupported(); }
bool IMagicBox::reservedSlot17() { return notSupported(); }
bool IMagicBox::reservedSlot18() { return notSupported(); }
bool IMagicBox::reservedSlot19() { return notSupported(); }
bool IMagicBox::reservedSlot20() { return notSupported(); }
bool IMagicBox::reservedSlot21() { return notSupported(); }
bool IMagicBox::reservedSlot22() { return notSupported(); }

// These six keep notify at slot 11.
bool IEventManager::reservedSlot5() { return notSupported(); }
bool IEventManager::reservedSlot6() { return notSupported(); }
bool IEventManager::reservedSlot7() { return notSupported(); }
bool IEventManager::reservedSlot8() { return notSupported(); }
bool IEventManager::reservedSlot9() { return notSupported(); }
bool IEventManager::reservedSlot10() { return notSupported(); }

} // namespace Manager

namespace Media {

// The device does not derive from IUnknown, so its numbering starts at 1, right after the
// destructor, and not at 5 as in the components.
bool IAudioDecDevice::reservedSlot1() { return notSupported(); }
bool IAudioDecDevice::reservedSlot2() { return notSupported(); }
bool IAudioDecDevice::reservedSlot3() { return notSupported(); }
bool IAudioDecDevice::reservedSlot4() { return notSupported(); }
bool IAudioDecDevice::reservedSlot5() { return notSupported(); }
bool IAudioDecDevice::reservedSlot8() { return notSupported(); }
bool IAudioDecDevice::reservedSlot9() { return notSupported(); }

// Both counts look the factory up again on each call and keep nothing. A result of 0 does not tell
// a device without inputs from a failed look-up.
int videoInputCount() { return inputCount<IDevVideoIn>(); }
int audioInputCount() { return inputCount<IDevAudioIn>(); }

// Slots 5 to 15 lie before setIFrame at 16.
bool IDevVideoEnc::reservedSlot5() { return notSupported(); }
bool IDevVideoEnc::reservedSlot6() { return notSupported(); }
bool IDevVideoEnc::reservedSlot7() { return notSupported(); }
bool IDevVideoEnc::reservedSlot8() { return notSupported(); }
bool IDevVideoEnc::reservedSlot9() { return notSupported(); }
bool IDevVideoEnc::reservedSlot10() { return notSupported(); }
bool IDevVideoEnc::reservedSlot11() { return notSupported(); }
bool IDevVideoEnc::reservedSlot12() { return notSupported(); }
bool IDevVideoEnc::reservedSlot13() { return notSupported(); }
bool IDevVideoEnc::reservedSlot14() { return notSupported(); }
bool IDevVideoEnc::reservedSlot15() { return notSupported(); }

bool IDevAudioEnc::reservedSlot5() { return notSupported(); }

// Fills the stretch between getChannelCounts at slot 5 and getChannelInfo at slot 16.
bool ILogicDeviceManager::reservedSlot6() { return notSupported(); }
bool ILogicDeviceManager::reservedSlot7() { return notSupported(); }
bool ILogicDeviceManager::reservedSlot8() { return notSupported(); }
bool ILogicDeviceManager::reservedSlot9() { return notSupported(); }
bool ILogicDeviceManager::reservedSlot10() { return notSupported(); }
bool ILogicDeviceManager::reservedSlot11() { return notSupported(); }
bool ILogicDeviceManager::reservedSlot12() { return notSupported(); }
bool ILogicDeviceManager::reservedSlot13() { return notSupported(); }
bool ILogicDeviceManager::reservedSlot14() { return notSupported(); }
bool ILogicDeviceManager::reservedSlot15() { return notSupported(); }

} // namespace Media

namespace Stream {

namespace {

// The counterpart of notSupported for functions that return a stream: the same error code, with
// null in place of false.
IStreamSource* noStream()
{
    Infra::setLastError(Component::errorNotSupported);
    return nullptr;
}

} // namespace

// A factory overrides just the creations it offers. For the others the caller gets null and must
// test for it before using the stream.
IStreamSource* IStreamSource::IFactory::reservedSlot2() { return noStream(); }
IStreamSource* IStreamSource::IFactory::reservedSlot3() { return noStream(); }
IStreamSource* IStreamSource::IFactory::createFileStream(const Json::Value&, const char*) { return noStream(); }
IStreamSource* IStreamSource::IFactory::createFileStreamByName(const char*, const char*) { return noStream(); }
IStreamSource* IStreamSource::IFactory::reservedSlot6() { return noStream(); }
IStreamSource* IStreamSource::IFactory::reservedSlot7() { return noStream(); }
IStreamSource* IStreamSource::IFactory::createRealStream(int, int, const char*) { return noStream(); }

// Defaults for the stream operations, so that a source implements only what it can do; a live
// source, for example, can leave seeking out.
bool IStreamSource::start(const FrameProc&) { return notSupported(); }
bool IStreamSource::stop(const FrameProc&) { return notSupported(); }
bool IStreamSource::pause() { return notSupported(); }
bool IStreamSource::resume() { return notSupported(); }
bool IStreamSource::setSpeed(float) { return notSupported(); }
bool IStreamSource::seek(int64_t, int) { return notSupported(); }
bool IStreamSource::seekByTime(const Infra::CTime&) { return notSupported(); }
bool IStreamSource::stepFrame(int, int) { return notSupported(); }
// The getters that fall back to these bodies leave their output argument untouched, so the caller
// must check the result before reading it.
bool IStreamSource::getCurrentTime(Infra::CTime&) { return notSupported(); }
bool IStreamSource::getSpeed(float&) { return notSupported(); }
// Calling this default itself sets the last error to "not supported", replacing the code that was
// there.
bool IStreamSource::getLastError(int&) { return notSupported(); }
bool IStreamSource::setOptions(const Json::Value&) { return notSupported(); }
bool IStreamSource::seekBySeconds(double, int) { return notSupported(); }
bool IStreamSource::setLimit(const Infra::CTime&, const Infra::CTime&) { return notSupported(); }
bool IStreamSource::reservedSlot19() { return notSupported(); }
bool IStreamSource::getPacketType(int&) { return notSupported(); }
bool IStreamSource::getEncodeFormat(Json::Value&) { return notSupported(); }
bool IStreamSource::reservedSlot22() { return notSupported(); }
bool IStreamSource::reservedSlot23() { return notSupported(); }
bool IStreamSource::requestIFrame() { return notSupported(); }

} // namespace Stream

namespace WebApp {

// Slots 5 to 11 of the web application interface, refused in the same way.
bool IWebApp::reservedSlot5() { return notSupported(); }
bool IWebApp::reservedSlot6() { return notSupported(); }
bool IWebApp::reservedSlot7() { return notSupported(); }
bool IWebApp::reservedSlot8() { return notSupported(); }
bool IWebApp::reservedSlot9() { return notSupported(); }
bool IWebApp::reservedSlot10() { return notSupported(); }
bool IWebApp::reservedSlot11() { return notSupported(); }

} // namespace WebApp

namespace StreamApp {

// The bool of notSupported does not convert to a pointer, so null is returned separately; the call
// is made for the error code alone.
StreamSvr::ILiveStreamSource* ISvrEncryptCreater::createLiveSource(int, int, const char*)
{
    notSupported();
    return nullptr;
}

StreamSvr::IVodStreamSource* ISvrEncryptCreater::createVodSource(const char*)
{
    notSupported();
    return nullptr;
}

StreamSvr::ILiveStreamSource* ISvrEncryptCreater::createRemoteLiveSource(int, int, const char*)
{
    notSupported();
    return nullptr;
}

// The arguments are ignored: false means that no encryption setting was taken over.
bool ISvrEncryptCreater::SetEncryptInfo(int, const char*) { return notSupported(); }

// Callers must expect null here when the host's creater does not override it.
IEncryptDecoder* ISvrEncryptCreater::newEncryptDecoder()
{
    notSupported();
    return nullptr;
}

bool ISvrEncryptCreater::setEncryptParam(int, const NWQEncryptConfig&) { return notSupported(); }

} // namespace StreamApp
} // namespace Orvik
