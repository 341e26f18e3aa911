// Where clients are made and kept: the wrapper that the factory table hands
// out for the interface "Client" so that every client is listed and shared,
// the process-wide client list that finds clients, takes references back and
// retires clients nobody used, and the functions the component lookup gets
// its clients from.
#pragma once

#include <memory>

#include "base/Component/Client.h"

namespace Orvik {
namespace Component {

// Any thread. Both creations run under the process-wide client-creation lock,
// so two threads asking for a client of one class and server get the same one.
class IClientFactoryWrap : public IClient::IFactory {
public:
    // The factory must be a client factory.
    explicit IClientFactoryWrap(IFactoryUnknown* original);

    const char* getClassID() override;
    // The live client of the class for an equal server with one more
    // reference, or a new kept client (count 1, never retired as idle).
    // With the class id "Local" always a new client.
    IClient* create(const ServerInfo& serverInfo) override;
    // As create, but a new client is not kept and comes with count 2: one
    // reference for the caller, one that its first use by a component drops.
    IClient* createForComponent(const ServerInfo& serverInfo);

private:
    IClient* make(const ServerInfo& serverInfo, bool forComponent);

    IClient::IFactory* m_original;
};

namespace ClientFactory {

// One wrapper per factory, made on the first request and kept.
IClientFactoryWrap* getFactoryWrap(IFactoryUnknown* factory);
// The listed client (broken ones included) with one more reference, or null.
IClient* getClientObject(const ClassID& classId, const ServerInfo& serverInfo);
IClient* getClientObject(const ClassID& classId, int clientId);
// A new client for a component through the registered client factory of the
// class id's part before '.'; null with errorClientNotFound or errorClientNotExist.
IClient* createClientObject(const ClassID& classId, const ServerInfo& serverInfo);
// Gives a reference back to the client list; the new count.
int releaseClientObject(IClient* client);

} // namespace ClientFactory

// The process-wide list of clients. Any thread; its nested lock guards the
// list. The "ClientCheck" timer retires idle clients every 60 ms on a timer
// thread. logout and destroy of a client always run after the lock is
// released.
class CClientInstanceList {
public:
    static CClientInstanceList* instance();

    void addClientInstance(IClient* client);
    // The first matching client with one more reference, broken ones included.
    IClient* getClientInstance(const ClassID& classId, const ServerInfo& serverInfo);
    IClient* getClientInstance(const ClassID& classId, int clientId);
    // The first matching client that is not broken, without a new reference.
    IClient* findAliveClientInstance(const ClassID& classId, const ServerInfo& serverInfo);
    IClient* findClientInstance(const ClassID& classId, int clientId);
    // As findAliveClientInstance, with one more reference taken under the
    // list's lock, so that a last release on another thread cannot free it first.
    IClient* getAliveClientInstance(const ClassID& classId, const ServerInfo& serverInfo);
    // Drops one reference; the last one takes the client off the list, then
    // logs it out and destroys it. The new count.
    int releaseClientInstance(IClient* client);
    // The timer's callback: logs out and destroys idle clients that only the list holds.
    void removeIdleClientInstance(unsigned long parameter);

private:
    CClientInstanceList();
    ~CClientInstanceList();
    static void stopAtExit();

    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Component
} // namespace Orvik
