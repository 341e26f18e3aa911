// Basic authentication (RFC 7617) of a server session, also taking the
// "authbasic=" URL parameter that carries the same Base64 credentials.
#pragma once

#include "streamapp/authcenter/AuthModule.h"

namespace Orvik {
namespace StreamApp {

extern const char* const basicRealm;

// One session's thread at a time.
class CBasicAuth : public CAuthModule {
public:
    explicit CBasicAuth(int accountType);

    int getChallenge(AuthHeader headers[maxChallenges], int& count) override;
    int verify(const char* credentials, const char* clientAddress) override;
    int setRequest(const char* request, int length) override;
};

} // namespace StreamApp
} // namespace Orvik
