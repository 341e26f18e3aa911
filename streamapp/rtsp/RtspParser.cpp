/*
 * Reads RTSP messages out of raw text and edits the header lines of outgoing ones. preParse copies
 * a message into m_buffer, decides whether it is complete and classifies it as request or
 * response; the other readers then pull single headers out of a StrParser placed over a message.
 * They all reach a header through getHeaderValue and findHeader, which look at line starts inside
 * the header block only. getHeaderValue and getNumber search onward from the reader's position, so
 * a caller that wants the whole block rewinds first, as the readers of particular headers do
 * themselves. appendHeaders and collectHeaders work on complete message text instead, merging a
 * list of headers into it or gathering one from it.
 */
#include "streamapp/rtsp/RtspParser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <strings.h>

#include "streamapp/rtsp/RtspLog.h"

#define PARSER_LOG(severity, format, ...) RTSP_LOG(nullptr, "RtspParser", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

using NetFramework::MemFind;
using NetFramework::StrParser;

namespace {

const char* const blankLine = "\r\n\r\n";
const int valueChars = 1024;
const int longValueChars = 4096;
const int addressChars = 128;
const int addressValueChars = 31;

// Where the header block ends: at its blank line, or the end of the text.
int headerBlockEnd(const char* text, int length)
{
    // The 2 keeps the line break of the last header inside the block and leaves out the empty
    // line. Text without a blank line counts as headers to its end.
    const char* blank = MemFind(text, length, blankLine, 4);
    return blank != nullptr ? static_cast<int>(blank - text) + 2 : length;
}

// The start of the first header line at or after from that begins with
// name; -1 when none does. The start line is never a header.
// Found anywhere, a name would be read from a body line or another header that holds it ("X-Session: 5").
int findHeader(const char* text, int length, int from, const char* name, bool noCase)
{
    int nameLength = static_cast<int>(strlen(name));
    int end = headerBlockEnd(text, length);
    // Starting at 1 keeps text[line - 1] inside the text and passes over the start line. A reader
    // left at the end of one header line goes on with the line below it, so repeated calls step
    // through headers of the same name.
    for (int line = from > 0 ? from : 1; line < end && line + nameLength <= length; ++line) {
        if (text[line - 1] != '\n') {
            continue;
        }
        // Readers of received messages ignore case; appendHeaders asks for an exact match.
        if ((noCase ? strncasecmp : strncmp)(text + line, name, static_cast<size_t>(nameLength)) == 0) {
            return line;
        }
    }
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The number at the start of text, which must fit the type.
bool readValue(StrParser& parser, uint64_t& value, uint64_t limit)
{
    // value is written even when the result is false, so callers may use it only after true.
    value = parser.GetUInt64();
    return parser.GetParseStatus() == 0 && value <= limit;
}

// For the unsigned types: a leading '-' is refused before reading, and a number above the type's
// maximum fails, so 65536 is no uint16_t. On failure value keeps what it had, which callers use as
// their default.
template <typename T> bool readAt(const char* text, T& value)
{
    StrParser parser(text);
    uint64_t number = 0;
    if (parser.PeekChar() == '-' || !readValue(parser, number, std::numeric_limits<T>::max())) {
        return false;
    }
    value = static_cast<T>(number);
    return true;
}

// Unlike the general version, this one and the double one write value even when reading fails;
// callers must reset it or drop it.
template <> bool readAt<int64_t>(const char* text, int64_t& value)
{
    StrParser parser(text);
    value = parser.GetInt64();
    return parser.GetParseStatus() == 0;
}

template <> bool readAt<int32_t>(const char* text, int32_t& value)
{
    // Read as 64 bits first, so that 2147483648 is seen as out of range instead of being cut to a
    // negative number.
    int64_t number = 0;
    if (!readAt(text, number) || number < std::numeric_limits<int32_t>::min()
        || number > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

template <> bool readAt<double>(const char* text, double& value)
{
    StrParser parser(text);
    value = parser.GetDouble();
    return parser.GetParseStatus() == 0;
}

// The value a failed read leaves behind: -1 for signed types and double, the maximum for unsigned
// ones, such as 65535 for uint16_t.
template <typename T> T failedNumber()
{
    return std::numeric_limits<T>::is_signed ? static_cast<T>(-1) : std::numeric_limits<T>::max();
}

// A value read from its first digit; a '-' just before that digit negates
// the signed types.
template <typename T> int readFromDigit(const char* text, T& value)
{
    // Anything before the first digit is skipped. From "-12" a signed type gets 12 and then the
    // sign, giving -12; an unsigned type ignores the sign and gets 12.
    const char* digit = strpbrk(text, "0123456789");
    T number = 0;
    if (digit == nullptr || !readAt(digit, number)) {
        value = failedNumber<T>();
        return -1;
    }
    value = std::numeric_limits<T>::is_signed && digit > text && digit[-1] == '-' ? static_cast<T>(-number) : number;
    return 0;
}

// A missing header and an unreadable number both give -1 with the failedNumber value; callers that
// must tell them apart call getHeaderValue themselves, as preParse does.
template <typename T> int readHeaderNumber(StrParser& reader, const char* name, T& value)
{
    char text[valueChars];
    if (CRtspParser::getHeaderValue(reader, name, text, sizeof(text)) < 0) {
        value = failedNumber<T>();
        return -1;
    }
    return readFromDigit(text, value);
}

// Reads "first-second". An empty side counts as 0 and is no error: "10-" gives 10 and 0, "-20"
// gives 0 and 20. Without a '-' the result is -1, yet first keeps its number, so "5000" gives 5000
// and 0 to a caller that ignores the result.
template <typename T> int readRange(const char* text, T& first, T& second)
{
    first = 0;
    second = 0;
    while (isBlank(*text)) {
        ++text;
    }
    size_t firstLength = strcspn(text, "-;,\r\n");
    std::string token(text, firstLength);
    bool read = token.empty() || readAt(token.c_str(), first);
    // Some readAt versions write their output on failure, so the number is put back to 0 here and
    // for the second side below.
    if (!read) {
        first = 0;
    }
    if (text[firstLength] != '-') {
        return -1;
    }
    const char* rest = text + firstLength + 1;
    token.assign(rest, strcspn(rest, ";,:\r\n"));
    if (!token.empty() && !readAt(token.c_str(), second)) {
        second = 0;
        read = false;
    }
    return read ? 0 : -1;
}

// Where the parameter name (such as "ttl=") begins in a header value, or null.
const char* findParameter(const char* value, const char* name) { return strcasestr(value, name); }

// A parameter that stands as a whole ("port=" not inside "client_port="), or null.
const char* findWholeParameter(const char* value, const char* name)
{
    // In "client_port=1-2;port=5-6" the first hit for "port=" follows '_' and is passed over; the
    // second follows ';' and is returned.
    for (const char* at = strcasestr(value, name); at != nullptr; at = strcasestr(at + 1, name)) {
        if (at == value || at[-1] == ';' || isBlank(at[-1])) {
            return at;
        }
    }
    return nullptr;
}

// The address of "source=" or "destination=": its text cut at a separator,
// then one address or host token; empty when there is none.
std::string readAddress(const char* parameter)
{
    // parameter must contain '='; callers pass a place found by a name that ends in one, so strchr
    // cannot return null here.
    const char* value = strchr(parameter, '=') + 1;
    std::string cut(value, std::min<size_t>(strcspn(value, "/\\,;"), addressValueChars));
    StrParser parser(cut.c_str());
    parser.SkipSpace();
    char address[addressChars];
    return parser.GetIpAddr(address, sizeof(address)) > 0 ? std::string(address) : std::string();
}

// As with readAddress, parameter must point at a name with its '='. The result is that of
// readRange, and pair is written in either case.
template <typename T> int readPair(const char* parameter, T (&pair)[2])
{
    return readRange(strchr(parameter, '=') + 1, pair[0], pair[1]);
}

// The control as the whole trailing path segment of the entry's URL, or
// the whole URL when the control is one.
// Found anywhere in the entry, "trackID=1" takes the seq and rtptime of "trackID=10", an empty control every entry.
bool namesControl(const std::string& url, const std::string& control)
{
    if (control.empty() || url.size() < control.size()
        || url.compare(url.size() - control.size(), control.size(), control) != 0) {
        return false;
    }
    // A control that is a URL itself must equal the entry's URL; a path segment is not enough.
    if (control.find("rtsp://") != std::string::npos) {
        return url.size() == control.size();
    }
    // The equal-size test comes first because the index of the character before the control would
    // otherwise wrap below zero.
    return url.size() == control.size() || url[url.size() - control.size() - 1] == '/';
}

// One field "name=" of an RTP-Info entry, up to ';'.
std::string entryField(const std::string& entry, const char* name)
{
    // The name has to stand at the start or behind ';' or a blank, so from "url=x;seq=5;rtptime=9"
    // the name "seq=" gives "5". A field that is absent gives an empty string.
    const char* at = findWholeParameter(entry.c_str(), name);
    if (at == nullptr) {
        return std::string();
    }
    at += strlen(name);
    return std::string(at, strcspn(at, ";"));
}

} // namespace

// Works in a fixed order: copy, find the end of the headers, settle the total length, then CSeq,
// method and status. Incomplete input is reported before CSeq or method are judged, so a message
// that is still arriving is not refused for lacking them.
int CRtspParser::preParse(const char* text, int length, RtspMsgInfo& info)
{
    info = RtspMsgInfo();
    if (text == nullptr || length < 0) {
        PARSER_LOG(Error, "preParse fail, invalid parameter.\n");
        return parseError;
    }
    if (length > maxMessage) {
        PARSER_LOG(Error, "preParse fail, message is too long.\n");
        return parseError;
    }
    memcpy(m_buffer, text, static_cast<size_t>(length));
    // The terminator lets the buffer be read as a C string. For the longest message it lands at
    // index maxMessage, so m_buffer needs one byte more than that.
    m_buffer[length] = '\0';
    m_length = length;

    const char* blank = MemFind(m_buffer, length, blankLine, 4);
    if (blank == nullptr) {
        return parseIncomplete;
    }
    int headerLength = static_cast<int>(blank - m_buffer) + 4;
    StrParser reader(m_buffer, length);
    // A length that cannot be read counts as none; a negative one, or one
    // that no message could hold, is refused.
    char value[valueChars] = "";
    int64_t contentLength = 0;
    if (getHeaderValue(reader, "Content-Length:", value, sizeof(value)) >= 0
        && readFromDigit(value, contentLength) != 0) {
        // readFromDigit fails both for text without digits and for a number too large for int64_t.
        // Only the second has a digit in it; it becomes -1 and is refused below, the first becomes
        // 0.
        contentLength = strpbrk(value, "0123456789") != nullptr ? -1 : 0;
    }
    // Subtracting on the limit side avoids adding to a huge contentLength, which could overflow.
    // headerLength is at most length and so at most maxMessage, which keeps the difference from
    // going negative.
    if (contentLength < 0 || contentLength > maxMessage - headerLength) {
        PARSER_LOG(Error, "preParse fail, bad Content-Length: %s\n", value);
        return parseError;
    }
    // Set before the completeness test, so that a caller told parseIncomplete can see how many
    // bytes the message needs. When length is larger, the bytes after totalLength are not part of
    // this message.
    info.totalLength = static_cast<uint32_t>(headerLength + contentLength);
    if (static_cast<uint32_t>(length) < info.totalLength) {
        return parseIncomplete;
    }

    // Reading Content-Length left the reader behind that line, and CSeq may stand above it.
    reader.Rewind();
    if (getNumber(reader, "CSeq:", info.cseq) != 0) {
        PARSER_LOG(Error, "preParse fail, no CSeq.\n");
        return parseError;
    }
    info.method = -1;
    // The last index is compared with "RTSP/" instead of the table's "UNKNOWN", so a response ends
    // up with method rtspUnknown. No name is a prefix of another, so at most one matches and the
    // loop needs no break.
    for (int method = 0; method <= rtspUnknown; ++method) {
        const char* name = method < rtspUnknown ? rtspMethodTable[method].name : rtspResponseMark;
        size_t nameLength = strlen(name);
        if (static_cast<size_t>(length) >= nameLength && strncasecmp(m_buffer, name, nameLength) == 0) {
            info.method = method;
        }
    }
    if (info.method < 0) {
        PARSER_LOG(Error, "preParse fail, unknown method.\n");
        return parseError;
    }
    if (info.method < rtspUnknown) {
        return parseRequest;
    }
    // The status is the number after the first blank of the start line: "RTSP/1.0 200 OK" gives
    // 200.
    reader.Rewind();
    if (reader.SeekCharInLine(' ') < 0) {
        return parseError;
    }
    reader.SkipSpace();
    uint64_t status = 0;
    if (!readValue(reader, status, std::numeric_limits<uint32_t>::max())) {
        PARSER_LOG(Error, "preParse fail, no status code.\n");
        return parseError;
    }
    info.status = static_cast<uint32_t>(status);
    return parseResponse;
}

int CRtspParser::getBuffer(const char*& text) const
{
    if (m_length == 0) {
        PARSER_LOG(Error, "get buffer failed, buf len=0\n");
        return -1;
    }
    // The pointer goes into m_buffer and is not a copy; the next message preParse takes in
    // overwrites what it shows.
    text = m_buffer;
    return 0;
}

// name must include its colon, because the value is taken to start right behind it. Returns the
// number of characters copied, cut to capacity - 1, so 0 means the header is there but empty and
// -1 that it was not found.
int CRtspParser::getHeaderValue(StrParser& reader, const char* name, char* out, int capacity)
{
    const char* text = reader.GetString();
    int length = reader.GetLength();
    int line = findHeader(text, length, reader.GetPos(), name, true);
    if (line < 0) {
        return -1;
    }
    int first = line + static_cast<int>(strlen(name));
    while (first < length && isBlank(text[first])) {
        ++first;
    }
    int end = first;
    while (end < length && text[end] != '\r' && text[end] != '\n') {
        ++end;
    }
    int copied = std::min(end - first, capacity - 1);
    // With a capacity of 0 copied would be -1; the max calls turn that into 0, here and in the
    // result.
    if (out != nullptr && capacity > 0) {
        memcpy(out, text + first, static_cast<size_t>(std::max(copied, 0)));
        out[std::max(copied, 0)] = '\0';
    }
    // Leaves the reader at the end of this line, so the next search starts below it. After a
    // failed search the position is unchanged.
    reader.SetPos(end);
    return std::max(copied, 0);
}

// The overloads differ only in the type, which sets the accepted range and the value left on
// failure. They do not rewind.
int CRtspParser::getNumber(StrParser& reader, const char* name, uint32_t& value)
{
    return readHeaderNumber(reader, name, value);
}

int CRtspParser::getNumber(StrParser& reader, const char* name, int32_t& value)
{
    return readHeaderNumber(reader, name, value);
}

int CRtspParser::getNumber(StrParser& reader, const char* name, uint16_t& value)
{
    return readHeaderNumber(reader, name, value);
}

int CRtspParser::getNumber(StrParser& reader, const char* name, int64_t& value)
{
    return readHeaderNumber(reader, name, value);
}

int CRtspParser::getNumber(StrParser& reader, const char* name, double& value)
{
    return readHeaderNumber(reader, name, value);
}

int CRtspParser::getNumberRange(const char* text, uint32_t& first, uint32_t& second)
{
    return readRange(text, first, second);
}

int CRtspParser::getNumberRange(const char* text, double& first, double& second)
{
    return readRange(text, first, second);
}

int CRtspParser::getNumberRange(const char* text, int64_t& first, int64_t& second)
{
    return readRange(text, first, second);
}

int CRtspParser::getSessionId(StrParser& reader, std::string& id)
{
    id.clear();
    char value[valueChars];
    reader.Rewind();
    if (getHeaderValue(reader, "Session:", value, sizeof(value)) < 0) {
        return -1;
    }
    // "Session: 1234;timeout=60" gives "1234". A line with nothing before its first separator
    // counts as having no id.
    id.assign(value, strcspn(value, " ;:,\r\n"));
    return id.empty() ? -1 : 0;
}

// Whole-reply search: another header's or a body's "timeout=" sets the keep-alive, too late ones lose the session.
uint32_t CRtspParser::getSessionTimeout(StrParser& reader)
{
    char value[valueChars];
    reader.Rewind();
    if (getHeaderValue(reader, "Session:", value, sizeof(value)) < 0) {
        return 0;
    }
    const char* timeout = findParameter(value, "timeout=");
    uint32_t seconds = 0;
    // "1234;timeout=60" gives 60; a line without a timeout, or with one that cannot be read, gives
    // 0, the same as no Session line.
    return timeout != nullptr && readAt(timeout + strlen("timeout="), seconds) ? seconds : 0;
}

int CRtspParser::checkSession(const char* message, const std::string& storedId)
{
    // Without a stored id there is nothing to compare, so a message passes whether or not it names
    // a session. Once an id is stored, a message without one fails, and the comparison is exact,
    // case included.
    if (storedId.empty()) {
        return 0;
    }
    StrParser reader(message);
    std::string id;
    return getSessionId(reader, id) == 0 && id == storedId ? 0 : -1;
}

int CRtspParser::getContent(StrParser& reader, std::string& type, std::string& body)
{
    type.clear();
    body.clear();
    const char* text = reader.GetString();
    int length = reader.GetLength();
    const char* blank = MemFind(text, length, blankLine, 4);
    int64_t contentLength = 0;
    reader.Rewind();
    // A body needs the blank line and a positive length; otherwise both outputs stay empty and the
    // result is -1.
    if (blank == nullptr || getNumber(reader, "Content-Length:", contentLength) != 0 || contentLength <= 0) {
        return -1;
    }
    char value[valueChars];
    reader.Rewind();
    if (getHeaderValue(reader, "Content-Type:", value, sizeof(value)) >= 0) {
        type = value;
    }
    const char* first = blank + 4;
    int64_t available = text + length - first;
    // The smallest of the announced length, maxBody and the bytes really present is taken, so a
    // wrong length cannot read past the text. The body may therefore be shorter than announced
    // while the result is still 0.
    body.assign(first, static_cast<size_t>(std::min<int64_t>({ contentLength, maxBody, available })));
    return 0;
}

// Fills transport from the first Transport line. On -1 it holds its defaults again, so no
// half-read record reaches the caller.
int CRtspParser::getTransport(StrParser& reader, const char* url, TransportInfo& transport)
{
    transport = TransportInfo();
    char value[longValueChars];
    reader.Rewind();
    if (getHeaderValue(reader, "Transport:", value, sizeof(value)) < 0) {
        PARSER_LOG(Error, "Get transport fail, no Transport info!\n");
        return -1;
    }
    // The longer prefix has to be tested first, since "VX" also matches a value that starts with
    // "VX/RTP".
    if (strncasecmp(value, "VX/RTP", 6) == 0) {
        transport.packetType = 5;
    } else if (strncasecmp(value, "VX", 2) == 0) {
        transport.packetType = 0;
    } else {
        transport.packetType = 2;
    }

    const char* parameter = nullptr;
    // The order of the three tests matters: "RTP/AVP/TCP" and "RTP/AVP;multicast" both contain
    // "AVP" as well, so the plain AVP branch must come last.
    if (findParameter(value, "AVP/TCP") != nullptr || findParameter(value, "VX/RTP/TCP") != nullptr) {
        transport.transMode = TransportInfo::tcpInterleaved;
        // Without "interleaved=" both channels stay 0 and the line is accepted. When it is given
        // it must be a full pair: "0-1" passes, a lone "2" has no '-' and is refused.
        parameter = findParameter(value, "interleaved=");
        // A channel is one byte on the wire.
        if ((parameter != nullptr && readPair(parameter, transport.serverPort) != 0) || transport.serverPort[0] > 255
            || transport.serverPort[1] > 255) {
            PARSER_LOG(Error, "Get transport fail, interleaved channel out of range: %s\n", value);
            transport = TransportInfo();
            return -1;
        }
        // Both sides use the same channel pair on one connection, so the client's is a copy.
        memcpy(transport.clientPort, transport.serverPort, sizeof(transport.clientPort));
    } else if (findParameter(value, "multicast") != nullptr) {
        transport.transMode = TransportInfo::udpMulticast;
        transport.multicast = 1;
        if ((parameter = findParameter(value, "destination=")) != nullptr) {
            transport.destination = readAddress(parameter);
        }
        // The whole-word search keeps "port=" from matching inside "server_port=" or
        // "client_port="; the latter is tried only when no plain "port=" stands in the line. The
        // group's ports serve both sides.
        if ((parameter = findWholeParameter(value, "port=")) != nullptr
            || (parameter = findParameter(value, "client_port=")) != nullptr) {
            readPair(parameter, transport.serverPort);
            memcpy(transport.clientPort, transport.serverPort, sizeof(transport.clientPort));
        }
        if ((parameter = findParameter(value, "ttl=")) != nullptr) {
            readAt(parameter + strlen("ttl="), transport.ttl);
        }
    } else if (findParameter(value, "AVP") != nullptr) {
        transport.transMode
            = findParameter(value, "/VXTP") != nullptr ? TransportInfo::vxtp : TransportInfo::udpUnicast;
        if ((parameter = findParameter(value, "source=")) != nullptr) {
            transport.source = readAddress(parameter);
        } else {
            // When the line names no source, the host of the request URL stands in for it. If that
            // cannot be read either, source stays empty and the line is still accepted.
            NetFramework::CSockAddrStorage address;
            char host[addressChars];
            if (url != nullptr && getUrlAddress(url, address) == 0 && address.GetIpStr(host, sizeof(host)) != nullptr) {
                transport.source = host;
            }
        }
        // The results of these pair reads are ignored on purpose of the defaults: a single port
        // such as "server_port=5000" gives 5000 and 0, a missing one 0 and 0.
        if ((parameter = findParameter(value, "server_port=")) != nullptr) {
            readPair(parameter, transport.serverPort);
        }
        if ((parameter = findParameter(value, "client_port=")) != nullptr) {
            readPair(parameter, transport.clientPort);
        }
    } else {
        PARSER_LOG(Error, "Get transport fail, proto is unsupport!\n");
        transport = TransportInfo();
        return -1;
    }
    // Read as hexadecimal from its first hex digit, so "ssrc=1A2B" is 6699. Without one ssrc stays
    // 0.
    if ((parameter = findParameter(value, "ssrc=")) != nullptr) {
        StrParser ssrc(parameter + strlen("ssrc="));
        if (ssrc.SkipToHexDigit() >= 0) {
            transport.ssrc = ssrc.GetHex();
        }
    }
    return 0;
}

void CRtspParser::readClockTime(const std::string& token, ClockTime& time)
{
    time = ClockTime();
    // Eight date digits, the 'T' and six time digits make 15 characters; anything shorter leaves
    // all fields 0. The dot of a fraction is then at index 15, where it is looked for below.
    if (token.size() <= 14) {
        return;
    }
    sscanf(token.c_str(), "%04d%02d%02dT%02d%02d%02d", &time.year, &time.month, &time.day, &time.hour, &time.minute,
        &time.second);
    if (token.size() > 15 && token[15] == '.') {
        sscanf(token.c_str() + 15, ".%02d", &time.hundredths);
    }
}

// Only a missing line gives -1. A line whose unit is none of the three gives 0 with kind left at
// none, so callers have to look at kind too.
int CRtspParser::getRangeHeader(StrParser& reader, RangeInfo& range)
{
    range = RangeInfo();
    char value[longValueChars];
    reader.Rewind();
    if (getHeaderValue(reader, "Range:", value, sizeof(value)) < 0) {
        return -1;
    }
    const char* parameter = nullptr;
    if ((parameter = findParameter(value, "npt=")) != nullptr) {
        range.kind = RangeInfo::npt;
        // An open range such as "npt=10-" gives 10 and 0; the end of -1 from the reset record does
        // not survive a read.
        double pair[2] = { 0, 0 };
        readPair(parameter, pair);
        range.nptStart = pair[0];
        range.nptEnd = pair[1];
    } else if ((parameter = findParameter(value, "clock=")) != nullptr) {
        range.kind = RangeInfo::clock;
        const char* first = parameter + strlen("clock=");
        first += strcspn(first, "0123456789");
        size_t startLength = strcspn(first, "-");
        readClockTime(std::string(first, std::min<size_t>(startLength, 31)), range.clockStart);
        if (first[startLength] == '-') {
            const char* second = first + startLength + 1;
            // The skip also stops at a separator, so for an open range the search does not run on
            // into a later parameter; the token is then empty and clockEnd stays zero.
            second += strcspn(second, "0123456789;,:\r\n");
            readClockTime(std::string(second, std::min<size_t>(strcspn(second, ";,:\r\n"), 31)), range.clockEnd);
        }
    } else if ((parameter = findParameter(value, "byte=")) != nullptr) {
        range.kind = RangeInfo::byte;
        int64_t pair[2] = { 0, 0 };
        readPair(parameter, pair);
        range.byteStart = static_cast<uint64_t>(pair[0]);
        range.byteEnd = static_cast<uint64_t>(pair[1]);
    }
    return 0;
}

int CRtspParser::getRtpInfo(StrParser& reader, const RtspSetupList& setups, std::vector<RtpInfoEntry>& entries)
{
    entries.clear();
    char value[longValueChars];
    reader.Rewind();
    if (getHeaderValue(reader, "RTP-Info:", value, sizeof(value)) < 0) {
        return -1;
    }
    for (const char* at = value; *at != '\0';) {
        size_t length = strcspn(at, ",\r\n");
        std::string entry(at, length);
        // Steps over the separator but not over the terminator, which would move past the end of
        // value.
        at += length + (at[length] != '\0');
        if (entry.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        RtpInfoEntry element;
        std::string url = entryField(entry, "url=");
        // The first setup whose control fits wins. An entry that fits none is still appended with
        // mediaIndex -1, so entries keeps the order of the line. A seq or rtptime that cannot be
        // read keeps its default 0.
        for (const RtspSetupInfo& setup : setups) {
            if (namesControl(url, setup.control)) {
                element.mediaIndex = setup.mediaIndex;
                readAt(entryField(entry, "seq=").c_str(), element.seq);
                readAt(entryField(entry, "rtptime=").c_str(), element.rtptime);
                break;
            }
        }
        entries.push_back(element);
    }
    return 0;
}

int CRtspParser::getUrlAddress(const char* url, NetFramework::CSockAddrStorage& address)
{
    const char* scheme = url != nullptr ? strcasestr(url, "rtsp://") : nullptr;
    if (scheme == nullptr) {
        PARSER_LOG(Error, "only support rtsp protocol !\n");
        return -1;
    }
    const char* authority = scheme + strlen("rtsp://");
    StrParser parser(std::string(authority, strcspn(authority, "/?")).c_str());
    parser.SkipSpace();
    char host[addressChars];
    int family = -1;
    if (parser.GetIpAddr(host, sizeof(host), &family) <= 0) {
        PARSER_LOG(Error, "parse ip failed\n");
        return -1;
    }
    if (family != 4 && family != 6) {
        PARSER_LOG(Error, "iptype = %d \n", family);
        return -1;
    }
    // 554 is the standard RTSP port, used when the URL gives none. A port above 65535 is an error
    // and does not fall back to it.
    uint64_t port = 554;
    if (parser.PeekChar() == ':') {
        parser.MatchChar(':');
        if (!readValue(parser, port, std::numeric_limits<uint16_t>::max())) {
            PARSER_LOG(Error, "get ip port failed for iptype(%d)\n", family);
            return -1;
        }
    }
    // The address is written only after every check has passed, so a failed call leaves it as it
    // was.
    address.SetIp(host);
    address.SetPort(static_cast<uint16_t>(port));
    return 0;
}

// Edits a copy and writes it back at the end, so when the result does not fit, null is returned
// and message is untouched. Headers are applied in list order, each seeing the edits of those
// before it. capacity counts the terminator.
char* CRtspParser::appendHeaders(const RtspExtraHeaderList& headers, char* message, size_t capacity)
{
    if (message == nullptr || *message == '\0' || headers.empty()) {
        return message;
    }
    std::string text(message);
    for (const RtspExtraHeader& header : headers) {
        std::string name = header.name + ":";
        int line = findHeader(text.c_str(), static_cast<int>(text.size()), 0, name.c_str(), false);
        if (line < 0) {
            size_t blank = text.find(blankLine);
            if (blank == std::string::npos) {
                PARSER_LOG(Error, "invalid head info \n");
                continue;
            }
            // A header the message lacks is added whatever its kind, behind the last header line
            // and before the empty one.
            text.insert(blank + 2, header.name + ": " + header.value + "\r\n");
            continue;
        }
        size_t lineEnd = text.find("\r\n", static_cast<size_t>(line));
        if (lineEnd == std::string::npos) {
            break;
        }
        size_t colon = static_cast<size_t>(line) + header.name.size();
        // For a line "A: x" and the value "y", 'r' gives "A: y", 'a' gives "A: x y", 'p' gives "A:
        // y x" and 'l' adds "A: y" as a line below. Other kinds, such as the ' ' of collected
        // headers, leave an existing line alone.
        switch (header.kind) {
        case 'r':
            text.replace(colon + 1, lineEnd - colon - 1, " " + header.value);
            break;
        case 'a':
            text.insert(lineEnd, text[lineEnd - 1] == ' ' ? header.value : " " + header.value);
            break;
        case 'l':
            text.insert(lineEnd, "\r\n" + name + " " + header.value);
            break;
        case 'p':
            text.insert(colon + 1, text[colon + 1] == ' ' ? " " + header.value : " " + header.value + " ");
            break;
        default:
            break;
        }
    }
    if (text.size() + 1 > capacity) {
        PARSER_LOG(Error, "append headers fail, %zu bytes do not fit %zu.\n", text.size(), capacity);
        return nullptr;
    }
    memcpy(message, text.c_str(), text.size() + 1);
    return message;
}

void CRtspParser::collectHeaders(const char* message, RtspExtraHeaderList& list)
{
    const char* blank = message != nullptr ? strstr(message, blankLine) : nullptr;
    if (blank == nullptr) {
        return;
    }
    std::string head(message, blank);
    // Walks from the last line up to the first header, and each new one goes to the front of the
    // list, so the list ends up in message order, ahead of earlier entries. The start line has no
    // line break before it and is never reached.
    for (size_t end = head.size(), start = head.rfind("\r\n"); start != std::string::npos;
         end = start, start = start > 0 ? head.rfind("\r\n", start - 1) : std::string::npos) {
        std::string line = head.substr(start + 2, end - start - 2);
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // The value keeps its leading blank: "Public: PLAY" is stored as "Public" and " PLAY". The
        // duplicate test below compares it in that form.
        RtspExtraHeader header { line.substr(0, colon), line.substr(colon + 1), ' ' };
        bool kept = false;
        int sameName = 0;
        for (RtspExtraHeader& entry : list) {
            if (strcasecmp(entry.name.c_str(), header.name.c_str()) != 0) {
                continue;
            }
            if (entry.value == header.value) {
                kept = true;
                break;
            }
            // With five entries of one name that all differ from the new value, the fifth is
            // overwritten and no sixth is added, so collecting from many messages does not grow
            // the list without end under one name.
            if (++sameName == 5) {
                entry.value = header.value;
                entry.kind = ' ';
                kept = true;
                break;
            }
        }
        if (!kept) {
            list.push_front(header);
        }
    }
}

} // namespace StreamApp
} // namespace Orvik
