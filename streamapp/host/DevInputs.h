// The host's input counts: factories only ("DevVideoIn", "DevAudioIn",
// class id "Local"); slot 2 of each gives the count.
#pragma once

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"

namespace Orvik {
namespace Media {

class IDevVideoIn : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Slot 2: the number of video inputs.
        virtual bool getCaps(int& count) = 0;
    };
    static const char* iid() { return "DevVideoIn"; }
};

class IDevAudioIn : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Slot 2: the number of audio inputs.
        virtual bool getCaps(int& count) = 0;
    };
    static const char* iid() { return "DevAudioIn"; }
};

// The counts through the registry; 0 when a factory is missing or answers false.
int videoInputCount();
int audioInputCount();

} // namespace Media
} // namespace Orvik
