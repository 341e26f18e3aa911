// The search over WS-Discovery: one UDP socket on an ephemeral port of each
// multicast IPv4 interface that is up, Probes multicast to
// 239.255.255.250:3702 from each (one for every target service and one for
// devices of the devices profile, each sent three times as UDP may lose
// them), and the ProbeMatches answers read into device reports.
#pragma once

#include "platform/vxnetsdk/SearchBackend.h"

namespace VxNetSdk {

class CWsDiscoveryBackend : public ISearchBackend {
public:
    bool Open() override { return true; }
    void Close() override {}
    std::unique_ptr<ISearchRun> Prepare() override;
};

} // namespace VxNetSdk
