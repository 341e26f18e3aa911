// The server's authentication modules against the test host's user
// manager: the factory, the challenges, Basic and "authbasic=" credentials,
// Digest answers made by the test (nonce, uri and parameter-list cases) and
// the right of each stream.
#include "streamapp/authcenter/AuthModule.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "streamapp/authcenter/AlterAuth.h"
#include "streamapp/authcenter/BasicAuth.h"
#include "streamapp/authcenter/DigestAuth.h"
#include "streamapp/testhost/UserManager.h"
#include "streamapp/tests/HostFixture.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CHostRoot;
using TestHost::md5Hex;

const char* device = R"({"SerialNo": "TH0001", "DeviceClass": "IPC"})";
const char* users = R"([{"user": "admin", "password": "secret", "rights": ["Monitor_03", "Replay_12"]},
                        {"user": "guest", "password": "guest", "rights": ["Monitor_01"]}])";
const char* realm = "Login to TH0001";

std::string base64Of(const std::string& text)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
        for (int k = 18; k >= 0; k -= 6) {
            out += alphabet[(v >> k) & 63];
        }
    }
    if (i < text.size()) {
        uint32_t v = uint8_t(text[i]) << 16;
        if (i + 1 < text.size()) {
            v |= uint8_t(text[i + 1]) << 8;
        }
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string request(const std::string& method, const std::string& url)
{
    return method + " " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
}

const char liveUrl[] = "rtsp://127.0.0.1/cam/realmonitor?channel=3&subtype=0";

class AuthModuleTest : public ::testing::Test {
protected:
    CHostRoot root { device, users };
};

TEST_F(AuthModuleTest, FactoryRefusesUnknownTypes)
{
    const struct {
        int authType;
        int accountType;
        bool made;
        int challenge;
    } cases[] = { { 0, 1, true, 0 }, { 1, 1, true, 1 }, { 2, 0, true, 1 }, { 3, 1, true, 1 }, { 4, 1, false, 0 },
        { -1, 1, false, 0 }, { 1, 2, false, 0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.authType) + "/" + std::to_string(c.accountType));
        IAuthModule* module = CAuthModule::create(c.authType, c.accountType);
        EXPECT_EQ(c.made, module != nullptr);
        if (module != nullptr) {
            AuthHeader headers[IAuthModule::maxChallenges];
            int count = 0;
            EXPECT_EQ(c.challenge, module->getChallenge(headers, count));
            module->release();
        }
    }
}

// The nonce is 16 random bytes in hexadecimal, new with each challenge: an
// answer to a nonce one could predict (the time's) could be had beforehand.
TEST_F(AuthModuleTest, DigestNoncesAreRandomHex)
{
    CDigestAuth digest(CAuthModule::accountRtspClient);
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        AuthHeader headers[IAuthModule::maxChallenges];
        int count = 0;
        ASSERT_EQ(1, digest.getChallenge(headers, count));
        ASSERT_EQ(1, count);
        EXPECT_EQ(std::string("Digest realm=\"") + realm + "\", nonce=\"" + digest.serverNonce() + "\"", headers[0].value);
        EXPECT_EQ(32u, digest.serverNonce().size());
        EXPECT_EQ(std::string::npos, digest.serverNonce().find_first_not_of("0123456789abcdef"));
        seen.insert(digest.serverNonce());
    }
    EXPECT_EQ(64u, seen.size());
}

// The credentials text as the session gives it: the Authorization value
// with the method appended.
std::string digestAnswer(const std::string& user, const std::string& password, const std::string& nonce,
    const std::string& uri, const std::string& method, const std::string& before = "", const std::string& signedNonce = "")
{
    std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    std::string response
        = md5Hex(ha1 + ":" + (signedNonce.empty() ? nonce : signedNonce) + ":" + md5Hex(method + ":" + uri));
    return "Digest " + before + "username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\""
        + uri + "\", response=\"" + response + "\", Method=\"" + method + "\"";
}

TEST_F(AuthModuleTest, DigestAnswers)
{
    struct Case {
        const char* name;
        // 0 the last nonce, 1 the one before it, 2 a made-up one.
        int nonce;
        const char* uri;
        const char* password;
        const char* before;
        int result;
    };
    const Case cases[] = {
        { "Right", 0, liveUrl, "secret", "", 0 },
        { "WrongPassword", 0, liveUrl, "wrong", "", 1 },
        // Once a newer challenge went out, the older nonce is no good.
        { "OlderNonce", 1, liveUrl, "secret", "", 1 },
        // The server's nonce as a cnonce ahead of another nonce, the answer
        // signed with the server's: the nonce named is the one that counts.
        { "NonceInsideCnonce", 2, liveUrl, "secret", "cnonce=\"@\", ", 1 },
        { "OtherUri", 0, "rtsp://127.0.0.1/cam/realmonitor?channel=4&subtype=0", "secret", "", 1 },
        { "RepeatedParameter", 0, liveUrl, "secret", "username=\"guest\", ", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDigestAuth digest(CAuthModule::accountRtspClient);
        AuthHeader headers[IAuthModule::maxChallenges];
        int count = 0;
        digest.getChallenge(headers, count);
        std::string older = digest.serverNonce();
        digest.getChallenge(headers, count);
        std::string nonce = c.nonce == 0 ? digest.serverNonce() : c.nonce == 1 ? older : std::string(32, 'a');
        std::string before = c.before;
        if (before.find('@') != std::string::npos) {
            before.replace(before.find('@'), 1, digest.serverNonce());
        }
        std::string text = request("DESCRIBE", liveUrl);
        digest.setRequest(text.c_str(), static_cast<int>(text.size()));
        EXPECT_EQ(c.result,
            digest.verify(digestAnswer("admin", c.password, nonce, c.uri, "DESCRIBE", before,
                                  c.nonce == 2 ? digest.serverNonce() : "").c_str(), "127.0.0.1"));
    }
}

// The parameter list of a Digest text (RFC 7235): tokens and quoted strings
// with escapes; a list that ends early or names a parameter twice is refused.
TEST_F(AuthModuleTest, DigestParameterLists)
{
    const struct {
        std::string text;
        bool read;
        const char* name;
        const char* value;
    } cases[] = {
        { "Digest username=\"a\\\"b\", qop=auth", true, "username", "a\"b" },
        { "Digest qop=auth, NC=00000001", true, "nc", "00000001" },
        { "Digest cnonce=\"x\", nonce=\"y\"", true, "nonce", "y" },
        { "Digest username=", true, "username", "" },
        { std::string("Digest username=", 16), true, "username", "" },
        { "Digest username=\"open", false, "", "" },
        { "Digest uri=\"a\", uri=\"b\"", false, "", "" },
        { "Digest =x", false, "", "" },
        { "Digest a b", false, "", "" },
        { "Basic YWRtaW46c2VjcmV0", false, "", "" },
        { "Digestusername=\"a\"", false, "", "" },
        { "Digest method=\"A\", method=\"B\"", true, "method", "B" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::map<std::string, std::string> params;
        EXPECT_EQ(c.read, CDigestAuth::parseParams(c.text.c_str(), params));
        if (c.read) {
            EXPECT_EQ(c.value, params[c.name]);
        }
    }
}

// Plain-text credentials: Basic and "authbasic=" for the modules that take
// them, never for Digest.
TEST_F(AuthModuleTest, PlainCredentials)
{
    const std::string right = base64Of("admin:secret");
    const struct {
        const char* name;
        int authType;
        std::string credentials;
        int result;
    } cases[] = {
        { "BasicHeader", 1, "Basic " + right, 0 },
        { "BasicAuthbasic", 1, "authbasic=" + right, 0 },
        { "BasicWrong", 1, "Basic " + base64Of("admin:wrong"), 1 },
        { "BasicNoColon", 1, "Basic " + base64Of("adminsecret"), 1 },
        { "BasicTooLong", 1, "Basic " + base64Of("admin:" + std::string(1020, 'x')), 1 },
        { "AlterAuthbasic", 3, "authbasic=" + right, 0 },
        { "AlterBasic", 3, "Basic " + right, 0 },
        { "AlterBasicAnyCase", 3, "basic " + right, 0 },
        { "AlterNeither", 3, "Bearer " + right, 1 },
        { "DigestAuthbasic", 2, "authbasic=" + right, 1 },
        { "DigestBasic", 2, "Basic " + right, 1 },
    };
    std::string text = request("DESCRIBE", liveUrl);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IAuthModule* module = CAuthModule::create(c.authType, CAuthModule::accountRtspClient);
        ASSERT_NE(nullptr, module);
        module->setRequest(text.c_str(), static_cast<int>(text.size()));
        EXPECT_EQ(c.result, module->verify(c.credentials.c_str(), "127.0.0.1"));
        module->release();
    }
}

// Where Basic credentials are read: after "Basic " in any case, else after
// "authbasic=", up to "&", a blank or a line end, at most 511 characters.
TEST(BasicCredentials, TheValueAfterTheScheme)
{
    const struct {
        std::string text;
        bool found;
        std::string encoded;
    } cases[] = {
        { "Basic YWJj", true, "YWJj" },
        { "bAsIc   YWJj&more", true, "YWJj" },
        { "rtsp://h/p?channel=1&authbasic=YWJj&subtype=0", true, "YWJj" },
        { "Basic " + std::string(600, 'A'), true, std::string(basicTextLimit, 'A') },
        { "Digest username=\"a\"", false, "" },
        { "", false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::string encoded;
        EXPECT_EQ(c.found, basicCredentialsOf(c.text.c_str(), encoded));
        if (c.found) {
            EXPECT_EQ(c.encoded, encoded);
        }
    }
    // The log's form of a credentials text keeps its secret out.
    EXPECT_EQ("Digest ***", maskedCredentials("Digest username=\"admin\", response=\"0123\""));
}

// The right of the request's stream: "Monitor_%02d" live, "Replay_%02d"
// playback; an unknown channel is refused while the check is on.
TEST_F(AuthModuleTest, StreamRights)
{
    const struct {
        const char* url;
        const char* user;
        bool check;
        int result;
    } cases[] = {
        { "rtsp://h/cam/realmonitor?channel=3&subtype=0", "admin", true, 0 },
        { "rtsp://h/cam/realmonitor?channel=3", "admin", true, 0 },
        { "rtsp://h/cam/realmonitor?channel=3x", "admin", true, 2 },
        { "rtsp://h/cam/playback?channel=12&starttime=2024_01_01_00_00_00", "admin", true, 0 },
        { "rtsp://h/cam/realmonitor?channel=12&subtype=0", "admin", true, 2 },
        { "rtsp://h/cam/realmonitor?channel=3&subtype=0", "guest", true, 2 },
        { "rtsp://h/cam/playback?token=abc", "admin", true, 2 },
        { "rtsp://h/cam/playback?token=abc", "admin", false, 0 },
        { "rtsp://h/cam/realmonitor?channel=3&subtype=0", "guest", false, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.user);
        CBasicAuth basic(CAuthModule::accountRtspClient);
        basic.setChannelAuth(c.check ? 1 : 0);
        std::string text = request("DESCRIBE", c.url);
        basic.setRequest(text.c_str(), static_cast<int>(text.size()));
        std::string password = std::string(c.user) == "admin" ? "secret" : "guest";
        EXPECT_EQ(c.result, basic.verify(("Basic " + base64Of(std::string(c.user) + ":" + password)).c_str(), "127.0.0.1"));
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
