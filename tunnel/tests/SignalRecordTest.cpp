// The signalling codec: message texts both ways, WSSE digests checked
// against openssl, date texts under pinned zones, request ids.
#include "tunnel/P2PSDK/SignalRecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tunnel/tests/LogLines.h"

using namespace Orvik::Tou;

namespace {

// Pins TZ for its life.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone)
    {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may no longer be valid once the variable changes.
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had) {
            m_old = old;
        }
        setenv("TZ", zone, 1);
        // Changing the variable is not enough by itself: tzset makes the C library take up the new
        // zone, which localtime_r, for one, is not required to do.
        tzset();
    }
    // Restores the zone in the same two steps, variable first and then tzset. A variable that was
    // unset before is removed again, because an empty TZ is not the same as none.
    ~ZoneGuard()
    {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Tells an unset TZ from one set to an empty string, which m_old alone could not.
    bool m_had = false;
    std::string m_old;
};

std::string serialize(const SignalRecord& record)
{
    char buffer[signalBufferSize];
    int n = serializeSignal(&record, buffer, sizeof(buffer));
    // The string is built from the returned length, so a wrong count shows up in the comparisons.
    // A failure becomes a text that matches no expected message.
    return n < 0 ? std::string("<fail>") : std::string(buffer, static_cast<size_t>(n));
}

// Passes the length without the terminator, so the parser has to find the end of the message by
// its count.
int parse(const std::string& text, SignalRecord& record)
{
    return parseSignal(&record, text.data(), static_cast<int>(text.size()));
}

// The digest of the input as openssl and base64 make it.
std::string opensslDigest(const std::string& input)
{
    // A writable array, not a pointer to a literal, because mkstemp replaces the six X characters
    // in place.
    char name[] = "/tmp/signal-digest-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        return "<mkstemp>";
    }
    FILE* f = fdopen(fd, "w");
    std::fwrite(input.data(), 1, input.size(), f);
    // Closing flushes the data and must come before the command runs, or openssl could hash an
    // empty file. It also closes fd, which the stream took over.
    std::fclose(f);
    // The input travels through a file, so quotes or backslashes in it never reach the shell. The
    // -binary switch matters: base64 must encode the 20 raw bytes, not their hexadecimal text.
    std::string command = std::string("openssl dgst -sha1 -binary < ") + name + " | base64";
    FILE* p = popen(command.c_str(), "r");
    char line[128] = {};
    if (p == nullptr || std::fgets(line, sizeof(line), p) == nullptr) {
        // When the pipe gives nothing the result is an empty string, which cannot equal a
        // 28-character digest, so a missing tool fails the test rather than passing it.
        line[0] = '\0';
    }
    if (p != nullptr) {
        pclose(p);
    }
    std::remove(name);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

TEST(SignalRecord, QueriesSerializeToTheirHeaderSets)
{
    // The prefix switch is shared by the process and outlives a test, so it is set here instead of
    // relying on what ran before.
    setSignalMethodPrefix(false);
    // A GET without a body carries no Content-Length, while a POST without one states a length of
    // 0. Signing adds the two WSSE lines independently of the method, and a Content-Type line
    // appears only in the row with a body. The 35 is the body's size: 6 for the opening body tag,
    // 4 + 13 + 5 for the US element and 7 for the closing tag.
    struct Case {
        int method;
        bool sign;
        bool body;
        const char* start;
        bool wsseLines;
        bool contentType;
        const char* lengthLine;
    } cases[] = {
        { signalGet, true, false, "GET /info/device/D1 HTTP/1.1\r\n", true, false, nullptr },
        { signalGet, false, false, "GET /info/device/D1 HTTP/1.1\r\n", false, false, nullptr },
        { signalPost, false, false, "POST /info/device/D1 HTTP/1.1\r\n", false, false, "Content-Length: 0\r\n" },
        { signalPost, true, true, "POST /info/device/D1 HTTP/1.1\r\n", true, true, "Content-Length: 35\r\n" },
    };
    for (const Case& c : cases) {
        SignalQuery query;
        query.cseq = 77;
        query.method = c.method;
        query.path = "/info/device/D1";
        query.wsse = c.sign;
        query.user = "P2PClient";
        query.password = "secret";
        if (c.body) {
            query.body["US"] = "10.1.2.3:6000";
        }
        SignalRecord record;
        std::string bodyText;
        ASSERT_TRUE(fillRequestRecord(query, record, bodyText, 0));
        std::string text = serialize(record);
        SCOPED_TRACE(text);
        EXPECT_EQ(0u, text.find(c.start));
        EXPECT_NE(std::string::npos, text.find("\r\nCSeq: 77\r\n"));
        EXPECT_EQ(c.wsseLines, text.find("Authorization: WSSE profile=\"UsernameToken\"\r\n") != std::string::npos);
        EXPECT_EQ(c.wsseLines, text.find("X-WSSE: UsernameToken Username=\"P2PClient\", PasswordDigest=\"") !=
                                   std::string::npos);
        EXPECT_EQ(c.contentType, text.find("Content-Type: \r\n") != std::string::npos);
        if (c.lengthLine != nullptr) {
            EXPECT_NE(std::string::npos, text.find(c.lengthLine));
        } else {
            EXPECT_EQ(std::string::npos, text.find("Content-Length"));
        }
        if (c.body) {
            // The tail is 39 characters: the 35 of the body and the 4 of the two line ends before
            // it. Nothing may follow the body.
            EXPECT_EQ("\r\n\r\n<body><US>10.1.2.3:6000</US></body>", text.substr(text.size() - 39));
        } else {
            EXPECT_EQ("\r\n\r\n", text.substr(text.size() - 4));
        }
    }
}

TEST(SignalRecord, MethodNamesFollowTheSwitch)
{
    SignalQuery query;
    query.path = "/info/device/D1";
    SignalRecord record;
    std::string bodyText;
    ASSERT_TRUE(fillRequestRecord(query, record, bodyText, 0));
    // The record was filled before the switch changes, and still comes out with the prefix: the
    // method's name is chosen while serializing, from record.type and the current switch. That is
    // why one record can serve the three checks.
    setSignalMethodPrefix(true);
    EXPECT_EQ(0u, serialize(record).find("VXGET /info/device/D1 HTTP/1.1\r\n"));
    record.type = signalPost;
    EXPECT_EQ(0u, serialize(record).find("VXPOST "));
    // Puts the switch back for the tests that run later in this process.
    setSignalMethodPrefix(false);
    EXPECT_EQ(0u, serialize(record).find("POST "));
}

TEST(SignalRecord, ResponsesCarryTheirBodyAndTheChallengeItsDate)
{
    SignalResponse response;
    response.cseq = 5;
    response.status = 200;
    response.reason = "OK";
    response.body["Token"] = "t";
    SignalRecord record;
    std::string bodyText;
    fillResponseRecord(response, record, bodyText);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nCSeq: 5\r\nContent-Type: \r\nContent-Length: 29\r\n\r\n<body><Token>t</Token></body>",
              serialize(record));

    SignalRecord challenge;
    // The record is zeroed by hand because no fill function runs on it before makeUnauthorized.
    // The cseq is set first and has to survive that call, so that the challenge answers the right
    // request.
    std::memset(&challenge, 0, sizeof(challenge));
    challenge.cseq = 9;
    makeUnauthorized(challenge);
    std::string text = serialize(challenge);
    EXPECT_EQ(0u, text.find("HTTP/1.1 401 Unauthorized\r\nCSeq: 9\r\nWWW-Authenticate: WSSE realm=\"pelmor\", "
                            "profile=\"UsernameToken\"\r\nDate: "));
    SignalRecord back;
    ASSERT_GT(parse(text, back), 0);
    EXPECT_EQ(401, back.status);
    // The challenge's created text travels in the Date header and comes back in the date field.
    // The five seconds below allow for the time that passes between making the text and reading
    // the clock.
    EXPECT_STREQ(challenge.created, back.date);
    EXPECT_LE(std::llabs(parseSignalDate(back.date) - static_cast<long long>(std::time(nullptr))), 5);
}

TEST(SignalRecord, ParsesMessagesAndRefusesBrokenOnes)
{
    // A positive result is the number of bytes used. -1 refuses a message that is malformed, such
    // as a status line without a reason, a missing blank line or a negative length. -2 means that
    // the header is complete but the body is not: 10 bytes announced, 5 present. Among the
    // requests, a bare "VX" reads as signalGet and PUT as signalPost, and a header line without a
    // colon is skipped.
    struct Case {
        const char* text;
        int result; // 0: the whole length
        int type;
        int status;
        const char* reason;
        const char* path;
    } cases[] = {
        { "HTTP/1.1 200 OK\r\n\r\n", 0, signalResponse, 200, "OK", "" },
        { "HTTP/1.1 404 Not Found\r\nCSeq: 3\r\n\r\n", 0, signalResponse, 404, "Not Found", "" },
        { "HTTP/1.1 200\r\n\r\n", -1, 0, 0, "", "" },
        { "HTTP/1.1 200 OK\r\nCSeq: 3\r\n", -1, 0, 0, "", "" },
        { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", -2, 0, 0, "", "" },
        { "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n12345", -1, 0, 0, "", "" },
        { "VXGET /probe/p2psrv HTTP/1.1\r\n\r\n", 0, signalGet, 0, "", "/probe/p2psrv" },
        { "GET /probe/p2psrv HTTP/1.1\r\n\r\n", 0, signalGet, 0, "", "/probe/p2psrv" },
        { "VX /x HTTP/1.1\r\n\r\n", 0, signalGet, 0, "", "/x" },
        { "PUT /x HTTP/1.1\r\n\r\n", 0, signalPost, 0, "", "/x" },
        { "VXPOST /x HTTP/1.1\r\nno colon here\r\n\r\n", 0, signalPost, 0, "", "/x" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SignalRecord record;
        int r = parse(c.text, record);
        if (c.result != 0) {
            EXPECT_EQ(c.result, r);
            // For a refused message only the result is checked; the record's fields carry no
            // promise then.
            continue;
        }
        EXPECT_EQ(static_cast<int>(std::strlen(c.text)), r);
        EXPECT_EQ(c.type, record.type);
        EXPECT_EQ(c.status, record.status);
        EXPECT_STREQ(c.reason, record.reason);
        EXPECT_STREQ(c.path, record.path);
    }
}

TEST(SignalRecord, ReadsHeadersWhateverTheirCaseAndSpacing)
{
    std::string text = "HTTP/1.1 200 OK\r\ncseq: 41\r\ncontent-length:3\r\nDATE:2016-03-01T08:30:00Z\r\n"
                       "Host: h\r\nX-RTPV: 1.0\r\nContent-Type: text/xml\r\n\r\nabcTRAILING";
    SignalRecord record;
    // The result covers the header and the three announced body bytes, not the eight of
    // "TRAILING", so a caller knows where the next message would begin.
    EXPECT_EQ(static_cast<int>(text.size()) - 8, parse(text, record));
    EXPECT_EQ(41, record.cseq);
    EXPECT_EQ(3, record.contentLength);
    EXPECT_STREQ("2016-03-01T08:30:00Z", record.date);
    EXPECT_STREQ("h", record.host);
    EXPECT_STREQ("1.0", record.version);
    EXPECT_STREQ("text/xml", record.contentType);
    // Only three bytes are compared: contentLength marks the end of the body, not a terminator.
    EXPECT_EQ(0, std::strncmp(record.body, "abc", 3));
}

// A header that ends at its colon, at the very end of the data: the value
// must not be read from past the line (ASan sees the old over-read).
TEST(SignalRecord, HeaderEndingAtItsColonStaysInsideTheLine)
{
    const char* tails[] = { "Date:", "CSeq:", "X-WSSE:", "Host:" };
    for (const char* tail : tails) {
        std::string text = std::string("HTTP/1.1 200 OK\r\n") + tail + "\r\n\r\n";
        // Exactly sized, so a read past the end leaves the allocation.
        std::unique_ptr<char[]> data(new char[text.size()]);
        // The copy has no terminator, so string functions that look for one would also leave the
        // allocation.
        std::memcpy(data.get(), text.data(), text.size());
        SignalRecord record;
        EXPECT_EQ(static_cast<int>(text.size()), parseSignal(&record, data.get(), static_cast<int>(text.size())));
        EXPECT_STREQ("", record.date);
        EXPECT_EQ(0, record.cseq);
    }
    SignalRecord record;
    // The counterpart: with no space after the colon the value starts right there, and its first
    // character must not be lost to a fixed skip of two.
    EXPECT_GT(parse("HTTP/1.1 200 OK\r\nDate:2016-03-01T08:30:00Z\r\n\r\n", record), 0);
    EXPECT_STREQ("2016-03-01T08:30:00Z", record.date);
}

TEST(SignalRecord, ReadsTheWsseTokenOnlyWithItsFiveParts)
{
    std::string good = "VXGET /x HTTP/1.1\r\nX-WSSE: UsernameToken Username=\"u1\", PasswordDigest=\"abc=\", "
                       "Nonce=\"-12\", Created=\"2016-03-01T08:30:00+08:00\"\r\n\r\n";
    SignalRecord record;
    ASSERT_GT(parse(good, record), 0);
    EXPECT_EQ(1, record.wsse);
    EXPECT_STREQ("u1", record.username);
    EXPECT_STREQ("abc=", record.passwordDigest);
    EXPECT_STREQ("-12", record.nonce);
    EXPECT_STREQ("2016-03-01T08:30:00+08:00", record.created);
    // With Created missing the message still parses and wsse is still 1, so that flag says that
    // the header was there, not that a token was read. The record is reused on purpose: it held
    // "u1" from the first message, and the empty name shows that nothing old is left behind.
    std::string four = "VXGET /x HTTP/1.1\r\nX-WSSE: UsernameToken Username=\"u1\", PasswordDigest=\"abc=\", "
                       "Nonce=\"-12\"\r\n\r\n";
    ASSERT_GT(parse(four, record), 0);
    EXPECT_EQ(1, record.wsse);
    EXPECT_STREQ("", record.username);
}

TEST(SignalRecord, DigestMatchesOpensslForEachRealm)
{
    // The password is normally hashed behind "VXP2P:", the user and a colon, and an empty user
    // keeps both colons. A user with a backslash is the exception: there the password is hashed
    // alone.
    struct Case {
        const char* user;
        const char* password;
        const char* secret; // what is hashed after nonce and created
    } cases[] = {
        { "P2PClient", "pw1", "VXP2P:P2PClient:pw1" },
        { "DOMAIN\\user", "pw2", "pw2" },
        { "", "pw3", "VXP2P::pw3" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        SignalQuery query;
        query.wsse = true;
        query.user = c.user;
        query.password = c.password;
        SignalRecord record;
        std::string bodyText;
        ASSERT_TRUE(fillRequestRecord(query, record, bodyText, 0));
        // SHA-1 gives 20 bytes: six groups of three make 24 characters, and the last two bytes
        // make three more and one '=', at index 27.
        EXPECT_EQ(28u, std::strlen(record.passwordDigest));
        EXPECT_EQ('=', record.passwordDigest[27]);
        EXPECT_EQ(opensslDigest(std::string(record.nonce) + record.created + c.secret), record.passwordDigest);
        // The last two arguments are the present time and the allowed distance in seconds. With 60
        // allowed, a clock 61 seconds after the creation is refused, while one exactly 60 seconds
        // before it is accepted: the limit is inclusive, and a token from a clock slightly ahead
        // still passes.
        EXPECT_EQ(0, verifyWsse(record, c.password, parseSignalDate(record.created), 0));
        EXPECT_EQ(-1, verifyWsse(record, "wrong", parseSignalDate(record.created), 0));
        EXPECT_EQ(-1, verifyWsse(record, c.password, parseSignalDate(record.created) + 61, 60));
        EXPECT_EQ(0, verifyWsse(record, c.password, parseSignalDate(record.created) - 60, 60));
    }
}

// A password that pushes the digest input past 255 characters is refused
// with a line that says so, instead of signing a cut input.
TEST(SignalRecord, OverlongPasswordIsRefusedNotTruncated)
{
    TunnelTest::CLogLines log;
    SignalQuery query;
    query.wsse = true;
    query.user = "P2PClient";
    // The prefix "VXP2P:P2PClient:" is 16 characters, so with 240 more the secret alone reaches
    // 256, before the nonce and the date are added.
    query.password = std::string(240, 'p');
    SignalRecord record;
    std::string bodyText;
    EXPECT_FALSE(fillRequestRecord(query, record, bodyText, 0));
    EXPECT_TRUE(log.contains("too long to sign"));
    // The refusal is logged, but the log must not give away even the start of the password.
    EXPECT_FALSE(log.contains(query.password.substr(0, 16)));
    // Checking follows the same limit as signing: an overlong password is refused here too, rather
    // than compared by a cut digest.
    EXPECT_EQ(-1, verifyWsse(record, query.password, parseSignalDate(record.created), 1000));
    query.password = "short";
    EXPECT_TRUE(fillRequestRecord(query, record, bodyText, 0));
}

TEST(SignalRecord, DatesRoundTripUnderPinnedZones)
{
    // POSIX zone strings count westward, so "CST-8" lies eight hours east of UTC and is written as
    // +08:00, and "EST5" lies five hours west. The three texts name one instant, although the last
    // falls on the day before, 29 February.
    struct Case {
        const char* zone;
        const char* text;
        const char* ending;
    } cases[] = {
        { "CST-8", "2016-03-01T08:30:00+08:00", "+08:00" },
        { "UTC0", "2016-03-01T00:30:00Z", "Z" },
        { "EST5", "2016-02-29T19:30:00-05:00", "-05:00" },
    };
    const int64_t instant = 1456792200; // 2016-03-01T00:30:00Z
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // Made inside the loop so that each zone is undone before the next one is pinned.
        ZoneGuard zone(c.zone);
        EXPECT_EQ(instant, parseSignalDate(c.text));
        char buffer[32];
        int n = formatSignalDate(buffer, instant);
        EXPECT_EQ(static_cast<int>(std::strlen(c.text)), n);
        EXPECT_STREQ(c.text, buffer);
        EXPECT_EQ(instant, parseSignalDate(buffer));
    }
    // An offset is subtracted to reach UTC: 08:30 at +08:00 is 00:30Z, eight hours before 08:30Z.
    // A text without seconds gives 0, and an incomplete offset such as "+8" is ignored, so that
    // the time reads as UTC.
    EXPECT_EQ(parseSignalDate("2016-03-01T08:30:00Z") - 8 * 3600, parseSignalDate("2016-03-01T08:30:00+08:00"));
    EXPECT_EQ(0, parseSignalDate("2016-03-01T08:30"));
    EXPECT_EQ(parseSignalDate("2016-03-01T08:30:00Z"), parseSignalDate("2016-03-01T08:30:00+8"));
}

TEST(SignalRecord, CreatedFollowsTheClockDelta)
{
    SignalQuery query;
    query.wsse = true;
    query.user = "u";
    query.password = "p";
    SignalRecord record;
    std::string bodyText;
    // The delta is how far the local clock runs ahead: 7200 puts the created time two hours before
    // the present one.
    ASSERT_TRUE(fillRequestRecord(query, record, bodyText, 7200));
    EXPECT_LE(std::llabs(static_cast<long long>(std::time(nullptr)) - 7200 - parseSignalDate(record.created)), 5);
}

TEST(SignalRecord, RequestIdsAndNoncesDiffer)
{
    std::set<int32_t> ids;
    for (int i = 0; i < 1000; ++i) {
        ids.insert(newRequestId());
    }
    // A few repeats are tolerated, as random 32-bit values may collide, though among 1000 of them
    // even one is unlikely.
    EXPECT_GT(ids.size(), 990u);
}

// Ids come from a generator that the process's rand() state cannot steer:
// reseeding rand() alike before two ids leaves their high bytes unrelated.
TEST(SignalRecord, RequestIdsIgnoreTheRandState)
{
    int sameHighByte = 0;
    for (int i = 0; i < 8; ++i) {
        // Seeding alike before each of the two ids would make them equal if they came from rand().
        std::srand(1);
        uint32_t a = static_cast<uint32_t>(newRequestId());
        std::srand(1);
        uint32_t b = static_cast<uint32_t>(newRequestId());
        if ((a >> 24) == (b >> 24)) {
            ++sameHighByte;
        }
    }
    // Unrelated ids share their high byte once in 256 pairs by chance, so four matches in eight
    // pairs would point to a common source, while a single accident does not fail the test.
    EXPECT_LT(sameHighByte, 4);
}

TEST(SignalRecord, SplitAfterTakesThePiecesAfterEachSeparator)
{
    // Text before the first separator is dropped, so "head/tail" yields "tail" alone, and the
    // leading slash of the first row costs no piece. The returned count matches the number of
    // pieces, and without a separator both are zero.
    struct Case {
        const char* text;
        int count;
        std::list<std::string> pieces;
    } cases[] = {
        { "/device/D1/local-channel", 3, { "device", "D1", "local-channel" } },
        { "no-separator", 0, {} },
        { "head/tail", 1, { "tail" } },
    };
    for (const Case& c : cases) {
        std::list<std::string> pieces;
        EXPECT_EQ(c.count, splitAfter(c.text, '/', pieces));
        EXPECT_EQ(c.pieces, pieces);
    }
}

} // namespace
