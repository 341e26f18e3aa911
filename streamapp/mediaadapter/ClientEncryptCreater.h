// The component that makes the client's MIKEY adapters, registered under
// "IClientEncryptCreater" with the class id "Local".
#pragma once

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

namespace Orvik {
namespace StreamApp {

class IClientEncryptCreater : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IClientEncryptCreater* create() = 0;
    };
    static const char* iid() { return "IClientEncryptCreater"; }

    // A new adapter, deleted through its destroy. The interface's own body
    // sets the last error and answers null.
    virtual StreamSvr::IMediaAdapter* createAdapter();
};

// Stateless: any thread.
class CClientEncryptCreater : public IClientEncryptCreater {
public:
    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    // A new CMikeyAdapter.
    StreamSvr::IMediaAdapter* createAdapter() override;
};

class CClientEncryptCreaterFactory : public IClientEncryptCreater::IFactory {
public:
    CClientEncryptCreaterFactory();
    ~CClientEncryptCreaterFactory() override;

    const char* getClassID() override;
    IClientEncryptCreater* create() override;
};

// Registers the factory on the first call; it is unregistered at process exit.
void initStreamAppVXEncryptClientComponent();

} // namespace StreamApp
} // namespace Orvik
