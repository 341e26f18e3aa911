// Fakes shared by the component library's tests: a counted component, a
// scripted client with its factory, a small typed interface, and the client
// activity clock moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/Component/ClientFactory.h"
#include "base/Component/ComPtr.h"
#include "base/Component/Unknown.h"
#include "base/tests/TestSupport.h"

namespace Orvik {
namespace Test {

using Component::ClassID;
using Component::IClient;
using Component::IUnknown;
using Component::ServerInfo;

// Counts how often destroy ran; the object deletes itself there.
class CCountedObject : public IUnknown {
public:
    explicit CCountedObject(std::atomic<int>& destroyed, int value = 0) : m_destroyed(destroyed), m_value(value) {}
    void destroy() override
    {
        ++m_destroyed;
        delete this;
    }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("CountedObject", m_value, 0, 0, "$Rev: 1 $", "Jul 28 2016");
    }
    int value() const { return m_value; }

private:
    std::atomic<int>& m_destroyed;
    int m_value;
};

// What every client of one script does and what happened to them.
struct ClientScript {
    std::atomic<bool> loginResult{ true };
    std::atomic<bool> broken{ false };
    std::atomic<bool> createNothing{ false };
    std::atomic<int> created{ 0 };
    std::atomic<int> logins{ 0 };
    std::atomic<int> logouts{ 0 };
    std::atomic<int> destroyed{ 0 };
    std::atomic<int> directReleases{ 0 };
    std::function<void(IClient*)> onLogout;
};

class CFakeClient : public IClient {
public:
    explicit CFakeClient(ClientScript& script) : m_script(script), m_id(nextId()) {}

    void destroy() override
    {
        ++m_script.destroyed;
        delete this;
    }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("FakeClient", 1, 0, 0, "$Rev: 1 $", "Jul 28 2016");
    }
    int release() override
    {
        ++m_script.directReleases;
        return IClient::release();
    }
    bool checkBroken() override { return m_script.broken; }
    bool login() override
    {
        ++m_script.logins;
        return m_script.loginResult;
    }
    bool logout() override
    {
        ++m_script.logouts;
        if (m_script.onLogout) {
            m_script.onLogout(this);
        }
        return true;
    }
    bool getClientId(int& id) override
    {
        id = m_id;
        return true;
    }

private:
    static int nextId()
    {
        static std::atomic<int> id{ 100 };
        return ++id;
    }

    ClientScript& m_script;
    int m_id;
};

// Registered under "Client" for its class id while it lives.
class CFakeClientFactory : public IClient::IFactory {
public:
    CFakeClientFactory(const char* classId, ClientScript& script) : m_classId(classId), m_script(script)
    {
        registerFor(IClient::iid());
    }
    ~CFakeClientFactory() override { unregisterFor(IClient::iid()); }

    const char* getClassID() override { return m_classId; }
    IClient* create(const ServerInfo&) override
    {
        if (m_script.createNothing) {
            return nullptr;
        }
        ++m_script.created;
        return new CFakeClient(m_script);
    }

private:
    const char* m_classId;
    ClientScript& m_script;
};

// A small component interface for the typed creation templates.
class ITestWidget : public IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual ITestWidget* create(int value) = 0;
        virtual ITestWidget* instance(int value) = 0;
    };
    static const char* iid() { return "TestWidget"; }

    virtual int value() const = 0;
};

class CTestWidget : public ITestWidget {
public:
    CTestWidget(std::atomic<int>& destroyed, int value) : m_destroyed(destroyed), m_value(value) {}
    void destroy() override
    {
        ++m_destroyed;
        delete this;
    }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("TestWidget", 1, 0, 0, "$Rev: 1 $", "Jul 28 2016");
    }
    int value() const override { return m_value; }

private:
    std::atomic<int>& m_destroyed;
    int m_value;
};

// create makes a new widget per call; instance hands out one widget again and
// again, holding no reference of its own (its holders count it).
class CTestWidgetFactory : public ITestWidget::IFactory {
public:
    explicit CTestWidgetFactory(const char* classId) : m_classId(classId) { registerFor(ITestWidget::iid()); }
    ~CTestWidgetFactory() override { unregisterFor(ITestWidget::iid()); }

    const char* getClassID() override { return m_classId; }
    ITestWidget* create(int value) override
    {
        threadClientIdAtCreate = Component::getThreadClientId();
        return new CTestWidget(destroyed, value);
    }
    ITestWidget* instance(int value) override
    {
        if (m_shared == nullptr) {
            m_shared = new CTestWidget(destroyed, value);
        }
        return m_shared;
    }

    std::atomic<int> destroyed{ 0 };
    std::atomic<int> threadClientIdAtCreate{ 0 };

private:
    const char* m_classId;
    ITestWidget* m_shared = nullptr;
};

// The client activity clock, moved by hand while a test lives.
class CClientClock {
public:
    CClientClock() { Component::setClientClock(Component::ClientClockProc(&CClientClock::now)); }
    ~CClientClock() { Component::setClientClock(Component::ClientClockProc()); }
    CClientClock(const CClientClock&) = delete;
    CClientClock& operator=(const CClientClock&) = delete;

    void advance(uint64_t milliseconds) { value() += milliseconds; }

private:
    static std::atomic<uint64_t>& value()
    {
        static std::atomic<uint64_t> v{ 1000000 };
        return v;
    }
    static uint64_t now() { return value().load(); }
};

// A server of the fake clients, logged in to as "admin".
inline ServerInfo server(const char* ip, int port)
{
    ServerInfo info;
    info.ip = ip;
    info.port = port;
    info.userName = "admin";
    return info;
}

inline int clientId(IClient* client)
{
    int id = -1;
    client->getClientId(id);
    return id;
}

} // namespace Test
} // namespace Orvik
