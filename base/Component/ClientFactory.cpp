/*
 * Makes clients, keeps them in one process-wide list and takes them back. The wrapper looks for an
 * equal live client first; when there is none, the wrapped factory makes one, which is bound to
 * its class and server, given its references and then listed. References come back through
 * releaseClientInstance, while a timer retires unkept clients that never logged in. Locks are
 * taken in one order: creation lock, list lock, then a client's own lock.
 */
#include "base/Component/ClientFactory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/NestedMutex.h"
#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/ThreadId.h"
#include "base/Infra3/Timer.h"

namespace Orvik {
namespace Component {

namespace {

typedef std::lock_guard<Infra::CNestedMutex> NestedGuard;

constexpr unsigned int checkPeriodMilliseconds = 60;
constexpr unsigned int checkTimeoutMilliseconds = 60000;

// Held by both creations of every wrapper for their whole run. Lives as long as the process.
Infra::CNestedMutex& clientCreationLock()
{
    static Infra::CNestedMutex* lock = new Infra::CNestedMutex;
    return *lock;
}

// Wrappers are made once per factory and never deleted.
struct WrapCache {
    Infra::CSimpleMutex lock;
    std::map<IFactoryUnknown*, IClientFactoryWrap*> wraps;
};

WrapCache& wrapCache()
{
    static WrapCache* cache = new WrapCache;
    return *cache;
}

bool isLocalClass(const char* classId)
{
    return classId != nullptr && strcmp(classId, localClassId.name) == 0;
}

// Logs out and destroys a client whose last reference is gone.
void disposeClient(IClient* client)
{
    // The answer is ignored: a client that fails to log out is destroyed all the same. The client
    // must be off the list by now and the list's lock released.
    client->logout();
    client->destroy();
}

} // namespace

IClientFactoryWrap::IClientFactoryWrap(IFactoryUnknown* original)
    : m_original(dynamic_cast<IClient::IFactory*>(original))
{
    INFRA_ASSERT(m_original != NULL);
}

const char* IClientFactoryWrap::getClassID()
{
    return m_original->getClassID();
}

IClient* IClientFactoryWrap::create(const ServerInfo& serverInfo)
{
    return make(serverInfo, false);
}

IClient* IClientFactoryWrap::createForComponent(const ServerInfo& serverInfo)
{
    return make(serverInfo, true);
}

IClient* IClientFactoryWrap::make(const ServerInfo& serverInfo, bool forComponent)
{
    // Held from the first lookup to the listing. Were it released in between, two threads could
    // both find nothing and list two clients for one server.
    NestedGuard guard(clientCreationLock());
    CClientInstanceList* list = CClientInstanceList::instance();
    ClassID classId = { getClassID() };
    // Local clients skip the lookups but are still listed, so they can be found by id and released
    // like the others.
    bool shared = !isLocalClass(classId.name);
    if (shared) {
        if (IClient* live = list->getAliveClientInstance(classId, serverInfo)) {
            return live;
        }
    }
    IClient* client = m_original->create(serverInfo);
    if (client == nullptr) {
        return nullptr;
    }
    if (forComponent) {
        // Not kept, and with two references. If no component ever uses it, the caller's release
        // leaves 2 - 1 = 1, the client stays listed, and the timer drops that last reference once
        // clientIsIdle agrees.
        clientCreateInternal(client, classId, serverInfo, false);
        prepareNewObject(client);
        addRefObject(client);
    } else {
        clientCreateInternal(client, classId, serverInfo, true);
        // Its only reference belongs to the caller: handed out and in use, so
        // a later lookup of the list counts a reference of its own.
        prepareNewObject(client);
        clientGetAndMarkUsing(client);
    }
    if (shared) {
        // The new client is not listed yet, so the search cannot find it. A hit is only logged and
        // the new client is still listed; no reference is needed, as just the pointer's value is
        // printed.
        if (IClient* live = list->findAliveClientInstance(classId, serverInfo)) {
            Infra::printError("[%s:%d] this:%p tid:%d, remote client instance %p has been in CClientInstanceList "
                              "already.\n",
                              __FILE__, __LINE__, static_cast<void*>(this), Infra::Detail::systemThreadId(),
                              static_cast<void*>(live));
        }
    }
    // Listed last: from here on, other threads' searches and the timer can reach the client, and
    // they need its record and reference count in place.
    list->addClientInstance(client);
    setThreadClientId(client);
    return client;
}

IClient* IClient::IFactory::findClient(int clientId)
{
    ClassID classId = { getClassID() };
    return CClientInstanceList::instance()->findClientInstance(classId, clientId);
}

IClientFactoryWrap* ClientFactory::getFactoryWrap(IFactoryUnknown* factory)
{
    WrapCache& cache = wrapCache();
    Infra::CGuard guard(cache.lock);
    // On a first request operator[] inserts a null entry, and the reference lets the new wrapper
    // be stored in place. The lock covers both steps, so one factory never gets two wrappers.
    IClientFactoryWrap*& wrap = cache.wraps[factory];
    if (wrap == nullptr) {
        wrap = new IClientFactoryWrap(factory);
    }
    return wrap;
}

IClient* ClientFactory::getClientObject(const ClassID& classId, const ServerInfo& serverInfo)
{
    return CClientInstanceList::instance()->getClientInstance(classId, serverInfo);
}

IClient* ClientFactory::getClientObject(const ClassID& classId, int clientId)
{
    return CClientInstanceList::instance()->getClientInstance(classId, clientId);
}

IClient* ClientFactory::createClientObject(const ClassID& classId, const ServerInfo& serverInfo)
{
    std::string classPart = classId.name != nullptr ? classId.name : "";
    classPart = classPart.substr(0, classPart.find('.'));
    // For "Net.Main" this is "Net". The pointer leads into classPart, which must stay unchanged
    // until the lookup is done.
    ClassID factoryClass = { classPart.c_str() };
    IClient* none = nullptr;
    auto* wrap = dynamic_cast<IClientFactoryWrap*>(
        getComponentFactory(IClient::iid(), factoryClass, emptyServerInfo, none));
    // Null both when no factory was found and when the one found is not a client wrapper, since
    // dynamic_cast passes null through.
    if (wrap == nullptr) {
        Infra::setLastError(errorClientNotFound);
        return nullptr;
    }
    IClient* client = wrap->createForComponent(serverInfo);
    if (client == nullptr) {
        Infra::setLastError(errorClientNotExist);
        return nullptr;
    }
    return client;
}

int ClientFactory::releaseClientObject(IClient* client)
{
    INFRA_ASSERT(client != NULL);
    return CClientInstanceList::instance()->releaseClientInstance(client);
}

struct CClientInstanceList::Internal {
    Infra::CNestedMutex lock;
    std::list<IClient*> clients;
    Infra::CTimer timer{ "ClientCheck" };

    // Under the lock: the first client the test accepts.
    template <typename Match>
    IClient* find(Match match)
    {
        // Clients are appended, so the oldest match wins. The test runs under the list's lock and
        // must not wait for a thread that needs the list.
        for (IClient* client : clients) {
            if (match(client)) {
                return client;
            }
        }
        return nullptr;
    }
};

namespace {

std::atomic<CClientInstanceList*> s_clientList{ nullptr };

} // namespace

CClientInstanceList* CClientInstanceList::instance()
{
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // list, without taking the mutex.
    CClientInstanceList* list = s_clientList.load(std::memory_order_acquire);
    if (list != nullptr) {
        return list;
    }
    static Infra::CSimpleMutex* creationLock = new Infra::CSimpleMutex;
    Infra::CGuard guard(*creationLock);
    list = s_clientList.load(std::memory_order_relaxed);
    if (list == nullptr) {
        list = new CClientInstanceList;
        s_clientList.store(list, std::memory_order_release);
        // Registered once and after the store, so stopAtExit finds a non-null pointer.
        if (atexit(&CClientInstanceList::stopAtExit) != 0) {
            Infra::printInfo("%s:%s atexit failed, line : %d\n", __FILE__,
                             "Orvik::Component::CClientInstanceList::instance", __LINE__);
        }
    }
    return list;
}

// The list itself stays: other threads may still give clients back while the
// process exits. Its clients are neither logged out nor destroyed.
void CClientInstanceList::stopAtExit()
{
    s_clientList.load()->m_internal->timer.stopAndWait();
}

CClientInstanceList::CClientInstanceList() : m_internal(new Internal)
{
    // The callback is bound to this, because s_clientList is not set until the constructor has
    // returned.
    m_internal->timer.start(Infra::CTimer::TimerProc(&CClientInstanceList::removeIdleClientInstance, this), 0,
                            checkPeriodMilliseconds, 0, checkTimeoutMilliseconds);
}

CClientInstanceList::~CClientInstanceList() = default;

void CClientInstanceList::addClientInstance(IClient* client)
{
    if (client == nullptr) {
        return;
    }
    NestedGuard guard(m_internal->lock);
    m_internal->clients.push_back(client);
}

IClient* CClientInstanceList::getClientInstance(const ClassID& classId, const ServerInfo& serverInfo)
{
    NestedGuard guard(m_internal->lock);
    // A broken client stays listed until its last reference goes, and make may list a fresh equal
    // one behind it; this search then still returns the older, broken one.
    IClient* client = m_internal->find([&](IClient* c) { return clientIsSameAs(c, classId, serverInfo); });
    if (client != nullptr) {
        prepareSharedInstance(client);
    }
    return client;
}

IClient* CClientInstanceList::getClientInstance(const ClassID& classId, int clientId)
{
    NestedGuard guard(m_internal->lock);
    IClient* client = m_internal->find([&](IClient* c) { return clientIsSameAs(c, classId, clientId); });
    if (client != nullptr) {
        prepareSharedInstance(client);
    }
    return client;
}

IClient* CClientInstanceList::findAliveClientInstance(const ClassID& classId, const ServerInfo& serverInfo)
{
    NestedGuard guard(m_internal->lock);
    return m_internal->find(
        [&](IClient* c) { return !clientIsBroken(c) && clientIsSameAs(c, classId, serverInfo); });
}

IClient* CClientInstanceList::findClientInstance(const ClassID& classId, int clientId)
{
    NestedGuard guard(m_internal->lock);
    return m_internal->find([&](IClient* c) { return clientIsSameAs(c, classId, clientId); });
}

IClient* CClientInstanceList::getAliveClientInstance(const ClassID& classId, const ServerInfo& serverInfo)
{
    NestedGuard guard(m_internal->lock);
    IClient* client = m_internal->find(
        [&](IClient* c) { return !clientIsBroken(c) && clientIsSameAs(c, classId, serverInfo); });
    if (client != nullptr) {
        client->addRef();
    }
    return client;
}

int CClientInstanceList::releaseClientInstance(IClient* client)
{
    INFRA_ASSERT(client != NULL);
    int count;
    {
        NestedGuard guard(m_internal->lock);
        // Counted down under the lock that lookups hold while they take a reference, so they
        // cannot hand out a client whose count has reached 0.
        count = decreaseRefCount(client);
        if (count == 0) {
            m_internal->clients.remove(client);
        }
    }
    if (count == 0) {
        disposeClient(client);
    }
    return count;
}

void CClientInstanceList::removeIdleClientInstance(unsigned long)
{
    std::vector<IClient*> idle;
    {
        NestedGuard guard(m_internal->lock);
        std::list<IClient*>& clients = m_internal->clients;
        for (auto it = clients.begin(); it != clients.end();) {
            // A higher count means that someone besides the list still holds the client, so it
            // stays, however old it is.
            if (clientIsIdle(*it) && getRefCount(*it) <= 1) {
                idle.push_back(*it);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IClient* client : idle) {
        // Lookups can no longer find these clients. Should a holder of a bare pointer have added a
        // reference meanwhile, the count stays above 0 and that holder's release disposes of the
        // client.
        if (decreaseRefCount(client) == 0) {
            disposeClient(client);
        }
    }
}

} // namespace Component
} // namespace Orvik
