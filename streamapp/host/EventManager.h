// The host's event manager ("EventManager", class id "Local").
#pragma once

#include <json/value.h>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"

namespace Orvik {
namespace Manager {

class IEventManager : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IEventManager* instance() = 0;
    };
    static const char* iid() { return "EventManager"; }

    virtual bool reservedSlot5();
    virtual bool reservedSlot6();
    virtual bool reservedSlot7();
    virtual bool reservedSlot8();
    virtual bool reservedSlot9();
    virtual bool reservedSlot10();
    // Slot 11: an event of a code, index and action with its data.
    virtual bool notify(const char* code, int index, int action, int reserved, const Json::Value& data) = 0;
};

} // namespace Manager
} // namespace Orvik
