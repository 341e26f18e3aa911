// Tokenizing a typical RTSP DESCRIBE reply with its SDP body: StrParser (which
// copies the text and scans it with its cursor) against a plain
// std::string_view line splitter doing the same extraction.
#include <benchmark/benchmark.h>

#include <strings.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "net/NetFramework/StrParser.h"

using Orvik::NetFramework::StrParser;

namespace {

// Neither tokenizer uses the Content-Length value to bound the body; it is one more number to
// extract. Both rely on the blank line to switch from header names to m= and a= lines.
const char describeReply[] =
    "RTSP/1.0 200 OK\r\n"
    "CSeq: 2\r\n"
    "Date: Tue, 04 Jun 2024 08:12:45 GMT\r\n"
    "Content-Base: rtsp://192.168.1.10:554/stream1/\r\n"
    "Content-Type: application/sdp\r\n"
    "Session: 12345678;timeout=60\r\n"
    "Content-Length: 560\r\n"
    "\r\n"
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
    "a=control:track1\r\n"
    "m=audio 5006 RTP/AVP 97\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "b=AS:32\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/8000/1\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1588\r\n"
    "a=control:track2\r\n";

struct Summary {
    int status = 0;
    int cseq = 0;
    int contentLength = 0;
    char session[32] = {};
    int media = 0;
    int ports[4] = {};
    int payloads[4] = {};
    char codecs[4][32] = {};

    bool operator==(const Summary& o) const
    {
        bool same = status == o.status && cseq == o.cseq && contentLength == o.contentLength &&
                    strcmp(session, o.session) == 0 && media == o.media;
        // Only the first media entries count. If media differs, same is already false and the loop
        // does not start; neither tokenizer raises media above 4, so the index stays within the
        // arrays.
        for (int i = 0; same && i < media; ++i) {
            same = ports[i] == o.ports[i] && payloads[i] == o.payloads[i] && strcmp(codecs[i], o.codecs[i]) == 0;
        }
        return same;
    }
};

Summary withStrParser(const char* text)
{
    Summary s;
    StrParser p(text);
    char word[64];
    p.GetWord(word, sizeof(word));
    p.SkipSpace();
    s.status = p.GetInt32();
    p.SeekPastLine();
    // MatchEOL moves past the blank line as it matches, which leaves the position on the first
    // body line, v=0, for the loop below.
    while (p.MatchEOL() < 0) {
        p.GetToken(":", word, sizeof(word));
        p.SkipSpace();
        if (strcasecmp(word, "CSeq") == 0) {
            s.cseq = p.GetInt32();
        } else if (strcasecmp(word, "Content-Length") == 0) {
            s.contentLength = p.GetInt32();
        } else if (strcasecmp(word, "Session") == 0) {
            // Two delimiters: 12345678;timeout=60 ends at the semicolon, and a session without
            // parameters ends at the carriage return.
            p.GetToken(";\r", s.session, sizeof(s.session));
        }
        if (p.SeekPastLine() < 0) {
            return s;
        }
    }
    // Compare leaves the position alone, so a line can be tested against both prefixes. The test
    // comes last because the position is already on the first body line.
    do {
        if (p.Compare("m=") == 0 && s.media < 4) {
            p.SeekPastChar(' ');
            s.ports[s.media] = p.GetInt32();
            p.SkipSpace();
            p.GetWord(word, sizeof(word));
            p.SkipSpace();
            s.payloads[s.media] = p.GetInt32();
            ++s.media;
        } else if (p.Compare("a=rtpmap:") == 0 && s.media > 0) {
            // Steps over the 9 characters of a=rtpmap: without copying them. GetInt32 then passes
            // the payload type, so that 96 H264/90000 yields H264 as the token up to the slash.
            // The m= branch has already counted its entry, hence media - 1.
            p.GetChars(9, nullptr, 0);
            p.GetInt32();
            p.SkipSpace();
            p.GetToken("/", s.codecs[s.media - 1], sizeof(s.codecs[0]));
        }
    } while (p.NextLine() > 0 && p.PeekChar() != '\n');
    return s;
}

// from_chars stops at the first character that is no digit, so 5004 RTP/AVP 96 gives 5004. It
// skips no leading blanks, so callers must strip them; text without a number, or with one too
// large for int, gives 0.
int toInt(std::string_view text)
{
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Cuts text to size - 1 characters to leave room for the zero. size must be at least 1, or the
// subtraction wraps.
void copyTo(char* dst, size_t size, std::string_view text)
{
    size_t n = std::min(text.size(), size - 1);
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Summary withStringView(std::string_view text)
{
    Summary s;
    bool body = false;
    bool first = true;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a newline the line is all that remains, and the empty rest ends the loop. Plain
        // substr(end + 1) would wrap to 0 there and yield the same text for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            size_t space = line.find(' ');
            s.status = toInt(line.substr(space + 1, 3));
            first = false;
        } else if (!body) {
            if (line.empty()) {
                body = true;
                continue;
            }
            size_t colon = line.find(':');
            std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            // For an empty or all-blank value find_first_not_of gives npos; the min turns that
            // into removing everything, as remove_prefix must not exceed the size.
            value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
            if (equalsNoCase(name, "CSeq")) {
                s.cseq = toInt(value);
            } else if (equalsNoCase(name, "Content-Length")) {
                s.contentLength = toInt(value);
            } else if (equalsNoCase(name, "Session")) {
                copyTo(s.session, sizeof(s.session), value.substr(0, value.find(';')));
            }
        } else if (startsWith(line, "m=") && s.media < 4) {
            std::string_view rest = line.substr(line.find(' ') + 1);
            s.ports[s.media] = toInt(rest);
            // Takes what follows the last blank: 5004 RTP/AVP 96 leaves 96. That is the payload
            // type because each m= line of the reply lists just one.
            rest = rest.substr(rest.rfind(' ') + 1);
            s.payloads[s.media] = toInt(rest);
            ++s.media;
        } else if (startsWith(line, "a=rtpmap:") && s.media > 0) {
            std::string_view rest = line.substr(line.find(' ') + 1);
            copyTo(s.codecs[s.media - 1], sizeof(s.codecs[0]), rest.substr(0, rest.find('/')));
        }
    }
    return s;
}

// Equality alone would pass two tokenizers that fail the same way, such as both returning an empty
// Summary, so known values from the reply are tested as well.
bool sameResults()
{
    Summary a = withStrParser(describeReply);
    Summary b = withStringView(describeReply);
    return a == b && a.status == 200 && a.cseq == 2 && a.contentLength == 560 && a.media == 2 &&
           a.ports[1] == 5006 && a.payloads[0] == 96 && strcmp(a.codecs[1], "MPEG4-GENERIC") == 0 &&
           strcmp(a.session, "12345678") == 0;
}

void BM_RtspReplyAndSdp_StrParser(benchmark::State& state)
{
    if (!sameResults()) {
        state.SkipWithError("the two tokenizers disagree");
        return;
    }
    for (auto _ : state) {
        Summary s = withStrParser(describeReply);
        benchmark::DoNotOptimize(s);
    }
    // sizeof counts the terminating zero, which is no part of the reply, hence the - 1.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof(describeReply) - 1));
}

void BM_RtspReplyAndSdp_StringView(benchmark::State& state)
{
    if (!sameResults()) {
        state.SkipWithError("the two tokenizers disagree");
        return;
    }
    for (auto _ : state) {
        Summary s = withStringView(describeReply);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof(describeReply) - 1));
}

} // namespace

BENCHMARK(BM_RtspReplyAndSdp_StrParser);
BENCHMARK(BM_RtspReplyAndSdp_StringView);
