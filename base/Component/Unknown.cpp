/*
 * Implements the reference count behind every component and the registry that creates components
 * by class name. A new object starts with one reference, and the hand-out functions use a flag to
 * decide whether a caller takes that reference or gets an additional one. The registry finds a
 * creator, registered or loaded from a library, and records the class name in the object. That
 * name later steers release(): a named object is disposed of through destroyComponent, which also
 * takes a shared instance off its list, while an unnamed one leaves its object table, if it has
 * one, and is destroyed directly.
 */
#include "base/Component/Unknown.h"

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <string>

#include "base/Component/Client.h"
#include "base/Component/ClientFactory.h"
#include "base/Component/ComponentError.h"
#include "base/Component/ObjectTable.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/Module.h"
#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Utils.h"

namespace Orvik {
namespace Component {

using Detail::textOrEmpty;

const ClassID localClassId = { "Local" };
const ServerInfo emptyServerInfo;

// The count begins at 1 for the creator's reference. handedOut tells whether somebody has already
// taken that reference; while it is 0, the next hand-out must not count again.
struct IUnknown::Internal {
    std::atomic<int32_t> count{ 1 };
    std::atomic<int32_t> handedOut{ 0 };
    bool instance = false;
    std::string className;
    Detail::CObjectTable* table = nullptr;
};

namespace {

// Library names and entry points are cut to this many characters.
constexpr size_t maxModuleName = 31;

struct InstanceEntry {
    IUnknown* object;
    bool hasServer;
    std::string ip;
    int32_t port;
    std::string userName;
    std::string auxText1;
    uint8_t auxFlag1;

    // A null request matches just the instances made without a server. Otherwise address, port,
    // user name, auxText1 and auxFlag1 decide; requests that differ only in another field, such as
    // auxText2, share one instance.
    bool matches(const ServerInfo* info) const
    {
        if (info == nullptr) {
            return !hasServer;
        }
        return hasServer && Detail::sameText(ip.c_str(), info->ip) && port == info->port &&
               Detail::sameText(userName.c_str(), info->userName) &&
               Detail::sameText(auxText1.c_str(), info->auxText1) && auxFlag1 == info->auxFlag1;
    }
};

struct ComponentEntry {
    ComponentCreator creator = nullptr;
    std::list<InstanceEntry> instances;
    void* module = nullptr;
};

// The class-name registry; its lock guards the map and every entry. Lives as
// long as the process: objects may still be released while it exits.
struct ComponentMap {
    Infra::CSimpleMutex lock;
    std::map<std::string, ComponentEntry> entries;
};

// Created on first use, so creators can be registered from static objects in other source files
// before main() starts.
ComponentMap& componentMap()
{
    static ComponentMap* s_componentMap = new ComponentMap;
    return *s_componentMap;
}

// The registered creator, else one from the class's library. Called under the map lock.
ComponentCreator findCreator(const char* className)
{
    ComponentCreator creator = componentMap().entries[className].creator;
    return creator != nullptr ? creator : getDynamicCreator(className);
}

} // namespace

const char* Detail::textOrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

bool Detail::sameText(const char* a, const char* b)
{
    return strcmp(textOrEmpty(a), textOrEmpty(b)) == 0;
}

IUnknown::IUnknown() : m_internal(new Internal) {}

IUnknown::~IUnknown()
{
    delete m_internal;
}

int IUnknown::addRef()
{
    // Setting the flag makes a later prepareSharedInstance or makeInstanceForTable add a reference
    // of its own instead of taking the creator's.
    m_internal->handedOut.exchange(1);
    return ++m_internal->count;
}

int IUnknown::release()
{
    // Read before the decrement: once this reference is given up, another thread's release may
    // delete the object and m_internal with it.
    Detail::CObjectTable* table = m_internal->table;
    if (table != nullptr) {
        table->lock();
    }
    int count = --m_internal->count;
    if (count == 0) {
        if (!m_internal->className.empty()) {
            // A local copy, because destroying the object frees the string inside m_internal.
            std::string className = m_internal->className;
            destroyComponent(this, className.c_str(), m_internal->instance);
        } else {
            // The object leaves the table while the lock is still held, so no lookup can return
            // it. The lock is dropped before destroy(), and clearing table keeps the code below
            // from unlocking a second time.
            if (table != nullptr) {
                table->remove(this);
                table->unlock();
                table = nullptr;
            }
            destroy();
        }
    }
    if (table != nullptr) {
        table->unlock();
    }
    return count;
}

int decreaseRefCount(IUnknown* object)
{
    INFRA_ASSERT(object);
    return --object->m_internal->count;
}

int getRefCount(IUnknown* object)
{
    INFRA_ASSERT(object);
    return object->m_internal->count.load();
}

void setObjectTable(IUnknown* object, Detail::CObjectTable* table)
{
    INFRA_ASSERT(object);
    object->m_internal->table = table;
}

void makeInstanceForTable(IUnknown* object)
{
    INFRA_ASSERT(object);
    // The exchange returns the old flag, so just one caller sees 0 and takes the creator's
    // reference. For an object with count 1, the first call leaves 1, the second makes 2, and two
    // releases bring it to 0.
    if (object->m_internal->handedOut.exchange(1) == 1) {
        ++object->m_internal->count;
    }
}

IUnknown* prepareNewObject(IUnknown* object)
{
    if (object == nullptr) {
        Infra::setLastError(errorCreateObject);
        return nullptr;
    }
    // An object in a table had its flag set by CObjectTable::add, so it needs nothing more here.
    if (object->m_internal->table == nullptr) {
        object->m_internal->handedOut.exchange(1);
    }
    return object;
}

IUnknown* prepareSharedInstance(IUnknown* object)
{
    if (object == nullptr) {
        Infra::setLastError(errorGetInstance);
        return nullptr;
    }
    // Objects in a table are skipped because lookup and add have already counted this hand-out;
    // counting again would leave a reference nobody releases.
    if (object->m_internal->table == nullptr && object->m_internal->handedOut.exchange(1) == 1) {
        ++object->m_internal->count;
    }
    return object;
}

int addRefObject(IUnknown* object)
{
    return object != nullptr ? object->addRef() : 0;
}

int releaseObject(IUnknown* object)
{
    if (object == nullptr) {
        return 0;
    }
    // Clients must be recognized before release() is called, since a direct release would bypass
    // the client list.
    if (IClient* client = dynamic_cast<IClient*>(object)) {
        return ClientFactory::releaseClientObject(client);
    }
    return object->release();
}

bool registerComponentCreator(const char* className, ComponentCreator creator)
{
    ComponentMap& map = componentMap();
    Infra::CGuard guard(map.lock);
    auto found = map.entries.find(textOrEmpty(className));
    if (found == map.entries.end()) {
        map.entries[textOrEmpty(className)].creator = creator;
    } else {
        Infra::printWarn("registerComponentCreator creator for '%s' already exist!\n", className);
        found->second.creator = creator;
    }
    return true;
}

ComponentCreator getDynamicCreator(const char* className)
{
    // A class name is never a path: the library comes from the program folder only.
    if (className == nullptr || strchr(className, '/') != nullptr) {
        return nullptr;
    }
    // A class name of up to 19 characters fits both patterns whole: "create" and "Object" take 12
    // of the 31 characters, "lib" and ".so" take 6.
    char fileName[maxModuleName + 1];
    Infra::boundedPrintf(fileName, sizeof(fileName), "lib%s.so", className);
    ComponentMap& map = componentMap();
    Infra::CGuard guard(map.lock);
    ComponentEntry& entry = map.entries[className];
    // The handle stays in the entry, so a library is loaded once per class name. After a failed
    // load it remains null and the next request tries again.
    if (entry.module == nullptr) {
        entry.module = Infra::loadProgramModule(fileName);
        if (entry.module == nullptr) {
            return nullptr;
        }
    }
    char entryPoint[maxModuleName + 1];
    Infra::boundedPrintf(entryPoint, sizeof(entryPoint), "create%sObject", className);
    void* symbol = Infra::findModuleSymbol(entry.module, entryPoint);
    if (symbol == nullptr) {
        Infra::printError("getDynamicCreator get proc '%s' failed!\n", entryPoint);
        return nullptr;
    }
    return reinterpret_cast<ComponentCreator>(symbol);
}

IUnknown* createComponentObject(const char* className, const ServerInfo* serverInfo)
{
    ComponentMap& map = componentMap();
    ComponentCreator creator;
    {
        Infra::CGuard guard(map.lock);
        creator = findCreator(textOrEmpty(className));
    }
    if (creator == nullptr) {
        return nullptr;
    }
    // The creator runs without the map lock, so it may itself create other components through this
    // registry.
    IUnknown* object = creator(serverInfo);
    if (object != nullptr) {
        Infra::CGuard guard(map.lock);
        // A non-empty name sends the last release through destroyComponent. The instance flag
        // stays false, so no instance list is searched then.
        object->m_internal->className = textOrEmpty(className);
    }
    return object;
}

IUnknown* getComponentInstance(const char* className, const ServerInfo* serverInfo)
{
    ComponentMap& map = componentMap();
    const char* name = textOrEmpty(className);
    ComponentCreator creator;
    // A new reference unless the count has already reached 0.
    auto addRefIfAlive = [](IUnknown::Internal* internal) {
        int32_t count = internal->count.load();
        while (count > 0) {
            // A failed exchange reloads count with the current value, so the loop tests again
            // whether it is still above 0 before the next attempt.
            if (internal->count.compare_exchange_weak(count, count + 1)) {
                internal->handedOut.exchange(1);
                return true;
            }
        }
        return false;
    };
    {
        Infra::CGuard guard(map.lock);
        auto found = map.entries.find(name);
        if (found != map.entries.end()) {
            for (const InstanceEntry& instance : found->second.instances) {
                // An instance whose count reached 0 is being destroyed by its
                // releasing thread: it is not revived, a new one is made.
                if (instance.matches(serverInfo) && addRefIfAlive(instance.object->m_internal)) {
                    return instance.object;
                }
            }
        }
        creator = findCreator(name);
    }
    if (creator == nullptr) {
        return nullptr;
    }
    IUnknown* object = creator(serverInfo);
    if (object == nullptr) {
        return nullptr;
    }
    Infra::CGuard guard(map.lock);
    // The entry holds its own copies of the texts, because those in serverInfo belong to the
    // caller and may be gone by the next request.
    InstanceEntry instance = { object, serverInfo != nullptr, "", 0, "", "", 0 };
    if (serverInfo != nullptr) {
        instance.ip = textOrEmpty(serverInfo->ip);
        instance.port = serverInfo->port;
        instance.userName = textOrEmpty(serverInfo->userName);
        instance.auxText1 = textOrEmpty(serverInfo->auxText1);
        instance.auxFlag1 = serverInfo->auxFlag1;
    }
    map.entries[name].instances.push_back(std::move(instance));
    // The flag makes the last release erase the list entry; without it the list would keep a
    // pointer to a deleted object.
    object->m_internal->instance = true;
    object->m_internal->className = name;
    return object;
}

bool destroyComponent(IUnknown* object, const char* className, bool instance)
{
    if (instance) {
        ComponentMap& map = componentMap();
        Infra::CGuard guard(map.lock);
        std::map<std::string, ComponentEntry>& s_componentMap = map.entries;
        auto pi = s_componentMap.find(textOrEmpty(className));
        INFRA_ASSERT(pi != s_componentMap.end());
        // The search goes by address and not by server, because a dying object can still be listed
        // beside its replacement for the same server.
        auto pj = (*pi).second.instances.begin();
        while (pj != (*pi).second.instances.end() && pj->object != object) {
            ++pj;
        }
        INFRA_ASSERT(pj != (*pi).second.instances.end());
        (*pi).second.instances.erase(pj);
    }
    // The entry is gone and the map lock released by now, so the object's destructor may release
    // other registered components.
    object->destroy();
    return true;
}

} // namespace Component
} // namespace Orvik
