/*
 * Logs in to the test host's user manager with plain passwords and with HTTP Digest answers, and
 * checks which logins it accepts, which rights the client then has and what reaches the log. A
 * test first builds a CHostRoot with the device and user records, then fills a LoginRequest and
 * passes it to loginAccepted. That helper turns the request into a ServerInfo and asks for an
 * IUserManager component; getting none is the refusal. The Digest cases take their answer from the
 * RTSP client code and from a separate Python calculation, so the client and the host cannot agree
 * on a shared mistake unnoticed.
 */
#include "streamapp/testhost/UserManager.h"

#include <gtest/gtest.h>

#include "base/Component/Client.h"
#include "base/Component/ComPtr.h"
#include "base/tests/TestSupport.h"
#include "streamapp/authcenter/RtspClientAuth.h"
#include "streamapp/rtsp/RtspDefine.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/LogLines.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CHostRoot;
using Manager::IUserManager;
using Manager::LoginRequest;

// The realm below ends in this serial number; the two must change together.
const char* device = R"({"SerialNo": "TH0001", "DeviceClass": "IPC"})";
// The password of admin holds a colon and a space on purpose: the colon is also the separator in
// the text that Digest hashes, user:realm:password.
const char* users = R"([{"user": "admin", "password": "pa:ss w0rd", "rights": ["Monitor_01", "Replay_01"]},
                        {"user": "guest", "password": "guest", "rights": ["Monitor_02"]}])";
// No request carries the realm. The host has to arrive at this very text by itself, or the Digest
// answers made with it would not match.
const char* realm = "Login to TH0001";
const char* nonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Whether the host accepts the login; the client's rights checked when it does.
bool loginAccepted(const LoginRequest& request, const char* classId = "Local",
                   const std::vector<std::string>& rights = {}, const std::vector<std::string>& refused = {})
{
    Component::ServerInfo info = Manager::makeLoginInfo(request);
    Component::TComPtr<IUserManager> manager =
        Component::getComponentInstance<IUserManager>(Component::ClassID{classId}, info);
    // The login takes place while the component is fetched, so a null pointer is the only sign of
    // a refusal and the rights are not looked at.
    if (manager.get() == nullptr) {
        return false;
    }
    EXPECT_NE(nullptr, manager.getClient());
    for (const std::string& right : rights) {
        EXPECT_TRUE(manager.getClient()->checkAuthorityString(right.c_str())) << right;
    }
    for (const std::string& right : refused) {
        EXPECT_FALSE(manager.getClient()->checkAuthorityString(right.c_str())) << right;
    }
    return true;
}

// The Digest fields of an Authorization value.
std::string field(const std::string& value, const std::string& name)
{
    // The name is searched together with =" and the start then moves past both, by the name's
    // length plus 2. A missing field gives an empty string, which the length check of the caller
    // catches.
    size_t start = value.find(name + "=\"");
    if (start == std::string::npos) {
        return "";
    }
    start += name.size() + 2;
    return value.substr(start, value.find('"', start) - start);
}

// Builds the login a server would pass on for a Digest answer: the response travels in the
// password field, and loginType tells the host to read it as such. Method and uri enter only
// through their hash, so changing either one makes the same response wrong.
LoginRequest digestRequest(const std::string& user, const std::string& response, const std::string& method,
                           const std::string& uri)
{
    LoginRequest request;
    request.userName = user;
    request.password = response;
    request.loginType = "HttpDigest";
    request.nonce = nonce;
    // As the server makes it without qop: the hexadecimal HA2.
    request.authorityInfo = TestHost::md5Hex(method + ":" + uri);
    request.clientAddress = "127.0.0.1";
    return request;
}

TEST(UserManagerTest, PlainLogins)
{
    CHostRoot root(device, users);
    struct Case {
        const char* user;
        const char* password;
        const char* classId;
        bool accepted;
    };
    // The password must match exactly: a trailing space or an empty password is refused. Both
    // class ids lead to a manager that accepts the plain password.
    const Case cases[] = {
        {"admin", "pa:ss w0rd", "Local", true},       {"admin", "pa:ss w0rd", "Local.SHA-1", true},
        {"admin", "pa:ss w0rd ", "Local", false},     {"admin", "", "Local", false},
        {"nobody", "pa:ss w0rd", "Local", false},     {"guest", "guest", "Local", true},
        {"", "", "Local", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + "/" + c.classId);
        LoginRequest request;
        request.userName = c.user;
        request.password = c.password;
        EXPECT_EQ(c.accepted, loginAccepted(request, c.classId));
    }
    LoginRequest guest;
    guest.userName = "guest";
    guest.password = "guest";
    // Rights are held one by one: guest has Monitor_02 but not Monitor_01, which admin has, and an
    // empty right is not granted either.
    EXPECT_TRUE(loginAccepted(guest, "Local", {"Monitor_02"}, {"Monitor_01", "Replay_02", ""}));
}

TEST(UserManagerTest, DigestAnswersOfTheClientAndOfAReferenceAreAccepted)
{
    CHostRoot root(device, users);
    const char* uri = "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=0";
    CRtspClientAuth auth;
    auth.setUserInfo("admin", "pa:ss w0rd");
    auth.setUri(uri);
    // The method is part of the hash, so it has to be the DESCRIBE that the requests below name.
    auth.setMethod(rtspDescribe);
    // The challenge offers no qop, so the answer is MD5(HA1:nonce:HA2) with no client nonce or
    // count, the same form the Python line computes.
    auth.setWwwAuthenticate(std::string("Digest realm=\"") + realm + "\", nonce=\"" + nonce + "\"");
    std::string value;
    ASSERT_TRUE(auth.GetAuthorization(value));
    std::string clientResponse = field(value, "response");
    ASSERT_EQ(32u, clientResponse.size());
    ASSERT_EQ(uri, field(value, "uri"));

    // The script stands in double quotes for the shell, so its own strings use single quotes; a
    // quote or a dollar sign in the user data or uri would break it. Printing with end='' keeps a
    // newline out of the 32 digits.
    std::string reference = Orvik::Test::commandOutput(
        std::string("/usr/bin/python3 -c \"import hashlib\n"
                    "h = lambda t: hashlib.md5(t.encode()).hexdigest()\n"
                    "print(h(h('admin:") + realm + ":pa:ss w0rd') + ':" + nonce + ":' + h('DESCRIBE:" + uri +
        "')), end='')\"");
    ASSERT_EQ(32u, reference.size()) << reference;

    std::string altered = clientResponse;
    // Swaps one digit for another that is sure to differ and is still hexadecimal, so the refusal
    // comes from the value and not from its form.
    altered[5] = altered[5] == 'a' ? 'b' : 'a';
    struct Case {
        const char* what;
        LoginRequest request;
        bool accepted;
    };
    // Starts from an answer that is right and changes the nonce alone, so that nothing else can be
    // the cause of the refusal.
    LoginRequest otherNonce = digestRequest("admin", clientResponse, "DESCRIBE", uri);
    otherNonce.nonce = "00000000000000000000000000000000";
    LoginRequest noAuthority = digestRequest("admin", clientResponse, "DESCRIBE", uri);
    noAuthority.authorityInfo.clear();
    const Case cases[] = {
        {"client's answer", digestRequest("admin", clientResponse, "DESCRIBE", uri), true},
        {"reference answer", digestRequest("admin", reference, "DESCRIBE", uri), true},
        {"altered answer", digestRequest("admin", altered, "DESCRIBE", uri), false},
        {"answer for another method", digestRequest("admin", clientResponse, "PLAY", uri), false},
        {"answer for another uri", digestRequest("admin", clientResponse, "DESCRIBE", std::string(uri) + "1"), false},
        {"answer of another user", digestRequest("guest", clientResponse, "DESCRIBE", uri), false},
        {"another nonce", otherNonce, false},
        {"no authority info", noAuthority, false},
        {"the password in the answer's place", digestRequest("admin", "pa:ss w0rd", "DESCRIBE", uri), false},
    };
    // Compared apart from the logins, so a failure here points to the client's calculation and not
    // to the host.
    EXPECT_EQ(reference, clientResponse);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Accepted rows also check a right of admin, which shows that a Digest login yields a
        // client with the user's rights, as a plain one does.
        EXPECT_EQ(c.accepted, loginAccepted(c.request, "Local", c.accepted ? std::vector<std::string>{"Replay_01"}
                                                                             : std::vector<std::string>{}));
    }
}

TEST(UserManagerTest, SecretsNeverReachTheLog)
{
    CHostRoot root(device, users);
    TestLog::CLogLines log;
    LoginRequest wrong;
    wrong.userName = "admin";
    wrong.password = "Wr0ngSecret";
    EXPECT_FALSE(loginAccepted(wrong));
    EXPECT_FALSE(loginAccepted(digestRequest("admin", "deadbeefdeadbeefdeadbeefdeadbeef", "DESCRIBE", "rtsp://h/")));
    // Both refusals must be logged with the user's name. This also keeps the loop below from
    // passing on an empty log.
    EXPECT_EQ(2u, log.holding("login of user admin").size());
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find("Wr0ngSecret")) << line;
        EXPECT_EQ(std::string::npos, line.find("deadbeef")) << line;
        // The stored password is looked for as well, since the host has it at hand when it
        // compares.
        EXPECT_EQ(std::string::npos, line.find("pa:ss w0rd")) << line;
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
