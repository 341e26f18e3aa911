/*
 * Converts signalling messages between SignalRecord and HTTP-shaped text, and makes and checks
 * their WSSE digests. Outgoing, fillRequestRecord or fillResponseRecord clears and fills a record
 * and serializeSignal writes it to the caller's buffer; incoming, parseSignal clears a record,
 * then reads first line, headers and body position. The record's body pointer refers to text owned
 * by the caller, which must outlive it. Texts longer than their field are cut without an error, so
 * signing works on the cut values, the same ones that go on the wire.
 */
#include "tunnel/P2PSDK/SignalRecord.h"

#include <openssl/rand.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/Infra3/Time.h"
#include "base/Utils/Sha1.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

namespace {

// Affects only the method names written out; parseFirstLine takes the plain and the prefixed
// spelling whatever its value.
std::atomic<bool> methodPrefix(false);

const char* const wsseRealm = "VXP2P";
const size_t maxDigestInput = 255;

// Copies at most width - 1 bytes of [text, text + length) and terminates.
void copyField(char* field, size_t width, const char* text, size_t length)
{
    // width must be at least 1, or width - 1 wraps round. A 40-byte text in a 32-byte field keeps
    // its first 31 bytes.
    size_t n = length < width - 1 ? length : width - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

template <size_t N>
void copyField(char (&field)[N], const std::string& text)
{
    copyField(field, N, text.data(), text.size());
}

// A decimal value of at most 1024 characters, clamped to int32.
int32_t decimalOf(const char* text, size_t length)
{
    char digits[1025];
    copyField(digits, sizeof(digits), text, length);
    // strtoll gives 0 for text without a leading number and saturates on overflow, so "4294967296"
    // ends as 2147483647 here instead of wrapping to 0 in the cast.
    long long value = std::strtoll(digits, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Where the "\r\n" of the line starting at from lies, or null.
const char* lineEnd(const char* from, const char* end)
{
    // Stopping one byte early keeps p[1] inside the text. A lone "\n" does not end a line, and
    // neither does a "\r" in the last byte.
    for (const char* p = from; p + 1 < end; ++p) {
        if (p[0] == '\r' && p[1] == '\n') {
            return p;
        }
    }
    return nullptr;
}

bool sameName(const char* name, const char* known)
{
    return strcasecmp(name, known) == 0;
}

// Splits the value at white space, then each piece into name and content. The piece
// Username="bob", becomes Username= bob once quotes and commas turn into spaces, so the names
// compared below keep their "=". Names that match none of the four are ignored.
void parseWsseValue(SignalRecord* record, const char* value, size_t length)
{
    std::string text(value, length);
    std::istringstream in(text);
    std::vector<std::string> tokens;
    std::string token;
    while (in >> token) {
        tokens.push_back(token.substr(0, 63));
    }
    // The scheme word and four pairs make five pieces. A space inside a value, or a missing one
    // between pairs, changes the count and leaves all the credential fields empty, although
    // parseHeader has already set wsse.
    if (tokens.size() != 5) {
        return;
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
        std::string& t = tokens[i];
        for (size_t k = 1; k < t.size(); ++k) {
            if (t[k] == '"' || t[k] == ',') {
                t[k] = ' ';
            }
        }
        std::istringstream pair(t);
        std::string name;
        std::string content;
        pair >> name >> content;
        if (sameName(name.c_str(), "Username=")) {
            copyField(record->username, content);
        } else if (sameName(name.c_str(), "PasswordDigest=")) {
            copyField(record->passwordDigest, content);
        } else if (sameName(name.c_str(), "Nonce=")) {
            copyField(record->nonce, content);
        } else if (sameName(name.c_str(), "Created=")) {
            copyField(record->created, content);
        }
    }
}

// Stores the headers the record has a field for and skips the others, as well as lines without a
// colon. Names match without regard to case, and a repeated header overwrites the earlier value.
void parseHeader(SignalRecord* record, const char* line, const char* end)
{
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(end - line)));
    if (colon == nullptr) {
        return;
    }
    char name[33];
    copyField(name, sizeof(name), line, static_cast<size_t>(colon - line));
    // One space after the colon is usual, not required; the value never
    // starts past the line end.
    const char* value = colon + 1;
    if (value < end && *value == ' ') {
        ++value;
    }
    size_t length = static_cast<size_t>(end - value);
    // The cap matches the 1025-byte buffer in decimalOf, which leaves one byte for the terminator.
    if (length > 1024) {
        length = 1024;
    }
    if (sameName(name, "Content-type")) {
        copyField(record->contentType, sizeof(record->contentType), value, length);
    } else if (sameName(name, "Content-length")) {
        record->contentLength = decimalOf(value, length);
    } else if (sameName(name, "Host")) {
        copyField(record->host, sizeof(record->host), value, length);
    } else if (sameName(name, "X-RTPV")) {
        copyField(record->version, sizeof(record->version), value, length);
    } else if (sameName(name, "CSeq")) {
        record->cseq = decimalOf(value, length);
    } else if (sameName(name, "Date")) {
        copyField(record->date, sizeof(record->date), value, length);
    } else if (sameName(name, "X-WSSE")) {
        record->wsse = 1;
        parseWsseValue(record, value, length);
    }
}

// Needs two spaces in the line: "HTTP/1.1 200 OK" gives status 200 and reason "OK", while
// "HTTP/1.1 200" with nothing after it is refused. The reason runs to the line end, so it may hold
// spaces itself.
bool parseFirstLine(SignalRecord* record, const char* line, const char* end)
{
    const char* first = static_cast<const char*>(std::memchr(line, ' ', static_cast<size_t>(end - line)));
    if (first == nullptr) {
        return false;
    }
    const char* second = static_cast<const char*>(std::memchr(first + 1, ' ', static_cast<size_t>(end - first - 1)));
    if (second == nullptr) {
        return false;
    }
    size_t tokenLength = static_cast<size_t>(first - line);
    if (tokenLength > 32) {
        tokenLength = 32;
    }
    size_t secondLength = static_cast<size_t>(second - first - 1);
    if (secondLength > 1024) {
        secondLength = 1024;
    }
    if (tokenLength >= 4 && std::strncmp(line, "HTTP", 4) == 0) {
        record->type = signalResponse;
        record->status = decimalOf(first + 1, secondLength);
        copyField(record->reason, sizeof(record->reason), second + 1, static_cast<size_t>(end - second - 1));
        return true;
    }
    bool get = (tokenLength <= 3 && std::strncmp(line, "GET", tokenLength) == 0) ||
               (tokenLength <= 5 && std::strncmp(line, "VXGET", tokenLength) == 0);
    record->type = get ? signalGet : signalPost;
    copyField(record->path, sizeof(record->path), first + 1, secondLength);
    return true;
}

// Appends to the buffer; false when it does not fit.
bool appendText(char* buffer, int size, int& used, const char* format, ...) __attribute__((format(printf, 4, 5)));
bool appendText(char* buffer, int size, int& used, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer + used, static_cast<size_t>(size - used), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, without the terminator. With 10 bytes
    // free, a 10-character text would lose its last character, so equality counts as not fitting;
    // used then stays as it was.
    if (n < 0 || n >= size - used) {
        return false;
    }
    used += n;
    return true;
}

int64_t currentSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// Hashes nonce, created and secret joined without separators, in that order; both sides must join
// them alike to get the same digest. The 20 hash bytes become 28 Base64 characters and a
// terminator, so digest must hold at least 29 bytes.
bool digestOf(const SignalRecord& record, const std::string& password, char* digest)
{
    std::string secret;
    // With a realm the secret is "realm:username:password", without one it is the bare password.
    // The realm is not sent, so parseSignal leaves it empty and a verifier has to set it before
    // checking a digest made with one.
    if (record.realm[0] != '\0') {
        secret = std::string(record.realm) + ":" + record.username + ":" + password;
    } else {
        secret = password;
    }
    std::string input = std::string(record.nonce) + record.created + secret;
    if (input.size() > maxDigestInput) {
        NAT_LOG(NATTraver::logError, "password of user <%s> too long to sign: digest input %zu > %zu characters\n",
                record.username, input.size(), maxDigestInput);
        return false;
    }
    unsigned char hash[Utils::CSha1::Sha1HashSize];
    Utils::CSha1 sha;
    sha.update(input.data(), input.size());
    sha.final(hash, sizeof(hash));
    base64Encode(hash, sizeof(hash), digest);
    return true;
}

} // namespace

void setSignalMethodPrefix(bool on)
{
    methodPrefix.store(on);
}

const char* signalMethodName(int type)
{
    if (methodPrefix.load()) {
        return type == signalGet ? "VXGET" : "VXPOST";
    }
    return type == signalGet ? "GET" : "POST";
}

// Writes the first line, the headers whose fields are filled, a blank line and the body. Each
// append runs only while ok holds, so the first one that does not fit ends the writing and the
// result is -1, with a partial text left in the buffer.
int serializeSignal(const SignalRecord* record, char* buffer, int size)
{
    if (record == nullptr || buffer == nullptr || size <= 0) {
        return -1;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    int used = 0;
    bool response = record->type == signalResponse;
    bool ok = response ? appendText(buffer, size, used, "HTTP/1.1 %d %s\r\n", record->status, record->reason)
                       : appendText(buffer, size, used, "%s %s HTTP/1.1\r\n", signalMethodName(record->type),
                                    record->path);
    if (ok && record->host[0] != '\0') {
        ok = appendText(buffer, size, used, "Host: %s\r\n", record->host);
    }
    if (ok && record->version[0] != '\0') {
        ok = appendText(buffer, size, used, "X-RTPV: %s\r\n", record->version);
    }
    if (ok && record->date[0] != '\0') {
        ok = appendText(buffer, size, used, "Date: %s\r\n", record->date);
    }
    ok = ok && appendText(buffer, size, used, "CSeq: %d\r\n", record->cseq);
    if (ok && record->wsse != 0 && response) {
        ok = appendText(buffer, size, used, "WWW-Authenticate: WSSE realm=\"pelmor\", profile=\"UsernameToken\"\r\n");
        // A challenge without its own Date sends created in that header. This is the value
        // clockDeltaFrom401 reads on the client's side.
        if (ok && record->date[0] == '\0') {
            ok = appendText(buffer, size, used, "Date: %s\r\n", record->created);
        }
    }
    if (ok && record->wsse != 0 && !response) {
        ok = appendText(buffer, size, used, "Authorization: WSSE profile=\"UsernameToken\"\r\n") &&
             appendText(buffer, size, used,
                        "X-WSSE: UsernameToken Username=\"%s\", PasswordDigest=\"%s\", Nonce=\"%s\", Created=\"%s\"\r\n",
                        record->username, record->passwordDigest, record->nonce, record->created);
    }
    if (ok && record->contentLength > 0) {
        ok = appendText(buffer, size, used, "Content-Type: %s\r\n", record->contentType);
    }
    // A POST states its length even when it is 0; other types do so only when a body follows.
    if (ok && ((record->type == signalPost) || record->contentLength > 0)) {
        ok = appendText(buffer, size, used, "Content-Length: %d\r\n", record->contentLength);
    }
    ok = ok && appendText(buffer, size, used, "\r\n");
    int content = record->contentLength > 0 ? record->contentLength : 0;
    // The body may fill the buffer to its last byte, which leaves no terminator, so callers must
    // go by the returned length.
    if (!ok || content > size - used || (content > 0 && record->body == nullptr)) {
        return -1;
    }
    if (content > 0) {
        std::memcpy(buffer + used, record->body, static_cast<size_t>(content));
    }
    return used + content;
}

// Reads lines until an empty one, then takes contentLength bytes as the body. "HTTP/1.1 200 OK",
// "CSeq: 7" and the blank line take 17 + 9 + 2 bytes, so headerLength is 28. The body pointer
// points into data, and bytes after the body are not counted in the result.
int parseSignal(SignalRecord* record, const char* data, int length)
{
    if (record == nullptr || data == nullptr || length <= 0) {
        return -1;
    }
    std::memset(record, 0, sizeof(*record));
    const char* end = data + length;
    const char* line = data;
    const char* stop = lineEnd(line, end);
    if (stop == nullptr || !parseFirstLine(record, line, stop)) {
        return -1;
    }
    for (;;) {
        line = stop + 2;
        stop = lineEnd(line, end);
        if (stop == nullptr) {
            return -1;
        }
        if (stop == line) {
            break;
        }
        parseHeader(record, line, stop);
    }
    record->headerLength = static_cast<int32_t>(stop + 2 - data);
    record->body = stop + 2;
    // A negative length would pass the next test and make the result smaller than the headers.
    if (record->contentLength < 0) {
        return -1;
    }
    // The headers are already in the record at this point, so after -2 they can still be read.
    if (length - record->headerLength < record->contentLength) {
        return -2;
    }
    return record->headerLength + record->contentLength;
}

int signalZoneOffset()
{
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // timegm reads the local fields as if they were UTC, so the difference is the zone's offset in
    // seconds, positive to the east: at +08:00 it is 28800.
    return static_cast<int>(timegm(&local) - now);
}

int formatSignalDate(char* buffer, int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    localtime_r(&t, &local);
    char stamp[24];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
    int offset = signalZoneOffset();
    if (offset == 0) {
        return std::snprintf(buffer, 32, "%sZ", stamp);
    }
    // The sign is in the format string, so the digits come from the absolute offset: 19800 gives
    // "+05:30" and -12600 gives "-03:30". The text is at most 25 characters for such offsets,
    // within the 32 bytes.
    int absolute = offset < 0 ? -offset : offset;
    return std::snprintf(buffer, 32, offset > 0 ? "%s+%02d:%02d" : "%s-%02d:%02d", stamp, absolute / 3600,
                         absolute % 3600 / 60);
}

int64_t parseSignalDate(const char* text)
{
    // 19 characters of date and time plus at least a one-character zone such as "Z" are required.
    // Shorter or unreadable text gives 0.
    if (text == nullptr || std::strlen(text) < 20) {
        return 0;
    }
    struct tm fields;
    std::memset(&fields, 0, sizeof(fields));
    char head[20];
    copyField(head, sizeof(head), text, 19);
    if (std::sscanf(head, "%d-%d-%dT%d:%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday, &fields.tm_hour,
                    &fields.tm_min, &fields.tm_sec) != 6) {
        return 0;
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    int64_t seconds = static_cast<int64_t>(timegm(&fields));
    const char* zone = text + 19;
    int hours = 0;
    int minutes = 0;
    // Only a six-character zone such as "+08:00" shifts the result; with any other, "Z" included,
    // the fields count as UTC. East is ahead of UTC, so its offset is subtracted: 10:00:00+08:00
    // becomes 02:00:00 UTC.
    if (std::strlen(zone) == 6 && std::sscanf(zone + 1, "%d:%d", &hours, &minutes) == 2) {
        int64_t offset = (static_cast<int64_t>(hours) * 60 + minutes) * 60;
        if (zone[0] == '+') {
            seconds -= offset;
        } else if (zone[0] == '-') {
            seconds += offset;
        }
    }
    return seconds;
}

// username, nonce, created and, where used, realm must be set before the call, since the digest
// covers them. On failure passwordDigest stays empty.
bool makeWsseDigest(SignalRecord& record, const std::string& password)
{
    record.passwordDigest[0] = '\0';
    return digestOf(record, password, record.passwordDigest);
}

int verifyWsse(const SignalRecord& record, const std::string& password, int64_t now, int skew)
{
    int64_t created = parseSignalDate(record.created);
    // The limit is inclusive in both directions: with a skew of 300, a Created 300 seconds off
    // passes and 301 is refused.
    if (created - now > skew || now - created > skew) {
        return -1;
    }
    char digest[32] = {};
    if (!digestOf(record, password, digest)) {
        return -1;
    }
    return std::strncmp(digest, record.passwordDigest, sizeof(digest)) == 0 ? 0 : -1;
}

int verifyWsseWithZone(const SignalRecord& record, const std::string& password, int skew)
{
    int64_t now = currentSeconds();
    if (verifyWsse(record, password, now, skew) == 0) {
        return 0;
    }
    // The second try accepts a Created that holds local time marked as UTC. At +08:00, a sender's
    // 10:00:00Z written at 02:00 UTC matches now + 28800.
    return verifyWsse(record, password, now + signalZoneOffset(), skew);
}

// Changes only the fields set here, so the record of a parsed request keeps its cseq and the
// answer carries the request's number.
void makeUnauthorized(SignalRecord& record)
{
    record.type = signalResponse;
    record.status = 401;
    copyField(record.reason, std::string("Unauthorized"));
    record.wsse = 1;
    formatSignalDate(record.created, currentSeconds());
}

int32_t newRequestId()
{
    static std::mutex counterMutex;
    static uint32_t counter = 0;
    unsigned char bytes[4] = {};
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        NAT_LOG(NATTraver::logWarning, "no random bytes for the request id\n");
    }
    uint32_t id = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                  (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    id ^= static_cast<uint32_t>(Infra::CTime::monotonicMicroseconds());
    uint32_t step;
    {
        std::lock_guard<std::mutex> guard(counterMutex);
        step = ++counter;
    }
    // The sum is unsigned, where overflow wraps, and the cast may give a negative id. The counter
    // sets apart calls whose mixed bits happen to be equal.
    return static_cast<int32_t>(id + step);
}

bool fillRequestRecord(const SignalQuery& query, SignalRecord& record, std::string& bodyText, int32_t clockDelta)
{
    // Cleared fields matter later: serializeSignal leaves out Host, X-RTPV and Date while they are
    // empty.
    std::memset(&record, 0, sizeof(record));
    record.cseq = query.cseq;
    record.type = query.method;
    copyField(record.path, query.path);
    if (query.wsse) {
        record.wsse = 1;
        // A user name with a backslash leaves the realm empty, so digestOf signs with the password
        // alone.
        if (query.user.find('\\') == std::string::npos) {
            copyField(record.realm, std::string(wsseRealm));
        }
        copyField(record.username, query.user);
        std::snprintf(record.nonce, sizeof(record.nonce), "%d", newRequestId());
        // Subtracting the delta gives the time on the server's clock: 1000 here with a delta of 60
        // is written as 940. It has to precede makeWsseDigest, which hashes this text.
        formatSignalDate(record.created, currentSeconds() - clockDelta);
        if (!makeWsseDigest(record, query.password)) {
            return false;
        }
    }
    if (!query.body.empty()) {
        buildSignalBody(bodyText, query.body);
        // The pointer goes stale when bodyText changes, so the string must stay untouched until
        // the record has been serialized.
        record.body = bodyText.c_str();
        record.contentLength = static_cast<int32_t>(bodyText.size());
    }
    return true;
}

void fillResponseRecord(const SignalResponse& response, SignalRecord& record, std::string& bodyText)
{
    // This also leaves wsse at 0, so responses filled here carry no authentication challenge.
    std::memset(&record, 0, sizeof(record));
    record.type = signalResponse;
    record.status = response.status;
    copyField(record.reason, response.reason);
    record.cseq = response.cseq;
    if (!response.body.empty()) {
        buildSignalBody(bodyText, response.body);
        record.body = bodyText.c_str();
        record.contentLength = static_cast<int32_t>(bodyText.size());
    }
}

// Adds the pieces that follow each separator and returns their number; the text before the first
// one is dropped. "a:b:c" split at ':' gives "b" and "c" and returns 2, and "a:" gives one empty
// piece. The list is not cleared first.
int splitAfter(const std::string& text, char separator, std::list<std::string>& pieces)
{
    int count = 0;
    size_t at = text.find(separator);
    while (at != std::string::npos) {
        ++count;
        size_t next = text.find(separator, at + 1);
        pieces.push_back(text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    return count;
}

} // namespace Tou
} // namespace Orvik
