// Where the encrypted sources find the server's stream encryption settings:
// the service that keeps them installs itself here, and the sources read
// copies and follow changes through it.
#pragma once

#include <string>

#include "base/Infra3/Function.h"
#include "streamapp/config/StreamEncryptConfig.h"

namespace Orvik {
namespace StreamApp {

typedef Infra::TFunction1<void, const StreamEncryptConfig&> EncryptObserver;
typedef Infra::TFunction1<void, const NWQEncryptConfig&> NWQEncryptObserver;

// Any thread; observers run on the thread that changes the setting.
class IEncryptSettings {
public:
    virtual ~IEncryptSettings() = default;
    virtual void readEncrypt(StreamEncryptConfig& out) = 0;
    virtual void readNWQEncrypt(NWQEncryptConfig& out) = 0;
    // Results as the observer list's: negative on failure.
    virtual int attachEncrypt(const EncryptObserver& observer) = 0;
    virtual int detachEncrypt(const EncryptObserver& observer) = 0;
};

// Null until a service installs itself; the object outlives every source.
void setEncryptSettings(IEncryptSettings* settings);
IEncryptSettings* encryptSettings();

// The key of a setting as text: up to its first zero byte, within the
// field and within pskLen when that is set.
std::string pskText(const StreamEncryptConfig& config);

} // namespace StreamApp
} // namespace Orvik
