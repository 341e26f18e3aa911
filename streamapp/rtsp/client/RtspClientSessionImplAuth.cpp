// Authentication and redirects: the credentials of a URL, the answer to a
// server's challenge (Basic kept for every later request, Digest made for
// each one), and a redirect that starts the session again on another URL
// with the credentials kept only for the same server.
#include "streamapp/rtsp/client/RtspClientSessionImpl.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "net/NetFramework/SockAddrStorage.h"
#include "streamapp/rtsp/client/RtspClientSessionImplCommon.h"

namespace Orvik {
namespace StreamApp {

using namespace ClientSession;

CRtspClientSessionImpl::UrlCredentials CRtspClientSessionImpl::splitCredentials(const char* url)
{
    UrlCredentials result;
    result.url = url;
    if (result.url.size() < 8) {
        return result;
    }
    const char* slash = strchr(url + 8, '/');
    const char* at = strchr(url + 8, '@');
    if (at == nullptr || (slash != nullptr && slash < at)) {
        return result;
    }
    char user[256] = {};
    char password[256] = {};
    char rest[1024] = {};
    // The field count tells where the scan stopped, as a bracket conversion needs at least one
    // character: 3 for a full match, 1 when the password is empty, 0 when the user is empty. The
    // widths keep each part and its terminator inside its buffer.
    int fields = sscanf(url, "rtsp://%127[^:]:%127[^@]@%1023s", user, password, rest);
    size_t userLength = strlen(user);
    if (fields == 3 && userLength > 0) {
        result.user = user;
        result.password = password;
        result.url = std::string("rtsp://") + rest;
        result.hasCredentials = true;
    } else if (fields == 1 && userLength > 0 && strncmp(url + 7 + userLength, ":@", 2) == 0) {
        char prefix[256] = {};
        if (sscanf(url, "rtsp://%255[^@]@%1023s", prefix, rest) == 2) {
            result.user = user;
            result.url = std::string("rtsp://") + rest;
            result.hasCredentials = true;
        }
    } else if (fields == 0) {
        const char* empty = strstr(url + 7, ":@");
        if (empty == nullptr) {
            if (sscanf(url, "rtsp://:%255[^@]@%1023s", password, rest) == 2) {
                result.password = password;
                result.url = std::string("rtsp://") + rest;
                result.hasCredentials = true;
            }
        } else {
            result.url.erase(static_cast<size_t>(empty - url), 2);
        }
    }
    return result;
}

// Returns a copy of a finished request with an Authorization header made for it, or an empty
// string when the request has no complete request line and header end or no value can be made. The
// value depends on the method, so m_lastMethod must already be that of this request.
std::string CRtspClientSessionImpl::add_digest_auth(const std::string& request)
{
    size_t firstBlank = request.find(' ');
    size_t secondBlank = firstBlank == std::string::npos ? std::string::npos : request.find(' ', firstBlank + 1);
    size_t end = request.find("\r\n\r\n");
    if (secondBlank == std::string::npos || end == std::string::npos) {
        return std::string();
    }
    // Digest covers the URI as sent, so it is taken from between the two blanks of the request
    // line and not from the session's URL.
    m_auth.setUri(request.substr(firstBlank + 1, secondBlank - firstBlank - 1));
    m_auth.setMethod(m_lastMethod);
    std::string value;
    if (!m_auth.GetAuthorization(value) || value.empty()) {
        return std::string();
    }
    // The head is cut before its closing blank line. The tail from end + 2 starts with the second
    // line break, which closes the header block again, and the body follows unchanged.
    return request.substr(0, end) + "\r\nAuthorization: " + value + "\r\n" + request.substr(end + 2);
}

// Answers a 401: it reads the challenges, keeps the strongest where the rules below allow it, and
// has authorize send the request again. An unreadable response or a failed authorize ends the
// session through failOwner.
void CRtspClientSessionImpl::onUnauthorized(uint32_t cseq, const char* text)
{
    // m_tries counts the answers already given to challenges, so the owner hears of a refusal from
    // the second one on. The first is the normal start of authentication.
    if (m_tries > 0) {
        notifyOwner(MSG_RTSP_AUTHFAIL, 0);
    }
    int method = m_lastMethod;
    RtspInfo scratch;
    CRtspReqParser reader;
    if (reader.parseResponse(method, cseq, text, &scratch) != 0) {
        failOwner(failProtocol);
        SESSION_LOG(Error, "rtspclient paraserResponse failed!\n");
        return;
    }
    RtspExtraHeaderList headers;
    CRtspParser::collectHeaders(text, headers);
    std::vector<std::string> offered;
    for (const RtspExtraHeader& header : headers) {
        // Servers may repeat this header or put several challenges into one, so the challenges of
        // every such header are gathered before one is picked.
        if (header.name == "WWW-Authenticate") {
            std::vector<std::string> challenges = CRtspClientAuth::challengesOf(header.value);
            offered.insert(offered.end(), challenges.begin(), challenges.end());
        }
    }
    // The first challenge alone may be Basic where Digest is offered as well: the password would go in the clear.
    std::string strongest = CRtspClientAuth::strongestOf(offered);
    bool digestOffered = CRtspClientAuth::schemeOf(strongest) == CRtspClientAuth::schemeDigest;
    {
        Infra::CGuard guard(m_exchangeLock);
        // What this request carried was refused: no later request carries it.
        dropAuthorization();
        // The flag is not cleared here: once Digest was offered, authorize refuses to answer with
        // anything weaker.
        m_digestChallenged = m_digestChallenged || digestOffered;
        bool keptDigest = CRtspClientAuth::schemeOf(m_challenge) == CRtspClientAuth::schemeDigest;
        // The first methods of the set-up always take the new challenge. For others, such as
        // SETUP, it replaces the kept one only when it brings Digest and the kept one is something
        // else, so a Basic challenge to SETUP cannot displace Digest.
        if (!strongest.empty()
            && (method == rtspOptions || method == rtspDescribe || method == rtspAnnounce
                || (digestOffered && !keptDigest))) {
            m_challenge = strongest;
        }
    }
    if (authorize(method) < 0) {
        {
            // The refused credentials go with no later request either.
            Infra::CGuard guard(m_exchangeLock);
            m_auth.setWwwAuthenticate(std::string());
        }
        failOwner(failUnauthorized);
        SESSION_LOG(Error, "rtspclient Authorization failed!\n");
    }
}

// Header names are matched without regard to case. The caller must hold m_exchangeLock, as
// onUnauthorized and keepCredentialsFor do.
void CRtspClientSessionImpl::dropAuthorization()
{
    m_exchange.extraHeaders.remove_if(
        [](const RtspExtraHeader& header) { return strcasecmp(header.name.c_str(), "Authorization") == 0; });
}

// Prepares m_auth from the kept challenge and sends the request again. Returns -1 when it gives
// up, otherwise the result of the sending.
int CRtspClientSessionImpl::authorize(int method)
{
    // The count rises with each answer sent, so the calls that find 0 and 1 may go on and the one
    // that finds 2 gives up.
    if (m_tries > 1) {
        SESSION_LOG(Warn, "Authenticate failed! aready tried %d times, this:%p\n", m_tries.load(),
            static_cast<void*>(this));
        return -1;
    }
    if (method == rtspTeardown) {
        SESSION_LOG(Warn, "now is teardown, no need to get auth..\n");
        return -1;
    }
    int sent = method;
    {
        Infra::CGuard guard(m_exchangeLock);
        m_auth.setWwwAuthenticate(m_challenge);
        m_auth.setMethod(method);
        std::string value;
        if (m_digestChallenged && m_auth.scheme() != CRtspClientAuth::schemeDigest) {
            // A server that asked for Digest and then for less is not given
            // the password in the clear.
            SESSION_LOG(Error, "refused to answer a challenge weaker than Digest, this:%p\n", static_cast<void*>(this));
            return -1;
        }
        // With no value to send, OPTIONS goes out in place of the refused method. A Digest value
        // is not stored among the extra headers because it fits one method and URI only;
        // add_digest_auth makes it for each request.
        if (!m_auth.GetAuthorization(value)) {
            SESSION_LOG(Warn, "RtspClient get Authorization failed!\n");
            sent = rtspOptions;
        } else if (m_auth.scheme() != CRtspClientAuth::schemeDigest) {
            // Kept for every later request of the session.
            RtspExtraHeader header;
            header.name = "Authorization";
            header.value = value;
            m_exchange.extraHeaders.push_back(header);
        }
    }
    // Counted before the sending, so the handling of the next refusal already sees this attempt.
    ++m_tries;
    return static_cast<int>(send_method_request(sent));
}

// A null password is taken as an empty one, while a null user is refused and leaves the former
// credentials in place.
int CRtspClientSessionImpl::SetAuthrization(const char* user, const char* password)
{
    if (user == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::SetAuthrization >>> invalid parameter.\n");
        return -1;
    }
    Infra::CGuard guard(m_exchangeLock);
    m_auth.setUserInfo(user, password == nullptr ? "" : password);
    return 0;
}

// Returns 1 when the status is not a redirect handled here, and the caller goes on with the
// response. 0 means it was dealt with, including the failures already told to the owner, and -1
// that the session state could not be reset.
int CRtspClientSessionImpl::redirect(int status)
{
    if (status != 301 && status != 302) {
        return 1;
    }
    std::string url;
    TraceCallback trace;
    {
        // The target is copied out now because session_reset replaces the whole of m_exchange. It
        // is cut to 255 characters.
        Infra::CGuard guard(m_exchangeLock);
        url = m_exchange.url.substr(0, 255);
        trace = m_traceCallback;
    }
    int owner = 0;
    {
        Infra::CGuard guard(m_ownerLock);
        owner = m_ownerId;
    }
    if (owner == 0) {
        SESSION_LOG(Warn, "redirect failed! \n");
        return 0;
    }
    // Held from the count to the end of Init, so two redirects cannot mix their resets and starts.
    std::lock_guard<std::recursive_mutex> round(m_roundLock);
    // Without a limit two servers that redirect to each other keep the session going round for ever.
    if (++m_redirects > maxRedirects) {
        SESSION_LOG(Error, "redirect fail! more than %d redirects, url:%s\n", maxRedirects,
            CRtspUrlParser::redacted(url).c_str());
        failOwner(failRedirect);
        return 0;
    }
    if (session_reset() != 0) {
        SESSION_LOG(Error, "redirect failed! \n");
        return -1;
    }
    // Must run before Init, while m_serverUrl still names the server that the credentials were
    // meant for.
    keepCredentialsFor(url);
    m_redirecting = true;
    // The transport drops what it made for the old server.
    resetTransport();
    if (Init(owner, url.c_str(), -1, 1, trace) != 0) {
        SESSION_LOG(Error, "redirect fail! url:%s\n", CRtspUrlParser::redacted(url).c_str());
        failOwner(failRedirect);
    }
    return 0;
}

// Brings the request state and the exchange back to their start for a new server. A request state
// that reports S_FINISH refuses this, and nothing in the exchange is changed then. Credentials and
// the kept challenge are not touched; redirect decides on them separately.
int CRtspClientSessionImpl::session_reset()
{
    if (m_requestState.reset() == CRtspState::S_FINISH) {
        SESSION_LOG(Error, "session_reset failed. \n");
        return -1;
    }
    Infra::CGuard guard(m_exchangeLock);
    // What was asked for the session stays: the extra headers of every
    // request and of each method.
    RtspInfo fresh = initialExchange();
    fresh.extraHeaders = m_exchange.extraHeaders;
    fresh.options.extraHeaders = m_exchange.options.extraHeaders;
    fresh.announce.extraHeaders = m_exchange.announce.extraHeaders;
    fresh.describe.extraHeaders = m_exchange.describe.extraHeaders;
    fresh.play.extraHeaders = m_exchange.play.extraHeaders;
    fresh.record.extraHeaders = m_exchange.record.extraHeaders;
    fresh.pause.extraHeaders = m_exchange.pause.extraHeaders;
    fresh.teardown.extraHeaders = m_exchange.teardown.extraHeaders;
    fresh.parameter.extraHeaders = m_exchange.parameter.extraHeaders;
    fresh.useContentBase = m_exchange.useContentBase;
    // Replies, track set-ups and the URL of the former server go with this assignment; whatever
    // must survive has to be copied into fresh above it.
    m_exchange = fresh;
    m_nextCseq = 1;
    return 0;
}

// Keeps the credentials only when both addresses can be read and are equal. A URL that yields no
// address counts as another server, so doubt leads to dropping them.
void CRtspClientSessionImpl::keepCredentialsFor(const std::string& url)
{
    Infra::CGuard guard(m_exchangeLock);
    NetFramework::CSockAddrStorage former;
    NetFramework::CSockAddrStorage next;
    // The new URL may carry credentials of its own, which are cut off before its address is read.
    if (CRtspParser::getUrlAddress(m_serverUrl.c_str(), former) == 0
        && CRtspParser::getUrlAddress(splitCredentials(url.c_str()).url.c_str(), next) == 0 && former == next) {
        return;
    }
    // Kept, the user's credentials would go to a host the redirect named, not the user.
    m_auth = CRtspClientAuth();
    m_challenge.clear();
    dropAuthorization();
}

} // namespace StreamApp
} // namespace Orvik
