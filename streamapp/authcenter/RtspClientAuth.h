// The Authorization value an RTSP client sends after a 401 answer: Basic
// (RFC 2617 section 2) or Digest (section 3: MD5 and MD5-sess, qop auth and
// auth-int). Owned by one client session and used on its thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace Orvik {
namespace StreamApp {

class CRtspClientAuth {
public:
    enum Scheme { schemeUnknown = 0, schemeBasic = 1, schemeDigest = 2 };
    // The fields of a Digest challenge; unset when the challenge has none.
    struct DigestFields {
        std::optional<std::string> realm;
        std::optional<std::string> domain;
        std::optional<std::string> nonce;
        std::optional<std::string> opaque;
        std::optional<std::string> stale;
        std::optional<std::string> algorithm;
        std::optional<std::string> qop;
    };
    // Makes each new cnonce.
    typedef std::function<std::string()> CnonceSource;

    CRtspClientAuth();

    void setUserInfo(const std::string& user, const std::string& password);
    void setUri(const std::string& uri);
    // The name of an RtspMethod; OPTIONS for any method without one here.
    void setMethod(int method);
    // The value of the server's WWW-Authenticate header.
    void setWwwAuthenticate(const std::string& challenge);
    // The challenges one WWW-Authenticate value offers ("Basic realm=\"a\",
    // Digest realm=\"b\", ..." holds two), each with its own parameters.
    static std::vector<std::string> challengesOf(const std::string& header);
    // The challenge to answer among those offered: a Digest one this class
    // can answer, else any Digest one, else the first; empty when none.
    static std::string strongestOf(const std::vector<std::string>& challenges);
    static int schemeOf(const std::string& challenge);
    // The header value for the stored challenge, method and URI; false
    // (value empty) when none can be made.
    bool GetAuthorization(std::string& value);

    // Reads the Digest fields of the stored challenge; a qop list gives "auth"
    // when it offers it.
    bool parse_auth_diget_header();
    // The response digest (32 lower-case hexadecimal characters), empty
    // when none can be made. Makes a cnonce and counts nc 1 when the
    // algorithm or qop needs one.
    std::string auth_digest(const std::string& method, const std::string& uri, const DigestFields& fields,
        const std::string& user, const std::string& password);

    int scheme() const { return m_scheme; }
    const DigestFields& digestFields() const { return m_fields; }
    const std::string& cnonce() const { return m_cnonce; }
    // Tests give a fixed cnonce; the default is the MD5 of a random number.
    void setCnonceSource(const CnonceSource& source) { m_cnonceSource = source; }

private:
    std::string makeCnonce();

    std::string m_user;
    std::string m_password;
    std::string m_uri;
    std::string m_wwwAuthenticate;
    std::string m_method;
    DigestFields m_fields;
    uint32_t m_nc = 0;
    std::string m_cnonce;
    std::string m_sessionHa1;
    int m_scheme = schemeUnknown;
    std::mt19937_64 m_random;
    CnonceSource m_cnonceSource;
};

} // namespace StreamApp
} // namespace Orvik
