/*
 * Challenges a client with a fresh random nonce and turns its Digest answer into a login request.
 * getChallenge stores the nonce in m_serverNonce, and verify accepts no answer until one is there
 * and equal to the answer's. verify splits the credentials with parseParams, checks nonce, method,
 * URI and the needed fields in turn, then hashes the parts that need no password. The response
 * itself is not compared here: it goes to login in the password field, beside the nonce and that
 * hash.
 */
#include "streamapp/authcenter/DigestAuth.h"

#include <openssl/rand.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "base/Component/ComPtr.h"
#include "base/Utils/Md5.h"
#include "streamapp/host/MagicBox.h"
#include "streamapp/host/UserManager.h"
#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

namespace {

#define DIGEST_LOG(severity, format, ...) RTSP_LOG(this, "DigestAuth", severity, format, ##__VA_ARGS__)

std::string md5Hex(const std::string& text)
{
    Utils::CMd5 md5;
    md5.update(text.data(), text.size());
    char hash[33] = {};
    md5.hex(hash);
    return hash;
}

bool isTokenChar(char c)
{
    // strchr also finds the terminator of its own list, so without the test for zero the end of
    // the text would count as a token character and the scans in parseParams would run past it.
    // The cast keeps negative char values from isalnum, where they are undefined.
    return isalnum(static_cast<unsigned char>(c)) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

std::string lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

CDigestAuth::CDigestAuth(int accountType)
    : CAuthModule(accountType)
{
}

int CDigestAuth::getChallenge(AuthHeader headers[maxChallenges], int& count)
{
    std::string identity;
    Component::TComPtr<Manager::IMagicBox> box
        = Component::getComponentInstance<Manager::IMagicBox>(Component::localClassId, Component::emptyServerInfo);
    if (box.get() == nullptr || !box->getSerialNo(identity)) {
        DIGEST_LOG(Warn, "no device identity for the realm\n");
    }
    // Random, not the MD5 of the time in microseconds: an answer to a nonce one can predict can be had beforehand.
    unsigned char random[16];
    if (RAND_bytes(random, sizeof(random)) != 1) {
        DIGEST_LOG(Error, "no random bytes for the nonce\n");
        count = 0;
        return -1;
    }
    static const char digits[] = "0123456789abcdef";
    // The old nonce is dropped here, so an answer to an earlier challenge now fails in verify.
    // Each byte gives two digits, high half first: 0xa3 becomes "a3".
    m_serverNonce.clear();
    for (unsigned char byte : random) {
        m_serverNonce += digits[byte >> 4];
        m_serverNonce += digits[byte & 15];
    }
    headers[0] = { "WWW-Authenticate",
        "Digest realm=\"Login to " + identity + "\", nonce=\"" + m_serverNonce + "\"" };
    count = 1;
    return 1;
}

bool CDigestAuth::parseParams(const char* credentials, std::map<std::string, std::string>& params)
{
    params.clear();
    // The blank after the word is required, so "Digestive" does not match. Index 6 is readable
    // because six characters have matched; at worst it is the terminator.
    if (credentials == nullptr || strncasecmp(credentials, "Digest", 6) != 0
        || (credentials[6] != ' ' && credentials[6] != '\t')) {
        return false;
    }
    const char* p = credentials + 6;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
        }
        if (*p == '\0' || *p == '\r' || *p == '\n') {
            return !params.empty();
        }
        const char* name = p;
        while (isTokenChar(*p)) {
            ++p;
        }
        if (p == name) {
            return false;
        }
        std::string key = lower(std::string(name, p));
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p != '=') {
            return false;
        }
        ++p;
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        std::string value;
        if (*p == '"') {
            for (++p; *p != '"'; ++p) {
                if (*p == '\0' || *p == '\r' || *p == '\n') {
                    RTSP_LOG(nullptr, "DigestAuth", Error, "get_auth_param error no end flag, pAuthkey=%s !\n",
                        key.c_str());
                    return false;
                }
                // A backslash takes the next character as it stands, so "a\"b" yields a"b. One at
                // the very end of the text is not stepped over, so the loop still meets the
                // terminator.
                if (*p == '\\' && p[1] != '\0') {
                    ++p;
                }
                value += *p;
            }
            ++p;
        } else {
            const char* start = p;
            while (isTokenChar(*p)) {
                ++p;
            }
            value.assign(start, p);
        }
        // Refusing a repeated name leaves no doubt which value counts. For "method" the last one
        // wins: method="PLAY" followed by method="SETUP" leaves SETUP, so the appended one
        // overrides any that came before it.
        if (params.count(key) != 0 && key != "method") {
            return false;
        }
        params[key] = value;
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p != ',' && *p != '\0' && *p != '\r' && *p != '\n') {
            return false;
        }
    }
}

int CDigestAuth::verify(const char* credentials, const char* clientAddress)
{
    noteClientAddress(clientAddress);
    std::map<std::string, std::string> params;
    // Only a Digest answer: Basic and "authbasic=" texts would be a plain-text downgrade of a Digest-only server.
    if (!parseParams(credentials, params)) {
        DIGEST_LOG(Error, "no Digest credentials\n");
        return verifyLoginFailed;
    }
    // Before the first challenge m_serverNonce is empty, and a missing nonce reads as empty too;
    // without the first test the two would match.
    if (m_serverNonce.empty() || params["nonce"] != m_serverNonce) {
        DIGEST_LOG(Error, "Nouce is different from Server gives, server nouce=%s, client nouce=%s\n",
            m_serverNonce.c_str(), params["nonce"].c_str());
        return verifyLoginFailed;
    }
    // Indexing adds an empty entry for a missing name, so absent and empty values are refused
    // alike. The references stay valid while later lookups add entries, because std::map does not
    // move its elements.
    const std::string& method = params["method"];
    const std::string& uri = params["uri"];
    if (method.empty()) {
        DIGEST_LOG(Error, "method is null, auth=%s !\n", maskedCredentials(credentials).c_str());
        return verifyLoginFailed;
    }
    if (uri.empty() || uri != m_requestUri) {
        DIGEST_LOG(Error, "the uri is not the request's\n");
        return verifyLoginFailed;
    }
    if (params["username"].empty() || params["response"].empty()) {
        DIGEST_LOG(Error, "no user name or response\n");
        return verifyLoginFailed;
    }
    const std::string& qop = params["qop"];
    std::string ha2Text = method + ":" + uri;
    if (qop == "auth-int") {
        ha2Text += ":" + md5Hex("");
    }
    std::string ha2 = md5Hex(ha2Text);
    std::string authorityInfo = ha2;
    if (qop == "auth" || qop == "auth-int") {
        authorityInfo = md5Hex(params["nc"].substr(0, 8) + ":" + params["cnonce"] + ":" + qop + ":" + ha2);
    } else if (!qop.empty()) {
        DIGEST_LOG(Error, "unknown qop\n");
        return verifyLoginFailed;
    }
    Manager::LoginRequest request;
    request.userName = params["username"];
    request.password = params["response"];
    request.loginType = "HttpDigest";
    request.nonce = m_serverNonce;
    request.authorityInfo = authorityInfo;
    return verifyResultOf(login(request, m_accountType == accountOnvif));
}

int CDigestAuth::setRequest(const char* request, int length) { return readRequest(request, length); }

} // namespace StreamApp
} // namespace Orvik
