// Cursor-based tokenizer under the text protocols (RTSP, SDP, signalling):
// a private copy of a text and a position in it; callers peek, match, skip,
// seek, find and extract tokens, numbers and addresses, and may edit the
// copy. Works on bytes. Used by one thread at a time.
//
// Results: seek and skip operations return the distance moved, find
// operations the new position; both give -1 and leave the position alone
// when they fail. Operations that copy out into (dst, size) write at most
// size - 1 characters and a terminator, nothing for a null dst or size 0.
#pragma once

#include <cstdint>

namespace Orvik {
namespace NetFramework {

class StrParser {
public:
    StrParser();
    explicit StrParser(const char* text);
    StrParser(const char* data, int len);
    ~StrParser();
    StrParser(const StrParser&) = delete;
    StrParser& operator=(const StrParser&) = delete;

    // Position 0, status 0; -1 (status -1) when no copy could be made.
    int SetString(const char* text);
    // Exactly len bytes, zero bytes included.
    int SetBuffer(const char* data, int len);
    // Always zero-terminated.
    const char* GetString() const;
    int GetLength() const { return m_length; }
    // The new length, or -1; the position stays.
    int Append(const char* text);

    int GetPos() const { return m_pos; }
    // Clamped to 0 .. length - 1 (0 for an empty text).
    void SetPos(int pos);
    void Rewind();
    // 0 after a successful number parse, -1 after a failed one.
    int GetParseStatus() const { return m_status; }
    // The character at the position, 0 at the end.
    char PeekChar() const;
    char PrevChar() const;
    int GetLineCount() const;

    // strncmp of the rest against the literal; -1 when the rest is shorter.
    int Compare(const char* literal) const;
    int CompareNoCase(const char* literal) const;
    // The new position, or -1.
    int MatchChar(char c);
    // Consumes "\r\n" or "\n"; the new position, or -1.
    int MatchEOL();

    int SkipSpace();
    // Skips white space up to and including the '\n' that ends this line.
    int SkipLineSpace();
    int SkipToDigit();
    int SkipToHexDigit();
    // Onto the next c at or after the position.
    int SeekChar(char c);
    // As SeekChar, failing when a '\n' comes first.
    int SeekCharInLine(char c);
    // table: 256 entries indexed by byte value; stops on a non-zero entry.
    int SeekCharInSet(const char* table);
    int SeekCharInSetInLine(const char* table);
    // Past the next c; a c that ends the text keeps the position on it.
    int SeekPastChar(char c);
    int SeekPastLine();
    int NextLine();
    int GetLineStart() const;
    int GotoLineStart();
    // The '\n' ending this line, or length - 1.
    int GetLineEnd() const;
    // Without its "\n" or "\r\n".
    int GetLineLength() const;

    // The run of printable characters (0x21 to 0x7E).
    int GetWord(char* dst, int size);
    // Up to the first delimiter, which is consumed; an empty token leaves
    // dst untouched.
    int GetToken(const char* delimiters, char* dst, int size);
    int GetChars(int n, char* dst, int size);
    uint32_t GetHex();
    // Numbers start right at the position: optional '-', digits, at most one
    // '.' after a digit (the fraction is passed but ignored by the integer
    // readers). Failures: -1 (0 for the unsigned readers), status -1.
    int64_t GetInt64();
    uint64_t GetUInt64();
    int32_t GetInt32();
    uint32_t GetUInt32();
    double GetDouble();
    float GetFloat();
    // A dotted IPv4 address, an IPv6 address (bare or in brackets) or a host
    // name up to a ':'; the length copied to dst (size >= 7), or -1. With
    // family: 4 or 6 by what the text resolves to, -1 if nothing (a host
    // name is resolved, which blocks).
    int GetIpAddr(char* dst, int size, int* family = nullptr);

    int FindString(const char* literal);
    // Case-insensitive; positions at the match.
    int LocateStringCase(const char* literal);
    int FindStringInLine(const char* literal);
    int FindStringInLineNoCase(const char* literal);
    // Within from (inclusive) to to (exclusive).
    int FindString(const char* literal, int from, int to);
    int LocateStringCase(const char* literal, int from, int to);
    // The first case-insensitive occurrence of text in the byte range, or
    // null.
    static const char* MemMemCase(const char* data, int length, const char* text);
    // Lines beginning at or after the position that start with prefix.
    int CountLinesWithPrefix(const char* prefix) const;
    // Moves past the first such line and copies it out without its end.
    int FindLineWithPrefix(const char* prefix, char* dst, int size);

    // Replaces first..last (inclusive; last = first - 1 inserts); a text
    // that grows also gets "\r\n" unless it ends with '\n'. The text's
    // length, or -1.
    int Replace(int first, int last, const char* text);
    // Replace the number at the position.
    int ReplaceInt64(int64_t value);
    int ReplaceUInt64(uint64_t value);
    int ReplaceInt16(int16_t value);
    int ReplaceInt32(int32_t value);
    int ReplaceUInt16(uint16_t value);
    int ReplaceUInt32(uint32_t value);
    int ReplaceFloat(float value);
    int ReplaceDouble(double value);
    // Replaces what GetIpAddr would take at the position.
    int ReplaceIpAddr(const char* text);
    // Writes n characters from the position: text, then spaces; stops at
    // the end. The new position.
    int Overwrite(int n, const char* text);

private:
    int assign(const char* data, int len);
    int numberEnd() const;
    int replaceNumber(const char* text);
    int find(const char* literal, int from, int to, bool noCase);
    int seekIf(bool (*match)(unsigned char, const void*), const void* context, bool inLine);
    int moveTo(int index);
    // Start of the first line at or after from that begins with prefix.
    int lineWithPrefix(const char* prefix, int from) const;

    char* m_text;
    int m_length;
    int m_pos;
    int m_status;
};

// The first occurrence of pattern in data, or null; null pointers and
// lengths <= 0 give null.
const char* MemFind(const char* data, int dataLen, const char* pattern, int patternLen);
const char* MemFindNoCase(const char* data, int dataLen, const char* pattern, int patternLen);

} // namespace NetFramework
} // namespace Orvik
