/*
 * Keeps a zero-padded private copy of a text and a cursor that reading, seeking and editing share.
 * Loading goes through assign, which replaces the buffer and resets cursor and status together.
 * Seeks by character class run through seekIf and moveTo, substring searches through find, and the
 * decimal readers and number replacers agree through numberEnd on where a number stops. The cursor
 * stays within 0 to m_length, and the scans rely on that when they subtract it from the length.
 * The status changes on loading, on Rewind and on number reads, so it must be read before the next
 * of these.
 */
#include "net/NetFramework/StrParser.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Infra3/Print.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrIPv6.h"

namespace Orvik {
namespace NetFramework {

namespace {

// Room kept zeroed after every copy, so scans that run off the end stop.
const int spareBytes = 10;

bool isSpace(unsigned char c)
{
    // The range from '\t' to '\r' also takes in newline, vertical tab and form feed. Unlike
    // isspace, the result does not depend on the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(unsigned char c)
{
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int hexValue(unsigned char c)
{
    // Setting bit 0x20 folds a letter to lower case: 'B' (0x42) becomes 'b' (0x62), which gives 1
    // + 10 = 11. The result has meaning only for characters that isHexDigit accepts.
    return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool isPrintable(unsigned char c)
{
    // Space and bytes above 0x7E fall outside, so a word or host name ends at the first byte of a
    // non-ASCII UTF-8 character.
    return c >= 0x21 && c <= 0x7E;
}

bool isAddressChar(unsigned char c)
{
    return isHexDigit(c) || c == ':' || c == '.' || c == '%';
}

unsigned char upper(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 0x20) : c;
}

void copyOut(char* dst, int size, const char* src, int n)
{
    if (dst == nullptr || size <= 0) {
        return;
    }
    // One byte is held back for the terminator: n = 10 with size = 7 copies six characters. The
    // cut is silent, so callers return their own count.
    int m = n < size - 1 ? n : size - 1;
    memcpy(dst, src, static_cast<size_t>(m));
    dst[m] = '\0';
}

bool matchByte(unsigned char c, const void* wanted)
{
    // Both sides are read as unsigned char, so bytes from 0x80 up match whether or not plain char
    // is signed.
    return c == *static_cast<const unsigned char*>(wanted);
}

bool matchDigit(unsigned char c, const void*)
{
    return isDigit(c);
}

bool matchHexDigit(unsigned char c, const void*)
{
    return isHexDigit(c);
}

bool matchTable(unsigned char c, const void* table)
{
    // The unsigned index stays within 0 to 255; a plain char could be negative and read before the
    // table.
    return static_cast<const char*>(table)[c] != 0;
}

} // namespace

const char* MemFind(const char* data, int dataLen, const char* pattern, int patternLen)
{
    if (data == nullptr || pattern == nullptr || dataLen <= 0 || patternLen <= 0) {
        return nullptr;
    }
    // memmem works on explicit lengths, so zero bytes in the data or the pattern are compared like
    // others.
    return static_cast<const char*>(
        memmem(data, static_cast<size_t>(dataLen), pattern, static_cast<size_t>(patternLen)));
}

const char* MemFindNoCase(const char* data, int dataLen, const char* pattern, int patternLen)
{
    if (data == nullptr || pattern == nullptr || dataLen <= 0 || patternLen <= 0) {
        return nullptr;
    }
    // Comparing the folded first byte rejects most positions before the inner loop runs. Only
    // ASCII letters are folded; other bytes must match exactly.
    unsigned char first = upper(static_cast<unsigned char>(pattern[0]));
    for (int i = 0; i + patternLen <= dataLen; ++i) {
        if (upper(static_cast<unsigned char>(data[i])) != first) {
            continue;
        }
        int k = 1;
        while (k < patternLen &&
               upper(static_cast<unsigned char>(data[i + k])) == upper(static_cast<unsigned char>(pattern[k]))) {
            ++k;
        }
        if (k == patternLen) {
            return data + i;
        }
    }
    return nullptr;
}

StrParser::StrParser() : m_text(nullptr), m_length(0), m_pos(0), m_status(0)
{
    // Gives the object an allocated empty text, so the scans have a buffer to work on. The other
    // constructors delegate here first; if their own load then fails, this empty text stays and
    // the status is -1.
    assign("", 0);
}

StrParser::StrParser(const char* text) : StrParser()
{
    SetString(text);
}

StrParser::StrParser(const char* data, int len) : StrParser()
{
    SetBuffer(data, len);
}

StrParser::~StrParser()
{
    free(m_text);
}

int StrParser::assign(const char* data, int len)
{
    // The new copy is complete before the old buffer is freed. A failed allocation therefore keeps
    // the old text and position, and data may even point into the current text. calloc also
    // supplies the terminator and the spare zeros.
    char* copy = static_cast<char*>(calloc(static_cast<size_t>(len) + spareBytes, 1));
    if (copy == nullptr) {
        m_status = -1;
        return -1;
    }
    if (len > 0) {
        memcpy(copy, data, static_cast<size_t>(len));
    }
    free(m_text);
    m_text = copy;
    m_length = len;
    m_pos = 0;
    m_status = 0;
    return 0;
}

int StrParser::SetString(const char* text)
{
    INFRA_ASSERT(text != nullptr);
    size_t length = strlen(text);
    if (length > static_cast<size_t>(INT_MAX - spareBytes)) {
        m_status = -1;
        return -1;
    }
    return assign(text, static_cast<int>(length));
}

int StrParser::SetBuffer(const char* data, int len)
{
    INFRA_ASSERT(data != nullptr || len <= 0);
    if (len > INT_MAX - spareBytes) {
        m_status = -1;
        return -1;
    }
    // A negative length counts as 0 and gives an empty text, for which data may be null.
    return assign(data, len > 0 ? len : 0);
}

const char* StrParser::GetString() const
{
    return m_text != nullptr ? m_text : "";
}

int StrParser::Append(const char* text)
{
    if (text == nullptr) {
        return -1;
    }
    size_t added = strlen(text);
    // The room left is found by subtraction, so the sum is not formed until it is known to fit an
    // int.
    if (added > static_cast<size_t>(INT_MAX - spareBytes - m_length)) {
        return -1;
    }
    int length = m_length + static_cast<int>(added);
    // The result goes into its own pointer because a failed realloc leaves the old block valid and
    // still owned by m_text. The appended text must not lie in this buffer, since realloc may move
    // it.
    char* grown = static_cast<char*>(realloc(m_text, static_cast<size_t>(length) + spareBytes));
    if (grown == nullptr) {
        return -1;
    }
    memcpy(grown + m_length, text, added);
    memset(grown + length, 0, spareBytes);
    m_text = grown;
    m_length = length;
    return m_length;
}

void StrParser::SetPos(int pos)
{
    if (pos < 0) {
        m_pos = 0;
    } else if (pos >= m_length) {
        // The end itself cannot be set: SetPos(5) on a five-character text gives 4, although
        // readers may leave the position at 5.
        m_pos = m_length > 0 ? m_length - 1 : 0;
    } else {
        m_pos = pos;
    }
}

void StrParser::Rewind()
{
    m_pos = 0;
    m_status = 0;
}

char StrParser::PeekChar() const
{
    // A zero byte inside the text also gives 0; comparing the position with the length tells the
    // two apart.
    return m_pos < m_length ? m_text[m_pos] : '\0';
}

char StrParser::PrevChar() const
{
    return m_pos > 0 ? m_text[m_pos - 1] : '\0';
}

int StrParser::GetLineCount() const
{
    int count = 0;
    for (int i = 0; i < m_length; ++i) {
        // Counts newlines, so a last line without one is not included: "a\nb" gives 1.
        count += m_text[i] == '\n';
    }
    return count;
}

int StrParser::Compare(const char* literal) const
{
    if (literal == nullptr) {
        return -1;
    }
    size_t length = strlen(literal);
    if (length > static_cast<size_t>(m_length - m_pos)) {
        return -1;
    }
    // Only a result of 0 is conclusive, since -1 may mean either a smaller text or too little
    // text. An empty literal compares equal anywhere.
    return strncmp(m_text + m_pos, literal, length);
}

int StrParser::CompareNoCase(const char* literal) const
{
    if (literal == nullptr) {
        return -1;
    }
    size_t length = strlen(literal);
    if (length > static_cast<size_t>(m_length - m_pos)) {
        return -1;
    }
    return strncasecmp(m_text + m_pos, literal, length);
}

int StrParser::MatchChar(char c)
{
    if (m_pos < m_length && m_text[m_pos] == c) {
        return ++m_pos;
    }
    return -1;
}

int StrParser::MatchEOL()
{
    // The pair is tried first so that both bytes go together. A '\r' without a '\n' after it is
    // not a line end and gives -1.
    if (m_pos + 1 < m_length && m_text[m_pos] == '\r' && m_text[m_pos + 1] == '\n') {
        return m_pos += 2;
    }
    if (m_pos < m_length && m_text[m_pos] == '\n') {
        return ++m_pos;
    }
    return -1;
}

int StrParser::SkipSpace()
{
    int start = m_pos;
    while (m_pos < m_length && isSpace(static_cast<unsigned char>(m_text[m_pos]))) {
        ++m_pos;
    }
    return m_pos - start;
}

int StrParser::SkipLineSpace()
{
    int start = m_pos;
    while (m_pos < m_length && isSpace(static_cast<unsigned char>(m_text[m_pos]))) {
        // The increment is part of the test, so the newline is already consumed when the loop
        // stops. From the start of "  \r\n  x" this returns 4 and leaves the next line's
        // indentation unread.
        if (m_text[m_pos++] == '\n') {
            break;
        }
    }
    return m_pos - start;
}

int StrParser::seekIf(bool (*match)(unsigned char, const void*), const void* context, bool inLine)
{
    for (int i = m_pos; i < m_length; ++i) {
        unsigned char c = static_cast<unsigned char>(m_text[i]);
        // The match is tested before the newline, so a search within the line can still find '\n'
        // itself. The position moves only on a match.
        if (match(c, context)) {
            return moveTo(i);
        }
        if (inLine && c == '\n') {
            return -1;
        }
    }
    return -1;
}

int StrParser::moveTo(int index)
{
    // The distance is 0 when the position is already on the target, so callers must test for a
    // negative result to detect failure.
    int distance = index - m_pos;
    m_pos = index;
    return distance;
}

int StrParser::SkipToDigit()
{
    return seekIf(matchDigit, nullptr, false);
}

int StrParser::SkipToHexDigit()
{
    return seekIf(matchHexDigit, nullptr, false);
}

int StrParser::SeekChar(char c)
{
    return seekIf(matchByte, &c, false);
}

int StrParser::SeekCharInLine(char c)
{
    return seekIf(matchByte, &c, true);
}

int StrParser::SeekCharInSet(const char* table)
{
    return table != nullptr ? seekIf(matchTable, table, false) : -1;
}

int StrParser::SeekCharInSetInLine(const char* table)
{
    if (table == nullptr) {
        return -1;
    }
    for (int i = m_pos; i < m_length; ++i) {
        unsigned char c = static_cast<unsigned char>(m_text[i]);
        // The newline is a successful stop here, unlike in SeekCharInLine; the caller looks at the
        // character to see which one it reached.
        if (table[c] != 0 || c == '\n') {
            return moveTo(i);
        }
    }
    return -1;
}

int StrParser::SeekPastChar(char c)
{
    const void* found = memchr(m_text + m_pos, c, static_cast<size_t>(m_length - m_pos));
    if (found == nullptr) {
        return -1;
    }
    int index = static_cast<int>(static_cast<const char*>(found) - m_text);
    // In "a,b" a seek past ',' from 0 lands on 2. In "ab," it stays on the comma at 2, and
    // repeating it returns 0 without progress, so a loop must stop on 0 as well as on -1.
    return moveTo(index == m_length - 1 ? index : index + 1);
}

int StrParser::SeekPastLine()
{
    return SeekPastChar('\n');
}

int StrParser::NextLine()
{
    return SeekPastChar('\n');
}

int StrParser::GetLineStart() const
{
    // The scan begins before the position, so a position on a '\n' belongs to the line that this
    // newline ends.
    for (int i = m_pos - 1; i >= 0; --i) {
        if (m_text[i] == '\n') {
            return i + 1;
        }
    }
    return 0;
}

int StrParser::GotoLineStart()
{
    return m_pos = GetLineStart();
}

int StrParser::GetLineEnd() const
{
    const void* found = memchr(m_text + m_pos, '\n', static_cast<size_t>(m_length - m_pos));
    return found != nullptr ? static_cast<int>(static_cast<const char*>(found) - m_text) : m_length - 1;
}

int StrParser::GetLineLength() const
{
    int start = GetLineStart();
    int end = GetLineEnd();
    // With the position behind a final newline, or in an empty text, end is start - 1 and the
    // length comes out as 0. Testing that first also avoids reading index -1. Otherwise a missing
    // newline means that the line runs to the end of the text.
    if (end < start || m_text[end] != '\n') {
        return m_length - start;
    }
    // For "ab\r\n" end moves from 3 to 2, and the length is 2.
    if (end > start && m_text[end - 1] == '\r') {
        --end;
    }
    return end - start;
}

int StrParser::GetWord(char* dst, int size)
{
    int start = m_pos;
    while (m_pos < m_length && isPrintable(static_cast<unsigned char>(m_text[m_pos]))) {
        ++m_pos;
    }
    copyOut(dst, size, m_text + start, m_pos - start);
    // This is the full length of the word even when dst received less, so a result of size or more
    // means truncation.
    return m_pos - start;
}

int StrParser::GetToken(const char* delimiters, char* dst, int size)
{
    size_t count = delimiters != nullptr ? strlen(delimiters) : 0;
    int start = m_pos;
    int end = start;
    // Null or empty delimiters take the whole rest of the text. The search covers count bytes
    // without the terminator, so a zero byte in the text does not act as a delimiter.
    while (end < m_length && (count == 0 || memchr(delimiters, m_text[end], count) == nullptr)) {
        ++end;
    }
    int length = end - start;
    // Splitting "a,,b" at ',' returns 1, 0 and 1 with positions 2, 3 and 4. At the end of the text
    // the result is also 0, so the position, not the length, tells when to stop.
    m_pos = end < m_length ? end + 1 : m_length;
    if (length > 0) {
        copyOut(dst, size, m_text + start, length);
    }
    return length;
}

int StrParser::GetChars(int n, char* dst, int size)
{
    // A negative n becomes 0 and a large one the rest of the text. The position advances by this
    // count even if dst holds fewer characters.
    int count = n < 0 ? 0 : (n < m_length - m_pos ? n : m_length - m_pos);
    copyOut(dst, size, m_text + m_pos, count);
    m_pos += count;
    return count;
}

uint32_t StrParser::GetHex()
{
    // Only the end of the text counts as failure. On a character that is not a hex digit the
    // result is 0 with status 0 and no movement, so callers who care compare positions.
    m_status = -1;
    if (m_pos >= m_length) {
        return 0;
    }
    uint32_t value = 0;
    while (m_pos < m_length && isHexDigit(static_cast<unsigned char>(m_text[m_pos]))) {
        // Unsigned arithmetic drops the high digits beyond eight: "123456789" gives 0x23456789. A
        // "0x" prefix is not skipped; reading stops at the 'x'.
        value = value * 16 + static_cast<uint32_t>(hexValue(static_cast<unsigned char>(m_text[m_pos])));
        ++m_pos;
    }
    m_status = 0;
    return value;
}

int StrParser::numberEnd() const
{
    int i = m_pos;
    if (i < m_length && m_text[i] == '-') {
        ++i;
    }
    // end advances only on digits, so a trailing dot is left out: "12." ends at 2 and "-12.5.7" at
    // 5. It stays -1 for "-" or ".5", where no digit comes first.
    int end = -1;
    bool dot = false;
    for (; i < m_length; ++i) {
        char c = m_text[i];
        if (isDigit(static_cast<unsigned char>(c))) {
            end = i + 1;
        } else if (c == '.' && end != -1 && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    return end;
}

int64_t StrParser::GetInt64()
{
    m_status = -1;
    int end = numberEnd();
    if (end < 0) {
        return -1;
    }
    int64_t value = 0;
    const char* first = m_text + m_pos;
    // Parsing stops at a '.' by itself, while the position later jumps to end: "12.75" gives 12
    // and moves by 5. A value out of range fails without moving. As -1 can also be a real value,
    // the status decides.
    std::from_chars_result result = std::from_chars(first, m_text + end, value);
    if (result.ec != std::errc() || result.ptr == first) {
        return -1;
    }
    m_status = 0;
    m_pos = end;
    return value;
}

uint64_t StrParser::GetUInt64()
{
    m_status = -1;
    int end = numberEnd();
    if (end < 0) {
        return 0;
    }
    const char* first = m_text + m_pos;
    // from_chars takes no minus sign for unsigned types, so the sign is stepped over here and
    // applied to the result.
    bool negative = *first == '-';
    uint64_t value = 0;
    std::from_chars_result result = std::from_chars(first + negative, m_text + end, value);
    if (result.ec != std::errc() || result.ptr == first + negative) {
        return 0;
    }
    m_status = 0;
    m_pos = end;
    // As the C library reads "-N" with an unsigned conversion.
    return negative ? 0 - value : value;
}

int32_t StrParser::GetInt32()
{
    // The range is checked for 64 bits only, so status 0 does not promise that the value fitted:
    // 4294967297 comes back as 1.
    return static_cast<int32_t>(GetInt64());
}

uint32_t StrParser::GetUInt32()
{
    return static_cast<uint32_t>(GetUInt64());
}

double StrParser::GetDouble()
{
    m_status = -1;
    int end = numberEnd();
    if (end < 0) {
        return -1.0;
    }
    double value = 0;
    // The fixed format takes no exponent, which agrees with numberEnd: "1e5" gives 1 and leaves
    // the position on the 'e'.
    std::from_chars_result result = std::from_chars(m_text + m_pos, m_text + end, value, std::chars_format::fixed);
    if (result.ec != std::errc()) {
        return -1.0;
    }
    m_status = 0;
    m_pos = end;
    return value;
}

float StrParser::GetFloat()
{
    return static_cast<float>(GetDouble());
}

int StrParser::GetIpAddr(char* dst, int size, int* family)
{
    if (dst == nullptr || size < 7 || m_pos >= m_length) {
        return -1;
    }
    memset(dst, 0, static_cast<size_t>(size));
    const char* text = m_text;
    int start = m_pos;

    // Four decimal numbers with dots, written back without leading zeros.
    int fields[4];
    int i = start;
    bool dotted = true;
    for (int k = 0; k < 4 && dotted; ++k) {
        // The dot is required and consumed before each field but the first; the bounds test comes
        // first so that i stays inside the text.
        if (k > 0 && !(i < m_length && text[i++] == '.')) {
            dotted = false;
            break;
        }
        int64_t value = 0;
        int digits = 0;
        while (i < m_length && isDigit(static_cast<unsigned char>(text[i]))) {
            value = value * 10 + (text[i++] - '0');
            // Checking after each digit keeps the 64-bit value from overflowing and ensures that
            // the cast to int below fits.
            if (value > INT_MAX) {
                dotted = false;
                break;
            }
            ++digits;
        }
        dotted = dotted && digits > 0;
        fields[k] = static_cast<int>(value);
    }
    if (dotted) {
        char written[64];
        int n = snprintf(written, sizeof(written), "%d.%d.%d.%d", fields[0], fields[1], fields[2], fields[3]);
        copyOut(dst, size, written, n);
        m_pos = start;
        while (m_pos < m_length && (isDigit(static_cast<unsigned char>(text[m_pos])) || text[m_pos] == '.')) {
            ++m_pos;
        }
    } else if (text[start] == '[') {
        // The brackets are consumed but not copied: "[::1]:554" gives "::1" and leaves the
        // position on the ':' before the port. A missing ']' fails.
        int end = start + 1;
        while (end < m_length && isAddressChar(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        if (end >= m_length || text[end] != ']') {
            return -1;
        }
        copyOut(dst, size, text + start + 1, end - start - 1);
        m_pos = end + 1;
    } else {
        int end = start;
        while (end < m_length && isAddressChar(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        // A host name may begin with hex digits, so a run without ':' does not settle the matter.
        // For "cam1:554" the run is just "ca", and the rescan takes "cam1".
        if (memchr(text + start, ':', static_cast<size_t>(end - start)) == nullptr) {
            // A host name: what comes after a ':' is the caller's port.
            end = start;
            while (end < m_length && isPrintable(static_cast<unsigned char>(text[end])) && text[end] != ':') {
                ++end;
            }
        }
        copyOut(dst, size, text + start, end - start);
        m_pos = end;
    }
    // Measured in dst, so the result is the length after any truncation.
    int length = static_cast<int>(strlen(dst));
    if (length == 0) {
        return -1;
    }
    if (family != nullptr) {
        // IPv4 is tried first, so a text that both classes accept reports 4. Failing both does not
        // fail the call.
        if (CSockAddrIPv4().SetIp(dst) == 0) {
            *family = 4;
        } else if (CSockAddrIPv6().SetIp(dst) == 0) {
            *family = 6;
        } else {
            *family = -1;
        }
    }
    return length;
}

int StrParser::find(const char* literal, int from, int to, bool noCase)
{
    if (literal == nullptr) {
        return -1;
    }
    from = from < 0 ? 0 : from;
    to = to > m_length ? m_length : to;
    if (to <= from) {
        return -1;
    }
    size_t length = strlen(literal);
    // The match must lie wholly inside the range, and an empty literal is refused instead of
    // matching everywhere.
    if (length == 0 || length > static_cast<size_t>(to - from)) {
        return -1;
    }
    const char* found = (noCase ? MemFindNoCase : MemFind)(m_text + from, to - from, literal, static_cast<int>(length));
    if (found == nullptr) {
        return -1;
    }
    // The position lands on the match, not behind it, so the caller must step forward before
    // searching for the next occurrence.
    return m_pos = static_cast<int>(found - m_text);
}

int StrParser::FindString(const char* literal)
{
    return find(literal, m_pos, m_length, false);
}

int StrParser::LocateStringCase(const char* literal)
{
    return find(literal, m_pos, m_length, true);
}

int StrParser::FindStringInLine(const char* literal)
{
    // GetLineEnd names the last character of the line, while find excludes its upper bound, hence
    // the + 1. For an empty text this gives 0 and the search fails.
    return find(literal, m_pos, GetLineEnd() + 1, false);
}

int StrParser::FindStringInLineNoCase(const char* literal)
{
    return find(literal, m_pos, GetLineEnd() + 1, true);
}

int StrParser::FindString(const char* literal, int from, int to)
{
    // The given range replaces the current position as the starting point; a hit still moves the
    // position.
    return find(literal, from, to, false);
}

int StrParser::LocateStringCase(const char* literal, int from, int to)
{
    return find(literal, from, to, true);
}

const char* StrParser::MemMemCase(const char* data, int length, const char* text)
{
    return text == nullptr ? nullptr : MemFindNoCase(data, length, text, static_cast<int>(strlen(text)));
}

int StrParser::lineWithPrefix(const char* prefix, int from) const
{
    size_t length = strlen(prefix);
    // A position inside a line looks from the next line on.
    int start = from > 0 && m_text[from - 1] != '\n' ? -1 : from;
    // A start of -1 means that from is not at a line start, so the first pass only looks for the
    // newline. With prefix "m=" in "a=1\nm=2\nm=3", starting from 0 finds 4 and starting from 5
    // finds 8.
    while (from < m_length) {
        if (start >= 0 && static_cast<size_t>(m_length - start) >= length &&
            memcmp(m_text + start, prefix, length) == 0) {
            return start;
        }
        const void* newline = memchr(m_text + from, '\n', static_cast<size_t>(m_length - from));
        if (newline == nullptr) {
            break;
        }
        from = start = static_cast<int>(static_cast<const char*>(newline) - m_text) + 1;
    }
    return -1;
}

int StrParser::CountLinesWithPrefix(const char* prefix) const
{
    if (prefix == nullptr) {
        return -1;
    }
    int count = 0;
    // start + 1 is past the beginning of the line just counted, so the search goes on with the
    // next line and none is counted twice. The parser's own position stays put.
    for (int start = lineWithPrefix(prefix, m_pos); start >= 0; start = lineWithPrefix(prefix, start + 1)) {
        ++count;
    }
    return count;
}

int StrParser::FindLineWithPrefix(const char* prefix, char* dst, int size)
{
    if (prefix == nullptr) {
        return -1;
    }
    int start = lineWithPrefix(prefix, m_pos);
    if (start < 0) {
        return -1;
    }
    const void* newline = memchr(m_text + start, '\n', static_cast<size_t>(m_length - start));
    int end = newline != nullptr ? static_cast<int>(static_cast<const char*>(newline) - m_text) : -1;
    int contentEnd = end >= 0 ? end : m_length;
    // A '\r' is dropped only as part of "\r\n"; on an unterminated last line it is content.
    if (end >= 0 && contentEnd > start && m_text[contentEnd - 1] == '\r') {
        --contentEnd;
    }
    // The last line keeps the position on the text's last character.
    m_pos = end >= 0 && end < m_length - 1 ? end + 1 : m_length - 1;
    // The move has already happened, so a caller may pass null just to skip the line. A 0 can also
    // mean an empty line; only -1 says that no line was found.
    if (dst == nullptr || size == 0) {
        return 0;
    }
    copyOut(dst, size, m_text + start, contentEnd - start);
    return contentEnd - start;
}

int StrParser::Replace(int first, int last, const char* text)
{
    if (first < 0 || last >= m_length || last < first - 1 || text == nullptr) {
        return -1;
    }
    size_t added = strlen(text);
    int range = last - first + 1;
    if (added > static_cast<size_t>(INT_MAX / 2)) {
        return -1;
    }
    int length = static_cast<int>(added);
    // Growth needs a new buffer; an equal or shorter text is edited in place.
    if (length > range) {
        int grown = m_length - range + length;
        // Finds the character that will end the result: the replacement's last one if the range
        // reaches the end of the text, otherwise the present last one. Replacing the 'a' of "ab"
        // by "xy" gives "xyb\r\n" with length 5, while "ab\n" becomes "xyb\n".
        char lastChar = last == m_length - 1 ? (length > 0 ? text[length - 1] : '\0') : m_text[m_length - 1];
        int eol = lastChar == '\n' ? 0 : 2;
        char* copy = static_cast<char*>(calloc(static_cast<size_t>(grown + eol) + spareBytes, 1));
        if (copy == nullptr) {
            return -1;
        }
        memcpy(copy, m_text, static_cast<size_t>(first));
        memcpy(copy + first, text, added);
        memcpy(copy + first + length, m_text + last + 1, static_cast<size_t>(m_length - last - 1));
        if (eol != 0) {
            memcpy(copy + grown, "\r\n", 2);
        }
        free(m_text);
        m_text = copy;
        // The position keeps its index, even when the characters at or after it have shifted.
        m_length = grown + eol;
    } else {
        memcpy(m_text + first, text, added);
        // Source and target may overlap, hence memmove. Replacing 1..3 of "abcdef" by "X" closes
        // the gap to "aXef", and the two bytes left over are zeroed to keep the text terminated.
        memmove(m_text + first + length, m_text + last + 1, static_cast<size_t>(m_length - last - 1));
        m_length -= range - length;
        memset(m_text + m_length, 0, static_cast<size_t>(range - length));
        // The text may have shrunk below the position, and later scans subtract the position from
        // the length.
        if (m_pos > m_length) {
            m_pos = m_length;
        }
    }
    return length;
}

int StrParser::replaceNumber(const char* text)
{
    int end = numberEnd();
    // The range includes the sign and any fraction, so writing 7 over "12.5" leaves "7". The
    // position stays at the start of the number.
    return end < 0 ? -1 : Replace(m_pos, end - 1, text);
}

int StrParser::ReplaceInt64(int64_t value)
{
    // The longest 64-bit value takes 20 characters with its sign, plus the terminator.
    char text[32];
    snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
    return replaceNumber(text);
}

int StrParser::ReplaceUInt64(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    return replaceNumber(text);
}

int StrParser::ReplaceInt16(int16_t value)
{
    return ReplaceInt64(value);
}

int StrParser::ReplaceInt32(int32_t value)
{
    return ReplaceInt64(value);
}

int StrParser::ReplaceUInt16(uint16_t value)
{
    return ReplaceUInt64(value);
}

int StrParser::ReplaceUInt32(uint32_t value)
{
    return ReplaceUInt64(value);
}

int StrParser::ReplaceFloat(float value)
{
    return ReplaceDouble(value);
}

int StrParser::ReplaceDouble(double value)
{
    // "%f" writes large values in full: up to 309 digits, a sign, the point, six decimals and the
    // terminator. The value 1.5 is written as "1.500000".
    char text[400];
    snprintf(text, sizeof(text), "%f", value);
    return replaceNumber(text);
}

int StrParser::ReplaceIpAddr(const char* text)
{
    if (text == nullptr) {
        return -1;
    }
    int start = m_pos;
    char address[256];
    if (GetIpAddr(address, sizeof(address)) < 0) {
        m_pos = start;
        return -1;
    }
    int end = m_pos;
    m_pos = start;
    // Brackets around an IPv6 address belong to the replaced range, so the new text must bring its
    // own. It is inserted without being checked as an address.
    return Replace(start, end - 1, text);
}

int StrParser::Overwrite(int n, const char* text)
{
    const char* source = text != nullptr ? text : " ";
    size_t length = strlen(source);
    for (int k = 0; k < n && m_pos < m_length; ++k) {
        // Overwriting never changes the length: five characters of "ab" over "123456" give "ab
        // 6" and position 5. A null text writes spaces only.
        m_text[m_pos++] = static_cast<size_t>(k) < length ? source[k] : ' ';
    }
    return m_pos;
}

} // namespace NetFramework
} // namespace Orvik
