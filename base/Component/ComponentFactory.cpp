/*
 * Finds the factory for an interface id and class id in a process-wide two-level map, after
 * obtaining a logged-in client when a server is involved. Both getComponentFactory overloads first
 * settle the client, then hand its reference to findFactory, which passes it on to the caller or
 * releases it on failure. On success the client's id is also bound to the calling thread through a
 * thread-local slot. Factories enter and leave the map through registerFor and unregisterFor, and
 * ClassIDList copies the class ids of one interface. The table's lock covers these map accesses,
 * while finding and logging in a client happens before it is taken.
 */
#include "base/Component/ComponentFactory.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/Component/Client.h"
#include "base/Component/ClientFactory.h"
#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/NestedMutex.h"
#include "base/Infra3/Print.h"
#include "base/Infra3/ThreadId.h"
#include "base/Infra3/ThreadLocalValue.h"

namespace Orvik {
namespace Component {

using Detail::textOrEmpty;

namespace {

typedef std::lock_guard<Infra::CNestedMutex> NestedGuard;

// Interface id -> class id -> factory (null once unregistered). Lives as long
// as the process, so factories held in static objects may unregister at exit.
struct FactoryTable {
    Infra::CNestedMutex lock;
    std::map<std::string, std::map<std::string, IFactoryUnknown*>> interfaces;
};

// Built on first use, so a factory registering from a static object in another source file finds
// the table ready, whatever the order of initialization.
FactoryTable& factoryTable()
{
    static FactoryTable* table = new FactoryTable;
    return *table;
}

Infra::CThreadLocalValue& threadClientId()
{
    static Infra::CThreadLocalValue* slot = new Infra::CThreadLocalValue;
    return *slot;
}

// A null id counts as an ordinary interface, which also keeps null away from strcmp.
bool isClientRequest(const char* iid)
{
    return iid != nullptr && strcmp(iid, IClient::iid()) == 0;
}

// A listed or new client of the class for the server, logged in; null after
// a log line when none can be had.
IClient* serverClient(const char* iid, const ClassID& classId, const ServerInfo& serverInfo)
{
    // A client found here comes with a reference that belongs to this function: each failing path
    // below releases it, and success passes it to the caller.
    IClient* client = ClientFactory::getClientObject(classId, serverInfo);
    if (client == nullptr) {
        client = ClientFactory::createClientObject(classId, serverInfo);
        if (client == nullptr) {
            Infra::printError("[%s:%d] tid:%d, iid (%s) could not been got because clientInstance could not be "
                              "created.\n",
                              __FILE__, __LINE__, Infra::Detail::systemThreadId(), iid);
            return nullptr;
        }
        if (!clientLogin(client)) {
            releaseObject(client);
            Infra::printDebug("[%s:%d] tid:%d, iid=%s could not been generated because log failed.\n", __FILE__,
                              __LINE__, Infra::Detail::systemThreadId(), iid);
            return nullptr;
        }
        return client;
    }
    // A listed client that has not logged in yet, or whose connection broke, needs a login before
    // it can be used.
    if (clientIsCreated(client) || clientIsBroken(client)) {
        if (!clientLogin(client)) {
            releaseObject(client);
            Infra::printDebug("[%s:%d] tid:%d, iid=%s could not been got because log failed.\n", __FILE__, __LINE__,
                              Infra::Detail::systemThreadId(), iid);
            return nullptr;
        }
    } else if (clientIsLogined(client)) {
        // A client marked as logged in is checked again, because its connection may have broken
        // since. The login is tried only when clientUpdateBroken reports true; otherwise the
        // client is returned as it is.
        if (clientUpdateBroken(client) && !clientLogin(client)) {
            releaseObject(client);
            Infra::printDebug("[%s:%d] tid:%d, iid=%s could not been got because re-log failed.\n", __FILE__,
                              __LINE__, Infra::Detail::systemThreadId(), iid);
            return nullptr;
        }
    } else {
        Infra::printError("[%s:%d] tid:%d, Infra.getComponentFactory(): client state is unknown!\n", __FILE__,
                          __LINE__, Infra::Detail::systemThreadId());
        releaseObject(client);
        return nullptr;
    }
    return client;
}

// The table steps shared by both lookups; takes over the caller's reference of client.
IFactoryUnknown* findFactory(const char* iid, const ClassID& classId, IClient* found, IClient*& client)
{
    // Both callers have set client to null beforehand, so the failing returns below just release
    // found and leave client alone.
    FactoryTable& table = factoryTable();
    NestedGuard guard(table.lock);
    auto byInterface = table.interfaces.find(textOrEmpty(iid));
    if (byInterface == table.interfaces.end()) {
        releaseObject(found);
        Infra::setLastError(errorInterfaceNotFound);
        return nullptr;
    }
    auto byClass = byInterface->second.find(textOrEmpty(classId.name));
    if (byClass == byInterface->second.end()) {
        releaseObject(found);
        Infra::setLastError(errorClassNotFound);
        return nullptr;
    }
    // An unregistered class keeps its map entry with a null factory. That case ends here without
    // setting an error code, unlike an id that is missing from the map.
    IFactoryUnknown* factory = byClass->second;
    if (factory == nullptr) {
        releaseObject(found);
        return nullptr;
    }
    if (found != nullptr) {
        setThreadClientId(found);
    }
    // Both callers skip the client search for this interface, so found is null here and the caller
    // receives a null client together with the wrapped factory.
    if (isClientRequest(iid)) {
        client = found;
        return ClientFactory::getFactoryWrap(factory);
    }
    // From its first use on, a client lives exactly as long as its holders:
    // the reference the list kept since its creation goes.
    if (found != nullptr && clientGetAndMarkUsing(found) == 0) {
        releaseObject(found);
    }
    client = found;
    return factory;
}

} // namespace

// The error texts are registered along with the first factory, before a lookup in the table can
// succeed.
bool IFactoryUnknown::registerFor(const char* iid)
{
    registerComponentErrorTexts();
    FactoryTable& table = factoryTable();
    NestedGuard guard(table.lock);
    table.interfaces[textOrEmpty(iid)][textOrEmpty(getClassID())] = this;
    return true;
}

// Must run while the derived factory still exists, because getClassID() is virtual. The indexing
// also creates the entry if the pair was never registered, so a later lookup meets a null factory
// instead of errorClassNotFound.
bool IFactoryUnknown::unregisterFor(const char* iid)
{
    FactoryTable& table = factoryTable();
    NestedGuard guard(table.lock);
    table.interfaces[textOrEmpty(iid)][textOrEmpty(getClassID())] = nullptr;
    return true;
}

IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& classId, const ServerInfo& serverInfo,
                                     IClient*& client)
{
    client = nullptr;
    IClient* found = nullptr;
    // The comparison is by address: a ServerInfo whose fields all hold their defaults still takes
    // the client path unless it is the emptyServerInfo object itself.
    if (!isClientRequest(iid) && &serverInfo != &emptyServerInfo) {
        found = serverClient(iid, classId, serverInfo);
        if (found == nullptr) {
            return nullptr;
        }
    }
    return findFactory(iid, classId, found, client);
}

IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& classId, int clientId, IClient*& client)
{
    client = nullptr;
    IClient* found = nullptr;
    // An id of -1 goes straight to the table with no client. With another id, a client that cannot
    // be found ends the lookup before the table is searched.
    if (!isClientRequest(iid) && clientId != -1) {
        found = ClientFactory::getClientObject(classId, clientId);
        if (found == nullptr) {
            return nullptr;
        }
    }
    return findFactory(iid, classId, found, client);
}

int getThreadClientId()
{
    // Starts as null so that a thread without a stored value reads as id 0.
    void* value = nullptr;
    threadClientId().get(value);
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

bool setThreadClientId(IClient* client)
{
    // A null client leaves the thread's earlier binding in place; it does not clear it.
    if (client == nullptr) {
        return false;
    }
    int id = -1;
    client->getClientId(id);
    // The id itself is stored in the pointer-sized slot, widened through intptr_t, so nothing is
    // allocated and nothing needs freeing when the thread ends.
    return threadClientId().set(reinterpret_cast<void*>(static_cast<intptr_t>(id)));
}

// The conversion to the base class needs the full definition of IClient, which this source file
// includes. Null stays null.
IUnknown* Detail::clientObject(IClient* client)
{
    return client;
}

struct ClassIDList::Internal {
    std::vector<Infra::flex_string> ids;
};

// Copies the ids under the lock, so later registrations neither change the list nor disturb a
// caller walking it. An unknown interface gives an empty list.
ClassIDList::ClassIDList(const char* iid) : m_internal(new Internal)
{
    FactoryTable& table = factoryTable();
    NestedGuard guard(table.lock);
    auto byInterface = table.interfaces.find(textOrEmpty(iid));
    if (byInterface == table.interfaces.end()) {
        return;
    }
    for (const auto& entry : byInterface->second) {
        m_internal->ids.emplace_back(entry.first.c_str(), entry.first.size());
    }
}

// Defined here because unique_ptr needs the complete Internal type to delete it.
ClassIDList::~ClassIDList() = default;

int ClassIDList::size() const
{
    return static_cast<int>(m_internal->ids.size());
}

Infra::flex_string ClassIDList::operator[](int index) const
{
    // The cast turns a negative index into a very large number, so one comparison catches both
    // ends of the range.
    INFRA_ASSERT((size_t)index < m_internal->ids.size());
    return m_internal->ids[index];
}

} // namespace Component
} // namespace Orvik
