// The RTSP server offered to a device host as one component
// ("Orvik::StreamApp::IStreamApp" under "StreamApp", class id "Local"): the
// host starts the service, tunes it by configuration codes, may start a TLS
// listener and hands over connections its own web server accepted.
#pragma once

#include <json/value.h>

#include <cstdint>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Memory/SharedPtr.h"
#include "net/NetFramework/Sock.h"

namespace Orvik {
namespace StreamApp {

struct ConnectionRecord;

// 36 slots with those of IUnknown. Slots the implementation leaves out set
// the thread's last error to "not supported" and answer 0 or false.
class IStreamApp : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStreamApp* create() = 0;
    };
    static const char* iid() { return "StreamApp"; }

    virtual int StartSvr(int port);
    virtual int setUrlMap(int channel, int subtype, const char* path, int unused);
    virtual int checkRequest(const char* bytes, int length);
    virtual int addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes, int length,
                              const ConnectionRecord* record);
    virtual int addNewConnect(int handle, const char* bytes, int length, const int* kind);
    virtual int addNewConnect(int handle, const char* bytes, int length);
    virtual int getStatistics(Json::Value& out);
    virtual bool reservedSlot12();
    virtual bool reservedSlot13();
    virtual bool setConfig(int code, const void* value);
    virtual int reservedSlot15(int, int);
    virtual bool getConfig(int code, void* value);
    virtual int stop(bool force);
    virtual int StartSsl(const char* parameter, int port);
    virtual bool stopSsl(bool force);
    virtual bool closeSession(int selector, int64_t handle, int unused);
    virtual bool getSourceRefCount(int kind, const char* sourceId, int* count);
    // Slots 22 to 35, which no implementation provides.
    virtual int reservedSlot22();
    virtual int reservedSlot23();
    virtual int reservedSlot24();
    virtual int reservedSlot25();
    virtual int reservedSlot26();
    virtual int reservedSlot27();
    virtual int reservedSlot28();
    virtual int reservedSlot29();
    virtual int reservedSlot30();
    virtual int reservedSlot31();
    virtual int reservedSlot32();
    virtual int reservedSlot33();
    virtual int reservedSlot34();
    virtual int reservedSlot35();
};

// The process-wide component; destroy does nothing.
class CStreamApp : public IStreamApp {
public:
    static CStreamApp* instance();

    void destroy() override {}
    Infra::CModuleVersion getVersion() const override;

    int StartSvr(int port) override;
    int setUrlMap(int channel, int subtype, const char* path, int unused) override;
    int checkRequest(const char* bytes, int length) override;
    int addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes, int length,
                      const ConnectionRecord* record) override;
    int addNewConnect(int handle, const char* bytes, int length, const int* kind) override;
    int addNewConnect(int handle, const char* bytes, int length) override;
    int getStatistics(Json::Value& out) override;
    bool setConfig(int code, const void* value) override;
    bool getConfig(int code, void* value) override;
    int stop(bool force) override;
    int StartSsl(const char* parameter, int port) override;
    bool stopSsl(bool force) override;
    bool closeSession(int selector, int64_t handle, int unused) override;
    bool getSourceRefCount(int kind, const char* sourceId, int* count) override;

    // Offers the connection adder and the request checker to the host's web
    // server when its instance is new.
    void offerToWebApp();

private:
    CStreamApp() = default;
    // The web server last offered to; compared only.
    const void* m_webApp = nullptr;
};

class CStreamAppFactory : public IStreamApp::IFactory {
public:
    const char* getClassID() override { return Component::localClassId.name; }
    IStreamApp* create() override;
};

// Registers the component once; logs on every call.
void initStreamAppServerComponent();

} // namespace StreamApp
} // namespace Orvik
