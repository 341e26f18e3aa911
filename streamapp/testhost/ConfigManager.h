// The test host's configuration manager: each configuration is the file
// DIR/config/<name>.json; stored defaults stand in for missing files. A
// change written through setConfig goes to the observers of that name on the
// writer's thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/Infra3/ObserverList.h"
#include "base/Infra3/SimpleMutex.h"
#include "streamapp/host/ConfigManager.h"

namespace Orvik {
namespace TestHost {

// Any thread. m_lock guards the defaults and the observer lists' map; each
// list guards its observers and calls them without any lock of the manager.
class CConfigManager : public Manager::IConfigManager {
public:
    enum { observersPerName = 64 };

    explicit CConfigManager(const std::string& root);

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

private:
    typedef Infra::TObserverList<ConfigProc> ProcList;

    std::string pathOf(const std::string& name) const;
    ProcList* listOf(const std::string& name, bool create);

    std::string m_folder;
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
