// A search backend that plays a script, for tests: its opening and its
// searches' starts can be made to fail, and every search reports the
// script's records in order, then, when told to, reports them again and
// again until it is stopped. Made as a shared object: its searches hold it.
// The counters are read on any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/vxnetsdk/SearchBackend.h"

namespace VxNetSdk {

class CScriptedBackend : public ISearchBackend, public std::enable_shared_from_this<CScriptedBackend> {
public:
    // Set before the backend is opened or a search starts.
    bool failOpen = false;
    bool failStart = false;
    bool repeat = false;
    std::vector<VXNET_DEVICE_INFO> reports;

    std::atomic<int> opens { 0 };
    std::atomic<int> closes { 0 };
    std::atomic<int> runs { 0 };
    std::atomic<int> reported { 0 };

    bool Open() override;
    void Close() override;
    std::unique_ptr<ISearchRun> Prepare() override;
};

// A record with the key, type and update flag, its other bytes zero.
VXNET_DEVICE_INFO MakeDeviceInfo(const std::string& key, const std::string& type, bool update = false);

} // namespace VxNetSdk
