// Clients: components that each stand for one connection to one remote
// server and are shared by the components working with that server, their
// login state and activity time, their status callbacks, and the factory
// interface that makes them.
#pragma once

#include <cstdint>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"
#include "base/Infra3/Time.h"

namespace Orvik {
namespace Component {

// Any thread. The state, the activity time and the using mark are atomics;
// the state record's lock guards the user name and the login time; the
// status callback list has its own lock and calls callbacks without it.
class IClient : public IUnknown {
public:
    enum Status { statusAborted = 2 };
    // Custom data, the client's class id, the client, the status and a reason.
    typedef Infra::TFunction5<void, void*, ClassID, TComPtr<IClient>, Status, int> StatusProc;
    class IFactory;

    static const char* iid() { return "Client"; }

    IClient();
    ~IClient() override;

    virtual bool checkBroken() = 0;
    virtual bool login() = 0;
    virtual bool logout() = 0;
    // Unique within the process.
    virtual bool getClientId(int& id) = 0;
    // Optional operations; these bodies set errorNotSupported and answer false.
    virtual bool reservedOperation1(int32_t value);
    virtual bool reservedOperation2(int32_t first, int32_t second);
    virtual bool reservedOperation3(int32_t value);
    // Whether the logged-in user holds the right; a text, as a 32-bit argument would cut its pointer on a 64-bit build.
    virtual bool checkAuthorityString(const char* right);
    virtual bool reservedOperation5();
    virtual bool reservedOperation6(int32_t value);
    // Eight slots; false for an empty or already attached callback and when all are taken.
    virtual bool attachStatusProc(const StatusProc& proc);
    // Does not wait for a call of the callback running on another thread.
    virtual bool detachStatusProc(const StatusProc& proc);

    // The texts point into the client and stay valid while it lives (the user
    // name until setUserName replaces it).
    bool getServerInfo(ServerInfo& info);
    // Only the first call stores the name.
    bool setUserName(const char* userName);
    bool getLoginTime(Infra::CTime& time);
    void setCustomData(void* data);
    void* getCustomData();
    // Delivers statusAborted with the reason to every callback, then logs out.
    bool abort(int reason);

private:
    struct Internal;
    Internal* m_internal = nullptr;

    friend void clientCreateInternal(IClient* client, const ClassID& classId, const ServerInfo& serverInfo,
                                     bool keep);
    friend bool clientLogin(IClient* client);
    friend bool clientUpdateBroken(IClient* client);
    friend bool clientIsCreated(IClient* client);
    friend bool clientIsLogined(IClient* client);
    friend bool clientIsBroken(IClient* client);
    friend bool clientIsIdle(IClient* client);
    friend long clientGetAndMarkUsing(IClient* client);
    friend bool clientIsSameAs(IClient* client, const ClassID& classId, int id);
    friend bool clientIsSameAs(IClient* client, const ClassID& classId, const ServerInfo& serverInfo);
};

// The factory of one client class, registered under the interface "Client".
class IClient::IFactory : public IFactoryUnknown {
public:
    // A new client, not yet bound to its class and server.
    virtual IClient* create(const ServerInfo& serverInfo) = 0;

    // The listed client of this factory's class with that id, without a new reference.
    IClient* findClient(int clientId);
};

// Binds a new client to its class and server (state created, last activity now).
void clientCreateInternal(IClient* client, const ClassID& classId, const ServerInfo& serverInfo, bool keep);
// Renews the activity time, then logs in; on success the state is logged in.
bool clientLogin(IClient* client);
// Renews the activity time, then asks the client; a broken connection marks it broken.
bool clientUpdateBroken(IClient* client);
bool clientIsCreated(IClient* client);
bool clientIsLogined(IClient* client);
bool clientIsBroken(IClient* client);
// Never logged in, not kept, and inactive for more than 300000 ms.
bool clientIsIdle(IClient* client);
// Marks the client used; the previous mark (0 on the first call).
long clientGetAndMarkUsing(IClient* client);
bool clientIsSameAs(IClient* client, const ClassID& classId, int id);
// The class id's part before its first '.' must begin the client's class id,
// and every member of the server's identity must be equal.
bool clientIsSameAs(IClient* client, const ClassID& classId, const ServerInfo& serverInfo);

// The clock of client activity, in milliseconds; an empty one restores the
// monotonic clock. Tests drive the idle time with it.
typedef Infra::TFunction0<uint64_t> ClientClockProc;
void setClientClock(const ClientClockProc& clock);

} // namespace Component
} // namespace Orvik
