#include "streamapp/streamsource/EncryptSettings.h"

#include <atomic>
#include <cstring>

namespace Orvik {
namespace StreamApp {

namespace {
std::atomic<IEncryptSettings*> installed{nullptr};
} // namespace

void setEncryptSettings(IEncryptSettings* settings) { installed = settings; }

IEncryptSettings* encryptSettings() { return installed; }

std::string pskText(const StreamEncryptConfig& config)
{
    // A host may fill the whole field: the text ends at the field's end.
    size_t length = strnlen(config.psk, sizeof(config.psk));
    if (config.pskLen > 0 && static_cast<size_t>(config.pskLen) < length) {
        length = static_cast<size_t>(config.pskLen);
    }
    return std::string(config.psk, length);
}

} // namespace StreamApp
} // namespace Orvik
