/*
 * Keeps the state behind one shared client: its class, its own copy of the server data, login
 * state, activity time, using mark and status callbacks. clientCreateInternal has to attach that
 * record first; clientLogin and clientUpdateBroken then move the state to logged in or broken, and
 * both renew the time that clientIsIdle measures from. The two clientIsSameAs functions let the
 * client list search by id or by server. State, time and mark are atomics, while the user name and
 * login time need the record's lock.
 */
#include "base/Component/Client.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "base/Component/ClientStatusList.h"
#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/ThreadId.h"

namespace Orvik {
namespace Component {

using Detail::textOrEmpty;

namespace {

constexpr uint64_t idleMilliseconds = 300000;

// No code here sets the state back to created, so a client that has once logged in never counts as
// idle again, however long it rests.
enum ClientState { stateCreated = 0, stateLogined = 1, stateBroken = 2 };

struct ClientClock {
    std::mutex lock;
    ClientClockProc proc;
};

ClientClock& clientClock()
{
    static ClientClock* clock = new ClientClock;
    return *clock;
}

uint64_t clientNow()
{
    ClientClock& clock = clientClock();
    // A replacement clock runs with this lock held, so it must not call clientNow or
    // setClientClock itself. In return, once setClientClock has the lock, no call of the old clock
    // is still running.
    std::lock_guard<std::mutex> guard(clock.lock);
    return clock.proc.empty() ? Infra::CTime::monotonicMilliseconds() : clock.proc();
}

// The client's own copy of every member of its ServerInfo.
struct ServerCopy {
    std::string ip;
    int32_t port = 0;
    std::string userName;
    std::string auxText1;
    std::string auxText2;
    uint8_t auxFlag1 = 0;
    uint8_t auxFlag2 = 0;
    std::string auxText3;
    std::string auxText4;
    std::string auxText5;
    std::string auxText6;
    int32_t auxNumber1 = 0;
    std::string auxText7;
    uint8_t auxFlag3 = 0;
    int32_t auxNumber2 = 0;
    int32_t auxNumber3 = 0;
    std::string auxText8;
    std::string auxText9;
    std::string auxText10;

    // A new member has to be added here and in fill, and in sameServer too if it tells servers
    // apart.
    explicit ServerCopy(const ServerInfo& s)
        : ip(textOrEmpty(s.ip)), port(s.port), userName(textOrEmpty(s.userName)), auxText1(textOrEmpty(s.auxText1)),
          auxText2(textOrEmpty(s.auxText2)), auxFlag1(s.auxFlag1), auxFlag2(s.auxFlag2), auxText3(textOrEmpty(s.auxText3)),
          auxText4(textOrEmpty(s.auxText4)), auxText5(textOrEmpty(s.auxText5)), auxText6(textOrEmpty(s.auxText6)),
          auxNumber1(s.auxNumber1), auxText7(textOrEmpty(s.auxText7)), auxFlag3(s.auxFlag3), auxNumber2(s.auxNumber2),
          auxNumber3(s.auxNumber3), auxText8(textOrEmpty(s.auxText8)), auxText9(textOrEmpty(s.auxText9)),
          auxText10(textOrEmpty(s.auxText10))
    {
    }

    void fill(ServerInfo& s) const
    {
        // The pointers are borrowed from this copy's strings. After construction only setUserName
        // changes one of them, so the other texts stay in place as long as the client lives.
        s.ip = ip.c_str();
        s.port = port;
        s.userName = userName.c_str();
        s.auxText1 = auxText1.c_str();
        s.auxText2 = auxText2.c_str();
        s.auxFlag1 = auxFlag1;
        s.auxFlag2 = auxFlag2;
        s.auxText3 = auxText3.c_str();
        s.auxText4 = auxText4.c_str();
        s.auxText5 = auxText5.c_str();
        s.auxText6 = auxText6.c_str();
        s.auxNumber1 = auxNumber1;
        s.auxText7 = auxText7.c_str();
        s.auxFlag3 = auxFlag3;
        s.auxNumber2 = auxNumber2;
        s.auxNumber3 = auxNumber3;
        s.auxText8 = auxText8.c_str();
        s.auxText9 = auxText9.c_str();
        s.auxText10 = auxText10.c_str();
    }

    // auxText6, auxNumber3 and auxText10 are not part of the server's identity.
    bool sameServer(const ServerInfo& s) const
    {
        using Detail::sameText;
        return sameText(ip.c_str(), s.ip) && port == s.port && sameText(userName.c_str(), s.userName) &&
               sameText(auxText1.c_str(), s.auxText1) && sameText(auxText2.c_str(), s.auxText2) &&
               auxFlag1 == s.auxFlag1 && auxFlag2 == s.auxFlag2 && sameText(auxText3.c_str(), s.auxText3) &&
               sameText(auxText4.c_str(), s.auxText4) && sameText(auxText5.c_str(), s.auxText5) &&
               auxNumber1 == s.auxNumber1 && sameText(auxText7.c_str(), s.auxText7) && auxFlag3 == s.auxFlag3 &&
               auxNumber2 == s.auxNumber2 && sameText(auxText8.c_str(), s.auxText8) &&
               sameText(auxText9.c_str(), s.auxText9);
    }
};

} // namespace

struct IClient::Internal {
    // The activity time starts at creation, so a client that nobody logs in still gets the whole
    // idle period.
    Internal(const ClassID& id, const ServerInfo& serverInfo, bool keepClient)
        : classId(textOrEmpty(id.name)), server(serverInfo), lastActivity(clientNow()), keep(keepClient)
    {
    }

    const std::string classId;
    ServerCopy server;
    Infra::CSimpleMutex lock;
    bool userNameSaved = false;
    Infra::CTime loginTime;
    std::atomic<int> state{ stateCreated };
    std::atomic<uint64_t> lastActivity;
    const bool keep;
    std::atomic<long> usingMark{ 0 };
    // Passed to the callbacks as it is; the client does not free it.
    std::atomic<void*> customData{ nullptr };

    // One login at a time: threads that find the same client log it in one
    // after another, never into its user fields at once.
    Infra::CSimpleMutex loginLock;
    CClientStatusList statusProcs;
};

IClient::IClient() = default;

IClient::~IClient()
{
    delete m_internal;
}

bool IClient::reservedOperation1(int32_t)
{
    Infra::setLastError(errorNotSupported);
    return false;
}

bool IClient::reservedOperation2(int32_t, int32_t)
{
    Infra::setLastError(errorNotSupported);
    return false;
}

bool IClient::reservedOperation3(int32_t)
{
    Infra::setLastError(errorNotSupported);
    return false;
}

bool IClient::checkAuthorityString(const char*)
{
    Infra::setLastError(errorNotSupported);
    return false;
}

bool IClient::reservedOperation5()
{
    Infra::setLastError(errorNotSupported);
    return false;
}

bool IClient::reservedOperation6(int32_t)
{
    Infra::setLastError(errorNotSupported);
    return false;
}

bool IClient::attachStatusProc(const StatusProc& proc)
{
    INFRA_ASSERT(m_internal);
    return m_internal->statusProcs.attach(proc) > 0;
}

bool IClient::detachStatusProc(const StatusProc& proc)
{
    INFRA_ASSERT(m_internal);
    // detach answers the count left, so 0 is a success: the last callback has gone. No match gives
    // -1 and an empty callback -4.
    return m_internal->statusProcs.detach(proc, false) >= 0;
}

bool IClient::getServerInfo(ServerInfo& info)
{
    INFRA_ASSERT(m_internal);
    Infra::CGuard guard(m_internal->lock);
    if (m_internal->server.userName.empty()) {
        Infra::printWarn("[%s:%d] this:%p tid:%d, userName of client is a null string!\n", __FILE__, __LINE__,
                         static_cast<void*>(this), Infra::Detail::systemThreadId());
    }
    m_internal->server.fill(info);
    return true;
}

bool IClient::setUserName(const char* userName)
{
    if (m_internal == nullptr) {
        return false;
    }
    Infra::CGuard guard(m_internal->lock);
    if (m_internal->userNameSaved) {
        Infra::printWarn("[%s:%d] this:%p tid:%d, username of client has already saved.\n", __FILE__, __LINE__,
                         static_cast<void*>(this), Infra::Detail::systemThreadId());
        return true;
    }
    // A name given at creation does not count as saved, so the first call replaces it. The name is
    // part of the server's identity, so later lookups by server must carry the new one to find
    // this client.
    m_internal->server.userName = textOrEmpty(userName);
    m_internal->userNameSaved = true;
    return true;
}

bool IClient::getLoginTime(Infra::CTime& time)
{
    INFRA_ASSERT(m_internal);
    Infra::CGuard guard(m_internal->lock);
    time = m_internal->loginTime;
    return true;
}

void IClient::setCustomData(void* data)
{
    INFRA_ASSERT(m_internal);
    m_internal->customData = data;
}

void* IClient::getCustomData()
{
    INFRA_ASSERT(m_internal);
    return m_internal->customData;
}

bool IClient::abort(int reason)
{
    INFRA_ASSERT(m_internal);
    // The delivery's own reference keeps the client alive until logout has returned.
    addRef();
    TComPtr<IClient> self(this, nullptr);
    ClassID id = { m_internal->classId.c_str() };
    m_internal->statusProcs.deliver(m_internal->customData, id, self, statusAborted, reason);
    // The answer is computed before self goes out of scope and drops its reference, so logout
    // still works on a live object.
    return logout();
}

void clientCreateInternal(IClient* client, const ClassID& classId, const ServerInfo& serverInfo, bool keep)
{
    INFRA_ASSERT(client != NULL && client->m_internal == NULL);
    client->m_internal = new IClient::Internal(classId, serverInfo, keep);
}

bool clientLogin(IClient* client)
{
    INFRA_ASSERT(client != NULL && client->m_internal != NULL);
    // loginLock rather than lock is held across login(), so an implementation may call
    // getServerInfo or setUserName, which take lock. The state is not tested first: a thread that
    // waited here logs in again.
    Infra::CGuard login(client->m_internal->loginLock);
    client->m_internal->lastActivity = clientNow();
    if (!client->login()) {
        return false;
    }
    {
        Infra::CGuard guard(client->m_internal->lock);
        client->m_internal->loginTime = Infra::CTime::currentLocalTime();
    }
    // Set after the login time, so a thread that sees the client logged in also finds the time
    // recorded.
    client->m_internal->state = stateLogined;
    return true;
}

bool clientUpdateBroken(IClient* client)
{
    INFRA_ASSERT(client != NULL && client->m_internal != NULL);
    client->m_internal->lastActivity = clientNow();
    // An intact connection leaves the state as it was; a broken one stays marked until a later
    // clientLogin succeeds.
    if (!client->checkBroken()) {
        return false;
    }
    client->m_internal->state = stateBroken;
    return true;
}

bool clientIsCreated(IClient* client)
{
    INFRA_ASSERT(client != NULL && client->m_internal != NULL);
    return client->m_internal->state == stateCreated;
}

bool clientIsLogined(IClient* client)
{
    INFRA_ASSERT(client != NULL && client->m_internal != NULL);
    return client->m_internal->state == stateLogined;
}

bool clientIsBroken(IClient* client)
{
    INFRA_ASSERT(client != NULL && client->m_internal != NULL);
    return client->m_internal->state == stateBroken;
}

bool clientIsIdle(IClient* client)
{
    INFRA_ASSERT(client != NULL && client->m_internal != NULL);
    IClient::Internal& m = *client->m_internal;
    if (m.state != stateCreated || m.keep) {
        return false;
    }
    uint64_t now = clientNow();
    uint64_t last = m.lastActivity;
    // The times are unsigned: the first test keeps now - last from wrapping to a huge number when
    // a new clock is behind the old one. With last = 1000, the client is not idle at 301000 but is
    // at 301001.
    return now > last && now - last > idleMilliseconds;
}

long clientGetAndMarkUsing(IClient* client)
{
    INFRA_ASSERT(client != NULL && client->m_internal != NULL);
    // One atomic step, so when several threads race for the first use, just one of them gets 0.
    return client->m_internal->usingMark.exchange(1);
}

bool clientIsSameAs(IClient* client, const ClassID& classId, int id)
{
    INFRA_ASSERT(client != NULL && client->m_internal != NULL);
    int clientId = -1;
    client->getClientId(clientId);
    // The whole class id must match here, unlike the prefix test in the overload below.
    return client->m_internal->classId == textOrEmpty(classId.name) && clientId == id;
}

bool clientIsSameAs(IClient* client, const ClassID& classId, const ServerInfo& serverInfo)
{
    INFRA_ASSERT(client != NULL && client->m_internal != NULL);
    std::string classPart = textOrEmpty(classId.name);
    // "Net.Main" is cut to "Net"; without a dot, find gives npos and substr keeps the whole text.
    // The comparison then covers the client's first three characters, so "Net" and "Net.Other"
    // both match.
    classPart = classPart.substr(0, classPart.find('.'));
    // sameServer reads the user name, which setUserName may be replacing. The list's searches come
    // here with the list's lock held, so code holding this lock must not call into the list.
    Infra::CGuard guard(client->m_internal->lock);
    return client->m_internal->classId.compare(0, classPart.size(), classPart) == 0 &&
           client->m_internal->server.sameServer(serverInfo);
}

void setClientClock(const ClientClockProc& clock)
{
    ClientClock& c = clientClock();
    std::lock_guard<std::mutex> guard(c.lock);
    // Activity times already stored keep the old clock's values.
    c.proc = clock;
}

} // namespace Component
} // namespace Orvik
