/*
 * Builds the Authorization value with which an RTSP client answers a server's challenge. A header
 * offering several is split by challengesOf, strongestOf picks one, and setWwwAuthenticate stores
 * it. GetAuthorization then encodes user and password for Basic, or for Digest rereads the fields,
 * computes the response in auth_digest and writes the parameters out. Method and URI are hashed
 * into a Digest response, so both must be set for the request about to be sent before
 * GetAuthorization is called. The parse clears m_nc and m_cnonce and auth_digest fills them, in
 * that order.
 */
#include "streamapp/authcenter/RtspClientAuth.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "base/Infra3/Print.h"
#include "base/Utils/Base64.h"
#include "base/Utils/Md5.h"
#include "streamapp/rtsp/RtspDefine.h"

#define AUTH_LOG(format, ...)                                                                                          \
    ::Orvik::Infra::printLog(::Orvik::Infra::printLevelWarn, "Unknown", "RtspClientAuth", __FUNCTION__, __LINE__, "",  \
        format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

const size_t maxSchemeWord = 127;
const size_t maxBasicPair = 1023;

std::string md5Hex(const std::string& text)
{
    Utils::CMd5 md5;
    md5.update(text.data(), text.size());
    char hash[32];
    md5.hex(hash);
    return std::string(hash, sizeof(hash));
}

std::string hex8(uint32_t value)
{
    // Eight digits and the terminator: 1 gives "00000001".
    char text[9];
    snprintf(text, sizeof(text), "%08x", value);
    return text;
}

bool equalNoCase(const std::optional<std::string>& field, const char* word)
{
    return field && strcasecmp(field->c_str(), word) == 0;
}

// name="value": the value runs to the next double quote, or to the end.
std::optional<std::string> quotedField(const std::string& challenge, const char* name)
{
    std::string marker = std::string(name) + "=\"";
    size_t at = challenge.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    size_t start = at + marker.size();
    size_t end = challenge.find('"', start);
    return challenge.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// One alternative of a qop list: auth when offered, else auth-int.
void chooseQop(std::optional<std::string>& qop)
{
    if (!qop || qop->find(',') == std::string::npos) {
        return;
    }
    std::vector<std::string> offered;
    size_t start = 0;
    for (size_t comma = 0; comma != std::string::npos; start = comma + 1) {
        comma = qop->find(',', start);
        std::string word = qop->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = word.find_first_not_of(" \t");
        size_t last = word.find_last_not_of(" \t");
        offered.push_back(first == std::string::npos ? std::string() : word.substr(first, last - first + 1));
    }
    // Preference is the outer loop, so the server's order does not count: "auth-int, auth" gives
    // auth. The word is stored as the server spelt it, and both the hash and the qop parameter use
    // that spelling, so they agree.
    for (const char* preferred : { "auth", "auth-int" }) {
        for (const std::string& word : offered) {
            if (strcasecmp(word.c_str(), preferred) == 0) {
                qop = word;
                return;
            }
        }
    }
}

void appendItem(std::string& value, const char* name, const std::string& text)
{
    value += std::string(name) + "=\"" + text + "\"";
}

} // namespace

CRtspClientAuth::CRtspClientAuth()
{
    std::random_device device;
    // Eight draws feed the seed instead of one, so the generator can start from far more states
    // than a single 32-bit value allows.
    std::seed_seq seed { device(), device(), device(), device(), device(), device(), device(), device() };
    m_random.seed(seed);
}

void CRtspClientAuth::setUserInfo(const std::string& user, const std::string& password)
{
    m_user = user;
    m_password = password;
}

void CRtspClientAuth::setUri(const std::string& uri) { m_uri = uri; }

void CRtspClientAuth::setMethod(int method)
{
    switch (method) {
    case rtspDescribe:
    case rtspSetup:
    case rtspPlay:
    case rtspPause:
    case rtspTeardown:
    case rtspSetParameter:
    case rtspGetParameter:
        m_method = rtspMethodName(method);
        break;
    default:
        m_method = rtspMethodName(rtspOptions);
        break;
    }
}

void CRtspClientAuth::setWwwAuthenticate(const std::string& challenge)
{
    // The fields are not read yet; GetAuthorization does that. The first word alone decides the
    // scheme, and the parse takes the first match of each name, so a header with several
    // challenges has to be reduced to one beforehand.
    m_wwwAuthenticate = challenge;
    m_scheme = schemeOf(challenge);
}

std::vector<std::string> CRtspClientAuth::challengesOf(const std::string& header)
{
    // A challenge starts at the beginning or after a comma outside quotes
    // with a word that no '=' follows: after a comma, "realm=..." goes on
    // the challenge, "Digest realm=..." begins the next one.
    static const char separators[] = " \t,=\"";
    std::vector<std::string> challenges;
    size_t start = header.find_first_not_of(" \t,");
    bool quoted = false;
    for (size_t at = start; start != std::string::npos && at < header.size(); ++at) {
        char c = header[at];
        if (quoted) {
            // The escaped character is stepped over, so an escaped quote does not end the quoted
            // text and the commas after it still split nothing.
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (c != ',') {
            continue;
        }
        size_t word = header.find_first_not_of(" \t,", at);
        if (word == std::string::npos) {
            break;
        }
        size_t wordEnd = header.find_first_of(separators, word);
        size_t next = wordEnd == std::string::npos ? std::string::npos : header.find_first_not_of(" \t", wordEnd);
        // In Basic realm="a", Digest realm="b" the comma is at 15 and the next word at 17. That
        // word ends at 23 and is followed by the r of realm, not by '=', so characters 0 to 14
        // become a challenge and a new one starts at 17. For a comma followed by nonce="x" the
        // next character is '=', so the current challenge goes on. An empty word, where a quote or
        // '=' comes first, starts nothing.
        if (wordEnd != word && (next == std::string::npos || header[next] != '=')) {
            std::string challenge = header.substr(start, at - start);
            challenge.erase(challenge.find_last_not_of(" \t,") + 1);
            challenges.push_back(challenge);
            start = word;
            // The loop's own step adds 1, so scanning resumes on the first character of the new
            // word.
            at = word - 1;
        }
    }
    if (start != std::string::npos && start < header.size()) {
        std::string challenge = header.substr(start);
        // A header holding just a line end trims to nothing here, and the test below keeps it out
        // of the result.
        challenge.erase(challenge.find_last_not_of(" \t,\r\n") + 1);
        if (!challenge.empty()) {
            challenges.push_back(challenge);
        }
    }
    return challenges;
}

std::string CRtspClientAuth::strongestOf(const std::vector<std::string>& challenges)
{
    const std::string* digest = nullptr;
    const std::string* basic = nullptr;
    for (const std::string& challenge : challenges) {
        int scheme = schemeOf(challenge);
        if (scheme == schemeDigest) {
            // The trial parse writes to members, so it needs an object of its own in this static
            // method.
            CRtspClientAuth reader;
            reader.setWwwAuthenticate(challenge);
            if (reader.parse_auth_diget_header()) {
                return challenge;
            }
            digest = digest == nullptr ? &challenge : digest;
        } else if (scheme == schemeBasic) {
            basic = basic == nullptr ? &challenge : basic;
        }
    }
    // A Digest challenge that failed the trial parse still outranks Basic. GetAuthorization then
    // fails on it, and the password is not sent in mere Base64 to a server that also offered
    // Digest.
    if (digest != nullptr) {
        return *digest;
    }
    if (basic != nullptr) {
        return *basic;
    }
    return challenges.empty() ? std::string() : challenges.front();
}

int CRtspClientAuth::schemeOf(const std::string& challenge)
{
    size_t start = challenge.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return schemeUnknown;
    }
    size_t end = challenge.find_first_of(" \t\r\n", start);
    // When no blank follows the word, end is npos and the difference is huge, so the limit of 127
    // applies and substr stops at the end of the text. "Digest realm" gives 6 - 0, the word
    // "Digest".
    std::string word = challenge.substr(start, std::min(end - start, maxSchemeWord));
    if (strcasecmp(word.c_str(), "BASIC") == 0) {
        return schemeBasic;
    }
    if (strcasecmp(word.c_str(), "DIGEST") == 0) {
        return schemeDigest;
    }
    return schemeUnknown;
}

bool CRtspClientAuth::GetAuthorization(std::string& value)
{
    if (m_user.empty()) {
        AUTH_LOG("%s:%d user info not set, error.\n", __FUNCTION__, __LINE__);
        return false;
    }
    value.clear();
    m_scheme = schemeOf(m_wwwAuthenticate);
    if (m_scheme == schemeBasic) {
        // The pair is cut at 1023 bytes before encoding. User u and password p make "u:p", which
        // encodes to dTpw.
        std::string pair = (m_user + ":" + m_password).substr(0, maxBasicPair);
        std::vector<char> encoded(Utils::base64EncodedSize(pair.size()));
        Utils::encodeBase64(
            encoded.data(), reinterpret_cast<const uint8_t*>(pair.data()), static_cast<int32_t>(pair.size()));
        value = std::string("Basic ") + encoded.data();
        return true;
    }
    if (m_scheme != schemeDigest) {
        AUTH_LOG("%s:%d WWWAuthenticate info error:%s\n", __FUNCTION__, __LINE__, m_wwwAuthenticate.c_str());
        return false;
    }
    if (!parse_auth_diget_header()) {
        return false;
    }
    // The substitute is chosen before hashing, so the uri parameter shows the same text that went
    // into the response.
    std::string uri = m_uri.empty() ? "/" : m_uri;
    std::string response = auth_digest(m_method, uri, m_fields, m_user, m_password);
    if (response.empty()) {
        return false;
    }
    value = "Digest ";
    appendItem(value, "username", m_user);
    value += ", ";
    appendItem(value, "realm", *m_fields.realm);
    value += ", ";
    appendItem(value, "nonce", *m_fields.nonce);
    value += ", ";
    appendItem(value, "uri", uri);
    value += ", ";
    appendItem(value, "response", response);
    // This must come after auth_digest, which makes the cnonce. It is still empty when neither qop
    // nor MD5-sess asked for one, and the parameter is then left out.
    const std::optional<std::string> cnonce = m_cnonce.empty() ? std::nullopt : std::optional<std::string>(m_cnonce);
    const std::pair<const char*, const std::optional<std::string>*> optional[] = {
        { "algorithm", &m_fields.algorithm },
        { "cnonce", &cnonce },
        { "opaque", &m_fields.opaque },
        { "qop", &m_fields.qop },
    };
    bool anyOptional = m_nc != 0;
    for (const auto& item : optional) {
        anyOptional = anyOptional || *item.second;
    }
    if (anyOptional) {
        value += ", ";
    }
    // Each item brings its own separator, so nc can follow directly: with qop "auth" and no
    // algorithm or opaque, the tail is cnonce="...", qop="auth", nc=00000001.
    for (const auto& item : optional) {
        if (*item.second) {
            appendItem(value, item.first, **item.second);
            value += ", ";
        }
    }
    if (m_nc != 0) {
        // Unquoted as RFC 2617 writes it: a server that reads the count as the RFC says refuses a quoted one.
        value += "nc=" + hex8(m_nc);
    }
    return true;
}

bool CRtspClientAuth::parse_auth_diget_header()
{
    // Resetting count and cnonce gives each new Digest answer a fresh cnonce with nc 1; if they
    // were left over, countCnonce would keep the old pair.
    m_fields = DigestFields();
    m_nc = 0;
    m_cnonce.clear();
    m_sessionHa1.clear();
    m_fields.realm = quotedField(m_wwwAuthenticate, "realm");
    m_fields.domain = quotedField(m_wwwAuthenticate, "domain");
    m_fields.nonce = quotedField(m_wwwAuthenticate, "nonce");
    m_fields.opaque = quotedField(m_wwwAuthenticate, "opaque");
    m_fields.stale = quotedField(m_wwwAuthenticate, "stale");
    m_fields.algorithm = quotedField(m_wwwAuthenticate, "algorithm");
    m_fields.qop = quotedField(m_wwwAuthenticate, "qop");
    chooseQop(m_fields.qop);
    // GetAuthorization dereferences realm and nonce without a test of its own and relies on this
    // one.
    if (!m_fields.realm || !m_fields.nonce) {
        AUTH_LOG("%s:%d invalid auth from svr:%s\n", __FUNCTION__, __LINE__, m_wwwAuthenticate.c_str());
        return false;
    }
    if (m_fields.algorithm && !equalNoCase(m_fields.algorithm, "MD5") && *m_fields.algorithm != "MD5-sess") {
        AUTH_LOG("%s:%d invalid auth from algorithm svr:%s\n", __FUNCTION__, __LINE__, m_wwwAuthenticate.c_str());
        return false;
    }
    return true;
}

std::string CRtspClientAuth::auth_digest(const std::string& method, const std::string& uri, const DigestFields& fields,
    const std::string& user, const std::string& password)
{
    if (!fields.realm) {
        AUTH_LOG("%s:%d Digest Authentication: Mandatory 'realm' value not available", __FUNCTION__, __LINE__);
        return std::string();
    }
    const std::string nonce = fields.nonce.value_or(std::string());
    // Acts once per parse. MD5-sess and qop may both call it, and the second call must keep the
    // cnonce already hashed into ha1, or the server could not reproduce the response from the one
    // cnonce it is sent.
    auto countCnonce = [this] {
        if (m_cnonce.empty() && m_nc == 0) {
            m_cnonce = makeCnonce();
            m_nc = 1;
        }
    };
    std::string ha1 = md5Hex(user + ":" + *fields.realm + ":" + password);
    if (equalNoCase(fields.algorithm, "MD5-sess")) {
        countCnonce();
        ha1 = md5Hex(ha1 + ":" + nonce + ":" + m_cnonce);
        m_sessionHa1 = ha1;
    }
    std::string target = uri.empty() ? "/" : uri;
    std::string a2 = method.empty() ? target : method + ":" + target;
    // auth-int covers the message body as well; the hash of an empty text stands for it here.
    if (equalNoCase(fields.qop, "auth-int")) {
        a2 += ":" + md5Hex(std::string());
    }
    std::string ha2 = md5Hex(a2);
    if (equalNoCase(fields.qop, "auth") || equalNoCase(fields.qop, "auth-int")) {
        countCnonce();
        return md5Hex(ha1 + ":" + nonce + ":" + hex8(m_nc) + ":" + m_cnonce + ":" + *fields.qop + ":" + ha2);
    }
    return md5Hex(ha1 + ":" + nonce + ":" + ha2);
}

std::string CRtspClientAuth::makeCnonce()
{
    if (m_cnonceSource) {
        return m_cnonceSource();
    }
    // Random, not the microsecond counter: a server that guesses it could precompute what the cnonce is there to spoil.
    uint64_t draw = m_random();
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        // Shifting takes the lowest byte first whatever the machine's byte order: a draw of 0x0102
        // starts with the bytes 2 and 1.
        bytes[i] = static_cast<uint8_t>(draw >> (8 * i));
    }
    return md5Hex(std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

} // namespace StreamApp
} // namespace Orvik
