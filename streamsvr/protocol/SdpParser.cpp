/*
 * Turns SDP text into a session with its media sections, lets callers query and edit that session,
 * and prints it back as text. Parsing splits the text into lines, looks up the letter before "="
 * in a table and calls that row's parse function, which stores into the session or, after an m=
 * line, into the last media section. Printing walks the same table in row order, so one row ties
 * the reading and writing of a letter together. The public methods work on the single session held
 * by Internal; parsing replaces that session, so pointers handed out earlier end with it. Text
 * fields are cut to their size, while numbers that do not fit are refused or replaced by a
 * default.
 */
#include "streamsvr/protocol/SdpParser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/Infra3/Time.h"
#include "net/NetFramework/StrParser.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

using NetFramework::StrParser;

namespace {

// One m= section with the lines that follow it. The control text is held twice: in control, which
// the lookups use, and as an entry of attributes, which printing uses, so both have to change
// together. trackId and payloadType are -1 while unknown.
struct SdpMedia {
    int32_t trackId = -1;
    std::string control;
    char media[32] = "";
    // As written on the m= line; portCount is the number after "/", and 1 means that the slash
    // part is left out when printing.
    int32_t port = 0;
    int32_t portCount = 1;
    char protocol[16] = "";
    int32_t payloadType = -1;
    // The format words in their order on the line. They stay text because a format need not be a
    // number; payloadType holds the decimal one, if there is one.
    std::list<std::string> formats;
    std::string title;
    std::list<SdpConnection> connections;
    std::list<SdpBandwidth> bandwidths;
    SdpKey key = {};
    std::list<SdpAttribute> attributes;
};

// Seconds between 1900 (NTP) and 1970.
const uint64_t ntpOffset = 2208988800ULL;

// The defaults are what a session prints before anything is set: a "-" user and name and the
// address 0.0.0.0. Parsing starts from a fresh object, so a line that is missing or refused leaves
// its default in place.
struct SdpSession {
    int32_t version = 0;
    char username[32] = "-";
    uint64_t sessionId = Infra::CTime::monotonicMilliseconds() / 1000 + ntpOffset;
    // Initialized from sessionId, so it has to stay declared after it; a new session starts with
    // both equal.
    uint64_t sessionVersion = sessionId;
    char networkType[16] = "IN";
    char addressType[16] = "IP4";
    char address[64] = "0.0.0.0";
    char sessionName[32] = "-";
    std::string information;
    std::string uri;
    std::list<std::string> emails;
    std::list<std::string> phones;
    std::list<SdpConnection> connections;
    std::list<SdpBandwidth> bandwidths;
    std::list<SdpTime> times;
    std::list<SdpZoneAdjustment> zoneAdjustments;
    SdpKey key = {};
    std::list<SdpAttribute> attributes;
    // A list rather than a vector, so a pointer to one section stays valid while other sections
    // are added or removed.
    std::list<SdpMedia> media;
};

// Longest printed line, without its "\r\n".
const size_t lineCapacity = 2050;
// Longest i= text and rtpmap value looked at.
const size_t textCapacity = 2047;

// Copies at most capacity - 1 characters and a terminator.
int sdp_parser_strncpy(char* dest, const char* src, size_t capacity)
{
    // A null source still leaves an empty string in a usable destination, so callers that ignore
    // the result do not read stale text.
    if (dest == nullptr || src == nullptr || capacity == 0) {
        STREAMSVR_LOG(nullptr, Error, "sdp_Strncpy error: dest(%p), src(%p), max_len(%d)\n", static_cast<void*>(dest),
                      static_cast<const void*>(src), static_cast<int>(capacity));
        if (dest != nullptr && capacity > 0) {
            dest[0] = '\0';
        }
        return -1;
    }
    size_t length = strlen(src);
    // Too long a text is cut, not refused: with a capacity of 16, a text of 20 characters keeps
    // its first 15 and the terminator. The result is still 0, so only the log line tells of the
    // cut.
    if (length >= capacity) {
        STREAMSVR_LOG(nullptr, Warn, "src(%d) larger than max(%d)\n", static_cast<int>(length),
                      static_cast<int>(capacity - 1));
        length = capacity - 1;
    }
    memcpy(dest, src, length);
    dest[length] = '\0';
    return 0;
}

// Takes the capacity from the array type, so it cannot differ from the field's real size; a plain
// pointer does not compile here.
template <size_t N>
int copyField(char (&dest)[N], const char* src)
{
    return sdp_parser_strncpy(dest, src, N);
}

// The same for a std::string. The copy ends at the first NUL inside the string, since it goes
// through c_str().
template <size_t N>
int copyField(char (&dest)[N], const std::string& src)
{
    return sdp_parser_strncpy(dest, src.c_str(), N);
}

// Sets, replaces or removes one attribute by its exact name. A null value removes it, and removing
// an absent name still succeeds; an empty value keeps the attribute as a bare flag, printed as
// "a=name". Parsing does not come through here, so parsed duplicates of a name stay in the list,
// and this changes just the first of them.
int sdp_add_attribute(std::list<SdpAttribute>& attributes, const char* name, const char* value)
{
    if (name == nullptr || name[0] == '\0') {
        STREAMSVR_LOG(nullptr, Error, "sdp_add_attribute failed, name:%p \n", static_cast<const void*>(name));
        return -1;
    }
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        if (strcmp(it->name, name) == 0) {
            if (value == nullptr) {
                // Erasing invalidates the iterator, which is harmless because the function returns
                // without stepping it.
                attributes.erase(it);
            } else {
                it->value = value;
            }
            return 0;
        }
    }
    if (value != nullptr) {
        SdpAttribute attribute = {};
        copyField(attribute.name, name);
        attribute.value = value;
        attributes.push_back(attribute);
    }
    return 0;
}

// Builds the connection for the setters. Null types fall back to "IN" and "IP4". addressCount also
// decides the printed form: 0 prints the bare address, and for IP4 a count of 1 adds the TTL; see
// printConnections.
SdpConnection makeConnection(const char* address, uint8_t ttl, int addressCount, const char* networkType,
                             const char* addressType)
{
    SdpConnection connection = {};
    copyField(connection.networkType, networkType != nullptr ? networkType : "IN");
    copyField(connection.addressType, addressType != nullptr ? addressType : "IP4");
    copyField(connection.address, address);
    connection.ttl = ttl;
    connection.addressCount = addressCount;
    return connection;
}

// Treats null and "" alike, for arguments that must have text.
bool empty(const char* text)
{
    return text == nullptr || text[0] == '\0';
}

// A text shorter than prefix compares unequal, so no length check is needed first.
bool beginsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The first attribute whose name begins with prefix, or null.
const SdpAttribute* attributeWithPrefix(const std::list<SdpAttribute>& attributes, const char* prefix)
{
    for (const SdpAttribute& attribute : attributes) {
        if (strncmp(attribute.name, prefix, strlen(prefix)) == 0) {
            return &attribute;
        }
    }
    return nullptr;
}

// Exact and case-sensitive. With parsed duplicates the first one in the text wins.
const SdpAttribute* attributeNamed(const std::list<SdpAttribute>& attributes, const char* name)
{
    for (const SdpAttribute& attribute : attributes) {
        if (strcmp(attribute.name, name) == 0) {
            return &attribute;
        }
    }
    return nullptr;
}

// ---- Line parsing, on the tokenizer's position just after "x=".

bool atLineEnd(const StrParser& parser)
{
    char c = parser.PeekChar();
    return c == '\r' || c == '\n' || c == '\0';
}

// Consumes blanks and tabs but stops at a line end, so a short line does not run on into the next
// one.
void skipBlanks(StrParser& parser)
{
    while (parser.PeekChar() == ' ' || parser.PeekChar() == '\t') {
        parser.MatchChar(parser.PeekChar());
    }
}

// The text up to the first of delimiters or the end, consumed with its
// delimiter; *delimiter gets the delimiter, 0 at the end of the text.
std::string takeToken(StrParser& parser, const char* delimiters, char* delimiter = nullptr)
{
    const char* text = parser.GetString() + parser.GetPos();
    size_t length = strcspn(text, delimiters);
    std::string token(text, length);
    char found = text[length];
    // Moves the tokenizer past the token without copying, as the text was already taken above.
    parser.GetChars(static_cast<int>(length), nullptr, 0);
    // The delimiter goes too, even when it is a line end. The main loop relies on this: it looks
    // at the previous character to learn whether the line feed is already behind it.
    if (found != '\0') {
        parser.MatchChar(found);
    }
    if (delimiter != nullptr) {
        *delimiter = found;
    }
    return token;
}

// Stops at the carriage return or line feed and consumes that one character, so after "\r\n" the
// line feed is still to come.
std::string takeRestOfLine(StrParser& parser)
{
    return takeToken(parser, "\r\n");
}

// Keeps "no number here" apart from "a number that does not fit", because an optional number may
// be missing but must not be out of range.
enum NumberRead { numberRead, numberMissing, numberOutOfRange };

// Logs the digits at the tokenizer's position as a refused number.
NumberRead logOutOfRange(const StrParser& parser, const char* line)
{
    const char* text = parser.GetString() + parser.GetPos();
    int length = static_cast<int>(strspn(text, "-0123456789"));
    STREAMSVR_LOG(nullptr, Warn, "sdp_parse_%s error, number out of range:%.*s\n", line, length, text);
    return numberOutOfRange;
}

// Looks ahead without consuming: true for "12" and "-12", false for "-" or "abc".
bool startsNumber(const StrParser& parser)
{
    const char* text = parser.GetString() + parser.GetPos();
    return isdigit(static_cast<unsigned char>(text[text[0] == '-' ? 1 : 0])) != 0;
}

// A decimal number of at most maximum. A sign or a larger number would be
// wrapped by the field, so they are refused like a missing number, with a
// log line.
NumberRead readUnsigned(StrParser& parser, const char* line, uint64_t maximum, uint64_t* value)
{
    // "-5" is refused before reading, so the log shows it as out of range instead of missing.
    if (parser.PeekChar() == '-' && startsNumber(parser)) {
        return logOutOfRange(parser, line);
    }
    // Noted before the read, since afterwards the position has moved. It decides whether a failed
    // read counts as out of range or as missing.
    bool number = startsNumber(parser);
    int start = parser.GetPos();
    *value = parser.GetUInt64();
    if (parser.GetParseStatus() != 0 || *value > maximum) {
        // Goes back to the first digit, both for the log line and so that a caller that accepts a
        // missing number goes on from the same place.
        parser.SetPos(start);
        return number ? logOutOfRange(parser, line) : numberMissing;
    }
    return numberRead;
}

// A signed decimal number that fits 32 bits; see readUnsigned.
NumberRead readInt32(StrParser& parser, const char* line, int32_t* value)
{
    bool number = startsNumber(parser);
    int start = parser.GetPos();
    int64_t read = parser.GetInt64();
    // Read as 64 bits first, so that 2147483648 is seen as too large instead of turning negative.
    // On failure *value is left as it was, which parseConnection uses to keep its default count.
    if (parser.GetParseStatus() != 0 || read < INT32_MIN || read > INT32_MAX) {
        parser.SetPos(start);
        return number ? logOutOfRange(parser, line) : numberMissing;
    }
    *value = static_cast<int32_t>(read);
    return numberRead;
}

// For numbers that a line cannot do without: missing and out of range both give false.
bool takeUInt64(StrParser& parser, const char* line, uint64_t* value)
{
    return readUnsigned(parser, line, UINT64_MAX, value) == numberRead;
}

bool takeInt32(StrParser& parser, const char* line, int32_t* value)
{
    return readInt32(parser, line, value) == numberRead;
}

// Where a line's parser stores its result. It is built anew for each line, because an m= line adds
// a section and so changes which one is last.
struct LineTarget {
    SdpSession& session;
    SdpMedia* media; // the last media section, if any
};

int parseVersion(StrParser& parser, LineTarget& target)
{
    int32_t version = 0;
    if (!takeInt32(parser, "version", &version)) {
        STREAMSVR_LOG(nullptr, Warn, "sdp_parse_version error\n");
        return -1;
    }
    target.session.version = version;
    return 0;
}

// Reads "user id version nettype addrtype address". The fields are collected in locals and stored
// only once the whole line has passed, so a refused o= line leaves the origin as it was.
int parseOrigin(StrParser& parser, LineTarget& target)
{
    std::string username = takeToken(parser, " \r\n");
    uint64_t sessionId = 0;
    uint64_t sessionVersion = 0;
    if (username.empty() || !takeUInt64(parser, "origin", &sessionId) || parser.MatchChar(' ') < 0) {
        return -1;
    }
    // Tolerates more than one blank between the numbers.
    skipBlanks(parser);
    if (!takeUInt64(parser, "origin", &sessionVersion) || parser.MatchChar(' ') < 0) {
        return -1;
    }
    skipBlanks(parser);
    std::string networkType = takeToken(parser, " \r\n");
    std::string addressType = takeToken(parser, " \r\n");
    char address[64];
    int start = parser.GetPos();
    if (networkType.empty() || addressType.empty() || parser.GetIpAddr(address, sizeof(address)) < 0) {
        return -1;
    }
    // A name that fills the field may have been cut, which would make it
    // another address; a dotted address is written back shorter.
    size_t length = strlen(address);
    std::string taken(parser.GetString() + start, static_cast<size_t>(parser.GetPos() - start));
    // A name of exactly 63 characters passes, because the text consumed equals the field, with or
    // without brackets around it. If the two differ at that length, the field may hold a cut name.
    if (length == sizeof(address) - 1 && taken != address && taken != "[" + std::string(address) + "]") {
        STREAMSVR_LOG(nullptr, Warn, "sdp_parse_origin error, address longer than %d characters\n",
                      static_cast<int>(length));
        return -1;
    }
    SdpSession& session = target.session;
    copyField(session.username, username);
    session.sessionId = sessionId;
    session.sessionVersion = sessionVersion;
    copyField(session.networkType, networkType);
    copyField(session.addressType, addressType);
    copyField(session.address, address);
    return 0;
}

// An empty name is refused, so the "-" default stays.
int parseSessionName(StrParser& parser, LineTarget& target)
{
    std::string name = takeRestOfLine(parser);
    if (name.empty()) {
        return -1;
    }
    return copyField(target.session.sessionName, name);
}

// An i= line after an m= line is that section's title. The first text in a scope is kept and a
// second one refused.
int parseInformation(StrParser& parser, LineTarget& target)
{
    std::string& info = target.media != nullptr ? target.media->title : target.session.information;
    std::string text = takeRestOfLine(parser);
    if (!info.empty() || text.empty()) {
        return -1;
    }
    info = text.substr(0, textCapacity);
    return 0;
}

// Goes to the session even after an m= line, and a later u= line replaces an earlier one. The e=
// and p= lines also go to the session, but add up.
int parseUri(StrParser& parser, LineTarget& target)
{
    target.session.uri = takeRestOfLine(parser);
    return 0;
}

int parseEmail(StrParser& parser, LineTarget& target)
{
    target.session.emails.push_back(takeRestOfLine(parser));
    return 0;
}

int parsePhone(StrParser& parser, LineTarget& target)
{
    target.session.phones.push_back(takeRestOfLine(parser));
    return 0;
}

int parseConnection(StrParser& parser, LineTarget& target)
{
    std::string networkType = takeToken(parser, " \r\n");
    std::string addressType = takeToken(parser, " \r\n");
    if (networkType.empty() || addressType.empty()) {
        return -1;
    }
    SdpConnection connection = {};
    copyField(connection.networkType, networkType);
    copyField(connection.addressType, addressType);
    // An IPv4 multicast address carries "/TTL" and maybe "/count"; an address is one word.
    char delimiter = 0;
    std::string address = takeToken(parser, "/ \t\r\n", &delimiter);
    if (address.empty()) {
        return -1;
    }
    copyField(connection.address, address);
    // IPv6 multicast has no TTL: its one number is the count of addresses.
    if (delimiter == '/' && strcasecmp(connection.addressType, "IP6") == 0) {
        if (!takeInt32(parser, "connection", &connection.addressCount)) {
            return -1;
        }
    } else if (delimiter == '/') {
        uint64_t ttl = 0;
        // The limit of 255 is checked before the narrowing below; 256 would otherwise become 0.
        if (readUnsigned(parser, "connection", UINT8_MAX, &ttl) != numberRead) {
            return -1;
        }
        connection.ttl = static_cast<uint8_t>(ttl);
        // Set before the optional count is read: a missing number after the second slash keeps the
        // 1, and only one that does not fit refuses the line.
        connection.addressCount = 1;
        if (parser.MatchChar('/') >= 0
            && readInt32(parser, "connection", &connection.addressCount) == numberOutOfRange) {
            return -1;
        }
    }
    std::list<SdpConnection>& list = target.media != nullptr ? target.media->connections : target.session.connections;
    list.push_back(connection);
    return 0;
}

// Needs the colon: "AS:512" gives modifier "AS" and value 512, while "AS" alone is refused.
int parseBandwidth(StrParser& parser, LineTarget& target)
{
    char delimiter = 0;
    std::string modifier = takeToken(parser, ":\r\n", &delimiter);
    SdpBandwidth bandwidth = {};
    if (delimiter != ':' || !takeUInt64(parser, "bandwidth", &bandwidth.value)) {
        return -1;
    }
    copyField(bandwidth.modifier, modifier);
    std::list<SdpBandwidth>& list = target.media != nullptr ? target.media->bandwidths : target.session.bandwidths;
    list.push_back(bandwidth);
    return 0;
}

// Reads "start stop" with exactly one blank between them. Several t= lines add up, in order.
int parseTime(StrParser& parser, LineTarget& target)
{
    SdpTime time = {};
    if (!takeUInt64(parser, "time", &time.start) || parser.MatchChar(' ') < 0
        || !takeUInt64(parser, "time", &time.stop)) {
        return -1;
    }
    target.session.times.push_back(time);
    return 0;
}

// Reads pairs of time and offset until the line ends: "100 -1h 200 0" gives two pairs. The offset
// stays text, so units such as "1h" print back unchanged. A second z= line is refused once any
// pair is stored.
int parseZoneAdjustment(StrParser& parser, LineTarget& target)
{
    std::list<SdpZoneAdjustment>& zones = target.session.zoneAdjustments;
    if (!zones.empty()) {
        return -1;
    }
    char delimiter = ' ';
    // The end-of-line test lets a trailing blank pass, which printZoneAdjustments writes after its
    // last pair.
    while (delimiter == ' ' && !atLineEnd(parser)) {
        SdpZoneAdjustment zone = {};
        if (!takeUInt64(parser, "zone", &zone.time) || parser.MatchChar(' ') < 0) {
            return -1;
        }
        std::string offset = takeToken(parser, " \r\n", &delimiter);
        if (offset.empty()) {
            return -1;
        }
        copyField(zone.offset, offset);
        zones.push_back(zone);
    }
    return 0;
}

// The first key in a scope is kept. "k=clear:abc" gives method "clear" and key "abc"; "k=prompt"
// has no colon and leaves the key empty.
int parseKey(StrParser& parser, LineTarget& target)
{
    SdpKey& key = target.media != nullptr ? target.media->key : target.session.key;
    if (key.method[0] != '\0') {
        return -1;
    }
    char delimiter = 0;
    std::string method = takeToken(parser, ": \t\r\n", &delimiter);
    if (method.empty()) {
        return -1;
    }
    copyField(key.method, method);
    if (delimiter == ':') {
        key.key = takeRestOfLine(parser);
    }
    return 0;
}

// The number after "trackID=" (any case) in a control text; -1 when absent.
int32_t trackIdOf(const std::string& control)
{
    static const char marker[] = "trackID=";
    const char* found = NetFramework::MemFindNoCase(control.data(), static_cast<int>(control.size()), marker,
                                                    static_cast<int>(sizeof(marker) - 1));
    if (found == nullptr) {
        return -1;
    }
    const char* digits = found + sizeof(marker) - 1;
    char* end = nullptr;
    long value = strtol(digits, &end, 10);
    // With no digits after the marker end equals digits, which gives -1 like a missing marker
    // does.
    return end != digits && value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
}

// Splits at the first colon only: "rtpmap:96 H264/90000" gives the name "rtpmap" and the value "96
// H264/90000". A flag such as "recvonly" gets an empty value. Attributes are appended without
// looking for an earlier one of that name, which keeps repeated names and their order.
int parseAttribute(StrParser& parser, LineTarget& target)
{
    char delimiter = 0;
    std::string name = takeToken(parser, ": \r\n", &delimiter);
    if (name.empty()) {
        return -1;
    }
    SdpAttribute attribute = {};
    copyField(attribute.name, name);
    if (delimiter == ':') {
        attribute.value = takeRestOfLine(parser);
    }
    if (target.media != nullptr) {
        // The control text is copied out for getMediaControl and getTrackIdByControl and still
        // goes into the attribute list, from which it is printed.
        if (name == "control") {
            target.media->trackId = trackIdOf(attribute.value);
            target.media->control = attribute.value;
        }
        target.media->attributes.push_back(attribute);
    } else {
        target.session.attributes.push_back(attribute);
    }
    return 0;
}

// A whole word of decimal digits that fits the payload type: its value; -1
// otherwise (the format stays a word).
int32_t decimalFormat(const std::string& format)
{
    // "96" goes on to be converted; "webrtc-datachannel", or a word with a sign, stays a word.
    if (format.empty() || format.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    // strtoull sets errno on overflow but does not clear it, so an old ERANGE would be mistaken
    // for a new one.
    errno = 0;
    unsigned long long value = strtoull(format.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT32_MAX) {
        STREAMSVR_LOG(nullptr, Warn, "sdp_parse_media error, payload type out of range:%s\n", format.c_str());
        return -1;
    }
    return static_cast<int32_t>(value);
}

// Reads "kind port[/count] protocol format...". "audio 49170/2 RTP/AVP 0" gives port 49170, port
// count 2, protocol "RTP/AVP" and format "0". The section is built locally and added at the end,
// so a refused line adds none.
int parseMedia(StrParser& parser, LineTarget& target)
{
    SdpMedia media;
    std::string name = takeToken(parser, " \r\n");
    uint64_t port = 0;
    if (name.empty() || readUnsigned(parser, "media", INT32_MAX, &port) != numberRead) {
        return -1;
    }
    copyField(media.media, name);
    media.port = static_cast<int32_t>(port);
    if (parser.MatchChar('/') >= 0) {
        int32_t count = 0;
        if (!takeInt32(parser, "media", &count)) {
            return -1;
        }
        // A count of 0 or less is taken as 1, the value that prints without a slash.
        media.portCount = count < 1 ? 1 : count;
    }
    if (parser.MatchChar(' ') < 0) {
        return -1;
    }
    char delimiter = 0;
    std::string protocol = takeToken(parser, " \r\n", &delimiter);
    if (protocol.empty()) {
        return -1;
    }
    copyField(media.protocol, protocol);
    while (delimiter == ' ') {
        std::string format = takeToken(parser, " \r\n", &delimiter);
        // Two blanks in a row give an empty word, which is passed over; the loop condition still
        // sees the delimiter just read and goes on or stops by it.
        if (format.empty()) {
            continue;
        }
        int32_t payloadType = decimalFormat(format);
        if (payloadType >= 0) {
            // The last decimal format wins: "96 97" leaves payloadType 97, while formats holds
            // both.
            media.payloadType = payloadType;
        }
        media.formats.push_back(format);
    }
    target.session.media.push_back(media);
    return 0;
}

// ---- Printing.

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Formats one line or part of a line. vsnprintf cuts the result at lineCapacity characters and
// terminates it. The declaration above carries the attribute that lets the compiler check
// arguments against the pattern.
std::string format(const char* pattern, ...)
{
    char text[lineCapacity + 1];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof(text), pattern, args);
    va_end(args);
    return text;
}

void appendLine(std::string& out, const std::string& line)
{
    // Lines put together from several parts, such as m= and z=, can be longer than one format()
    // result, so the limit is applied again here. The line end comes after the cut and so survives
    // it.
    out.append(line, 0, lineCapacity);
    out += "\r\n";
}

// The counterpart of parseConnection. For IP4 a count of 3 prints "/ttl/3", a count of 1 prints
// "/ttl", and 0 prints the address alone. IP6 has no TTL, so it prints just the count, from 2
// upwards. Other address types print without a suffix.
void printConnections(std::string& out, const std::list<SdpConnection>& connections)
{
    for (const SdpConnection& c : connections) {
        bool ip4 = strcasecmp(c.addressType, "IP4") == 0;
        bool ip6 = strcasecmp(c.addressType, "IP6") == 0;
        if (ip4 && c.addressCount >= 2) {
            appendLine(out, format("c=%s %s %s/%d/%d", c.networkType, c.addressType, c.address, c.ttl, c.addressCount));
        } else if (ip4 && c.addressCount == 1) {
            appendLine(out, format("c=%s %s %s/%d", c.networkType, c.addressType, c.address, c.ttl));
        } else if (ip6 && c.addressCount >= 2) {
            appendLine(out, format("c=%s %s %s/%d", c.networkType, c.addressType, c.address, c.addressCount));
        } else {
            appendLine(out, format("c=%s %s %s", c.networkType, c.addressType, c.address));
        }
    }
}

void printBandwidths(std::string& out, const std::list<SdpBandwidth>& bandwidths)
{
    for (const SdpBandwidth& b : bandwidths) {
        appendLine(out, format("b=%s%c%" PRIu64, b.modifier, ':', b.value));
    }
}

// Without key text the method stands alone, as in "k=prompt"; with neither, no line is printed.
void printKey(std::string& out, const SdpKey& key)
{
    if (!key.key.empty()) {
        appendLine(out, format("k=%s:%s", key.method, key.key.c_str()));
    } else if (key.method[0] != '\0') {
        appendLine(out, format("k=%s", key.method));
    }
}

// An empty value prints the bare flag, without a colon, so "a=recvonly" comes back as it was read.
void printAttributes(std::string& out, const std::list<SdpAttribute>& attributes)
{
    for (const SdpAttribute& a : attributes) {
        appendLine(out, a.value.empty() ? format("a=%s", a.name) : format("a=%s:%s", a.name, a.value.c_str()));
    }
}

// For optional lines: an empty text prints nothing.
void printText(std::string& out, char letter, const std::string& text)
{
    if (!text.empty()) {
        appendLine(out, format("%c=%s", letter, text.c_str()));
    }
}

void printVersion(std::string& out, const SdpSession& s)
{
    appendLine(out, format("v=%d", s.version));
}

void printOrigin(std::string& out, const SdpSession& s)
{
    appendLine(out, format("o=%s %" PRIu64 " %" PRIu64 " %s %s %s", s.username, s.sessionId, s.sessionVersion,
                           s.networkType, s.addressType, s.address));
}

void printSessionName(std::string& out, const SdpSession& s)
{
    printText(out, 's', s.sessionName);
}

void printInformation(std::string& out, const SdpSession& s)
{
    printText(out, 'i', s.information);
}

void printUri(std::string& out, const SdpSession& s)
{
    printText(out, 'u', s.uri);
}

void printEmails(std::string& out, const SdpSession& s)
{
    for (const std::string& email : s.emails) {
        appendLine(out, format("e=%s", email.c_str()));
    }
}

void printPhones(std::string& out, const SdpSession& s)
{
    for (const std::string& phone : s.phones) {
        appendLine(out, format("p=%s", phone.c_str()));
    }
}

// A session without a connection prints a placeholder line, which is not stored in the session.
void printSessionConnections(std::string& out, const SdpSession& s)
{
    if (s.connections.empty()) {
        appendLine(out, "c=IN IP4 0.0.0.0");
    }
    printConnections(out, s.connections);
}

void printSessionBandwidths(std::string& out, const SdpSession& s)
{
    printBandwidths(out, s.bandwidths);
}

// With no times set, "t=0 0" is printed, which in SDP means a session without a set start or end.
void printTimes(std::string& out, const SdpSession& s)
{
    if (s.times.empty()) {
        appendLine(out, "t=0 0");
    }
    for (const SdpTime& t : s.times) {
        appendLine(out, format("t=%" PRIu64 " %" PRIu64, t.start, t.stop));
    }
}

// The pairs share a single z= line, each followed by a blank, also the last; parseZoneAdjustment
// accepts that blank.
void printZoneAdjustments(std::string& out, const SdpSession& s)
{
    if (s.zoneAdjustments.empty()) {
        return;
    }
    std::string line = "z=";
    for (const SdpZoneAdjustment& z : s.zoneAdjustments) {
        line += format("%" PRIu64 " %s ", z.time, z.offset);
    }
    appendLine(out, line);
}

void printSessionKey(std::string& out, const SdpSession& s)
{
    printKey(out, s.key);
}

void printSessionAttributes(std::string& out, const SdpSession& s)
{
    printAttributes(out, s.attributes);
}

// Prints each section whole before the next one, because after an m= line the following lines are
// read as belonging to that section.
void printMedia(std::string& out, const SdpSession& s)
{
    for (const SdpMedia& m : s.media) {
        // "m=audio 5000 RTP/AVP 0" for one port, "m=audio 5000/2 RTP/AVP 0" for two.
        std::string line = m.portCount == 1 ? format("m=%s %d %s", m.media, m.port, m.protocol)
                                            : format("m=%s %d/%d %s", m.media, m.port, m.portCount, m.protocol);
        for (const std::string& f : m.formats) {
            line += " " + f;
        }
        appendLine(out, line);
        printText(out, 'i', m.title);
        printConnections(out, m.connections);
        printBandwidths(out, m.bandwidths);
        printAttributes(out, m.attributes);
        printKey(out, m.key);
    }
}

// One row per line letter, with its reader and its writer. Lookup goes by letter, so row order
// does not matter for parsing. For printing, 'm' has to stay last: a session line printed after a
// section would be read back as part of that section.
struct SdpLine {
    char letter;
    int (*parse)(StrParser& parser, LineTarget& target);
    void (*print)(std::string& out, const SdpSession& session);
};

// Printing runs the rows in this order, which fixes the order of the
// session lines. Letters not listed (r= among them) are ignored.
const SdpLine sdpLineTable[] = {
    {'v', parseVersion, printVersion},
    {'o', parseOrigin, printOrigin},
    {'s', parseSessionName, printSessionName},
    {'i', parseInformation, printInformation},
    {'u', parseUri, printUri},
    {'e', parseEmail, printEmails},
    {'p', parsePhone, printPhones},
    {'c', parseConnection, printSessionConnections},
    {'b', parseBandwidth, printSessionBandwidths},
    {'t', parseTime, printTimes},
    {'z', parseZoneAdjustment, printZoneAdjustments},
    {'k', parseKey, printSessionKey},
    {'a', parseAttribute, printSessionAttributes},
    {'m', parseMedia, printMedia},
};

void printSession(std::string& out, const SdpSession& session)
{
    // The string is reused between calls, so the earlier text has to go first.
    out.clear();
    for (const SdpLine& line : sdpLineTable) {
        line.print(out, session);
    }
}

// Reads an int at text as "%d" does (blanks, sign, digits) and moves text
// past it; false when there is none, or when it does not fit an int, which
// also sets *outOfRange.
bool scanInt(const char*& text, int* value, bool* outOfRange)
{
    char* end = nullptr;
    errno = 0;
    long read = strtol(text, &end, 10);
    // Nothing was read, so text is left where it was; out-of-range digits, by contrast, are passed
    // over below before false is returned.
    if (end == text) {
        return false;
    }
    text = end;
    if (errno == ERANGE || read < INT_MIN || read > INT_MAX) {
        *outOfRange = true;
        return false;
    }
    *value = static_cast<int>(read);
    return true;
}

// Moves text past " %63[^/]/": blanks, 1 to 63 characters other than "/",
// then the "/".
bool scanEncodingName(const char*& text)
{
    while (isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    size_t length = strcspn(text, "/");
    // More than 63 characters are refused like the scan pattern would: after 63 it expects the "/"
    // and finds another character.
    if (length == 0 || length > 63 || text[length] != '/') {
        return false;
    }
    // For "H264/90000" text now points at "90000".
    text += length + 1;
    return true;
}

// Reads a 64-bit unsigned number at text as "%llu" does and moves text past
// it; false when there is none or it does not fit, which also sets
// *outOfRange.
bool scanUInt64(const char*& text, uint64_t* value, bool* outOfRange)
{
    while (isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    // strtoull would wrap a negative number.
    if (*text == '-') {
        *outOfRange = isdigit(static_cast<unsigned char>(text[1])) != 0;
        // A minus before a digit counts as out of range, one before anything else as no number.
        // Either way text stays at the minus.
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long read = strtoull(text, &end, 10);
    if (end == text) {
        return false;
    }
    text = end;
    // On overflow strtoull returns the largest value, so errno is what tells it from a real
    // 18446744073709551615.
    if (errno == ERANGE) {
        *outOfRange = true;
        return false;
    }
    *value = read;
    return true;
}

// Reads a double at text as "%lf" does and moves text past it; false when
// there is none or it overflows, which also sets *outOfRange.
bool scanDouble(const char*& text, double* value, bool* outOfRange)
{
    char* end = nullptr;
    errno = 0;
    double read = strtod(text, &end);
    if (end == text) {
        return false;
    }
    text = end;
    // strtod may also report ERANGE for a number too close to zero. That result is usable and is
    // kept; only an infinite one is refused.
    if (errno == ERANGE && std::fabs(read) == HUGE_VAL) {
        *outOfRange = true;
        return false;
    }
    *value = read;
    return true;
}

// Reads up to count digits (at least one) at text, stopping at the first
// other character; the digits read.
int readDigits(const char* text, int count, int32_t* value)
{
    int used = 0;
    *value = 0;
    // The terminator is no digit, so a short text ends the loop. The callers ask for at most four
    // digits, so the value cannot overflow.
    while (used < count && text[used] >= '0' && text[used] <= '9') {
        *value = *value * 10 + (text[used++] - '0');
    }
    return used;
}

// Reads one "yyyymmddThhmmss[.hh]" time at text; the characters used, 0 when
// the six fields are not all there.
int readClockTime(const char* text, SdpClockTime* time)
{
    struct Field {
        int32_t* value;
        int digits;
        char before;
    };
    // The fields in text order, with their largest number of digits and the character required
    // before them. The pointers lead into *time, so fields read before a failure stay written.
    const Field fields[] = {{&time->year, 4, 0},   {&time->month, 2, 0},  {&time->day, 2, 0},
                            {&time->hour, 2, 'T'}, {&time->minute, 2, 0}, {&time->second, 2, 0}};
    int used = 0;
    for (const Field& field : fields) {
        // At the end of the text this compares the terminator with 'T' and returns, so reading
        // does not go past the end.
        if (field.before != 0 && text[used++] != field.before) {
            return 0;
        }
        int digits = readDigits(text + used, field.digits, field.value);
        if (digits == 0) {
            return 0;
        }
        used += digits;
    }
    // "20250102T030405.25" uses 15 characters up to the seconds and 3 more for the fraction, 18 in
    // all, with hundredths 25. A dot without digits after it is not consumed.
    if (text[used] == '.') {
        int digits = readDigits(text + used + 1, 2, &time->hundredths);
        used += digits > 0 ? digits + 1 : 0;
    }
    return used;
}

} // namespace

// The state behind the public class. It owns the session through a raw pointer, which is not null
// between calls. text backs the pointer returned by getSdpString, so that pointer holds until the
// next such call. parser stays a member because getMikeyMessage logs its text later.
struct CSdpParser::Internal {
    SdpSession* session = new SdpSession;
    std::string text;
    StrParser parser;

    ~Internal() { delete session; }

    // Puts a fresh session with its defaults in place. Pointers and references into the old
    // session are invalid after this.
    void reset()
    {
        delete session;
        session = new SdpSession;
    }

    // Walks the list, counting index down to 0. A negative index or one past the end gives null,
    // which the callers use as their range check. The pointer holds until that section is removed
    // or the session replaced.
    SdpMedia* media(int index) const
    {
        if (index < 0) {
            return nullptr;
        }
        for (SdpMedia& m : session->media) {
            if (index-- == 0) {
                return &m;
            }
        }
        return nullptr;
    }

    int parse(const char* text);
    // The first section of that media kind with an rtpmap tested against
    // names, in order; a value matching none gives fallback.
    int encodeType(const char* kind, const char* const* names, const int* codes, int count, int fallback,
                   int* index) const;
};

int CSdpParser::Internal::parse(const char* text)
{
    // The added line end closes a last line that came without one, so it is read like the others.
    std::string copy = std::string(text) + "\r\n";
    if (parser.SetString(copy.c_str()) != 0) {
        return -1;
    }
    // Bounds the loop; it also ends early when no further line feed is found.
    int lines = parser.GetLineCount();
    for (int i = 0; i < lines; ++i) {
        parser.SkipSpace();
        char letter = parser.PeekChar();
        if (letter != '\0') {
            parser.MatchChar(letter);
        }
        // The "=" has to follow the letter directly. Other lines, and letters without a row, are
        // passed over by the seek below.
        if (parser.MatchChar('=') >= 0) {
            for (const SdpLine& line : sdpLineTable) {
                if (line.letter == letter) {
                    // The section is looked up for each line, so lines after an m= line go to the
                    // section it has just added.
                    LineTarget target = {*session, session->media.empty() ? nullptr : &session->media.back()};
                    // A line that fails keeps what it stored; parsing goes on.
                    line.parse(parser, target);
                    break;
                }
            }
        }
        // For a line ending in "\n" alone, the parse function may have consumed the line feed as
        // its delimiter. Seeking again would then drop the whole next line, so the previous
        // character is checked first.
        if (parser.PrevChar() != '\n' && parser.SeekPastChar('\n') < 0) {
            break;
        }
    }
    return 0;
}

CSdpParser::CSdpParser() : m_internal(new Internal) {}

CSdpParser::~CSdpParser()
{
    delete m_internal;
}

// Copies by printing the other session and parsing the text, so the copy holds what the printed
// lines carry, each up to the line limit.
CSdpParser& CSdpParser::operator=(const CSdpParser& other)
{
    // Assigning an object to itself returns at once and leaves its session, and pointers into it,
    // untouched.
    if (this != &other) {
        std::string text;
        printSession(text, *other.m_internal->session);
        parse(text.c_str());
    }
    return *this;
}

// The old session is dropped before anything is read. Null text is accepted and leaves the default
// session. A refused line does not make this fail; just a text that the tokenizer does not take
// does.
int CSdpParser::parse(const char* text)
{
    m_internal->reset();
    if (text == nullptr) {
        return 0;
    }
    int result = m_internal->parse(text);
    if (result != 0) {
        STREAMSVR_LOG(this, Warn, "Parsing sdp Error:%d \n", result);
        m_internal->reset();
        return -1;
    }
    return 0;
}

// Prints anew on each call, so edits show up. The returned pointer is overwritten by the next call
// and ends with this object.
const char* CSdpParser::getSdpString()
{
    printSession(m_internal->text, *m_internal->session);
    return m_internal->text.c_str();
}

// All arguments are checked before the first field is written, so a refused call changes nothing.
// The user name may be empty but not null.
int CSdpParser::setOrigin(const char* username, uint64_t sessionId, uint64_t sessionVersion, const char* networkType,
                          const char* addressType, const char* address)
{
    if (username == nullptr || empty(networkType) || empty(addressType) || empty(address)) {
        return -1;
    }
    SdpSession& s = *m_internal->session;
    copyField(s.username, username);
    s.sessionId = sessionId;
    s.sessionVersion = sessionVersion;
    copyField(s.networkType, networkType);
    copyField(s.addressType, addressType);
    copyField(s.address, address);
    return 0;
}

// Replaces the "-" default. An empty name is stored, and then no s= line is printed.
int CSdpParser::setSessionName(const char* name)
{
    return name != nullptr ? copyField(m_internal->session->sessionName, name) : -1;
}

int CSdpParser::setSessionInfo(const char* info)
{
    if (info == nullptr) {
        return -1;
    }
    m_internal->session->information = info;
    return 0;
}

int CSdpParser::setUri(const char* uri)
{
    if (uri == nullptr) {
        return -1;
    }
    m_internal->session->uri = uri;
    return 0;
}

int CSdpParser::addEmail(const char* email)
{
    if (email == nullptr) {
        return -1;
    }
    m_internal->session->emails.push_back(email);
    return 0;
}

int CSdpParser::addPhone(const char* phone)
{
    if (phone == nullptr) {
        return -1;
    }
    m_internal->session->phones.push_back(phone);
    return 0;
}

int CSdpParser::addBandwidth(const char* modifier, uint64_t value)
{
    if (empty(modifier)) {
        return -1;
    }
    SdpBandwidth bandwidth = {};
    copyField(bandwidth.modifier, modifier);
    bandwidth.value = value;
    m_internal->session->bandwidths.push_back(bandwidth);
    return 0;
}

// The first time added takes the place of the "t=0 0" that would otherwise be printed; further
// ones add more t= lines.
int CSdpParser::addTime(uint64_t start, uint64_t stop)
{
    m_internal->session->times.push_back(SdpTime{start, stop});
    return 0;
}

int CSdpParser::addZoneAdjustment(uint64_t time, const char* offset)
{
    if (empty(offset)) {
        return -1;
    }
    SdpZoneAdjustment zone = {};
    zone.time = time;
    copyField(zone.offset, offset);
    m_internal->session->zoneAdjustments.push_back(zone);
    return 0;
}

// An empty key text is allowed and prints the method alone, but null is refused. Unlike a parsed
// k= line, this replaces a key already set.
int CSdpParser::setSessionKey(const char* method, const char* key)
{
    if (empty(method) || key == nullptr) {
        return -1;
    }
    SdpKey& k = m_internal->session->key;
    copyField(k.method, method);
    k.key = key;
    return 0;
}

// Null as value removes the attribute and "" makes it a flag; see sdp_add_attribute.
int CSdpParser::addSessionAttribute(const char* name, const char* value)
{
    return sdp_add_attribute(m_internal->session->attributes, name, value);
}

// Adds to the list in spite of its name. To replace the connections, call clearSessionConnection
// first.
int CSdpParser::setSessionConnection(const char* address, uint8_t ttl, int addressCount, const char* networkType,
                                     const char* addressType)
{
    if (address == nullptr) {
        return -1;
    }
    m_internal->session->connections.push_back(makeConnection(address, ttl, addressCount, networkType, addressType));
    return 0;
}

int CSdpParser::clearSessionConnection()
{
    m_internal->session->connections.clear();
    return 0;
}

// Writes the range as the session's "range" attribute, replacing the one there. Each type marks an
// open end in its own way: -1.0 for npt, UINT64_MAX for byte, and a year of 0 or less for clock. A
// range of another type is refused and changes nothing.
int CSdpParser::setRange(const SdpRange& range)
{
    char value[256];
    switch (range.type) {
    case SdpRange::typeNpt:
        if (range.npt.end == -1.0) {
            // A start of 5 gives "npt=5.000000-".
            snprintf(value, sizeof(value), "npt=%f-", range.npt.start);
        } else {
            snprintf(value, sizeof(value), "npt=%f-%f", range.npt.start, range.npt.end);
        }
        break;
    case SdpRange::typeByte:
        if (range.byte.end == UINT64_MAX) {
            snprintf(value, sizeof(value), "byte=%" PRIu64 "-", range.byte.start);
        } else {
            snprintf(value, sizeof(value), "byte=%" PRIu64 "-%" PRIu64, range.byte.start, range.byte.end);
        }
        break;
    case SdpRange::typeClock: {
        std::string text;
        const SdpClockTime* times[] = {&range.clock.start, &range.clock.end};
        for (const SdpClockTime* t : times) {
            // The start is written in any case; an end without a year stops the loop, leaving the
            // open form "clock=20250102T030405Z-".
            if (t == &range.clock.end && t->year <= 0) {
                break;
            }
            text += format("%04d%02d%02dT%02d%02d%02d", t->year, t->month, t->day, t->hour, t->minute, t->second);
            if (t->hundredths > 0) {
                text += format(".%02d", t->hundredths);
            }
            // The start takes the dash that separates it from the end, so the dash is there for an
            // open range too.
            text += t == &range.clock.start ? "Z-" : "Z";
        }
        snprintf(value, sizeof(value), "clock=%s", text.c_str());
        break;
    }
    default:
        return -1;
    }
    return sdp_add_attribute(m_internal->session->attributes, "range", value);
}

// Adds one section with a single format. Track ids run from 0 to 7, and the control text is made
// from the id: 2 gives "trackID=2", from which trackIdOf reads back the same id.
int CSdpParser::addMedia(const char* media, int port, int portCount, const char* protocol, const char* format,
                         int trackId)
{
    if (empty(media) || empty(protocol) || empty(format) || portCount <= 0) {
        return -1;
    }
    if (trackId < 0 || trackId > 7) {
        STREAMSVR_LOG(this, Error, "CSdpParser::addMedia error, track id=%d \n", trackId);
        return -1;
    }
    SdpMedia m;
    copyField(m.media, media);
    m.port = port;
    m.portCount = portCount;
    copyField(m.protocol, protocol);
    m.formats.push_back(format);
    m.trackId = trackId;
    m.control = "trackID=" + std::to_string(trackId);
    SdpAttribute control = {};
    copyField(control.name, "control");
    control.value = m.control;
    // Printing takes a=control from this list, while lookups use m.control, so the text is stored
    // in both.
    m.attributes.push_back(control);
    m_internal->session->media.push_back(m);
    return 0;
}

// The sections after the removed one move down by one index, so indexes held by the caller have to
// be adjusted.
int CSdpParser::removeMedia(int index)
{
    std::list<SdpMedia>& list = m_internal->session->media;
    if (index < 0 || index >= static_cast<int>(list.size())) {
        return -1;
    }
    list.erase(std::next(list.begin(), index));
    return 0;
}

// "control" is refused because changing just the attribute would leave control and trackId of the
// section behind. Otherwise the value works as in sdp_add_attribute, with null removing.
int CSdpParser::addMediaAttribute(int index, const char* name, const char* value)
{
    SdpMedia* m = m_internal->media(index);
    if (empty(name) || m == nullptr || strcmp(name, "control") == 0) {
        return -1;
    }
    return sdp_add_attribute(m->attributes, name, value);
}

// Adds a connection, like setSessionConnection does; clearMediaConnection empties the list first
// if a replacement is meant.
int CSdpParser::setMediaConnection(int index, const char* address, uint8_t ttl, int addressCount,
                                   const char* networkType, const char* addressType)
{
    SdpMedia* m = m_internal->media(index);
    if (empty(address) || m == nullptr) {
        return -1;
    }
    m->connections.push_back(makeConnection(address, ttl, addressCount, networkType, addressType));
    return 0;
}

// Succeeds for an unknown index too, as there is nothing to clear.
int CSdpParser::clearMediaConnection(int index)
{
    if (SdpMedia* m = m_internal->media(index)) {
        m->connections.clear();
    }
    return 0;
}

int CSdpParser::setMediaPort(int index, int port)
{
    SdpMedia* m = m_internal->media(index);
    if (m == nullptr) {
        return -1;
    }
    // Keeps the low 16 bits of port.
    m->port = static_cast<uint16_t>(port);
    return 0;
}

int CSdpParser::setMediaKey(int index, const char* method, const char* key)
{
    SdpMedia* m = m_internal->media(index);
    if (empty(method) || key == nullptr || m == nullptr) {
        return -1;
    }
    copyField(m->key.method, method);
    m->key.key = key;
    return 0;
}

int CSdpParser::getMediaTotal() const
{
    return static_cast<int>(m_internal->session->media.size());
}

// Finds the position of the section's kind in names. The enum value is used as the index, so names
// has to keep the order of the media constants. The compare is case-sensitive, and an unknown kind
// or index gives mediaOther.
int CSdpParser::getMediaType(int index) const
{
    static const char* const names[] = {"audio", "video", "text", "application", "message"};
    const SdpMedia* m = m_internal->media(index);
    if (m != nullptr) {
        for (int type = mediaAudio; type < mediaOther; ++type) {
            if (strcmp(m->media, names[type]) == 0) {
                return type;
            }
        }
    }
    return mediaOther;
}

// Null for an unknown section and for one without control text. The pointer leads into the session
// and ends when the session is replaced or the section removed.
const char* CSdpParser::getMediaControl(int index) const
{
    const SdpMedia* m = m_internal->media(index);
    return m != nullptr && !m->control.empty() ? m->control.c_str() : nullptr;
}

// The whole control text has to match exactly, and the first such section decides. It may itself
// have the id -1 when its control text carries no track number.
int CSdpParser::getTrackIdByControl(const char* control) const
{
    if (empty(control)) {
        return -1;
    }
    for (const SdpMedia& m : m_internal->session->media) {
        if (m.control == control) {
            return m.trackId;
        }
    }
    return -1;
}

// Null means absent; a flag that is present gives "".
const char* CSdpParser::getMediaAttribute(int index, const char* name) const
{
    const SdpMedia* m = m_internal->media(index);
    if (m == nullptr || empty(name)) {
        return nullptr;
    }
    const SdpAttribute* attribute = attributeNamed(m->attributes, name);
    return attribute != nullptr ? attribute->value.c_str() : nullptr;
}

int CSdpParser::getMediaPort(int index) const
{
    const SdpMedia* m = m_internal->media(index);
    return m != nullptr ? m->port : -1;
}

// The last decimal format of the parsed m= line, or -1 when there was none or the section is
// unknown.
int CSdpParser::getPayloadType(int index) const
{
    const SdpMedia* m = m_internal->media(index);
    return m != nullptr ? m->payloadType : -1;
}

// Appends to the caller's list without clearing it. It gives -1 for a section without a connection
// of its own and does not fall back to the session's; getSessionConnections has those.
int CSdpParser::getMediaConnections(int index, std::list<SdpConnection>& connections) const
{
    const SdpMedia* m = m_internal->media(index);
    if (m == nullptr || m->connections.empty()) {
        return -1;
    }
    connections.insert(connections.end(), m->connections.begin(), m->connections.end());
    return 0;
}

int CSdpParser::getSessionConnections(std::list<SdpConnection>& connections) const
{
    const std::list<SdpConnection>& own = m_internal->session->connections;
    if (own.empty()) {
        return -1;
    }
    connections.insert(connections.end(), own.begin(), own.end());
    return 0;
}

// Takes the name out of the rtpmap value and returns its length: "96 H264/90000" gives "H264" and
// 4. The payload number and the blanks are passed over first.
int CSdpParser::getEncodingName(int index, char* name, int size) const
{
    const SdpMedia* m = m_internal->media(index);
    const SdpAttribute* rtpmap = m != nullptr ? attributeWithPrefix(m->attributes, "rtpmap") : nullptr;
    if (rtpmap == nullptr || name == nullptr || size <= 0) {
        return -1;
    }
    const char* text = rtpmap->value.c_str();
    text += strspn(text, "0123456789");
    text += strspn(text, " \t");
    // Leaves room for the terminator: a size of 3 gives "H2" and returns 2.
    size_t length = std::min(strcspn(text, "/ \t\r\n"), static_cast<size_t>(size - 1));
    memcpy(name, text, length);
    name[length] = '\0';
    return static_cast<int>(length);
}

// The number after the first slash of the rtpmap value: "0 PCMU/8000/1" gives 8000, as strtol
// stops at the second slash. Without a slash, without digits or out of range the result is -1.
int CSdpParser::getSampleRate(int index) const
{
    const SdpMedia* m = m_internal->media(index);
    if (m == nullptr) {
        STREAMSVR_LOG(this, Warn, "no media-obj found for media_index[%d]\n", index);
        return -1;
    }
    const SdpAttribute* rtpmap = attributeWithPrefix(m->attributes, "rtpmap");
    const char* slash = rtpmap != nullptr ? strchr(rtpmap->value.c_str(), '/') : nullptr;
    if (slash == nullptr) {
        return -1;
    }
    char* end = nullptr;
    long rate = strtol(slash + 1, &end, 10);
    return end != slash + 1 && rate >= 0 && rate <= INT32_MAX ? static_cast<int>(rate) : -1;
}

// Reads the third number of the rtpmap value: "97 MPEG4-GENERIC/44100/2" gives 2. A missing rtpmap
// or count means one channel; -1 is for a section that is unknown or not audio.
int CSdpParser::getAudioChannels(int index) const
{
    const SdpMedia* m = m_internal->media(index);
    if (m == nullptr || strcmp(m->media, "audio") != 0) {
        return -1;
    }
    const SdpAttribute* rtpmap = attributeNamed(m->attributes, "rtpmap");
    if (rtpmap == nullptr) {
        return 1;
    }
    // "%d %63[^/]/%d/%d", without the undefined result of a number too
    // large for an int.
    const char* text = rtpmap->value.c_str();
    int payload = 0;
    int rate = 0;
    int channels = 0;
    bool outOfRange = false;
    // The steps have to run in this order, each going on from where the one before left text. The
    // first that fails ends the chain, so text is not read after moving past the terminator.
    if (scanInt(text, &payload, &outOfRange) && scanEncodingName(text) && scanInt(text, &rate, &outOfRange)
        && *text++ == '/' && scanInt(text, &channels, &outOfRange)) {
        return channels;
    }
    if (outOfRange) {
        STREAMSVR_LOG(this, Warn, "rtpmap number out of range:%s\n", rtpmap->value.c_str());
    }
    return 1;
}

// The first direction attribute in the section decides, and without one the result is
// directionSendRecv. names is indexed by the direction constants and has to keep their order.
int CSdpParser::getMediaDirection(int index) const
{
    static const char* const names[] = {"sendrecv", "sendonly", "recvonly"};
    const SdpMedia* m = m_internal->media(index);
    if (m == nullptr) {
        return directionNone;
    }
    for (const SdpAttribute& attribute : m->attributes) {
        for (int direction = directionSendRecv; direction < directionNone; ++direction) {
            if (strcmp(attribute.name, names[direction]) == 0) {
                return direction;
            }
        }
    }
    return directionSendRecv;
}

int CSdpParser::Internal::encodeType(const char* kind, const char* const* names, const int* codes, int count,
                                     int fallback, int* index) const
{
    // Counts all sections, not just those of this kind, so the result can be used as the index of
    // the other methods.
    int position = 0;
    for (const SdpMedia& m : session->media) {
        const SdpAttribute* rtpmap = strcmp(m.media, kind) == 0 ? attributeNamed(m.attributes, "rtpmap") : nullptr;
        if (rtpmap != nullptr) {
            std::string value = rtpmap->value.substr(0, textCapacity);
            for (char& c : value) {
                // The value is put in upper case before the search, so the entries of names have
                // to be upper case to match.
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            }
            // Written as soon as a section with an rtpmap is found, even if its encoding turns out
            // unknown. With no such section *index is left as it was.
            if (index != nullptr) {
                *index = position;
            }
            // names and codes go in pairs and count is the length of both. The search finds a name
            // anywhere in the value, so with several matches the earlier entry wins.
            for (int i = 0; i < count; ++i) {
                if (value.find(names[i]) != std::string::npos) {
                    return codes[i];
                }
            }
            // The first section with an rtpmap decides alone; later ones are not tried.
            return fallback;
        }
        ++position;
    }
    return fallback;
}

// "96 H264/90000" gives videoH264, and "MP4V-ES" is found through "MP4". A new name needs its code
// at the same place and a larger count in the call.
int CSdpParser::getVideoEncodeType(int* index) const
{
    static const char* const names[] = {"H264", "MP4", "H265", "SVAC"};
    static const int codes[] = {videoH264, videoMpeg4, videoH265, videoSvac};
    return m_internal->encodeType("video", names, codes, 4, videoUnknown, index);
}

int CSdpParser::getAudioEncodeType(int* index) const
{
    // Two of these names share one code: both AAC payload formats give audioAac.
    static const char* const names[] = {"PCMU", "PCMA", "MP4A-LATM", "MPEG4-GENERIC", "MPA"};
    static const int codes[] = {audioPcmu, audioPcma, audioAac, audioAac, audioMpa};
    return m_internal->encodeType("audio", names, codes, 5, audioUnknown, index);
}

// Goes through all video sections, so with several the last framerate attribute decides. The rate
// is rounded up to a whole number, and the result lies between 1 and 100, or is 30 when nothing
// usable was found.
int CSdpParser::getVideoFrameRate(int* payloadType) const
{
    int rate = 0;
    bool found = false;
    for (const SdpMedia& m : m_internal->session->media) {
        if (strcmp(m.media, "video") != 0) {
            continue;
        }
        if (payloadType != nullptr) {
            *payloadType = m.payloadType;
        }
        if (const SdpAttribute* framerate = attributeNamed(m.attributes, "framerate")) {
            double value = strtod(framerate->value.c_str(), nullptr);
            // 29.97 gives 30 and 0.5 gives 1. The check comes before the cast, so a huge number or
            // text without a number gives 0 and thereby the default at the end.
            rate = value > 0 && value <= 100 ? static_cast<int>(std::ceil(value)) : 0;
            found = true;
        }
    }
    if (!found && payloadType != nullptr) {
        int first = getPayloadType(0);
        *payloadType = first;
    }
    return rate >= 1 && rate <= 100 ? rate : 30;
}

// Reads the first session "range" attribute with a known prefix and passes over others. *range is
// filled while reading, so after -1 its contents should not be used; with no known range its type
// is typeNone.
int CSdpParser::getRange(SdpRange* range) const
{
    if (range == nullptr) {
        return -1;
    }
    for (const SdpAttribute& attribute : m_internal->session->attributes) {
        if (strcmp(attribute.name, "range") != 0) {
            continue;
        }
        const char* value = attribute.value.c_str();
        if (beginsWith(attribute.value, "npt=")) {
            range->type = SdpRange::typeNpt;
            range->npt.start = 0;
            range->npt.end = 0;
            const char* text = value + strlen("npt=");
            bool outOfRange = false;
            // "npt=10.5-20" gives 10.5 and 20. The end is tried only after a start and a dash; for
            // "npt=5-" it stays 0.
            if (scanDouble(text, &range->npt.start, &outOfRange) && *text++ == '-') {
                scanDouble(text, &range->npt.end, &outOfRange);
            }
            if (outOfRange) {
                STREAMSVR_LOG(this, Error, "npt number out of range:%s\n", value);
                return -1;
            }
            // text has not moved when there was no number at all, as in "npt=now-"; that is an
            // error, while a start without an end is accepted.
            if (text != value + strlen("npt=")) {
                return 0;
            }
            STREAMSVR_LOG(this, Error, "can't find npt substring\n");
            return -1;
        }
        if (beginsWith(attribute.value, "byte=")) {
            range->type = SdpRange::typeByte;
            range->byte.start = 0;
            range->byte.end = 0;
            const char* text = value + strlen("byte=");
            bool outOfRange = false;
            // The same steps for whole numbers: "byte=100-200" gives 100 and 200, and "byte=100-"
            // leaves the end 0.
            if (scanUInt64(text, &range->byte.start, &outOfRange) && *text++ == '-') {
                scanUInt64(text, &range->byte.end, &outOfRange);
            }
            if (outOfRange) {
                STREAMSVR_LOG(this, Error, "byte number out of range:%s\n", value);
                return -1;
            }
            if (text != value + strlen("byte=")) {
                return 0;
            }
            STREAMSVR_LOG(this, Error, "can't find byte substring\n");
            return -1;
        }
        if (beginsWith(attribute.value, "clock=")) {
            range->type = SdpRange::typeClock;
            range->clock.start = SdpClockTime{};
            range->clock.end = SdpClockTime{};
            const char* text = value + strlen("clock=");
            int used = readClockTime(text, &range->clock.start);
            // Unlike the end, the start has to be complete down to the seconds.
            if (used == 0) {
                STREAMSVR_LOG(this, Error, "clock format uncorrect\n");
                return -1;
            }
            text += used;
            // The separator "Z-" may be cut short at the end of the text.
            for (char c : {'Z', '-'}) {
                if (*text == c) {
                    ++text;
                }
            }
            if (readClockTime(text, &range->clock.end) == 0) {
                // A failed read may have filled some of the fields, so they are cleared again. A
                // year of 0 then stands for "no end", which setRange understands too.
                range->clock.end = SdpClockTime{};
            }
            return 0;
        }
    }
    range->type = SdpRange::typeNone;
    STREAMSVR_LOG(this, Error, "can't find anything about range\n");
    return -1;
}

// 0 when the session attribute's value begins with "VX", and 2 for another value or no such
// attribute.
int CSdpParser::getPacketizationSupported() const
{
    const SdpAttribute* a = attributeWithPrefix(m_internal->session->attributes, "packetization-supported");
    return a != nullptr && beginsWith(a->value, "VX") ? 0 : 2;
}

int CSdpParser::isRtpPayloadSupported() const
{
    const SdpAttribute* a = attributeWithPrefix(m_internal->session->attributes, "rtppayload-supported");
    return a != nullptr && beginsWith(a->value, "VX") ? 1 : 0;
}

// Copies what follows "mikey " in the session's key-mgmt attribute, as text and without decoding
// it. *size is the buffer's size on entry and the copied length, without the terminator, on
// success; after a failure it is unchanged.
int CSdpParser::getMikeyMessage(char* message, int* size) const
{
    static const char prefix[] = "mikey ";
    const size_t prefixLength = sizeof(prefix) - 1;
    if (message == nullptr || size == nullptr) {
        STREAMSVR_LOG(this, Error, "invalid param, message is null!\n");
        return -1;
    }
    const SdpAttribute* a = attributeWithPrefix(m_internal->session->attributes, "key-mgmt");
    if (a == nullptr) {
        STREAMSVR_LOG(this, Error, "can't find mikey message,sdp:%s\n", m_internal->parser.GetString());
        return -1;
    }
    if (!beginsWith(a->value, prefix)) {
        STREAMSVR_LOG(this, Error, "key-mgmt is no mikey message:%s\n", a->value.c_str());
        return -1;
    }
    int length = static_cast<int>(a->value.size());
    // Measured against the whole value, prefix included: "mikey AAAA" has 10 characters and needs
    // a size of at least 11, though just 4 and a terminator are copied.
    if (length >= *size) {
        STREAMSVR_LOG(this, Error, "lower buffer length, actual:%d need:%d\n", *size, length);
        return -1;
    }
    size_t copied = a->value.size() - prefixLength;
    // The extra byte is the terminator of the value, so message ends up as a C string.
    memcpy(message, a->value.c_str() + prefixLength, copied + 1);
    *size = static_cast<int>(copied);
    return 0;
}

} // namespace StreamSvr
} // namespace Orvik
