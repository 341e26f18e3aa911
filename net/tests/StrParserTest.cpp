/*
 * Exercises StrParser on the texts an RTSP client meets: replies, session descriptions, addresses
 * and interleaved binary data. Cases sit in tables; a shared runner builds a new parser for each
 * row, moves it to an anchor, runs one operation, then compares the returned number, the copied
 * text and the place where the parser stopped. Where the parser stops matters as much as the
 * value, since each read starts where the last one ended. Name resolution and the run of ffmpeg
 * use a fixture with its own network namespace. Editing and raw-buffer behaviour are tested apart
 * from the shared runner.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/StrParser.h"
#include "net/tests/NetNamespace.h"

using namespace Orvik::NetFramework;

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// runs with the same environment.
extern char** environ;

namespace {

// Written by: ffmpeg -f lavfi -i testsrc=... -f lavfi -i sine=... -map 0:v
// -c:v libx264 -flags:v +global_header -f rtp rtp://127.0.0.1:5004 -map 1:a
// -c:a aac -f rtp rtp://127.0.0.1:5006 -sdp_file out.sdp
const char sdpFromFfmpeg[] =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "t=0 0\r\n"
    "a=tool:libavformat LIBAVFORMAT_VERSION\r\n"
    "m=video 5004 RTP/AVP 96\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LADdkBQfsBEAAAAwAQAAADAyDxQqSA,aMuDyyA=; "
    "profile-level-id=42C00D\r\n"
    "m=audio 5006 RTP/AVP 97\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "b=AS:32\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/8000/1\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=158856E500\r\n";

const char describeReply[] = "RTSP/1.0 200 OK\r\n"
                             "CSeq: 2\r\n"
                             "Content-Base: rtsp://192.168.001.010:554/stream1/\r\n"
                             "Content-Type: application/sdp\r\n"
                             "Content-Length: 460\r\n"
                             "\r\n";

// The Session value carries a parameter, so reading the id has to stop at the semicolon and not at
// the line end.
const char setupReply[] = "RTSP/1.0 200 OK\r\n"
                          "CSeq: 3\r\n"
                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D\r\n"
                          "Session: 12345678;timeout=60\r\n"
                          "\r\n";

// Holds three awkward values: a range whose dash could pass for a minus sign, a bracketed IPv6
// host, and an rtptime too large for a signed 32-bit integer.
const char playReply[] = "RTSP/1.0 200 OK\r\n"
                         "CSeq: 4\r\n"
                         "Range: npt=0.000-12.5\r\n"
                         "RTP-Info: url=rtsp://[fe80::1]:554/track1;seq=17280;rtptime=3415925231\r\n"
                         "\r\n";

const char unauthorizedReply[] = "RTSP/1.0 401 Unauthorized\r\n"
                                 "CSeq: 1\r\n"
                                 "WWW-Authenticate: Digest realm=\"IP Camera\", nonce=\"a1b2c3\"\r\n"
                                 "\r\n";

// A marker far below the positions used in the tables. A row with this value expects the parser at
// the end of its text; the default, one less (-1001), means the position is not checked; a greater
// value is compared as it stands.
const int atEnd = -1000;

// One operation on a text: the parser is first moved onto `anchor` (when
// given), then `op` runs and reports its result and any text it copied out.
struct Case {
    // Shown with each failure inside the runner, as the rows share the same assertion lines.
    const char* what;
    const char* text;
    // Found by an exact search, which leaves the parser on the anchor's first character, not
    // behind it. An operation that wants what follows has to step over the anchor itself.
    const char* anchor;
    std::function<long long(StrParser&, std::string&)> op;
    // Wide enough for an unsigned 32-bit value and for rows that pack several results into one
    // number, such as 94 for a length of 9 and a family of 4.
    long long result;
    const char* out;   // expected copy-out, or null
    const char* after; // expected text from the position on (a prefix), or null
    int pos = atEnd - 1; // expected position (atEnd: the length), or unchecked
};

void runCases(const Case* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        StrParser parser(c.text);
        if (c.anchor != nullptr) {
            // A missing anchor leaves the whole function, so the rows after it are not run.
            ASSERT_GE(parser.FindString(c.anchor), 0) << "anchor " << c.anchor;
        }
        // Stays empty unless the operation copies something out, and is compared only when the row
        // names an expected text.
        std::string out;
        EXPECT_EQ(c.op(parser, out), c.result);
        if (c.out != nullptr) {
            EXPECT_EQ(out, c.out);
        }
        // Built from the position and the remaining length instead of as a C string, so it does
        // not depend on where a zero byte falls.
        std::string rest(parser.GetString() + parser.GetPos(), parser.GetLength() - parser.GetPos());
        if (c.after != nullptr) {
            // Only as many characters as the row gives are compared, so a row can name just the
            // start of what should follow.
            EXPECT_EQ(rest.substr(0, strlen(c.after)), c.after);
        }
        // The marker is tested before the greater-than check. The unchecked default is below both
        // and falls through.
        if (c.pos == atEnd) {
            EXPECT_EQ(parser.GetPos(), parser.GetLength());
        } else if (c.pos > atEnd) {
            EXPECT_EQ(parser.GetPos(), c.pos);
        }
        // Whatever the operation did, the text must still end in a zero at its stated length.
        EXPECT_EQ(parser.GetString()[parser.GetLength()], '\0');
    }
}

// Copy-out through a buffer of the given size.
long long copied(std::string& out, int size, const std::function<int(char*, int)>& op)
{
    // Filled with '#' so that a result without its closing zero shows up as trailing '#' signs.
    // The string's own terminator still bounds the read that follows.
    std::string buf(static_cast<size_t>(size), '#');
    int rc = op(&buf[0], size);
    out = buf.c_str();
    return rc;
}

// Gives the tests that resolve names or start a network program the private namespace; the table
// tests above and below use plain TEST.
class StrParserAddresses : public NetTest::PrivateNetwork {};

// Runs a program and waits for it; its exit status, or -1.
int runProgram(std::vector<std::string> args)
{
    // The pointers lead into the strings of `args`, which is taken by value and must not change
    // until the child has been started. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number directly and does not search PATH, so the first
    // argument has to be a path to the program.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait before the child ends. Only that case is tried again;
        // giving up on it would leave the child uncollected.
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child killed by a signal has no exit status and gives -1, which can't be mistaken for a
    // status of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(StrParser, StatusLinesAndHeaders)
{
    // The rows fix what each reader does to the position. GetWord stops in front of the space,
    // numbers stop at the first character that does not belong to them, and a failed comparison or
    // search leaves the position alone. MatchEOL returns the position after the line end, not the
    // number of characters matched: for "a\nb" it gives 2. A carriage return that ends the text is
    // not accepted as a line end.
    const Case cases[] = {
        {"protocol name without case", describeReply, nullptr,
         [](StrParser& p, std::string&) { return p.CompareNoCase("rtsp/"); }, 0, nullptr, "RTSP/1.0"},
        {"protocol name with case", describeReply, nullptr,
         [](StrParser& p, std::string&) { return p.Compare("rtsp/") != 0; }, 1, nullptr, "RTSP/1.0"},
        {"literal longer than the rest", "RT", nullptr, [](StrParser& p, std::string&) { return p.Compare("RTSP"); },
         -1, nullptr, "RT"},
        {"version word", describeReply, nullptr,
         [](StrParser& p, std::string& out) { return copied(out, 32, [&](char* d, int s) { return p.GetWord(d, s); }); },
         8, "RTSP/1.0", " 200"},
        {"status code", describeReply, " 200",
         [](StrParser& p, std::string&) { return p.SkipSpace() * 1000 + p.GetInt64(); }, 1200, nullptr, " OK"},
        {"reason phrase to the line end", unauthorizedReply, "Unauth",
         [](StrParser& p, std::string& out) {
             // GetToken steps over the delimiter that ended the token. It stops at the carriage
             // return, so the line feed is the next character.
             return copied(out, 64, [&](char* d, int s) { return p.GetToken("\r", d, s); });
         },
         12, "Unauthorized", "\nCSeq"},
        {"absent literal keeps the position", describeReply, "200",
         [](StrParser& p, std::string&) { return p.FindString("XYZ"); }, -1, nullptr, "200 OK"},
        {"header found without case, then its value", describeReply, nullptr,
         [](StrParser& p, std::string&) {
             // The search leaves the parser on the header's name, so the colon and the blank have
             // to be passed before the number can be read: a number reader does not skip blanks.
             p.LocateStringCase("content-length:");
             p.SeekPastChar(':');
             p.SkipSpace();
             return p.GetInt32();
         },
         460, nullptr, "\r\n\r\n"},
        {"line end after a value", "Content-Length: 12\r\n", nullptr,
         [](StrParser& p, std::string&) {
             p.SeekPastChar(':');
             p.SkipSpace();
             // The text is 20 characters long and MatchEOL gives the position behind it, so the
             // result is 12 * 100 + 20 = 1220.
             return p.GetInt32() * 100 + p.MatchEOL();
         },
         1220, nullptr, nullptr, atEnd},
        {"lone line feed", "a\nb", "\n", [](StrParser& p, std::string&) { return p.MatchEOL(); }, 2, nullptr, "b"},
        {"carriage return at the end is no line end", "a\r", "\r", [](StrParser& p, std::string&) { return p.MatchEOL(); },
         -1, nullptr, "\r"},
        {"session id up to its parameters", setupReply, "Session: ",
         [](StrParser& p, std::string& out) {
             // The anchor includes the blank, but the parser stands on the 'S', so it still has to
             // move past the blank to reach the id.
             p.SeekPastChar(' ');
             return copied(out, 32, [&](char* d, int s) { return p.GetToken(";", d, s); });
         },
         8, "12345678", "timeout=60"},
        {"interleaved channels", setupReply, "interleaved=",
         [](StrParser& p, std::string&) {
             p.SeekPastChar('=');
             long long first = p.GetInt32();
             // Without this the second number would be read as -1, since the integer readers take
             // a leading minus. For "0-1" the result is 0 * 10 + 1 = 1.
             p.MatchChar('-');
             return first * 10 + p.GetInt32();
         },
         1, nullptr, ";ssrc"},
        {"ssrc in hex", setupReply, "ssrc=",
         [](StrParser& p, std::string&) {
             p.SeekPastChar('=');
             // Hex digits are read in either case and the reader stops at the carriage return.
             return p.GetHex();
         },
         0x1A2B3C4D, nullptr, "\r\nSession"},
        {"npt range as decimals", playReply, "npt=",
         [](StrParser& p, std::string&) {
             p.SeekPastChar('=');
             // Kept in its own statement so that the start is read before the dash and the end.
             // The result is (0.000 + 12.5) * 10 = 125.
             double from = p.GetDouble();
             p.MatchChar('-');
             return static_cast<long long>((from + p.GetDouble()) * 10);
         },
         125, nullptr, "\r\nRTP-Info"},
        {"rtptime beyond 32 bits signed", playReply, "rtptime=",
         [](StrParser& p, std::string&) {
             p.SeekPastChar('=');
             // 3415925231 is above the signed limit of 2147483647 but below 4294967296, so it
             // needs the unsigned reader and a wider result to stay positive.
             return p.GetUInt32();
         },
         3415925231LL, nullptr, "\r\n\r\n"},
        {"quoted realm", unauthorizedReply, "realm=",
         [](StrParser& p, std::string& out) {
             // Moves past the opening quote. The token then ends at the closing quote, which is
             // consumed as well, so the blank inside the name does no harm.
             p.SeekPastChar('"');
             return copied(out, 32, [&](char* d, int s) { return p.GetToken("\"", d, s); });
         },
         9, "IP Camera", ", nonce"},
        {"token cut to the buffer", unauthorizedReply, "realm=",
         [](StrParser& p, std::string& out) {
             p.SeekPastChar('"');
             // Four bytes hold "IP " and the closing zero, yet the result is still 9, the full
             // length, and the parser moves past the whole token. A caller can spot the cut by
             // comparing the result with the buffer size.
             return copied(out, 4, [&](char* d, int s) { return p.GetToken("\"", d, s); });
         },
         9, "IP ", ", nonce"},
    };
    runCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(StrParser, SdpLines)
{
    // Line searches look only at lines that start at or after the position: from inside the video
    // line, just the audio line is counted. In a bounded search the end is exclusive. "IN IP4"
    // fills positions 13 to 18, so a range of 10 to 19 finds it and 10 to 18 does not. The seeks
    // within a line and NextLine return the distance moved, while GotoLineStart returns a
    // position.
    const Case cases[] = {
        {"media lines counted from the start", sdpFromFfmpeg, nullptr,
         [](StrParser& p, std::string&) { return p.CountLinesWithPrefix("m="); }, 2, nullptr, "v=0"},
        {"media lines counted from the second on", sdpFromFfmpeg, "m=audio",
         [](StrParser& p, std::string&) { return p.CountLinesWithPrefix("m="); }, 1, nullptr, "m=audio"},
        {"a position inside a line skips that line", sdpFromFfmpeg, "video",
         [](StrParser& p, std::string&) { return p.CountLinesWithPrefix("m="); }, 1, nullptr, "video"},
        {"lines of the whole text", sdpFromFfmpeg, nullptr, [](StrParser& p, std::string&) { return p.GetLineCount(); },
         14, nullptr, nullptr},
        {"first rtpmap line", sdpFromFfmpeg, nullptr,
         [](StrParser& p, std::string& out) {
             // The result is the line's length without its line end, 22 here, and the parser moves
             // on to the start of the next line. This is what lets repeated calls walk through the
             // matching lines.
             return copied(out, 64, [&](char* d, int s) { return p.FindLineWithPrefix("a=rtpmap:", d, s); });
         },
         22, "a=rtpmap:96 H264/90000", "a=fmtp:96"},
        {"second rtpmap line", sdpFromFfmpeg, "a=fmtp:96",
         [](StrParser& p, std::string& out) {
             // The search starts below the first rtpmap line, so the same prefix now finds the
             // second one.
             return copied(out, 64, [&](char* d, int s) { return p.FindLineWithPrefix("a=rtpmap:", d, s); });
         },
         32, "a=rtpmap:97 MPEG4-GENERIC/8000/1", "a=fmtp:97"},
        {"last line: the position stays on its line feed", sdpFromFfmpeg, "a=fmtp:97",
         [](StrParser& p, std::string& out) {
             // The buffer holds the whole line of 107 characters. No line follows, so the parser
             // rests on the final line feed: sizeof counts the closing zero, which puts the last
             // character at sizeof - 2.
             return copied(out, 128, [&](char* d, int s) { return p.FindLineWithPrefix("a=fmtp:97", d, s); });
         },
         107, nullptr, "\n", static_cast<int>(sizeof(sdpFromFfmpeg)) - 2},
        {"no such line", sdpFromFfmpeg, nullptr,
         [](StrParser& p, std::string&) { return p.FindLineWithPrefix("a=control:", nullptr, 0); }, -1, nullptr,
         "v=0"},
        {"audio port", sdpFromFfmpeg, "m=audio",
         [](StrParser& p, std::string&) {
             // The first blank follows "m=audio", so one step leads straight to the port.
             p.SeekPastChar(' ');
             return p.GetInt32();
         },
         5006, nullptr, " RTP/AVP 97"},
        {"payload type and codec", sdpFromFfmpeg, "a=rtpmap:97",
         [](StrParser& p, std::string& out) {
             p.SeekPastChar(':');
             long long pt = p.GetInt32();
             // The payload type ends at a blank, which would otherwise become the first character
             // of the codec name.
             p.SkipSpace();
             copied(out, 32, [&](char* d, int s) { return p.GetToken("/", d, s); });
             return pt;
         },
         97, "MPEG4-GENERIC", "8000/1"},
        {"sprop parameter sets without case", sdpFromFfmpeg, nullptr,
         [](StrParser& p, std::string& out) {
             p.LocateStringCase("SPROP-PARAMETER-SETS=");
             p.SeekPastChar('=');
             // Either delimiter may end the token. Here the comma does, after 32 characters, and
             // the second parameter set is left for the next read.
             return copied(out, 64, [&](char* d, int s) { return p.GetToken(",;", d, s); });
         },
         32, "Z0LADdkBQfsBEAAAAwAQAAADAyDxQqSA", "aMuDyyA="},
        {"hex config wraps past 32 bits", sdpFromFfmpeg, "config=",
         [](StrParser& p, std::string&) {
             p.SeekPastChar('=');
             // Ten hex digits are more than 32 bits can hold. The value keeps the last eight, so
             // 158856E500 comes out as 8856E500 and the leading 15 is lost.
             return p.GetHex();
         },
         0x8856E500LL, nullptr, "\r\n"},
        {"search bounded by the line", sdpFromFfmpeg, "m=video",
         [](StrParser& p, std::string&) { return p.FindStringInLine("H264"); }, -1, nullptr, "m=video"},
        {"search without case in the line", sdpFromFfmpeg, "a=rtpmap:96",
         [](StrParser& p, std::string&) { return p.FindStringInLineNoCase("h264") > 0; }, 1, nullptr, "H264/90000"},
        {"search inside a range", sdpFromFfmpeg, nullptr,
         [](StrParser& p, std::string&) { return p.FindString("IN IP4", 10, 19); }, 13, nullptr, "IN IP4"},
        {"match running past the range", sdpFromFfmpeg, nullptr,
         [](StrParser& p, std::string&) { return p.FindString("IN IP4", 10, 18); }, -1, nullptr, "v=0"},
        {"connection address", sdpFromFfmpeg, "c=IN IP4 ",
         [](StrParser& p, std::string& out) {
             // "c=IN IP4 " is nine characters long. A null buffer makes this a plain move over
             // them.
             p.GetChars(9, nullptr, 0);
             int family = 0;
             long long n = copied(out, 32, [&](char* d, int s) { return p.GetIpAddr(d, s, &family); });
             return n * 10 + family;
         },
         94, "127.0.0.1", "\r\na=rtpmap"},
        {"line geometry", sdpFromFfmpeg, "H264",
         [](StrParser& p, std::string&) {
             // The line starts at 134 and has 22 characters, so its carriage return is at 156 and
             // its line feed at 157. GetLineEnd therefore means the line feed, while the length
             // leaves out both.
             return (p.GetLineStart() * 1000 + p.GetLineEnd()) * 100 + p.GetLineLength();
         },
         (134LL * 1000 + 157) * 100 + 22, nullptr, "H264"},
        {"to the line start", sdpFromFfmpeg, "H264", [](StrParser& p, std::string&) { return p.GotoLineStart(); }, 134,
         nullptr, "a=rtpmap:96"},
        {"seek in line stops at its end", sdpFromFfmpeg, "m=video",
         [](StrParser& p, std::string&) { return p.SeekCharInLine('='); }, 1, nullptr, "=video"},
        {"seek in line fails past its end", sdpFromFfmpeg, "s=No",
         [](StrParser& p, std::string&) { return p.SeekCharInLine(':'); }, -1, nullptr, "s=No"},
        {"seek in line finds the line end", sdpFromFfmpeg, "s=No",
         [](StrParser& p, std::string&) { return p.SeekCharInLine('\n'); }, 10, nullptr, "\nt=0"},
        {"next line", sdpFromFfmpeg, "s=No", [](StrParser& p, std::string&) { return p.NextLine(); }, 11, nullptr,
         "t=0"},
        {"blank rest of the line leads to the next", "a=x  \r\nb=y", "  ",
         [](StrParser& p, std::string&) { return p.SkipLineSpace(); }, 4, nullptr, "b=y"},
    };
    runCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(StrParser, NumbersAndPositions)
{
    // Rows with GetParseStatus pack the value times ten plus the status. A failed read gives -1 *
    // 10 - 1 = -11, which tells it from a real -1, and the parser stays where it was. Reading hex
    // from "xyz" differs: the value is 0 and the status 0, so the status alone does not show that
    // no digit was found. GetInt64 passes over a fraction, but it leaves a final dot that has no
    // digits after it.
    const Case cases[] = {
        {"number to the end", "42", nullptr,
         [](StrParser& p, std::string&) { return p.GetInt64() * 10 + p.PeekChar(); }, 420, nullptr, nullptr, 2},
        {"lone minus", "-", nullptr,
         [](StrParser& p, std::string&) { return p.GetInt64() * 10 + p.GetParseStatus(); }, -11, nullptr, "-"},
        {"negative", "-17;", nullptr, [](StrParser& p, std::string&) { return p.GetInt32(); }, -17, nullptr, ";"},
        {"second dot ends a decimal", "1.2.3", nullptr,
         [](StrParser& p, std::string&) { return static_cast<long long>(p.GetDouble() * 10); }, 12, nullptr, ".3"},
        {"fraction passed by the integer reader", "12.5x", nullptr, [](StrParser& p, std::string&) { return p.GetInt64(); },
         12, nullptr, "x"},
        {"final dot is not part of the number", "12.", nullptr, [](StrParser& p, std::string&) { return p.GetInt64(); },
         12, nullptr, "."},
        {"no number at the position", " 5", nullptr,
         [](StrParser& p, std::string&) { return p.GetInt64() * 10 + p.GetParseStatus(); }, -11, nullptr, " 5"},
        {"unsigned reader of a negative wraps", "-1", nullptr,
         [](StrParser& p, std::string&) { return p.GetUInt64() == UINT64_MAX; }, 1, nullptr, nullptr, 2},
        {"overflow fails", "99999999999999999999", nullptr,
         [](StrParser& p, std::string&) { return p.GetInt64() * 10 + p.GetParseStatus(); }, -11, nullptr, "9999"},
        {"no hex digit", "xyz", nullptr,
         [](StrParser& p, std::string&) { return static_cast<long long>(p.GetHex()) * 10 + p.GetParseStatus(); }, 0,
         nullptr, "xyz"},
        {"hex at the end", "ab", nullptr,
         [](StrParser& p, std::string&) {
             p.GetHex();
             // The first read took both digits, so this one starts at the end of the text. It
             // gives the value 0 with status -1, hence -1.
             return static_cast<long long>(p.GetHex()) * 10 + p.GetParseStatus();
         },
         -1, nullptr, nullptr, 2},
        {"skip to a digit", "seq=17280", nullptr, [](StrParser& p, std::string&) { return p.SkipToDigit(); }, 4, nullptr,
         "17280"},
        {"skip to a hex digit", "x-y-C0", nullptr, [](StrParser& p, std::string&) { return p.SkipToHexDigit(); }, 4,
         nullptr, "C0"},
        {"no digit", "abc", nullptr, [](StrParser& p, std::string&) { return p.SkipToDigit(); }, -1, nullptr, "abc"},
        {"set position past the end", "0123456789", nullptr,
         [](StrParser& p, std::string&) {
             // A position beyond the text is pulled back to the last character, 9 of ten, not to
             // the end behind it.
             p.SetPos(100);
             return p.GetPos();
         },
         9, nullptr, "9"},
        {"set position on an empty text", "", nullptr,
         [](StrParser& p, std::string&) {
             // With no last character to fall back on, the position becomes 0, not -1.
             p.SetPos(100);
             return p.GetPos();
         },
         0, nullptr, nullptr, 0},
        {"set a negative position", "abc", nullptr,
         [](StrParser& p, std::string&) {
             // A negative position becomes 0, and PrevChar can't step back from there.
             p.SetPos(-3);
             return p.PrevChar();
         },
         0, nullptr, "abc"},
        {"next line at the text's last line feed", "a\n", nullptr, [](StrParser& p, std::string&) { return p.NextLine(); },
         1, nullptr, "\n"},
        {"next line", "a\nb", nullptr, [](StrParser& p, std::string&) { return p.NextLine(); }, 2, nullptr, "b"},
        {"tokens one by one", "a;b", nullptr,
         [](StrParser& p, std::string& out) {
             char buf[8] = "";
             long long first = p.GetToken(";,", buf, sizeof(buf));
             // The last token has no delimiter behind it and ends with the text. It still counts
             // as a token of length 1.
             long long second = p.GetToken(";,", buf, sizeof(buf));
             // Puts a known text in the buffer: the third call finds nothing left, returns 0 and
             // must not touch it.
             strcpy(buf, "kept");
             long long third = p.GetToken(";,", buf, sizeof(buf));
             out = buf;
             // Token lengths of 1, 1 and 0 pack to 110.
             return first * 100 + second * 10 + third;
         },
         110, "kept", nullptr, atEnd},
        {"characters taken", "abcdef", nullptr,
         [](StrParser& p, std::string& out) { return copied(out, 3, [&](char* d, int s) { return p.GetChars(4, d, s); }); },
         4, "ab", "ef"},
        {"characters past the end", "ab", nullptr,
         [](StrParser& p, std::string&) { return p.GetChars(10, nullptr, 0); }, 2, nullptr, nullptr, atEnd},
        {"set of characters", "key=value;next", nullptr,
         [](StrParser& p, std::string&) {
             // The table has one entry for each byte value, and a nonzero entry marks a character
             // to stop at. The cast keeps the index from going negative where char is signed.
             char table[256] = {};
             table[static_cast<unsigned char>(';')] = 1;
             table[static_cast<unsigned char>('=')] = 1;
             // Both characters are in the set. The '=' at 3 comes before the ';' at 9, and the
             // first one met wins.
             return p.SeekCharInSet(table);
         },
         3, nullptr, "=value"},
        {"set of characters stops at the line end", "abc\r\nd;", nullptr,
         [](StrParser& p, std::string&) {
             char table[256] = {};
             table[static_cast<unsigned char>(';')] = 1;
             // The semicolon lies on the second line, so the search ends at the line feed, at 4,
             // and returns that as a result, not as a failure.
             return p.SeekCharInSetInLine(table);
         },
         4, nullptr, "\nd;"},
        {"seek past a character that ends the text", "ab:", nullptr,
         [](StrParser& p, std::string&) { return p.SeekPastChar(':'); }, 2, nullptr, ":"},
    };
    runCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(StrParser, NetworkAddresses)
{
    const Case cases[] = {
        {"dotted address loses its leading zeros", describeReply, "192.",
         [](StrParser& p, std::string& out) { return copied(out, 32, [&](char* d, int s) { return p.GetIpAddr(d, s); }); },
         12, "192.168.1.10", ":554/stream1"},
        {"bracketed IPv6 address", playReply, "[fe80",
         [](StrParser& p, std::string& out) { return copied(out, 32, [&](char* d, int s) { return p.GetIpAddr(d, s); }); },
         7, "fe80::1", ":554/track1"},
        {"bare IPv6 address", "2001:db8::10 RTP", nullptr,
         [](StrParser& p, std::string& out) { return copied(out, 32, [&](char* d, int s) { return p.GetIpAddr(d, s); }); },
         12, "2001:db8::10", " RTP"},
        {"host name up to its port", "camera.local:554/live", nullptr,
         [](StrParser& p, std::string& out) { return copied(out, 32, [&](char* d, int s) { return p.GetIpAddr(d, s); }); },
         12, "camera.local", ":554"},
        {"unclosed bracket", "[fe80::1", nullptr,
         [](StrParser& p, std::string& out) { return copied(out, 32, [&](char* d, int s) { return p.GetIpAddr(d, s); }); },
         -1, nullptr, "[fe80::1"},
        {"buffer too small", "10.0.0.1", nullptr,
         [](StrParser& p, std::string&) {
             // Six bytes make the call fail outright and the parser stays put. The eight-byte
             // buffer in the next row gets a cut address instead, with the parser moved to the
             // end, so a short buffer has two different outcomes.
             char buf[6];
             return p.GetIpAddr(buf, sizeof(buf));
         },
         -1, nullptr, "10.0.0.1"},
        {"address cut to the buffer", "192.168.100.200", nullptr,
         [](StrParser& p, std::string& out) { return copied(out, 8, [&](char* d, int s) { return p.GetIpAddr(d, s); }); },
         7, "192.168", nullptr, atEnd},
    };
    runCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The family is found by resolving the text: host names only inside the
// process's own network namespace.
TEST_F(StrParserAddresses, FamilyOfWhatWasTaken)
{
    // Family and taken text are separate results. The host that can't be resolved still gives its
    // name and length, with -1 as the family; ".invalid" is reserved, so no real host can have
    // that name. An IPv4 address written in mapped IPv6 form is reported as family 4.
    struct Case {
        const char* text;
        const char* taken;
        int family;
    } cases[] = {
        {"10.1.2.3:554", "10.1.2.3", 4},       {"[::1]:554", "::1", 6},
        {"::ffff:10.1.2.3 x", "::ffff:10.1.2.3", 4}, {"localhost:8554", "localhost", 4},
        {"no-such-host.invalid:554", "no-such-host.invalid", -1},
    };
    for (const Case& c : cases) {
        StrParser parser(c.text);
        char buf[64];
        // No row expects 0, so a family that was never written fails the comparison.
        int family = 0;
        EXPECT_EQ(parser.GetIpAddr(buf, sizeof(buf), &family), static_cast<int>(strlen(c.taken))) << c.text;
        EXPECT_STREQ(buf, c.taken);
        EXPECT_EQ(family, c.family) << c.text;
    }
}

TEST(StrParser, Editing)
{
    // The ends of a Replace range are both included, and a range whose last index is one below its
    // first inserts: (6, 5) puts "1" in front of the '2'. An edit that makes the text longer also
    // adds "\r\n" unless the text already ends in a line feed, so "ab" becomes "xyz\r\n" while
    // "n=42\n" gains nothing. Shrinking edits add nothing.
    struct Case {
        const char* what;
        const char* text;
        const char* anchor;
        std::function<int(StrParser&)> edit;
        // The meaning depends on the call. The Replace family returns the length of the text put
        // in, Overwrite the position behind the overwritten stretch (9 + 8 = 17), and Append the
        // new length of the whole text. -1 means that nothing was changed.
        int result;
        // Null skips the comparison. The row that rewrites the sequence number uses this, and the
        // same edit is checked by reading it back after the loop.
        const char* edited;
    } cases[] = {
        {"growing replacement ends the text with a line end", "ab", nullptr,
         [](StrParser& p) { return p.Replace(0, 1, "xyz"); }, 3, "xyz\r\n"},
        {"shrinking replacement in place", "ab", nullptr, [](StrParser& p) { return p.Replace(0, 1, "x"); }, 1, "x"},
        {"insertion", "CSeq: 2\r\n", "2", [](StrParser& p) { return p.Replace(6, 5, "1"); }, 1, "CSeq: 12\r\n"},
        {"range past the end", "ab", nullptr, [](StrParser& p) { return p.Replace(1, 2, "x"); }, -1, "ab"},
        {"reversed range", "abcd", nullptr, [](StrParser& p) { return p.Replace(3, 0, "x"); }, -1, "abcd"},
        {"sequence number rewritten", describeReply, "2\r\n", [](StrParser& p) { return p.ReplaceInt32(15); }, 2,
         nullptr},
        {"negative number", "x=-5;", "-5", [](StrParser& p) { return p.ReplaceInt64(-1234); }, 5, "x=-1234;\r\n"},
        {"unsigned number", "n=42\n", "42", [](StrParser& p) { return p.ReplaceUInt32(4000000000u); }, 10,
         "n=4000000000\n"},
        {"decimal", "npt=1.5-", "1.5", [](StrParser& p) { return p.ReplaceDouble(2.25); }, 8, "npt=2.250000-\r\n"},
        {"no number", "abc", nullptr, [](StrParser& p) { return p.ReplaceInt16(1); }, -1, "abc"},
        {"address swapped", "c=IN IP4 127.0.0.1\r\n", "127", [](StrParser& p) { return p.ReplaceIpAddr("10.9.8.7"); },
         8, "c=IN IP4 10.9.8.7\r\n"},
        {"no address", "c=IN IP4 \r\n", "\r", [](StrParser& p) { return p.ReplaceIpAddr("10.9.8.7"); }, -1,
         "c=IN IP4 \r\n"},
        {"overwrite pads with spaces", "Session: 12345678\r\n", "1234",
         [](StrParser& p) { return p.Overwrite(8, "abc"); }, 17, "Session: abc     \r\n"},
        {"overwrite stops at the end", "abc", "b", [](StrParser& p) { return p.Overwrite(10, nullptr); }, 3, "a  "},
        {"append", "a=1\r\n", nullptr, [](StrParser& p) { return p.Append("b=2\r\n"); }, 10, "a=1\r\nb=2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StrParser parser(c.text);
        if (c.anchor != nullptr) {
            ASSERT_GE(parser.FindString(c.anchor), 0);
        }
        // Taken after the anchor search and before the edit, for the check on movement at the end
        // of the loop.
        int pos = parser.GetPos();
        EXPECT_EQ(c.edit(parser), c.result);
        if (c.edited != nullptr) {
            // The length is passed explicitly, so a text whose stored length does not match the
            // edit fails even if its characters are right.
            EXPECT_EQ(std::string(parser.GetString(), parser.GetLength()), c.edited);
        }
        EXPECT_EQ(parser.GetString()[parser.GetLength()], '\0');
        // Replacing and appending leave the position where it was. Overwrite moves it to the
        // position it returns, which is why the row's result is accepted too.
        EXPECT_TRUE(parser.GetPos() == pos || parser.GetPos() == c.result) << "editing moves only Overwrite";
    }

    StrParser reply(describeReply);
    // The '2' of "200" is not followed by a line end, so this finds the sequence number.
    reply.FindString("2\r\n");
    ASSERT_EQ(reply.ReplaceInt32(15), 2);
    // The search below starts at the position, which is on the number and so behind the header's
    // name.
    reply.Rewind();
    reply.LocateStringCase("cseq:");
    reply.SeekPastChar(' ');
    EXPECT_EQ(reply.GetInt32(), 15);
    int lineEnd = reply.MatchEOL();
    // The number grew by one digit. If the rest of the reply moved along intact, the position
    // behind the line end is exactly where the next header begins.
    EXPECT_EQ(lineEnd, reply.FindString("Content-Base"));

    // Shrinking below the position pulls the position back into the text.
    StrParser shrink("abcdef");
    // Moves to the end, 6, which no longer exists once the six characters have become one. The
    // position must then be 1, the new end.
    shrink.GetChars(6, nullptr, 0);
    EXPECT_EQ(shrink.Replace(0, 5, "x"), 1);
    EXPECT_EQ(shrink.GetPos(), 1);
}

TEST(StrParser, BuffersWithZeroBytes)
{
    // Shaped like the header of an interleaved RTSP frame: '$', channel 0 and a two-byte length of
    // 12, with a text reply straight behind it. The length has to be passed to the parser, because
    // a C string would end after the '$'.
    const char data[] = {'$', 0, 0, 12, 'R', 'T', 'S', 'P'};
    StrParser parser(data, sizeof(data));
    EXPECT_EQ(parser.GetLength(), 8);
    // The zeros at 1 and 2 must not stop the search.
    EXPECT_EQ(parser.FindString("RTSP"), 4);
    EXPECT_EQ(parser.GetString()[8], '\0');
    parser.Rewind();
    EXPECT_EQ(parser.MatchChar('$'), 1);
    // PeekChar also gives zero at the end of a text, so a zero here does not mean that the parser
    // is finished; the calls below go on reading.
    EXPECT_EQ(parser.PeekChar(), '\0');
    EXPECT_EQ(parser.SkipSpace(), 0);
    // Skips the two zeros and the 12, which brings the parser from 1 to the 'R' at 4.
    EXPECT_EQ(parser.GetChars(3, nullptr, 0), 3);
    EXPECT_EQ(parser.CompareNoCase("rtsp"), 0);

    EXPECT_EQ(parser.SetString("x"), 0);
    // A new text starts from its beginning; the old position, 4, would lie outside it.
    EXPECT_EQ(parser.GetPos(), 0);
    EXPECT_EQ(parser.Append(nullptr), -1);
    EXPECT_EQ(parser.CountLinesWithPrefix(nullptr), -1);
    EXPECT_EQ(parser.FindLineWithPrefix(nullptr, nullptr, 0), -1);
    // An empty literal counts as not found, so a search for it can't succeed without moving.
    EXPECT_EQ(parser.FindString(""), -1);
    EXPECT_EQ(parser.SeekCharInSet(nullptr), -1);
}

TEST(StrParser, MemFind)
{
    const char data[] = "Content-Type: application/SDP";
    int length = static_cast<int>(strlen(data));
    // "Content-Type: " takes 14 characters and "application/" another 12, which puts the match at
    // 26, right at the end of the text.
    EXPECT_EQ(MemFind(data, length, "SDP", 3), data + 26);
    EXPECT_EQ(MemFind(data, length, "sdp", 3), nullptr);
    EXPECT_EQ(MemFindNoCase(data, length, "sdp", 3), data + 26);
    EXPECT_EQ(MemFindNoCase(data, length, "CONTENT", 7), data);
    EXPECT_EQ(MemFind(data, 0, "C", 1), nullptr);
    EXPECT_EQ(MemFind(nullptr, 4, "C", 1), nullptr);
    // The literal is longer than the two bytes offered. It must not match by reading on into the
    // text behind them.
    EXPECT_EQ(MemFindNoCase(data, 2, "Con", 3), nullptr);
    EXPECT_EQ(StrParser::MemMemCase(data, length, "application/sdp"), data + 14);
    // The first eleven bytes end in "Typ", so the match would need one byte more than the given
    // length allows.
    EXPECT_EQ(StrParser::MemMemCase(data, 11, "type"), nullptr);
    EXPECT_EQ(StrParser::MemMemCase(data, length, nullptr), nullptr);
    StrParser parser(data);
    EXPECT_EQ(parser.LocateStringCase("TYPE:"), 8);
    EXPECT_EQ(parser.GetPos(), 8);
    EXPECT_EQ(parser.LocateStringCase("rtsp"), -1);
    // A failed search leaves the parser on the earlier match.
    EXPECT_EQ(parser.GetPos(), 8);
}

// A session description written now by ffmpeg, read the way the SDP reader
// does: media lines, their ports and their payload maps.
TEST_F(StrParserAddresses, SdpWrittenByFfmpeg)
{
    const char* ffmpeg = "/usr/bin/ffmpeg";
    if (access(ffmpeg, X_OK) != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    // The description is written below this directory, so the object has to outlive the reading of
    // the file.
    Orvik::Test::CTempDir dir;
    std::string path = dir.path("out.sdp");
    // The program's path comes first, as runProgram takes it from there. The streams go out over
    // UDP, so nothing needs to listen on the two ports, and each source lasts only 0.2 seconds.
    std::vector<std::string> args = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=0.2",
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=0.2",
                                     "-map", "0:v", "-c:v", "mpeg4", "-f", "rtp", "rtp://127.0.0.1:6970",
                                     "-map", "1:a", "-c:a", "aac", "-f", "rtp", "rtp://127.0.0.1:6972",
                                     "-sdp_file", path};
    ASSERT_EQ(runProgram(args), 0);
    std::string text = Orvik::Test::readFile(path);

    StrParser parser(text.c_str());
    // Fatal, because the loop below relies on finding both media lines. The whole description is
    // printed when the count is wrong.
    ASSERT_EQ(parser.CountLinesWithPrefix("m="), 2) << text;
    struct Media {
        const char* kind;
        int port;
        int payload;
        const char* codec;
    } media[] = {{"video", 6970, 96, "MP4V-ES"}, {"audio", 6972, 97, "MPEG4-GENERIC"}};
    // The rows have to follow the order of the -map arguments, since the parser only moves forward
    // from one media line to the next.
    for (const Media& m : media) {
        char line[256];
        // Copies the line and leaves the parser on the line below it, where the search for this
        // medium's rtpmap begins.
        ASSERT_GT(parser.FindLineWithPrefix("m=", line, sizeof(line)), 0);
        StrParser mline(line);
        char word[32];
        // Takes the blank along with the token, so the port can be read directly. GetInt32 and
        // GetWord stop in front of theirs, which is why SkipSpace follows each of them.
        mline.GetToken(" ", word, sizeof(word));
        EXPECT_STREQ(word, (std::string("m=") + m.kind).c_str());
        EXPECT_EQ(mline.GetInt32(), m.port);
        mline.SkipSpace();
        mline.GetWord(word, sizeof(word));
        EXPECT_STREQ(word, "RTP/AVP");
        mline.SkipSpace();
        EXPECT_EQ(mline.GetInt32(), m.payload);

        char rtpmap[64];
        // The blank at the end keeps payload 96 from matching a longer number such as 960.
        snprintf(rtpmap, sizeof(rtpmap), "a=rtpmap:%d ", m.payload);
        // The rtpmap search moves the parser on. Its place is kept so that looking up the codec
        // does not affect the walk over the media lines.
        int save = parser.GetPos();
        // Fills `line` again, so everything needed from the media line must have been read by now.
        ASSERT_GE(parser.FindLineWithPrefix(rtpmap, line, sizeof(line)), 0) << m.kind;
        // Starts behind the prefix, directly on the codec name, which ends at the slash before the
        // clock rate.
        StrParser map(line + strlen(rtpmap));
        map.GetToken("/", word, sizeof(word));
        EXPECT_STREQ(word, m.codec);
        parser.SetPos(save);
    }
}
