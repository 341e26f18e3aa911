/*
 * Feeds a fixed list of device records to searches without touching a network and counts what
 * happens. Prepare hands out a run that shares ownership of the backend; the run reports on the
 * search's thread and then idles until the stop.
 */
#include "platform/vxnetsdk/ScriptedBackend.h"

#include <string.h>

#include <utility>

namespace VxNetSdk {

namespace {

class CScriptedRun : public ISearchRun {
public:
    explicit CScriptedRun(std::shared_ptr<CScriptedBackend> backend)
        : m_backend(std::move(backend))
    {
    }

    void Run(CSearchContext& context) override
    {
        ++m_backend->runs;
        do {
            for (const VXNET_DEVICE_INFO& device : m_backend->reports) {
                // A false return ends the run before the count, so a record whose own callback
                // stopped the search was delivered but is not in reported.
                if (!context.Report(device)) {
                    return;
                }
                ++m_backend->reported;
            }
        } while (m_backend->repeat);
        while (!context.WaitStop(1000)) {
        }
    }

private:
    const std::shared_ptr<CScriptedBackend> m_backend;
};

} // namespace

bool CScriptedBackend::Open()
{
    if (failOpen) {
        return false;
    }
    ++opens;
    return true;
}

void CScriptedBackend::Close() { ++closes; }

std::unique_ptr<ISearchRun> CScriptedBackend::Prepare()
{
    return failStart ? nullptr : std::unique_ptr<ISearchRun>(new CScriptedRun(shared_from_this()));
}

VXNET_DEVICE_INFO MakeDeviceInfo(const std::string& key, const std::string& type, bool update)
{
    VXNET_DEVICE_INFO device;
    memset(&device, 0, sizeof device);
    // The copy stops one byte short, and the cleared last byte ends the text; longer keys are cut.
    strncpy(device.key, key.c_str(), sizeof device.key - 1);
    strncpy(device.type, type.c_str(), sizeof device.type - 1);
    device.update = update ? 1 : 0;
    return device;
}

} // namespace VxNetSdk
