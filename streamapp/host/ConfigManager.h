// The host's configuration manager ("ConfigManager", class id "Local"): named
// JSON configurations, their stored defaults and observers of their changes.
// Operations keep the slot positions the server calls them by; the reserved
// slots answer "not supported".
#pragma once

#include <json/value.h>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"

namespace Orvik {
namespace Manager {

class IConfigManager : public Component::IUnknown {
public:
    // Called with the configuration's name and its new value, on a thread of the host.
    typedef Infra::TFunction2<void, const char*, const Json::Value&> ConfigProc;

    class IFactory : public Component::IFactoryUnknown {
    public:
        // The one manager of the host.
        virtual IConfigManager* instance() = 0;
    };
    static const char* iid() { return "ConfigManager"; }

    virtual bool reservedSlot5();
    virtual bool reservedSlot6();
    virtual bool reservedSlot7();
    // Slot 8: true with value filled when the host has the configuration.
    virtual bool getConfig(const char* name, Json::Value& value) = 0;
    virtual bool reservedSlot9();
    virtual bool reservedSlot10();
    // Slot 11: the stored default of a configuration.
    virtual bool getDefault(const char* name, Json::Value& value) = 0;
    // Slot 12: stores a default; a configuration the host lacks reads as it.
    virtual bool setDefault(const char* name, const Json::Value& value) = 0;
    virtual bool reservedSlot13();
    // Slot 14: proc is called with every new value of the configuration until detached.
    virtual bool attach(const char* name, const ConfigProc& proc) = 0;
    virtual bool reservedSlot15();
    // Slot 16: returns once no call of proc runs on another thread.
    virtual bool detach(const char* name, const ConfigProc& proc) = 0;
    virtual bool reservedSlot17();
    virtual bool reservedSlot18();
    virtual bool reservedSlot19();
    virtual bool reservedSlot20();
    virtual bool reservedSlot21();
    virtual bool reservedSlot22();
    virtual bool reservedSlot23();
    virtual bool reservedSlot24();
    virtual bool reservedSlot25();
    virtual bool reservedSlot26();
    virtual bool reservedSlot27();
    virtual bool reservedSlot28();
    // Slot 29: the alternative read, tried first for "Encode".
    virtual bool getConfigExt(const char* name, Json::Value& value) = 0;
};

} // namespace Manager
} // namespace Orvik
