// Either Basic or Digest, as the client chooses: the challenge offers both,
// Digest first.
#pragma once

#include "streamapp/authcenter/BasicAuth.h"
#include "streamapp/authcenter/DigestAuth.h"

namespace Orvik {
namespace StreamApp {

// One session's thread at a time.
class CAlterAuth : public CAuthModule {
public:
    explicit CAlterAuth(int accountType);

    int getChallenge(AuthHeader headers[maxChallenges], int& count) override;
    int verify(const char* credentials, const char* clientAddress) override;
    int setRequest(const char* request, int length) override;
    int setChannelAuth(int flag) override;
    void fixStream(const AuthStream& stream, bool hostParsed) override;

private:
    CBasicAuth m_basic;
    CDigestAuth m_digest;
};

} // namespace StreamApp
} // namespace Orvik
