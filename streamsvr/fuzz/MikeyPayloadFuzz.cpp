// Parses fuzzed bytes as one MIKEY payload of the class the first byte picks.
// A payload that is accepted lies inside the bytes, writes itself into its
// own length, and what it writes parses back into the same bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadHDR.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKEMAC.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKeyData.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadRAND.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadSP.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadT.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadV.h"

using StreamSvrFuzz::check;

using namespace Orvik::StreamSvr;

namespace {

std::unique_ptr<CMikeyPayload> parse(uint8_t kind, const uint8_t* bytes, int size)
{
    switch (kind % 7) {
    case 0:
        return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadHDR(bytes, size));
    case 1:
        return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadKEMAC(bytes, size));
    case 2:
        return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadT(bytes, size));
    case 3:
        return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadV(bytes, size));
    case 4:
        return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadSP(bytes, size));
    case 5:
        return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadRAND(bytes, size));
    default:
        return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadKeyData(bytes, size));
    }
}

std::vector<uint8_t> written(const CMikeyPayload& payload)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(payload.length()));
    payload.writeData(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

} // namespace

// The log lines are still formatted, but not written.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 0x20000) {
        return 0;
    }
    // A copy of exactly the payload's bytes, so that any read past them is seen.
    std::vector<uint8_t> bytes(data + 1, data + size);
    const int length = static_cast<int>(bytes.size());
    std::unique_ptr<CMikeyPayload> payload = parse(data[0], bytes.empty() ? nullptr : bytes.data(), length);
    if (!payload->isValid()) {
        return 0;
    }
    check(payload->end() > payload->start() && payload->end() <= bytes.data() + length);
    std::vector<uint8_t> first = written(*payload);
    std::unique_ptr<CMikeyPayload> again = parse(data[0], first.data(), static_cast<int>(first.size()));
    check(again->isValid() && again->end() == first.data() + first.size());
    // An unknown time stamp type is read but not written back.
    const CMikeyPayloadT* t = dynamic_cast<const CMikeyPayloadT*>(payload.get());
    if (t == nullptr || t->tsType() <= T_TYPE_COUNTER) {
        check(written(*again) == first);
    }
    // Only an NTP time stamp compares with a clock; it lies within no skew of itself.
    if (t != nullptr) {
        bool ntp = t->tsType() == T_TYPE_NTP_UTC || t->tsType() == T_TYPE_NTP;
        check(t->checkOffset(0) == ntp && t->isWithin(t->ts(), 0) == ntp);
    }
    return 0;
}
