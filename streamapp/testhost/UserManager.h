// The test host's accounts, from DIR/users.json:
//   [{"user": "admin", "password": "...", "rights": ["Monitor_01", "Replay_01"]}]
// A login makes a client that checks the password ("Plain") or the Digest
// response ("HttpDigest", realm "Login to " and the device's serial number).
// Passwords and responses never reach a log line.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/Component/Client.h"
#include "streamapp/host/UserManager.h"

namespace Orvik {
namespace TestHost {

struct UserAccount {
    std::string password;
    std::set<std::string> rights;
};

// Read once; then only read, by any thread.
class CUserAccounts {
public:
    CUserAccounts(const std::string& path, const std::string& realm);

    const UserAccount* find(const std::string& user) const;
    const std::string& realm() const { return m_realm; }
    // Whether the request's credentials are those of the account.
    bool verify(const Manager::LoginRequest& request) const;

private:
    std::map<std::string, UserAccount> m_accounts;
    std::string m_realm;
};

// The factories of the user manager and of its clients, registered while they live.
class CUserComponents {
public:
    explicit CUserComponents(const CUserAccounts& accounts);
    ~CUserComponents();
    CUserComponents(const CUserComponents&) = delete;
    CUserComponents& operator=(const CUserComponents&) = delete;

private:
    struct Factories;
    std::unique_ptr<Factories> m_factories;
};

// Hexadecimal MD5 of a text.
std::string md5Hex(const std::string& text);

} // namespace TestHost
} // namespace Orvik
