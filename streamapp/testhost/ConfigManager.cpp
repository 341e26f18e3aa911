/*
 * Stores each named configuration as a JSON file and tells the observers of that name when it
 * changes. Reads go to the file each time and fall back to defaults held in memory. Observers are
 * reached by two routes: setConfig notifies on the caller's thread, and announceChangedFiles
 * notifies after comparing the folder with its last look, either when called directly or from the
 * watcher thread. Both take the list through listOf and notify after m_lock is released, so an
 * observer may call back into getConfig.
 */
#include "streamapp/testhost/ConfigManager.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "streamapp/testhost/JsonFile.h"

namespace Orvik {
namespace TestHost {

CConfigManager::CConfigManager(const std::string& root) : m_folder(root + "/config")
{
    // The error_code form reports a failure without throwing, so the constructor goes on whatever
    // the file system answers.
    std::error_code ignored;
    std::filesystem::create_directories(m_folder, ignored);
}

// The watcher thread uses this object, and destroying a std::thread that is still joinable ends
// the program, so it is joined first.
CConfigManager::~CConfigManager() { stopWatching(); }

// Owned by its factory: the last user's release leaves it for the next one.
void CConfigManager::destroy() {}

Infra::CModuleVersion CConfigManager::getVersion() const
{
    return Infra::CModuleVersion("CConfigManager", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

bool CConfigManager::validName(const char* name)
{
    if (name == nullptr || *name == '\0') {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        // The cast matters: isalnum is undefined for negative values, which a plain char above 127
        // can have. "Encode_1" passes, while "../x" fails at its first dot.
        if (!isalnum(static_cast<unsigned char>(*c)) && *c != '_') {
            return false;
        }
    }
    return true;
}

std::string CConfigManager::pathOf(const std::string& name) const { return m_folder + "/" + name + ".json"; }

bool CConfigManager::getConfig(const char* name, Json::Value& value)
{
    if (!validName(name)) {
        return false;
    }
    if (readJsonFile(pathOf(name), value)) {
        return true;
    }
    // Reached when the file could not be read. The lock covers only the defaults map, not the file
    // access above.
    Infra::CGuard guard(m_lock);
    auto found = m_defaults.find(name);
    if (found == m_defaults.end()) {
        return false;
    }
    value = found->second;
    return true;
}

bool CConfigManager::getConfigExt(const char* name, Json::Value& value) { return getConfig(name, value); }

bool CConfigManager::getDefault(const char* name, Json::Value& value)
{
    Infra::CGuard guard(m_lock);
    // A null name is looked up as the empty string, which is never found because setDefault
    // refuses empty names.
    auto found = m_defaults.find(name != nullptr ? name : "");
    if (found == m_defaults.end()) {
        value = Json::Value();
        return false;
    }
    value = found->second;
    return true;
}

bool CConfigManager::setDefault(const char* name, const Json::Value& value)
{
    if (!validName(name)) {
        return false;
    }
    Infra::CGuard guard(m_lock);
    m_defaults[name] = value;
    return true;
}

// The lock ends with this call and callers use the returned list without it. Only attach passes
// create, so notifying or detaching for an unobserved name adds no list.
CConfigManager::ProcList* CConfigManager::listOf(const std::string& name, bool create)
{
    Infra::CGuard guard(m_lock);
    auto found = m_procs.find(name);
    if (found != m_procs.end()) {
        return found->second.get();
    }
    if (!create) {
        return nullptr;
    }
    // Lists are never removed, so a pointer handed out stays valid.
    ProcList* list = new ProcList(observersPerName);
    m_procs[name].reset(list);
    return list;
}

bool CConfigManager::attach(const char* name, const ConfigProc& proc)
{
    if (!validName(name)) {
        return false;
    }
    return listOf(name, true)->attach(proc) > 0;
}

bool CConfigManager::detach(const char* name, const ConfigProc& proc)
{
    ProcList* list = validName(name) ? listOf(name, false) : nullptr;
    // A result of 0 from the list counts as success here, unlike in attach.
    return list != nullptr && list->detach(proc) >= 0;
}

// The file is written before the notification, so an observer that calls getConfig from its proc
// reads the new file. A failed write notifies nobody.
bool CConfigManager::setConfig(const char* name, const Json::Value& value)
{
    if (!validName(name) || !writeJsonFile(pathOf(name), value)) {
        return false;
    }
    if (ProcList* list = listOf(name, false)) {
        list->notify(name, value);
    }
    return true;
}

bool CConfigManager::removeConfig(const char* name)
{
    return validName(name) && std::remove(pathOf(name).c_str()) == 0;
}

// The first sight of a file only records its state, so neither the first look nor a newly added
// file announces anything. The count includes changed files that nobody observes.
int CConfigManager::announceChangedFiles()
{
    int announced = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
        std::string file = entry.path().filename().string();
        if (entry.path().extension() != ".json") {
            continue;
        }
        // Cuts the five characters of ".json": "Encode.json" has 11, which leaves "Encode".
        std::string name = file.substr(0, file.size() - 5);
        std::error_code ignored;
        std::pair<uintmax_t, int64_t> state(entry.file_size(ignored),
                                            entry.last_write_time(ignored).time_since_epoch().count());
        auto seen = m_seen.find(name);
        bool changed = seen != m_seen.end() && seen->second != state;
        // Stored before the skip below, so that a file seen for the first time has a state to be
        // compared with at the next look.
        m_seen[name] = state;
        Json::Value value;
        if (!changed || !validName(name.c_str()) || !readJsonFile(pathOf(name), value)) {
            continue;
        }
        if (ProcList* list = listOf(name, false)) {
            list->notify(name.c_str(), value);
        }
        ++announced;
    }
    return announced;
}

void CConfigManager::startWatching(int periodMs)
{
    std::lock_guard<std::mutex> guard(m_watchLock);
    if (m_watching) {
        return;
    }
    m_watching = true;
    // This look sets the starting state on the caller's thread, so a change made after
    // startWatching returns is measured against it.
    announceChangedFiles();
    m_watcher = std::thread([this, periodMs] {
        std::unique_lock<std::mutex> lock(m_watchLock);
        while (m_watching) {
            // The predicate lets stopWatching end the wait early instead of sitting out the
            // period.
            m_watchWake.wait_for(lock, std::chrono::milliseconds(periodMs), [this] { return !m_watching; });
            if (m_watching) {
                // Observers run during the look, so m_watchLock is given up for it. The flag is
                // tested again once the lock is back, which catches a stop made meanwhile.
                lock.unlock();
                announceChangedFiles();
                lock.lock();
            }
        }
    });
}

void CConfigManager::stopWatching()
{
    // The thread is moved out under the lock but joined after it is released, because the watcher
    // needs m_watchLock to leave its loop and would otherwise deadlock with the join. A second
    // call finds an empty thread and returns.
    std::thread watcher;
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
        m_watching = false;
        watcher = std::move(m_watcher);
    }
    m_watchWake.notify_all();
    if (watcher.joinable()) {
        watcher.join();
    }
}

// The manager exists before the registration makes the factory findable; the destructor
// unregisters before the manager goes.
CConfigManagerFactory::CConfigManagerFactory(const std::string& root) : m_manager(new CConfigManager(root))
{
    registerFor(Manager::IConfigManager::iid());
}

CConfigManagerFactory::~CConfigManagerFactory() { unregisterFor(Manager::IConfigManager::iid()); }

const char* CConfigManagerFactory::getClassID() { return Component::localClassId.name; }

Manager::IConfigManager* CConfigManagerFactory::instance() { return m_manager.get(); }

} // namespace TestHost
} // namespace Orvik
