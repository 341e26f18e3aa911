// Dotted IPv4 text: whatever stringToIp reads, ipToString writes back so that
// it reads the same number again.
#include <cstdint>
#include <string>

#include "base/Infra3/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    uint32_t ip = Orvik::Infra::stringToIp(text.c_str());
    char buf[16];
    Orvik::Infra::ipToString(ip, buf, sizeof(buf));
    if (Orvik::Infra::stringToIp(buf) != ip) {
        __builtin_trap();
    }
    return 0;
}
