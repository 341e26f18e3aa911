// Digest authentication (RFC 7616 with MD5, qop auth and auth-int) of a
// server session. The server nonce is 16 random bytes in hexadecimal, new
// with each challenge; an answer must name the last one and the URI of its
// own request line.
#pragma once

#include <map>
#include <string>

#include "streamapp/authcenter/AuthModule.h"

namespace Orvik {
namespace StreamApp {

// One session's thread at a time.
class CDigestAuth : public CAuthModule {
public:
    explicit CDigestAuth(int accountType);

    int getChallenge(AuthHeader headers[maxChallenges], int& count) override;
    int verify(const char* credentials, const char* clientAddress) override;
    int setRequest(const char* request, int length) override;

    // The auth-params of a Digest credentials text (RFC 7235 list: token or
    // quoted-string values, names without regard to case, stored in lower
    // case); false for a text that is no such list or names a parameter
    // twice. "method" is the one the server appends last and may repeat.
    static bool parseParams(const char* credentials, std::map<std::string, std::string>& params);

    const std::string& serverNonce() const { return m_serverNonce; }

private:
    std::string m_serverNonce;
};

} // namespace StreamApp
} // namespace Orvik
