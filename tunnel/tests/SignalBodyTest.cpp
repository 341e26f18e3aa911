// Signalling bodies and address texts: the XML both ways (TinyXML reads
// them back), the candidate lists and identifiers, Base64.
#include "tunnel/P2PSDK/SignalBody.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/P2PSDK/P2PMessageParser.h"
#include "tunnel/tests/LogLines.h"

using namespace Orvik::Tou;
using Orvik::NATTraver::IceAgentConfig;

namespace {

// Elements come out in the byte order of their keys, not in the order of insertion: "Identify"
// goes in last but leads, since 'I' (0x49) sorts before 'v' (0x76). The exact text matters here
// because no space or line break may stand between the elements.
TEST(SignalBody, WritesKeysInByteOrderWithoutWhiteSpace)
{
    SignalBody body;
    body["version"] = "5.0.0";
    body["Identify"] = "1 2a 0";
    std::string text;
    buildSignalBody(text, body);
    EXPECT_EQ("<body><Identify>1 2a 0</Identify><version>5.0.0</version></body>", text);
    // An entry under the empty key takes over the whole output: the two named entries are still in
    // the body, yet its value comes out alone and without tags. As text still holds the first
    // result, this also shows that the call replaces its target rather than appending to it.
    body[""] = "raw text";
    buildSignalBody(text, body);
    EXPECT_EQ("raw text", text);
}

TEST(SignalBody, ReadsOnlyTheKnownKeysOfABodyRoot)
{
    // The rows fix the reader's choices: the first of two equal elements wins, the root's name is
    // case-sensitive, an unlisted element is skipped without harming its neighbour, an empty
    // element is present with an empty value, and attributes and nested elements add nothing to a
    // value. An element that is never closed leaves no key, even though its text was complete.
    struct Case {
        const char* text;
        const char* key;
        const char* value; // null: the key is absent
    } cases[] = {
        { "<body><US>1.2.3.4:5</US><US>6.6.6.6:6</US></body>", "US", "1.2.3.4:5" },
        { "<Body><US>1.2.3.4:5</US></Body>", "US", nullptr },
        { "<body><Other>x</Other><DS>h:1</DS></body>", "Other", nullptr },
        { "<body><DS>h:1</DS></body>", "DS", "h:1" },
        { "<body><Token></Token></body>", "Token", "" },
        { "<body><Token a=\"1\">t<sub>deeper</sub></Token></body>", "Token", "t" },
        { "<body><US>1.2.3.4:5</body>", "US", nullptr },
        { "", "US", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SignalBody body;
        onXmlParse(c.text, body);
        if (c.value == nullptr) {
            EXPECT_EQ(0u, body.count(c.key));
        } else {
            // The count is asserted before the lookup because operator[] would insert a missing
            // key with an empty value, and the Token row that expects "" would then pass without
            // the element having been read.
            ASSERT_EQ(1u, body.count(c.key));
            EXPECT_EQ(c.value, body[c.key]);
        }
    }
    TunnelTest::CLogLines log;
    SignalBody body;
    onXmlParse("<body><US>", body);
    EXPECT_TRUE(log.contains("onXmlParse xml ERROR"));
    // A null text is accepted and adds nothing. The body is the one from the broken parse above,
    // so the emptiness check covers both calls.
    onXmlParse(nullptr, body);
    EXPECT_TRUE(body.empty());
}

// A text that ends inside a UTF-8 sequence (a lead byte as its last
// character) is read within its bytes, though the XML reader steps over
// the whole sequence: the text ends right before a page nothing may read.
TEST(SignalBody, TextEndingInALeadByteIsReadWithinIt)
{
    // The lead byte promises more bytes than are there: \xd6 and \xc3 begin two-byte sequences,
    // \xe2 three and \xf0 four. A reader that trusts \xe2 moves three bytes on, past the
    // terminator directly behind it. The rows put such a byte in element text, in an element name,
    // in an attribute value and in a comment.
    const char* texts[] = {
        "<body><Type>\xd6",
        "<body><LocalAddr>1.2.3.4:5</LocalAddr><Type>!udio\xd6\xd6\xd6",
        "<body><Type>video\xe2",
        "<body><Type>\xf0",
        "<body><\xc3",
        "<body><Type a=\"\xd6",
        "<body><!-- \xe2",
    };
    long page = sysconf(_SC_PAGESIZE);
    // Both pages come from one mapping because they must be adjacent, which two separate calls
    // would not promise. The second page then loses its access rights, so a read one byte too far
    // faults at once instead of returning stray data.
    void* area = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    ASSERT_NE(MAP_FAILED, area);
    char* guard = static_cast<char*>(area) + page;
    ASSERT_EQ(0, mprotect(guard, static_cast<size_t>(page), PROT_NONE));
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The terminator is counted in, so it lands on the last readable byte, guard - 1. For a
        // text ending in \xe2 that byte sits at guard - 2, and a step of three would land on guard
        // + 1, inside the sealed page.
        size_t length = std::strlen(text) + 1;
        char* placed = guard - length;
        std::memcpy(placed, text, length);
        SignalBody body;
        onXmlParse(placed, body);
        EXPECT_EQ(0u, body.count("Type"));
    }
    munmap(area, static_cast<size_t>(2 * page));
}

// A value holding markup must come back as the same text and add no
// element: a device id closing its element and opening a false PubAddr.
TEST(SignalBody, ValuesWithMarkupRoundTripAndInjectNothing)
{
    // The third value already looks escaped. Its ampersand has to be escaped once more, or the
    // reader would turn "&amp;already" into "&already" and the round trip would lose four
    // characters.
    const char* values[] = {
        "</Identify><PubAddr>6.6.6.6:6666</PubAddr><Identify>",
        "a & b < c > d \"e\"",
        "&amp;already",
        "plain 1 2a 0",
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        SignalBody body;
        body["Identify"] = value;
        body["LocalAddr"] = "10.0.0.1:5000";
        std::string text;
        buildSignalBody(text, body);
        SignalBody back;
        onXmlParse(text.c_str(), back);
        EXPECT_EQ(value, back["Identify"]);
        EXPECT_EQ(0u, back.count("PubAddr"));
        // The neighbouring element must survive as well: a value that broke out of its own element
        // could also damage or displace the one that follows it.
        EXPECT_EQ("10.0.0.1:5000", back["LocalAddr"]);
    }
    SignalBody ordinary;
    ordinary["US"] = "1.2.3.4:5";
    std::string text;
    buildSignalBody(text, ordinary);
    EXPECT_EQ("<body><US>1.2.3.4:5</US></body>", text);
}

TEST(SignalBody, Base64OfRfcVectors)
{
    // The inputs cover each remainder of a division by three: one byte left over gives two padding
    // signs, two give one, none gives none. For "f" (0x66, bits 01100110) the first six bits are
    // 25, 'Z', and the last two, filled up with zeros, are 32, 'g', hence "Zg==".
    struct Case {
        const char* input;
        const char* text;
    } cases[] = { { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" }, { "foobar", "Zm9vYmFy" } };
    for (const Case& c : cases) {
        char out[16];
        // Success is 0, not the number of characters written, so the length has to come from the
        // terminator. The longest row needs eight characters and that terminator, which fits the
        // 16 bytes.
        ASSERT_EQ(0, base64Encode(reinterpret_cast<const unsigned char*>(c.input), static_cast<int>(std::strlen(c.input)), out));
        EXPECT_STREQ(c.text, out);
    }
    // The 'x' is a marker: a refused call must leave the output as it was, so a zero length may
    // not even write an empty string.
    char out[4] = { 'x', 0, 0, 0 };
    EXPECT_EQ(-1, base64Encode(reinterpret_cast<const unsigned char*>("f"), 0, out));
    EXPECT_EQ('x', out[0]);
    EXPECT_EQ(-1, base64Encode(nullptr, 1, out));
}

TEST(P2PMessageParser, ReadsAddressLists)
{
    // One port, after the colon, serves the whole list. An empty host still counts as an entry, a
    // list longer than maxCount is cut but succeeds, and text behind the port's digits is ignored.
    // Without a colon the result is false and no entry is added.
    struct Case {
        const char* value;
        int maxCount;
        bool ok;
        std::vector<std::string> addresses;
        int port;
        const char* logLine;
    } cases[] = {
        { "192.168.1.5,10.0.0.7:36000", 12, true, { "192.168.1.5", "10.0.0.7" }, 36000, "addr[1],10.0.0.7:36000" },
        { ":36000", 12, true, { "" }, 36000, nullptr },
        { "192.168.1.5", 12, false, {}, 0, "wrong message: 192.168.1.5!" },
        { "", 12, false, {}, 0, "val is empty!" },
        { "a,b,c:1", 2, true, { "a", "b" }, 1, nullptr },
        { "host.example:99,ignored", 12, true, { "host.example" }, 99, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TunnelTest::CLogLines log;
        IceAgentConfig config;
        std::memset(&config, 0, sizeof(config));
        EXPECT_EQ(c.ok, CP2PMessageParser().string2Addr(c.value, config, c.maxCount));
        // This has to be an assertion: the loop below indexes entries by the expected size, so it
        // may run only when the count agrees.
        ASSERT_EQ(static_cast<int>(c.addresses.size()), config.count);
        for (size_t i = 0; i < c.addresses.size(); ++i) {
            EXPECT_EQ(c.addresses[i], config.entries[i].ip);
            EXPECT_EQ(c.port, config.entries[i].port);
        }
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
    }
}

// An address must leave room for its terminator: 127 characters fit, 128
// and more are refused, and what came before stays.
TEST(P2PMessageParser, AddressLengthBoundary)
{
    struct Case {
        size_t length;
        bool ok;
        int count;
    } cases[] = { { 127, true, 2 }, { 128, false, 1 }, { 300, false, 1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TunnelTest::CLogLines log;
        IceAgentConfig config;
        // Filling the structure with 0x41 ('A') exposes a missing terminator: the 127 characters
        // would run on into the fill and strlen would report more than 127. The count alone is
        // then set to a valid start.
        std::memset(&config, 0x41, sizeof(config));
        config.count = 0;
        std::string value = "1.1.1.1," + std::string(c.length, 'h') + ":7";
        EXPECT_EQ(c.ok, CP2PMessageParser().string2Addr(value, config, 12));
        EXPECT_EQ(c.count, config.count);
        if (c.ok) {
            EXPECT_EQ(c.length, std::strlen(config.entries[1].ip));
        } else {
            EXPECT_TRUE(log.contains("addr len is out of range"));
        }
    }
}

TEST(P2PMessageParser, ParsesPeerInfoInCandidateOrder)
{
    SignalBody body;
    std::string many;
    for (int i = 0; i < 14; ++i) {
        many += (i ? "," : "") + std::string("10.0.0.") + std::to_string(i);
    }
    body["LocalAddr"] = many + ":4000";
    body["PortMapAddr"] = "8.8.8.8:5000";
    body["PubAddr"] = "9.9.9.9,9.9.9.8:6000";
    body["Identify"] = "a 0 ff 10 1 2 3 4";
    // The structure is deliberately left unset here, so parseAddrInfo must establish the count
    // itself.
    IceAgentConfig config;
    ASSERT_TRUE(CP2PMessageParser().parseAddrInfo(body, config));
    EXPECT_EQ(15, config.count);
    EXPECT_STREQ("10.0.0.11", config.entries[11].ip);
    EXPECT_STREQ("8.8.8.8", config.entries[12].ip);
    EXPECT_EQ(6000, config.entries[14].port);
    const unsigned char id[8] = { 0x0a, 0x00, 0xff, 0x10, 0x01, 0x02, 0x03, 0x04 };
    EXPECT_EQ(0, std::memcmp(id, config.peerId, 8));

    SignalBody noPub;
    noPub["LocalAddr"] = "10.0.0.1:4000";
    EXPECT_FALSE(CP2PMessageParser().parseAddrInfo(noPub, config));

    IceAgentConfig partial;
    std::memset(&partial, 0, sizeof(partial));
    // Reading stops at the first piece that is not hexadecimal: 1 and 2 are stored, and the 4
    // behind "zz" is not. The structure was zeroed so that the untouched bytes can be compared.
    CP2PMessageParser().string2Identify("1 2 zz 4", partial);
    const unsigned char two[8] = { 1, 2, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(0, std::memcmp(two, partial.peerId, 8));
}

TEST(P2PMessageParser, BuildsOwnInfoThatReadsBack)
{
    IceAgentConfig own;
    std::memset(&own, 0, sizeof(own));
    const unsigned char id[8] = { 0x0a, 0x00, 0xff, 0x10, 0x01, 0x02, 0x03, 0x04 };
    std::memcpy(own.localId, id, 8);
    std::strcpy(own.entries[0].ip, "0.0.0.0");
    own.entries[0].port = 4000;
    std::strcpy(own.entries[1].ip, "9.9.9.9");
    own.entries[1].port = 6000;
    own.count = 2;
    SignalBody body;
    CP2PMessageParser parser;
    // The first entry's wildcard address never reaches the body: the given local addresses replace
    // it and only its port, 4000, is used. The second entry becomes PubAddr.
    ASSERT_TRUE(parser.buildPortMapInfo(own, { "10.0.0.1", "10.0.0.2" }, body, "8.8.8.8", 5000));
    EXPECT_EQ("a 0 ff 10 1 2 3 4", body["Identify"]);
    EXPECT_EQ("10.0.0.1,10.0.0.2:4000", body["LocalAddr"]);
    EXPECT_EQ("9.9.9.9:6000", body["PubAddr"]);
    EXPECT_EQ("8.8.8.8:5000", body["PortMapAddr"]);
    std::string text;
    buildSignalBody(text, body);
    SignalBody back;
    onXmlParse(text.c_str(), back);
    IceAgentConfig peer;
    ASSERT_TRUE(parser.parseAddrInfo(back, peer));
    // Two local addresses, one port-mapped and one public make four. The sender's localId arrives
    // as the receiver's peerId.
    EXPECT_EQ(4, peer.count);
    EXPECT_EQ(0, std::memcmp(id, peer.peerId, 8));

    HostPort hostPort;
    parser.string2HostPort("no colon", hostPort);
    EXPECT_EQ("", hostPort.host);
    parser.string2HostPort(":7000", hostPort);
    EXPECT_EQ("", hostPort.host);
    EXPECT_EQ(7000, hostPort.port);
    ASSERT_TRUE(parser.buildAgentAddr("1.2.3.4", 99, body));
    EXPECT_EQ("1.2.3.4:99", body["agentAddr"]);
}

} // namespace
