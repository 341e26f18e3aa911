// The host's device information ("MagicBox", class id "Local").
#pragma once

#include <string>

#include <json/value.h>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"

namespace Orvik {
namespace Manager {

class IMagicBox : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IMagicBox* instance() = 0;
    };
    static const char* iid() { return "MagicBox"; }

    virtual bool reservedSlot5();
    virtual bool reservedSlot6();
    virtual bool reservedSlot7();
    virtual bool reservedSlot8();
    virtual bool reservedSlot9();
    virtual bool reservedSlot10();
    virtual bool reservedSlot11();
    // Slot 12: the device class ("IPC", "NVR", ...).
    virtual bool getDeviceClass(std::string& deviceClass) = 0;
    virtual bool reservedSlot13();
    virtual bool reservedSlot14();
    // Slot 15: the device identity (its serial number).
    virtual bool getSerialNo(std::string& identity) = 0;
    virtual bool reservedSlot16();
    virtual bool reservedSlot17();
    virtual bool reservedSlot18();
    virtual bool reservedSlot19();
    virtual bool reservedSlot20();
    virtual bool reservedSlot21();
    virtual bool reservedSlot22();
    // Slot 23: one member of the product definition, or the whole object for a null name.
    virtual bool getProductDefinition(const char* name, Json::Value& value) = 0;
};

} // namespace Manager
} // namespace Orvik
