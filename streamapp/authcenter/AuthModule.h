// The server's authentication modules: one per session, it gives the
// challenge of a 401 answer and verifies what a client sends by logging in
// to the host's "UserManager", whose logged-in client then answers whether
// the user may see the requested channel, live or recorded. CAuthModule is
// the module of auth type None and the base of Basic, Digest and Alter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Orvik {
namespace Manager {
struct LoginRequest;
}
namespace StreamApp {

struct AuthHeader {
    std::string name;
    std::string value;
};

// What a request asks to see: the channel of its URL (-1 when the URL names
// none) and whether it is live or playback (neither: both false).
struct AuthStream {
    int32_t channel = -1;
    bool live = false;
    bool playback = false;
    bool operator==(const AuthStream& other) const
    {
        return channel == other.channel && live == other.live && playback == other.playback;
    }
};

// The stream of a request text: the URL from "rtsp://" up to a CR, LF, ";",
// "," or blank; "realmonitor" (any case) is live, else "playback" is
// playback; "channel=" followed by a decimal number that ends the URL or is
// followed by "&" gives the channel. false when the text holds no URL.
bool authStreamOf(const char* request, AuthStream& stream);

// The stream a request asks for as the server's host procedures see it: the
// URL of the request line mapped by the host's source-type procedure (else
// its URL map) and read by the host's URL parser when it has one (then
// hostParsed is set), else by authStreamOf. false (logged) when the URL
// gives nothing; the stream stays unknown.
bool requestStreamOf(const char* request, AuthStream& stream, bool& hostParsed);

class IAuthModule {
public:
    // maxFailedLogins: failed logins in a row after which a connection is
    // closed, so that passwords cannot be guessed at the network's pace.
    enum { maxChallenges = 3, maxFailedLogins = 5 };
    enum VerifyResult { verifyAccepted = 0, verifyLoginFailed = 1, verifyRightDenied = 2, verifyChannelUnknown = 3 };

    virtual ~IAuthModule() = default;
    // 1 when a challenge must be sent (count pairs filled), 0 when the client needs none.
    virtual int getChallenge(AuthHeader headers[maxChallenges], int& count) = 0;
    // A VerifyResult.
    virtual int verify(const char* credentials, const char* clientAddress) = 0;
    // Reads what the request asks for; each request of a session is given
    // before its credentials are verified.
    virtual int setRequest(const char* request, int length) = 0;
    virtual void release() = 0;
    virtual int setChannelAuth(int flag) = 0;
};

// One session's thread at a time (the session serialises its requests).
class CAuthModule : public IAuthModule {
public:
    enum AccountType { accountOnvif = 0, accountRtspClient = 1 };
    // Login results.
    enum { loginAccepted = 0, loginFailed = -1, loginRightDenied = -2, loginChannelUnknown = -3 };

    // authType: 0 None, 1 Basic, 2 Digest, 3 Alter; null (logged) for any
    // other type or an account type above 1.
    static IAuthModule* create(int authType, int accountType);

    explicit CAuthModule(int accountType);
    ~CAuthModule() override = default;

    int getChallenge(AuthHeader headers[maxChallenges], int& count) override;
    int verify(const char* credentials, const char* clientAddress) override;
    int setRequest(const char* request, int length) override;
    void release() override;
    int setChannelAuth(int flag) override;
    // From now on every request asks for this stream: the session's, fixed
    // by its DESCRIBE (whose later URLs, the tracks', need not map).
    virtual void fixStream(const AuthStream& stream, bool hostParsed);

    // The login result mapped to a VerifyResult.
    static int verifyResultOf(int loginResult);

protected:
    // Reads the request's stream and its request-line URI.
    int readRequest(const char* request, int length);
    // Logs in with the request's texts (the account fields and the client
    // address filled here) and checks the right to the request's stream.
    int login(Manager::LoginRequest& request, bool onvifAccount);
    void noteClientAddress(const char* clientAddress);

    int32_t m_accountType;
    std::string m_clientAddress;
    bool m_channelAuth = true;
    AuthStream m_stream;
    // The host's URL parser read m_stream.
    bool m_hostParsed = false;
    bool m_streamFixed = false;
    AuthStream m_fixedStream;
    bool m_fixedHostParsed = false;
    // The URI of the request line, which a Digest answer must name.
    std::string m_requestUri;
};

// Base64 credentials "user:password" as Basic and "authbasic=" carry them:
// false (logged) when they do not decode to more than 0 and at most 1023
// bytes with a colon.
bool decodeBasicCredentials(const std::string& encoded, std::string& user, std::string& password);

// Characters of Base64 text a Basic credential is read to.
constexpr size_t basicTextLimit = 511;

// The Basic credentials of a credentials text: the value after "Basic "
// (any case, anywhere), else after "authbasic=", up to "&", a blank, CR or
// LF and at most basicTextLimit characters. false when the text holds
// neither.
bool basicCredentialsOf(const char* credentials, std::string& encoded);

// A credentials text for a log line: its scheme word and "***".
std::string maskedCredentials(const char* credentials);

} // namespace StreamApp
} // namespace Orvik
