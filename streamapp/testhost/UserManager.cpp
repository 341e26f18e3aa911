/*
 * Loads the accounts once, then answers logins and rights checks from them. A client takes its
 * login request from its server info, has CUserAccounts verify it and remembers the user name;
 * later rights checks look that name up again. The accounts do not change after construction and
 * are read without a lock, so only the client's own user name needs one. The clients and factories
 * hold references to the accounts, which must outlive them.
 */
#include "streamapp/testhost/UserManager.h"

#include <atomic>
#include <mutex>

#include "base/Utils/Md5.h"
#include "streamapp/config/JsonRead.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/testhost/JsonFile.h"

namespace Orvik {
namespace TestHost {

using StreamApp::JsonRead::member;

namespace {

const char* logModule = "UserManager";

// Compares without stopping at the first difference.
bool sameSecret(const std::string& a, const std::string& b)
{
    // Starts at 1 for different lengths, and each unequal pair of bytes sets further bits that are
    // never cleared. For "abc" and "abd" the last pair gives 0x63 ^ 0x64 = 0x07, so the result is
    // false.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

class CUserClient : public Component::IClient {
public:
    // The counter is atomic, so clients made on several threads get different ids. It is raised
    // before use, so the first id is 0x5001.
    explicit CUserClient(const CUserAccounts& accounts) : m_accounts(accounts), m_id(++s_nextId) {}

    void destroy() override { delete this; }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("CUserClient", 1, 0, 0, "$Rev: 0 $", __DATE__);
    }
    bool checkBroken() override { return false; }
    bool login() override
    {
        Component::ServerInfo info;
        if (!getServerInfo(info)) {
            return false;
        }
        Manager::LoginRequest request = Manager::loginRequestOf(info);
        // A refused login returns before m_user is set, so the client keeps the user it had, or
        // none. The log line names the user and the address but not the password field.
        if (!m_accounts.verify(request)) {
            RTSP_LOG(this, logModule, Warn, "login of user %s (%s) from %s refused\n", request.userName.c_str(),
                     request.loginType.c_str(), request.clientAddress.c_str());
            return false;
        }
        {
            // Threads that share this client log it in while others ask for rights.
            std::lock_guard<std::mutex> guard(m_userLock);
            m_user = request.userName;
        }
        setUserName(request.userName.c_str());
        return true;
    }
    bool logout() override { return true; }
    bool getClientId(int& id) override
    {
        id = m_id;
        return true;
    }
    bool checkAuthorityString(const char* right) override
    {
        // Copies the name so that the lock is not held during the lookup. Before a login the name
        // is empty and finds no account, since the loader skips entries without a name, so every
        // right is denied.
        std::string user;
        {
            std::lock_guard<std::mutex> guard(m_userLock);
            user = m_user;
        }
        const UserAccount* account = m_accounts.find(user);
        return account != nullptr && right != nullptr && account->rights.count(right) != 0;
    }

private:
    static std::atomic<int> s_nextId;
    const CUserAccounts& m_accounts;
    int m_id;
    std::mutex m_userLock;
    std::string m_user;
};

std::atomic<int> CUserClient::s_nextId(0x5000);

class CUserManager : public Manager::IUserManager {
public:
    // Does nothing, because the manager is a member of Factories and is shared by two factories;
    // deleting it here would break both.
    void destroy() override {}
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("CUserManager", 1, 0, 0, "$Rev: 0 $", __DATE__);
    }
};

class CUserManagerFactory : public Manager::IUserManager::IFactory {
public:
    CUserManagerFactory(CUserManager& manager, const char* classId) : m_manager(manager), m_classId(classId)
    {
        registerFor(Manager::IUserManager::iid());
    }
    ~CUserManagerFactory() override { unregisterFor(Manager::IUserManager::iid()); }
    const char* getClassID() override { return m_classId; }
    Manager::IUserManager* instance() override { return &m_manager; }

private:
    CUserManager& m_manager;
    // Keeps the pointer, not a copy, so the text must outlive the factory. The two in use are
    // string literals.
    const char* m_classId;
};

class CUserClientFactory : public Component::IClient::IFactory {
public:
    explicit CUserClientFactory(const CUserAccounts& accounts) : m_accounts(accounts)
    {
        registerFor(Component::IClient::iid());
    }
    ~CUserClientFactory() override { unregisterFor(Component::IClient::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Component::IClient* create(const Component::ServerInfo&) override { return new CUserClient(m_accounts); }

private:
    const CUserAccounts& m_accounts;
};

} // namespace

std::string md5Hex(const std::string& text)
{
    Utils::CMd5 md5;
    md5.update(text.data(), text.size());
    // Holds 32 hexadecimal digits and the closing null; the returned string takes the digits
    // alone.
    char hash[33] = {};
    md5.hex(hash);
    return std::string(hash, 32);
}

CUserAccounts::CUserAccounts(const std::string& path, const std::string& realm) : m_realm(realm)
{
    Json::Value users;
    readJsonFile(path, users);
    for (unsigned i = 0; i < StreamApp::JsonRead::arraySize(users); ++i) {
        std::string name = StreamApp::JsonRead::readText(users[i], "user");
        if (name.empty()) {
            continue;
        }
        // Finds or creates the entry. When a name occurs twice, the later password replaces the
        // earlier one while the rights of both add up.
        UserAccount& account = m_accounts[name];
        account.password = StreamApp::JsonRead::readText(users[i], "password");
        const Json::Value& rights = member(users[i], "rights");
        for (unsigned r = 0; r < StreamApp::JsonRead::arraySize(rights); ++r) {
            account.rights.insert(StreamApp::JsonRead::asText(rights[r], "rights"));
        }
    }
}

// The pointer leads into the map and stays valid as long as the accounts exist; null means an
// unknown user.
const UserAccount* CUserAccounts::find(const std::string& user) const
{
    auto found = m_accounts.find(user);
    return found != m_accounts.end() ? &found->second : nullptr;
}

bool CUserAccounts::verify(const Manager::LoginRequest& request) const
{
    const UserAccount* account = find(request.userName);
    if (account == nullptr) {
        return false;
    }
    if (request.loginType == "Plain") {
        return sameSecret(request.password, account->password);
    }
    if (request.loginType == "HttpDigest") {
        // Both values go into the hash, so a request lacking either is refused before anything is
        // computed.
        if (request.nonce.empty() || request.authorityInfo.empty()) {
            return false;
        }
        // The Digest formula without qop: the first hash covers user, realm and password, and the
        // second covers that hash, the nonce and authorityInfo. For Digest logins request.password
        // holds the client's response, not a password.
        std::string ha1 = md5Hex(request.userName + ":" + m_realm + ":" + account->password);
        return sameSecret(request.password, md5Hex(ha1 + ":" + request.nonce + ":" + request.authorityInfo));
    }
    // Any other login type is refused, even for a known user.
    return false;
}

struct CUserComponents::Factories {
    explicit Factories(const CUserAccounts& accounts)
        : local(manager, "Local"), onvif(manager, "Local.SHA-1"), clients(accounts)
    {
    }
    // Declared first because both manager factories below keep a reference to it, so it is built
    // before them and destroyed after them.
    CUserManager manager;
    CUserManagerFactory local;
    CUserManagerFactory onvif;
    CUserClientFactory clients;
};

CUserComponents::CUserComponents(const CUserAccounts& accounts) : m_factories(new Factories(accounts)) {}

CUserComponents::~CUserComponents() = default;

} // namespace TestHost
} // namespace Orvik
