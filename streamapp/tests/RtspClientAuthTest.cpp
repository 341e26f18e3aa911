// Client authentication: the RFC 2617 example, Digest values against a
// python hashlib reference, and the challenges that give no value.
#include "streamapp/authcenter/RtspClientAuth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamapp/rtsp/RtspDefine.h"

using namespace Orvik::StreamApp;

namespace {

// Feeds challenges, user data, uri and method to the client's authorization object and checks the
// header value it gives back. Digest hashes are held against a published example and against a
// separate python process, with the cnonce source replaced by a fixed string so that the results
// can be repeated. Where the object draws its own cnonce, the checks keep to its length, its
// freshness and parts of the value that do not depend on it. Other tests cover Basic, refused
// challenges, the method names that enter the hash, and the choice among several challenges in one
// header.
const char* const rfcChallenge = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                 "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// RFC 2617 section 3.5: the qop list gives auth, and the response of the
// example comes out with the example's cnonce.
TEST(RtspClientAuthTest, RfcExample)
{
    CRtspClientAuth auth;
    // Has to come before the parse, which draws the cnonce that the hash then uses.
    auth.setCnonceSource([] { return std::string("0a4f113b"); });
    auth.setWwwAuthenticate(rfcChallenge);
    ASSERT_TRUE(auth.parse_auth_diget_header());
    // The parsed field holds the one choice made, no longer the list the challenge offered.
    EXPECT_EQ(*auth.digestFields().qop, "auth");
    // Called directly because the published example hashes GET, a method name outside the RTSP
    // ones that setMethod leads to.
    EXPECT_EQ(auth.auth_digest("GET", "/dir/index.html", auth.digestFields(), "Mufasa", "Circle Of Life"),
        "6629fae49393a05397450978507c4ef1");

    auth.setUserInfo("Mufasa", "Circle Of Life");
    auth.setUri("/dir/index.html");
    auth.setMethod(rtspDescribe);
    std::string value;
    ASSERT_TRUE(auth.GetAuthorization(value));
    // The response inside is computed by the class itself, so this comparison proves the order and
    // quoting of the items; the hash was proved above. GetAuthorization parses again, but the
    // fixed source gives the same cnonce.
    EXPECT_EQ(value,
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "uri=\"/dir/index.html\", response=\""
            + auth.auth_digest("DESCRIBE", "/dir/index.html", auth.digestFields(), "Mufasa", "Circle Of Life")
            + "\", cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=\"auth\", nc=00000001");
}

// Computes the expected response without any code of the class. The values in the script's third
// line must stay equal to those the test below sets, or each case fails. An empty qop selects the
// short form, which hashes only HA1, nonce and HA2, and auth-int adds the hash of an empty body to
// A2. The script's end='' keeps a newline out of the result.
std::string pythonResponse(const std::string& algorithm, const std::string& qop)
{
    std::string script = "import hashlib\n"
                         "h=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
                         "u,r,p,n,c,m,uri='admin','Cam Realm','pa ss','abc123','c0ffee','PLAY','rtsp://h/x'\n"
                         "ha1=h(u+':'+r+':'+p)\n"
                         "if '"
        + algorithm
        + "'=='MD5-sess': ha1=h(ha1+':'+n+':'+c)\n"
          "a2=m+':'+uri\n"
          "if '"
        + qop
        + "'=='auth-int': a2+=':'+h('')\n"
          "ha2=h(a2)\n"
          "print(h(ha1+':'+n+':00000001:'+c+':"
        + qop + "'+':'+ha2) if '" + qop + "' else h(ha1+':'+n+':'+ha2), end='')\n";
    Orvik::Test::CTempDir dir("auth");
    Orvik::Test::writeFile(dir.path("ref.py"), script);
    return Orvik::Test::commandOutput("/usr/bin/python3 " + dir.path("ref.py"));
}

// MD5-sess, auth-int and their mixes equal the reference; the value's items.
TEST(RtspClientAuthTest, DigestAgainstReference)
{
    struct Case {
        const char* algorithm;
        const char* qop;
        // The exact end of the value, from just after the closing quote of the response.
        const char* tail;
    };
    const Case cases[] = {
        { "", "", "" },
        { "MD5", "", ", algorithm=\"MD5\", " },
        { "MD5-sess", "", ", algorithm=\"MD5-sess\", cnonce=\"c0ffee\", nc=00000001" },
        { "", "auth", ", cnonce=\"c0ffee\", qop=\"auth\", nc=00000001" },
        { "", "auth-int", ", cnonce=\"c0ffee\", qop=\"auth-int\", nc=00000001" },
        { "MD5-sess", "auth-int", ", algorithm=\"MD5-sess\", cnonce=\"c0ffee\", qop=\"auth-int\", nc=00000001" },
        { "md5", "auth", ", algorithm=\"md5\", cnonce=\"c0ffee\", qop=\"auth\", nc=00000001" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + "/" + c.qop);
        std::string challenge = "Digest realm=\"Cam Realm\", nonce=\"abc123\"";
        // An empty entry leaves the attribute out of the challenge altogether, rather than sending
        // it with an empty value.
        if (*c.algorithm) {
            challenge += std::string(", algorithm=\"") + c.algorithm + "\"";
        }
        if (*c.qop) {
            challenge += std::string(", qop=\"") + c.qop + "\"";
        }
        CRtspClientAuth auth;
        auth.setCnonceSource([] { return std::string("c0ffee"); });
        auth.setUserInfo("admin", "pa ss");
        auth.setUri("rtsp://h/x");
        auth.setMethod(rtspPlay);
        auth.setWwwAuthenticate(challenge);
        std::string value;
        ASSERT_TRUE(auth.GetAuthorization(value));
        // The script compares the algorithm by exact spelling, so everything but the session
        // variant is passed as empty. The md5 row is therefore hashed like plain MD5, while its
        // tail still expects the challenge's own spelling.
        std::string algorithm = strcasecmp(c.algorithm, "MD5-sess") == 0 ? "MD5-sess" : "";
        std::string response = pythonResponse(algorithm, c.qop);
        // Anything but 32 hex digits means that the script did not run properly; stopping here
        // tells that apart from a wrong digest.
        ASSERT_EQ(response.size(), 32u);
        EXPECT_EQ(value,
            "Digest username=\"admin\", realm=\"Cam Realm\", nonce=\"abc123\", uri=\"rtsp://h/x\", response=\""
                + response + "\"" + c.tail);
    }
}

TEST(RtspClientAuthTest, Basic)
{
    // The scheme name is matched in any case and after leading blanks, and a missing realm does
    // not prevent a Basic answer.
    for (const char* challenge : { "Basic realm=\"r\"", "  basic realm=\"r\"", "BASIC" }) {
        CRtspClientAuth auth;
        auth.setUserInfo("admin", "pw");
        auth.setWwwAuthenticate(challenge);
        // The scheme is known as soon as the challenge is set, before any value is asked for.
        EXPECT_EQ(auth.scheme(), CRtspClientAuth::schemeBasic);
        std::string value;
        ASSERT_TRUE(auth.GetAuthorization(value)) << challenge;
        // Base64 of admin:pw.
        EXPECT_EQ(value, "Basic YWRtaW46cHc=");
    }
}

TEST(RtspClientAuthTest, NoValue)
{
    struct Case {
        const char* name;
        const char* user;
        const char* challenge;
    };
    // The lower-case md5-sess row is refused although the reference test gets an answer for
    // lower-case md5, so a change to how algorithm names are matched must keep the two apart. The
    // empty user is refused even with a well-formed Basic challenge.
    const Case cases[] = {
        { "empty user", "", "Basic realm=\"r\"" },
        { "unknown scheme", "u", "Bearer realm=\"r\"" },
        { "empty challenge", "u", "" },
        { "Digest without realm", "u", "Digest nonce=\"n\"" },
        { "Digest without nonce", "u", "Digest realm=\"r\"" },
        { "unquoted values", "u", "Digest realm=r, nonce=n" },
        { "other algorithm", "u", "Digest realm=\"r\", nonce=\"n\", algorithm=\"SHA-256\"" },
        { "md5-sess in lower case", "u", "Digest realm=\"r\", nonce=\"n\", algorithm=\"md5-sess\"" },
    };
    for (const Case& c : cases) {
        CRtspClientAuth auth;
        auth.setUserInfo(c.user, "p");
        auth.setWwwAuthenticate(c.challenge);
        // A preset text shows what a refusal does to the output: it may be cleared or left alone,
        // but must not hold a half-built value.
        std::string value = "old";
        EXPECT_FALSE(auth.GetAuthorization(value)) << c.name;
        EXPECT_TRUE(value.empty() || value == "old") << c.name;
    }
}

// Guards against a cnonce a server could guess: drawn at random, by each
// object from a generator of its own. Every value parses the challenge
// again: a fresh cnonce each time, nc 1.
TEST(RtspClientAuthTest, FreshCnonceEachRequest)
{
    CRtspClientAuth auth;
    auth.setUserInfo("u", "p");
    auth.setWwwAuthenticate("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    std::string first;
    std::string second;
    ASSERT_TRUE(auth.GetAuthorization(first));
    // Copied now because the object keeps only the latest cnonce, and the next call replaces it.
    std::string firstCnonce = auth.cnonce();
    ASSERT_TRUE(auth.GetAuthorization(second));
    EXPECT_EQ(firstCnonce.size(), 32u);
    EXPECT_NE(firstCnonce, auth.cnonce());
    // The last 11 characters are exactly nc=00000001. The count starts again at 1 because it
    // belongs to a cnonce, and the second value has a new one.
    EXPECT_EQ(second.substr(second.size() - 11), "nc=00000001");
    // No uri was set, so the value falls back to a single slash.
    EXPECT_NE(second.find("uri=\"/\""), std::string::npos);
    // Another object draws from its own generator.
    CRtspClientAuth other;
    other.setUserInfo("u", "p");
    other.setWwwAuthenticate("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    ASSERT_TRUE(other.GetAuthorization(first));
    EXPECT_NE(other.cnonce(), firstCnonce);
}

TEST(RtspClientAuthTest, MethodNames)
{
    // The second item is the name expected in the hash. ANNOUNCE, RECORD and a number that is no
    // method, 42, are all expected to be hashed as OPTIONS.
    const std::pair<int, const char*> methods[] = { { rtspDescribe, "DESCRIBE" }, { rtspSetup, "SETUP" },
        { rtspPlay, "PLAY" }, { rtspPause, "PAUSE" }, { rtspTeardown, "TEARDOWN" },
        { rtspSetParameter, "SET_PARAMETER" }, { rtspGetParameter, "GET_PARAMETER" }, { rtspOptions, "OPTIONS" },
        { rtspAnnounce, "OPTIONS" }, { rtspRecord, "OPTIONS" }, { 42, "OPTIONS" } };
    for (const auto& method : methods) {
        CRtspClientAuth auth;
        auth.setUserInfo("u", "p");
        auth.setWwwAuthenticate("Digest realm=\"r\", nonce=\"n\"");
        auth.setMethod(method.first);
        std::string value;
        ASSERT_TRUE(auth.GetAuthorization(value));
        // The value does not spell out the method, so it shows only through the response. With no
        // qop the hash does not involve the cnonce, and computing it again from the parsed fields
        // gives the same digits.
        EXPECT_NE(value.find(auth.auth_digest(method.second, "/", auth.digestFields(), "u", "p")), std::string::npos)
            << method.second;
    }
}

// The challenges one WWW-Authenticate value offers, and the one answered:
// Digest before Basic whatever their order, a Digest this class can answer
// before one it cannot.
TEST(RtspClientAuthTest, StrongestChallenge)
{
    // Splitting has to tell commas between challenges from those between parameters and those
    // inside quotes: "a, Digest b" is one realm, and "auth,auth-int" one qop. A header of blanks
    // and commas gives an empty list, for which the strongest is an empty string.
    const struct {
        const char* header;
        std::vector<std::string> challenges;
        const char* strongest;
    } cases[] = {
        { "Basic realm=\"a\"", { "Basic realm=\"a\"" }, "Basic realm=\"a\"" },
        { "Basic realm=\"a, Digest b\", Digest realm=\"b\", nonce=\"n\", qop=\"auth,auth-int\"",
            { "Basic realm=\"a, Digest b\"", "Digest realm=\"b\", nonce=\"n\", qop=\"auth,auth-int\"" },
            "Digest realm=\"b\", nonce=\"n\", qop=\"auth,auth-int\"" },
        { "Digest realm=\"r\", algorithm=\"SHA-256\", nonce=\"1\", Digest realm=\"r\", nonce=\"2\", Basic realm=\"r\"",
            { "Digest realm=\"r\", algorithm=\"SHA-256\", nonce=\"1\"", "Digest realm=\"r\", nonce=\"2\"",
                "Basic realm=\"r\"" },
            "Digest realm=\"r\", nonce=\"2\"" },
        // Parameters with blanks around '=' stay with their challenge.
        { "Digest realm = \"r\" , nonce=\"n\" , Negotiate", { "Digest realm = \"r\" , nonce=\"n\"", "Negotiate" },
            "Digest realm = \"r\" , nonce=\"n\"" },
        { " , ", {}, "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CRtspClientAuth::challengesOf(c.header), c.challenges) << c.header;
    }
    // A Digest offer this class cannot answer is still preferred to Basic.
    EXPECT_EQ(CRtspClientAuth::strongestOf({ "Basic realm=\"r\"", "Digest realm=\"r\", algorithm=\"SHA-256\"" }),
        "Digest realm=\"r\", algorithm=\"SHA-256\"");
    // Runs the choice on the real result of the split. In the SHA-256 row the first Digest is
    // passed over for the second, which has no algorithm and can be answered.
    for (const auto& c : cases) {
        EXPECT_EQ(CRtspClientAuth::strongestOf(CRtspClientAuth::challengesOf(c.header)), c.strongest) << c.header;
    }
}

} // namespace
