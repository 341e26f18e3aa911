// Drives StrParser with a fuzzed sequence of operations over fuzzed text.
// Checks after every step: the position stays within the text, the copy stays
// zero-terminated, copied-out text fits its buffer and is terminated, and
// the edits give the text a plain string model says they should. Addresses
// are taken without their family, so no name is ever resolved.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/NetFramework/StrParser.h"

using Orvik::NetFramework::StrParser;

namespace {

// Traps instead of using assert, so the checks hold in builds with NDEBUG too, and the fuzzer
// records the input as a crash.
void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// A buffer of exactly the asked size, so that writing past it is caught.
struct OutBuffer {
    // The filler must not be zero: a copy-out that forgets its terminator then leaves strnlen
    // equal to the size, which checkCopied rejects.
    explicit OutBuffer(FuzzedDataProvider& fuzz) : size(fuzz.ConsumeIntegralInRange<int>(0, 64)), bytes(size, '#') {}
    char* data() { return size > 0 ? &bytes[0] : nullptr; }
    // After a copy-out of up to `length` characters.
    void checkCopied(int length) const
    {
        // With no buffer or a negative result nothing was copied, so there is nothing to look at.
        if (size == 0 || length < 0) {
            return;
        }
        size_t used = strnlen(bytes.data(), bytes.size());
        check(used < bytes.size());
        // Fewer characters than length are fine: the buffer may have cut the text, or the text may
        // hold a zero byte.
        check(used <= static_cast<size_t>(length));
    }
    // Must stay declared before bytes, whose initializer reads it.
    int size;
    std::vector<char> bytes;
};

} // namespace

// Each step picks one operation, checks its result against the position before it, and ends with
// the checks common to all. Only the editing cases, 26 to 31, touch model, so any other operation
// that alters the text fails the comparison at the end of its step.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider fuzz(data, size);
    std::string text = fuzz.ConsumeRandomLengthString(512);
    std::string model = text;
    // The length is passed because the text may contain zero bytes.
    StrParser parser(text.data(), static_cast<int>(text.size()));
    char table[256];
    for (int i = 0; i < 256; ++i) {
        // A set is a table indexed by character code. The newline (10) and the semicolon (59) are
        // no multiples of 7, so they are added by name.
        table[i] = static_cast<char>((i % 7) == 0 || i == ';' || i == '\n');
    }

    for (int step = 0; step < 64 && fuzz.remaining_bytes() > 0; ++step) {
        int before = parser.GetPos();
        // Literals are C texts: whatever follows a zero byte is not theirs.
        std::string literal = fuzz.ConsumeRandomLengthString(8).c_str();
        int rc = 0;
        // Values 32 to 39 have no case of their own and fall to default, which moves the position
        // on by a word.
        switch (fuzz.ConsumeIntegralInRange<int>(0, 39)) {
        case 0:
            parser.SetPos(fuzz.ConsumeIntegral<int>());
            // In a text that is not empty SetPos must stop short of the end, even for a huge or
            // negative argument. Other operations may reach the end itself, as the check after the
            // switch allows.
            check(parser.GetLength() == 0 ? parser.GetPos() == 0 : parser.GetPos() < parser.GetLength());
            break;
        case 1:
            parser.Rewind();
            break;
        case 2:
            parser.Compare(literal.c_str());
            parser.CompareNoCase(literal.c_str());
            parser.PeekChar();
            parser.PrevChar();
            parser.GetLineCount();
            break;
        case 3:
            rc = parser.MatchChar(fuzz.ConsumeIntegral<char>());
            check(rc == -1 ? parser.GetPos() == before : rc == before + 1);
            break;
        case 4:
            // Success returns the new position, not a distance. The skip and seek operations below
            // return the distance moved: from 10 over three blanks, SkipSpace gives 3 and the
            // position is 13.
            rc = parser.MatchEOL();
            check(rc == -1 ? parser.GetPos() == before : rc == parser.GetPos());
            break;
        case 5:
            check(parser.SkipSpace() == parser.GetPos() - before);
            break;
        case 6:
            check(parser.SkipLineSpace() == parser.GetPos() - before);
            break;
        case 7:
            rc = fuzz.ConsumeBool() ? parser.SkipToDigit() : parser.SkipToHexDigit();
            // A result of 0 is a success, as the position may already be on a digit; only -1 means
            // that none was found.
            check(rc == -1 ? parser.GetPos() == before : rc == parser.GetPos() - before);
            break;
        case 8:
            rc = fuzz.ConsumeBool() ? parser.SeekChar(fuzz.ConsumeIntegral<char>())
                                    : parser.SeekCharInLine(fuzz.ConsumeIntegral<char>());
            check(rc == -1 ? parser.GetPos() == before : rc == parser.GetPos() - before);
            break;
        case 9:
            rc = fuzz.ConsumeBool() ? parser.SeekCharInSet(table) : parser.SeekCharInSetInLine(table);
            check(rc == -1 ? parser.GetPos() == before : rc == parser.GetPos() - before);
            break;
        case 10:
            rc = fuzz.ConsumeBool() ? parser.SeekPastChar(fuzz.ConsumeIntegral<char>()) : parser.NextLine();
            check(rc == -1 ? parser.GetPos() == before : rc == parser.GetPos() - before);
            break;
        case 11:
            check(parser.GetLineStart() <= before);
            check(parser.GetLineEnd() >= -1);
            check(parser.GetLineLength() >= 0);
            break;
        case 12:
            check(parser.GotoLineStart() == parser.GetPos());
            break;
        case 13: {
            OutBuffer out(fuzz);
            rc = parser.GetWord(out.data(), out.size);
            check(rc == parser.GetPos() - before);
            out.checkCopied(rc);
            break;
        }
        case 14: {
            OutBuffer out(fuzz);
            rc = parser.GetToken(literal.c_str(), out.data(), out.size);
            // The position may move further than the token is long, so the distance is only an
            // upper bound.
            check(rc >= 0 && rc <= parser.GetPos() - before);
            // An empty token leaves the buffer as it was.
            if (rc > 0) {
                out.checkCopied(rc);
            }
            break;
        }
        case 15: {
            OutBuffer out(fuzz);
            // The count reaches below zero and past the 512 characters the text starts with at
            // most; the result must still be the distance really moved.
            rc = parser.GetChars(fuzz.ConsumeIntegralInRange<int>(-4, 600), out.data(), out.size);
            check(rc == parser.GetPos() - before);
            out.checkCopied(rc);
            break;
        }
        case 16:
            parser.GetHex();
            break;
        case 17:
            parser.GetInt64();
            // A failed parse must leave the position where it was.
            check(parser.GetParseStatus() == 0 || parser.GetPos() == before);
            break;
        case 18:
            parser.GetUInt32();
            break;
        case 19:
            parser.GetDouble();
            check(parser.GetParseStatus() == 0 || parser.GetPos() == before);
            break;
        case 20: {
            OutBuffer out(fuzz);
            rc = parser.GetIpAddr(out.data(), out.size);
            if (rc >= 0) {
                check(out.size >= 7);
                check(rc < out.size && strlen(out.data()) == static_cast<size_t>(rc));
            }
            break;
        }
        case 21:
            rc = fuzz.ConsumeBool() ? parser.FindString(literal.c_str()) : parser.LocateStringCase(literal.c_str());
            check(rc == -1 ? parser.GetPos() == before : rc == parser.GetPos());
            break;
        case 22:
            rc = fuzz.ConsumeBool() ? parser.FindStringInLine(literal.c_str())
                                    : parser.FindStringInLineNoCase(literal.c_str());
            check(rc == -1 ? parser.GetPos() == before : rc == parser.GetPos());
            break;
        case 23: {
            int from = fuzz.ConsumeIntegralInRange<int>(-8, 600);
            int to = fuzz.ConsumeIntegralInRange<int>(-8, 600);
            rc = fuzz.ConsumeBool() ? parser.FindString(literal.c_str(), from, to)
                                    : parser.LocateStringCase(literal.c_str(), from, to);
            // Bounds may be negative, reversed or past the end. A match must lie wholly in from up
            // to, not including, to: with 5, 20 and a literal of 4 characters, rc is 5 to 16.
            check(rc == -1 || (rc >= from && rc + static_cast<int>(literal.size()) <= to));
            break;
        }
        case 24:
            check(parser.CountLinesWithPrefix(literal.c_str()) >= 0);
            break;
        case 25: {
            OutBuffer out(fuzz);
            rc = parser.FindLineWithPrefix(literal.c_str(), out.data(), out.size);
            out.checkCopied(rc);
            break;
        }
        case 26: {
            int first = fuzz.ConsumeIntegralInRange<int>(-2, static_cast<int>(model.size()) + 2);
            // last is inclusive, so last = first - 1 is an empty range, an insertion; starting at
            // -3 lets that happen at the front too.
            int last = fuzz.ConsumeIntegralInRange<int>(-3, static_cast<int>(model.size()) + 2);
            rc = parser.Replace(first, last, literal.c_str());
            // A refused range leaves model alone, so the text must be unchanged. If a negative
            // first were accepted, its cast would be huge and model.replace would throw.
            if (rc >= 0) {
                int range = last - first + 1;
                model.replace(static_cast<size_t>(first), static_cast<size_t>(range), literal);
                // When the text grows and does not end in a newline, a line end is added:
                // replacing 1 to 3 of abcdef with XXXXX gives aXXXXXef and then CR LF.
                if (static_cast<int>(literal.size()) > range && model.back() != '\n') {
                    model += "\r\n";
                }
            }
            break;
        }
        case 27:
        case 28:
        case 29: {
            // Number and address replacements: read back the new text.
            std::string previous(parser.GetString(), parser.GetLength());
            int which = fuzz.ConsumeIntegralInRange<int>(0, 3);
            if (which == 0) {
                rc = parser.ReplaceInt64(fuzz.ConsumeIntegral<int64_t>());
            } else if (which == 1) {
                rc = parser.ReplaceUInt32(fuzz.ConsumeIntegral<uint32_t>());
            } else if (which == 2) {
                rc = parser.ReplaceDouble(fuzz.ConsumeFloatingPoint<double>());
            } else {
                rc = parser.ReplaceIpAddr(literal.c_str());
            }
            check(parser.GetPos() == before);
            // The format of the new number or address is not modelled, so model is taken over from
            // the parser. That makes the comparison after the switch pass by itself here; only a
            // failed replacement is tested, against previous.
            model.assign(parser.GetString(), parser.GetLength());
            if (rc < 0) {
                check(model == previous);
            }
            break;
        }
        case 30: {
            int n = fuzz.ConsumeIntegralInRange<int>(-2, 80);
            const char* source = fuzz.ConsumeBool() ? literal.c_str() : nullptr;
            std::string written = source != nullptr ? source : " ";
            rc = parser.Overwrite(n, source);
            // Overwriting never lengthens the text, and a source shorter than n is padded with
            // blanks. In a text of 6 at position 3, n = 5 with ab writes a, b and one blank, then
            // stops at the end. A null source writes blanks only.
            for (int k = 0; k < n && before + k < static_cast<int>(model.size()); ++k) {
                model[static_cast<size_t>(before + k)] = static_cast<size_t>(k) < written.size() ? written[k] : ' ';
            }
            check(rc == parser.GetPos());
            break;
        }
        case 31:
            rc = parser.Append(literal.c_str());
            model += literal;
            check(rc == static_cast<int>(model.size()));
            break;
        default:
            parser.GetWord(nullptr, 0);
            break;
        }
        check(parser.GetPos() >= 0 && parser.GetPos() <= parser.GetLength());
        check(parser.GetString()[parser.GetLength()] == '\0');
        // The sizes must be compared first, as memcmp reads model.size() bytes from the parser's
        // copy. memcmp rather than strcmp, so that text behind a zero byte is compared too.
        check(static_cast<size_t>(parser.GetLength()) == model.size());
        check(memcmp(parser.GetString(), model.data(), model.size()) == 0);
    }
    return 0;
}
