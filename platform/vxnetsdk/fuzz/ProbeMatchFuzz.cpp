// The answer reader on any datagram, as received. The first byte picks
// whether the datagram is taken as it stands or wrapped as the answer to the
// probe, so that the matches inside are reached too. Every record read must
// have a key, and every text field must end inside its field.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/vxnetsdk/ProbeMatch.h"

namespace {

const char* const kProbe = "urn:uuid:0f3c2f9e-8d4a-4c1b-9a57-1f2e3d4c5b6a";

void check(bool holds)
{
    if (!holds) {
        abort();
    }
}

template <size_t N> void checkText(const char (&field)[N]) { check(memchr(field, 0, N) != nullptr); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    std::string datagram(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        datagram = std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
                               " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
                               " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header><a:Action>"
                               "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action><a:RelatesTo>")
            + kProbe + "</a:RelatesTo></s:Header><s:Body><d:ProbeMatches>" + datagram
            + "</d:ProbeMatches></s:Body></s:Envelope>";
    }
    std::vector<std::string> dropped;
    const std::vector<VXNET_DEVICE_INFO> devices
        = VxNetSdk::ReadProbeMatches(datagram.data(), datagram.size(), { kProbe }, dropped);
    check(datagram.size() <= VxNetSdk::kMaxAnswerSize || devices.empty());
    for (const VXNET_DEVICE_INFO& device : devices) {
        checkText(device.key);
        checkText(device.type);
        checkText(device.types);
        checkText(device.xaddrs);
        check(device.key[0] != 0);
        check(device.update == 0 && device.address[0] == 0 && device.interfaceAddress[0] == 0);
        check(strlen(device.type) <= strlen(device.types));
    }
    return 0;
}
