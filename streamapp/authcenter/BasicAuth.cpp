/*
 * Offers a Basic login in one WWW-Authenticate header and checks the answer by decoding its Base64
 * text into a user name and password for login, with nothing kept from the challenge that the
 * answer must match.
 */
#include "streamapp/authcenter/BasicAuth.h"

#include "streamapp/host/UserManager.h"
#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

const char* const basicRealm = "RazezEdevid3.0";

CBasicAuth::CBasicAuth(int accountType)
    : CAuthModule(accountType)
{
}

int CBasicAuth::getChallenge(AuthHeader headers[maxChallenges], int& count)
{
    headers[0] = { "WWW-Authenticate", std::string("Basic realm=\"") + basicRealm + "\"" };
    count = 1;
    return 1;
}

int CBasicAuth::verify(const char* credentials, const char* clientAddress)
{
    if (credentials == nullptr || *credentials == '\0') {
        RTSP_LOG(this, "BasicAuth", Error, "invalid param!\n");
        return verifyLoginFailed;
    }
    noteClientAddress(clientAddress);
    std::string encoded;
    Manager::LoginRequest request;
    // Decoding runs only once the Base64 text has been found; a failure of either step ends here,
    // before any login is tried.
    if (!basicCredentialsOf(credentials, encoded)
        || !decodeBasicCredentials(encoded, request.userName, request.password)) {
        return verifyLoginFailed;
    }
    request.loginType = "Plain";
    return verifyResultOf(login(request, m_accountType == accountOnvif));
}

int CBasicAuth::setRequest(const char* request, int length) { return readRequest(request, length); }

} // namespace StreamApp
} // namespace Orvik
