// The test host's configuration manager: each configuration is the file
// DIR/config/<name>.json; stored defaults stand in for missing files. A
// change written through setConfig goes to the observers of that name on the
// writer's thread.
#pragma once

#include <map>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/Infra3/ObserverList.h"
#include "base/Infra3/SimpleMutex.h"
#include "streamapp/host/ConfigManager.h"

namespace Orvik {
namespace TestHost {

// Any thread. m_lock guards the defaults and the observer lists' map; each
// list guards its observers and calls them without any lock of the manager.
// The watcher thread alone uses m_seen; m_watchLock guards its start and stop.
class CConfigManager : public Manager::IConfigManager {
public:
    enum { observersPerName = 64 };

    explicit CConfigManager(const std::string& root);
    ~CConfigManager() override;

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool getConfig(const char* name, Json::Value& value) override;
    bool getDefault(const char* name, Json::Value& value) override;
    bool setDefault(const char* name, const Json::Value& value) override;
    bool attach(const char* name, const ConfigProc& proc) override;
    bool detach(const char* name, const ConfigProc& proc) override;
    bool getConfigExt(const char* name, Json::Value& value) override;

    // Writes the file, then tells the observers. False for a bad name or a failed write.
    bool setConfig(const char* name, const Json::Value& value);
    // Removes the file (the name then reads as its default, if any).
    bool removeConfig(const char* name);

    // Letters, digits and '_' only: a name never leaves the folder.
    static bool validName(const char* name);

    // A thread of the manager's own looks at the folder every period and
    // tells the observers of each file that changed, as a device's
    // configuration service would; stopped by stopWatching or the destructor.
    void startWatching(int periodMs);
    void stopWatching();
    // One look at the folder; the number of configurations announced.
    int announceChangedFiles();

private:
    typedef Infra::TObserverList<ConfigProc> ProcList;

    std::string pathOf(const std::string& name) const;
    ProcList* listOf(const std::string& name, bool create);

    std::string m_folder;
    // The watcher's last view of each file (size and time of change).
    std::map<std::string, std::pair<uintmax_t, int64_t>> m_seen;
    std::mutex m_watchLock;
    std::condition_variable m_watchWake;
    bool m_watching = false;
    std::thread m_watcher;
    Infra::CSimpleMutex m_lock;
    std::map<std::string, Json::Value> m_defaults;
    std::map<std::string, std::unique_ptr<ProcList>> m_procs;
};

class CConfigManagerFactory : public Manager::IConfigManager::IFactory {
public:
    explicit CConfigManagerFactory(const std::string& root);
    ~CConfigManagerFactory() override;

    const char* getClassID() override;
    Manager::IConfigManager* instance() override;
    CConfigManager* manager() { return m_manager.get(); }

private:
    std::unique_ptr<CConfigManager> m_manager;
};

} // namespace TestHost
} // namespace Orvik
