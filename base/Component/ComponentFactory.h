// Component factories registered under an interface id and a class id, the
// lookup that also finds, creates and logs in the client of a server, the
// list of class ids of an interface, and the client id bound to a thread.
#pragma once

#include <memory>

#include "base/Component/Unknown.h"
#include "base/Infra3/FlexString.h"

namespace Orvik {
namespace Component {

class IClient;

// Base of every factory. A factory is one object, registered once and kept
// until the library is unloaded; each interface I derives I::IFactory from it
// with its own creating operations. Any thread registers and looks up; the
// table's nested lock guards the table.
class IFactoryUnknown {
public:
    virtual ~IFactoryUnknown() = default;
    // The class id this factory creates and is registered under.
    virtual const char* getClassID() = 0;

    // Stores this factory under the interface id and its class id, replacing
    // any factory stored there. Always true.
    bool registerFor(const char* iid);
    // Leaves the class id listed with no factory. Always true.
    bool unregisterFor(const char* iid);
};

// The factory of an interface id and class id. Unless the interface is
// "Client" or serverInfo is emptyServerInfo (by address), the client of the
// class for that server is found or created and logged in first; on success
// client holds one reference for the caller (null when no server is
// involved), on failure it is null. Unknown ids set errorInterfaceNotFound or
// errorClassNotFound. For "Client" the result is the sharing wrapper of the
// registered client factory.
IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& classId, const ServerInfo& serverInfo,
                                     IClient*& client);
// The same for a client already listed under its id (-1: no client); no login happens.
IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& classId, int clientId, IClient*& client);

// The client id bound to the calling thread; 0 when none was ever bound.
int getThreadClientId();
// Binds the client's id to the calling thread; false for null.
bool setThreadClientId(IClient* client);

// The class ids registered for an interface, in table order, including those
// whose factory was unregistered. Taken once, at construction.
class ClassIDList {
public:
    explicit ClassIDList(const char* iid);
    ~ClassIDList();
    ClassIDList(const ClassIDList&) = delete;
    ClassIDList& operator=(const ClassIDList&) = delete;

    int size() const;
    Infra::flex_string operator[](int index) const;

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Component
} // namespace Orvik
