/*
 * Offers a client Digest and Basic together and hands its answer to the module of the scheme it
 * chose. That choice is unknown until verify, so the request, the channel flag and the fixed
 * stream go to both inner modules beforehand.
 */
#include "streamapp/authcenter/AlterAuth.h"

#include <strings.h>

#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

CAlterAuth::CAlterAuth(int accountType)
    : CAuthModule(accountType)
    , m_basic(accountType)
    , m_digest(accountType)
{
}

int CAlterAuth::getChallenge(AuthHeader headers[maxChallenges], int& count)
{
    int digestCount = 0;
    if (m_digest.getChallenge(headers, digestCount) != 1) {
        count = 0;
        return -1;
    }
    int basicCount = 0;
    // Basic writes right after the slots Digest filled, so the two counts together must stay
    // within maxChallenges.
    m_basic.getChallenge(headers + digestCount, basicCount);
    count = digestCount + basicCount;
    return 1;
}

int CAlterAuth::verify(const char* credentials, const char* clientAddress)
{
    // Anywhere in the text, so that "authbasic=" counts as Basic.
    if (credentials != nullptr && strcasestr(credentials, "Basic") != nullptr) {
        return m_basic.verify(credentials, clientAddress);
    }
    if (credentials != nullptr && strcasestr(credentials, "Digest") != nullptr) {
        return m_digest.verify(credentials, clientAddress);
    }
    // Reached for null credentials and for text that names neither scheme.
    RTSP_LOG(this, "AlterAuth", Error, "authDetail valid: %s \n", maskedCredentials(credentials).c_str());
    return verifyLoginFailed;
}

int CAlterAuth::setRequest(const char* request, int length)
{
    // Both modules read the request, but the caller sees the Digest module's result alone.
    m_basic.setRequest(request, length);
    return m_digest.setRequest(request, length);
}

int CAlterAuth::setChannelAuth(int flag)
{
    m_basic.setChannelAuth(flag);
    return m_digest.setChannelAuth(flag);
}

void CAlterAuth::fixStream(const AuthStream& stream, bool hostParsed)
{
    m_basic.fixStream(stream, hostParsed);
    m_digest.fixStream(stream, hostParsed);
}

} // namespace StreamApp
} // namespace Orvik
