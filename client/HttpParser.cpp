/*
 * Measures and splits raw received bytes, one message per call. CHttpParser::Parse lets
 * CheckHttpMessage find where the first message ends; only a whole one goes on to ParseHeaders,
 * which copies out start line, fields and body. ParseStartLine must run after it, because it cuts
 * that copied start line in place into target and query. A wanted query is then split into pairs
 * by CHttpParamParser. The positive return value tells the caller how many bytes the message took,
 * so that it can go on behind them.
 */
#include "client/HttpParser.h"

#include <algorithm>
#include <cstring>

#include "client/InsertTempZero.h"

namespace {

// One less than the size of m_startLine, which leaves room for the terminator.
const size_t kMaxStartLine = 32767;

// Offset of the first occurrence of word in text[from, end), or npos.
size_t findIn(const char* text, size_t from, size_t end, const char* word)
{
    // The word is compared as bytes inside the bounds, so the text needs no terminator and a NUL
    // in it does not stop the search.
    const size_t wordLength = std::strlen(word);
    if (end < wordLength) {
        return std::string::npos;
    }
    for (size_t i = from; i + wordLength <= end; ++i) {
        if (std::memcmp(text + i, word, wordLength) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

bool isBlank(char c)
{
    // Codes 9 to 13 are tab to carriage return. Comparing directly avoids isspace, which is
    // undefined for negative char values.
    return c == ' ' || (c >= 9 && c <= 13);
}

// The decimal value of a "Content-Length" text: leading blanks and a sign
// allowed, conversion stops at the first other character, no digits give 0.
// False for a negative or oversize value.
bool readContentLength(const char* text, size_t length, int* value)
{
    size_t i = 0;
    while (i < length && isBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long number = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + (text[i] - '0');
        // Checked after each digit, so the number cannot overflow however long the text is:
        // "16777217" is refused at its last digit. "12ab" gives 12, and "-0" passes as 0.
        if (number > kMaxHttpContentLength) {
            return false;
        }
    }
    if (negative && number != 0) {
        return false;
    }
    *value = static_cast<int>(number);
    return true;
}

} // namespace

int CheckHttpMessage(const char* text, int length, int* headerLength, int* contentLength)
{
    if (text == nullptr || length <= 0) {
        return 0;
    }
    static const char* const words[] = {"GET ", "POST ", "HTTP/"};
    const size_t received = static_cast<size_t>(length);
    int word = -1;
    for (int i = 0; i < 3 && word < 0; ++i) {
        const size_t wordLength = std::strlen(words[i]);
        // Fewer bytes than the word may have come: "PO" matches the start of "POST " and gives 0,
        // while "PX" matches nothing and gives -1.
        const size_t compared = std::min(wordLength, received);
        if (std::memcmp(text, words[i], compared) == 0) {
            if (compared < wordLength) {
                // A method word cut by the segment end: wait for the rest.
                return 0;
            }
            word = i;
        }
    }
    if (word < 0) {
        return -1;
    }
    // The header is text: it ends at a NUL byte as well.
    const size_t textLength = strnlen(text, received);
    const size_t blankLine = findIn(text, 0, textLength, "\r\n\r\n");
    if (blankLine == std::string::npos) {
        return 0;
    }
    // With header and content each held to kMaxHttpContentLength, their sum below fits an int.
    if (blankLine + 4 > static_cast<size_t>(kMaxHttpContentLength)) {
        return -1;
    }
    const int header = static_cast<int>(blankLine + 4);
    int content = 0;
    if (word != 0) {
        // Only a field of this message's header counts, never text further on.
        static const char field[] = "\r\nContent-Length: ";
        // The leading CR LF in the field text ties the match to a line start, so
        // "X-Content-Length: " does not count. The bound blankLine + 2 takes in the CR LF that
        // closes the last field, so the search for the value's end always succeeds.
        const size_t at = findIn(text, 0, blankLine + 2, field);
        if (at != std::string::npos) {
            const size_t value = at + sizeof(field) - 1;
            const size_t end = findIn(text, value, blankLine + 2, "\r\n");
            if (!readContentLength(text + value, end - value, &content)) {
                return -1;
            }
        }
    }
    if (headerLength != nullptr) {
        *headerLength = header;
    }
    if (contentLength != nullptr) {
        *contentLength = content;
    }
    // For "POST /a HTTP/1.1", "Content-Length: 5" and the body "hello", the blank line is found at
    // 35, the header is 39 and the total 44. With 40 bytes received the answer is 0, though both
    // lengths are already stored.
    const int total = header + content;
    return length < total ? 0 : total;
}

bool IsQuoteFree(const std::string& text)
{
    return text.find('\'') == std::string::npos;
}

bool CHttpParamParser::Parse(const char* text, int length)
{
    m_params.clear();
    if (text == nullptr || length <= 0) {
        return true;
    }
    std::string copy(text, strnlen(text, static_cast<size_t>(length)));
    if (!copy.empty() && copy[0] == '&') {
        copy.erase(0, 1);
    }
    if (copy.empty()) {
        return true;
    }
    // A closing "&" means that each search for "&" below finds one, the last pair included.
    // "&a=1&b&c=" becomes "a=1&b&c=&" and gives a as "1" and c as empty; b is passed over.
    if (copy.back() != '&') {
        copy += '&';
    }
    size_t i = 0;
    while (i < copy.size()) {
        const char c = copy[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%' || c == '+')) {
            ++i;
            continue;
        }
        const size_t equals = copy.find('=', i);
        if (equals == std::string::npos) {
            break;
        }
        const size_t amp = copy.find('&', i);
        if (amp < equals) {
            // A segment without "=": nothing to take from it.
            i = amp + 1;
            continue;
        }
        const size_t end = copy.find('&', equals);
        m_params.emplace(copy.substr(i, equals - i), copy.substr(equals + 1, end - equals - 1));
        i = end + 1;
    }
    return true;
}

// The result of Parse is not returned here: GetKind stays None when the text was empty, incomplete
// or refused.
CHttpParser::CHttpParser(const char* text, int length, int mode)
{
    m_contentMode = mode;
    if (text != nullptr && length > 0) {
        Parse(text, length, mode);
    }
}

int CHttpParser::Parse(const char* text, int length, int mode)
{
    if (text == nullptr || length <= 0) {
        return 0;
    }
    if (!IsQuoteFree(std::string(text, static_cast<size_t>(length)))) {
        return -1;
    }
    m_contentMode = mode;
    int header = 0;
    int content = 0;
    // Until a whole message is there, the fields, body and target of the previous one stay
    // readable.
    const int total = CheckHttpMessage(text, length, &header, &content);
    if (total <= 0) {
        return total;
    }
    if (!ParseHeaders(text, total) || !ParseStartLine()) {
        return -1;
    }
    const bool wantQuery = m_hasQuery && (mode == QueryOrBody || mode == QueryOnly);
    // Without a wanted query the null text still clears the pairs of the previous message.
    m_params.Parse(wantQuery ? m_query.data() : nullptr, wantQuery ? static_cast<int>(m_query.size()) : 0);
    return total;
}

bool CHttpParser::ParseHeaders(const char* text, int total)
{
    m_body.clear();
    m_hasBody = false;
    m_contentLength = 0;
    // Fields of an earlier message must not answer for this one.
    m_headers.clear();
    m_startLine.Data()[0] = '\0';
    if (text == nullptr || total <= 0) {
        return false;
    }
    const size_t end = static_cast<size_t>(total);
    const size_t lineEnd = findIn(text, 0, end, "\r\n");
    if (lineEnd == std::string::npos) {
        return false;
    }
    const size_t startLength = std::min({lineEnd, kMaxStartLine, strnlen(text, lineEnd)});
    std::memcpy(m_startLine.Data(), text, startLength);
    m_startLine.Data()[startLength] = '\0';

    // The message as a text of its own, cut line by line while its fields
    // are read: the caller's bytes are never written.
    CHttpBuffer message(total + 1);
    char* const first = message.Data();
    std::memcpy(first, text, end);
    first[end] = '\0';
    const char* const last = first + end;
    char* line = first + lineEnd + 2;
    // Stops at the blank line, or when fewer than four bytes are left, as after the last field of
    // a message without a body.
    while (last - line >= 4 && !(line[0] == '\r' && line[1] == '\n')) {
        char* eol = std::strstr(line, "\r\n");
        if (eol == nullptr) {
            break;
        }
        // The cut keeps the search for ": " inside this line. Both cuts are undone at the end of
        // each pass, after name and value have been copied into the map.
        CInsertTempZero cutLine(eol);
        char* colon = std::strstr(line, ": ");
        if (colon == nullptr) {
            break;
        }
        CInsertTempZero cutName(colon);
        m_headers[line] = colon + 2;
        line = eol + 2;
    }

    // The body is what follows the blank line inside the message.
    const size_t blankLine = findIn(text, lineEnd, end, "\r\n\r\n");
    if (blankLine != std::string::npos && blankLine + 4 < end) {
        m_body.assign(text + blankLine + 4, end - blankLine - 4);
        m_hasBody = true;
        m_contentLength = static_cast<int>(m_body.size());
    }
    return true;
}

bool CHttpParser::MatchMethod(const char* word, int kind)
{
    char* startLine = m_startLine.Data();
    const size_t wordLength = std::strlen(word);
    if (std::strncmp(startLine, word, wordLength) != 0) {
        return false;
    }
    // "GET /a HTTP/1.1" is cut before "HTTP" and its target starts at offset 4. "HTTP/1.1 200 OK"
    // is cut at offset 0, but its target starts at 5 and reads "1.1 200 OK".
    char* http = std::strstr(startLine, "HTTP");
    if (http == nullptr) {
        return false;
    }
    *http = '\0';
    m_targetOffset = wordLength;
    m_kind = kind;
    return true;
}

bool CHttpParser::ParseStartLine()
{
    m_kind = None;
    m_target.clear();
    m_query.clear();
    m_hasQuery = false;
    if (std::strlen(m_startLine.Data()) < 10) {
        return false;
    }
    if (!MatchMethod("GET ", Get) && !MatchMethod("POST ", Post) && !MatchMethod("HTTP/", Response)) {
        return false;
    }
    // A response is cut at its own "HTTP", before its target: the target
    // runs to the line end.
    char* target = m_startLine.Data() + m_targetOffset;
    char* question = std::strchr(target, '?');
    if (question != nullptr) {
        *question = '\0';
        m_query = question + 1;
        m_hasQuery = true;
    }
    m_target = target;
    return true;
}

std::string CHttpParser::GetContent() const
{
    // A "?" with nothing behind it counts as a query, so QueryOrBody then answers empty even if
    // there is a body.
    if (m_hasQuery && (m_contentMode == QueryOrBody || m_contentMode == QueryOnly)) {
        return m_query;
    }
    if (m_hasBody && (m_contentMode == QueryOrBody || m_contentMode == BodyOnly)) {
        // Ends at the first NUL of the body; GetBody gives all its bytes.
        return std::string(m_body.c_str());
    }
    return std::string();
}

std::string CHttpParser::GetHeader(const std::string& name) const
{
    // Names match exactly, case included; an absent field and an empty one read alike.
    auto it = m_headers.find(name);
    return it == m_headers.end() ? std::string() : it->second;
}
