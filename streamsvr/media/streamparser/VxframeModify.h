// The component through which a host sets, once per process, the length of
// the on-screen-display area that every frame builder reserves in I frames.
// Registered only by initVxframeModifyComponent.
#pragma once

#include <cstdint>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"

namespace Orvik {
namespace StreamSvr {

class IVxframeModify : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IVxframeModify* instance() = 0;
    };
    static const char* iid() { return "IVxframeModify"; }

    // The interface's own bodies set the last error to 0x10030010 and answer false.
    virtual bool setOsdConfig(uint8_t length);
    virtual bool getOsdConfig(uint8_t& length);
    // Room for further frame modifications, none of them implemented.
    virtual bool reservedOperation1();
    virtual bool reservedOperation2();
    virtual bool reservedOperation3();
    virtual bool reservedOperation4();
    virtual bool reservedOperation5();
    virtual bool reservedOperation6();
};

// The one object of the process; no locks: the host sets the length once at
// start-up, before builders ask for it.
class CVxframeModify : public IVxframeModify {
public:
    // The largest length setOsdConfig takes.
    enum { maxOsdText = 200 };

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    // Fixes the area at (length + 6) rounded down to a multiple of 4; refused
    // above 200 or once set.
    bool setOsdConfig(uint8_t length) override;
    bool getOsdConfig(uint8_t& length) override;

private:
    uint8_t m_osdlen = 0;
};

CVxframeModify* getVxframeModifyInstance();

class CVxframeModifyFactory : public IVxframeModify::IFactory {
public:
    CVxframeModifyFactory();
    ~CVxframeModifyFactory() override;

    const char* getClassID() override;
    IVxframeModify* instance() override;
};

// Registers the factory on the first call.
void initVxframeModifyComponent();

} // namespace StreamSvr
} // namespace Orvik
