/*
 * Runs literal messages through CheckHttpMessage, CHttpParser and CHttpParamParser and compares
 * the results. CheckHttpMessage frames a buffer: -1 refuses it, 0 asks for more bytes, and a
 * positive number is the length of the first message. CHttpParser splits a message, either in one
 * call to Parse or step by step with ParseHeaders before ParseStartLine, and its getters then
 * answer for the message parsed last. CHttpParamParser splits query text into pairs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/HttpParser.h"

namespace {

// The text in a buffer of its exact size, so that reading one byte past the
// end shows under the address sanitizer.
struct Exact {
    explicit Exact(const std::string& text) : bytes(text.begin(), text.end()) {}
    // An empty text gives a null pointer with size 0, so a parser also has to cope with having no
    // buffer.
    const char* data() const { return bytes.empty() ? nullptr : bytes.data(); }
    int size() const { return static_cast<int>(bytes.size()); }
    std::vector<char> bytes;
};

int check(const std::string& text, int* header = nullptr, int* content = nullptr)
{
    Exact exact(text);
    // Both start at -7 so that an output left unset cannot pass for a real length.
    int h = -7, c = -7;
    int result = CheckHttpMessage(exact.data(), exact.size(), &h, &c);
    if (header != nullptr) {
        *header = h;
    }
    if (content != nullptr) {
        *content = c;
    }
    return result;
}

// 18 + 9 + 19 + 2 = 48 bytes with the blank line; the five body bytes are left for the cases to
// add.
const std::string kPostHead = "POST /p HTTP/1.1\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\n";

} // namespace

TEST(HttpParser, CheckHttpMessageFraming)
{
    const int head = static_cast<int>(kPostHead.size());
    // A positive result counts the header, its blank line and the body. For "leading blanks and a
    // plus sign" the header takes 17 + 22 + 2 = 41 bytes and "+2x" reads as 2, which gives 43.
    // Without a blank after the colon the field does not count, so that message ends at 38 with no
    // body. The limit is 16777216, and 16777217 is the first length refused.
    struct Case {
        const char* name;
        std::string text;
        int result;
    } cases[] = {
        {"no method word", "PUT / HTTP/1.1\r\n\r\n", -1},
        {"method word cut by the segment end", "PO", 0},
        {"no blank line yet", "POST /p HTTP/1.1\r\nCSeq: 3\r\n", 0},
        {"body short by one", kPostHead + "abcd", 0},
        {"body complete", kPostHead + "abcde", head + 5},
        {"bytes behind the first message", kPostHead + "abcdeHTTP/1.1 200 OK\r\n\r\n", head + 5},
        {"GET has no body", "GET /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345", 38},
        {"no blank after the colon", "POST /p HTTP/1.1\r\nContent-Length:5\r\n\r\n", 38},
        {"leading blanks and a plus sign", "HTTP/1.1 200 OK\r\nContent-Length:  +2x\r\n\r\nab", 43},
        {"negative length", "POST /p HTTP/1.1\r\nContent-Length: -5\r\n\r\n", -1},
        {"minus zero", "POST /p HTTP/1.1\r\nContent-Length: -0\r\n\r\n", 40},
        {"oversize length", "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", -1},
        {"length just above the limit", "POST /p HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", -1},
        // A field in the body or in a later message is not this message's.
        {"length in the body", "HTTP/1.1 200 OK\r\nCSeq: 2\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 28},
        {"field name ending in the word", "POST /p HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", 41},
        {"NUL inside the header", std::string("POST /p HTTP/1.1\r\nA: \0\r\n\r\n", 26), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(c.text), c.result) << c.name;
    }
    int header = 0, content = 0;
    EXPECT_EQ(check(kPostHead + "abcde", &header, &content), head + 5);
    EXPECT_EQ(header, head);
    EXPECT_EQ(content, 5);
}

TEST(HttpParser, StartLineKindsAndTargets)
{
    // The target is raw text: a POST keeps the blank before "HTTP", a GET stops at the "?", and a
    // response gives what follows "HTTP/".
    struct Case {
        const char* line;
        bool ok;
        int kind;
        const char* target;
    } cases[] = {
        {"POST /openapi/general.push.hb HTTP/1.1", true, CHttpParser::Post, "/openapi/general.push.hb "},
        {"HTTP/1.1 404 Not Found", true, CHttpParser::Response, "1.1 404 Not Found"},
        {"GET /a?x=1 HTTP/1.1", true, CHttpParser::Get, "/a"},
        {"GET /ab HT", false, CHttpParser::None, ""},   // 10 characters, no "HTTP"
        {"GET /HTTP", false, CHttpParser::None, ""},    // 9 characters
        {"GET HTTP/1", true, CHttpParser::Get, ""},     // 10 characters
        {"POST /openapi/general.push.hb", false, CHttpParser::None, ""},
        {"PUT /x HTTP/1.1", false, CHttpParser::None, ""},
    };
    for (const Case& c : cases) {
        std::string text = std::string(c.line) + "\r\n\r\n";
        CHttpParser parser;
        ASSERT_TRUE(parser.ParseHeaders(text.data(), static_cast<int>(text.size()))) << c.line;
        EXPECT_EQ(parser.ParseStartLine(), c.ok) << c.line;
        EXPECT_EQ(parser.GetKind(), c.kind) << c.line;
        EXPECT_EQ(parser.GetTarget(), c.target) << c.line;
    }
}

TEST(HttpParser, HeadersBelongToOneMessage)
{
    CHttpParser parser;
    std::string first = "HTTP/1.1 404 Not Found\r\nCSeq: 7\r\nA: 1\r\nA: 2\r\n\r\n";
    ASSERT_EQ(parser.Parse(first.data(), static_cast<int>(first.size()), CHttpParser::BodyOnly),
              static_cast<int>(first.size()));
    EXPECT_EQ(parser.GetKind(), CHttpParser::Response);
    EXPECT_EQ(parser.GetHeader("CSeq"), "7");
    EXPECT_EQ(parser.GetHeader("cseq"), "");
    // Of two headers with the same name the last one wins, whereas a repeated query parameter
    // keeps its first value.
    EXPECT_EQ(parser.GetHeader("A"), "2");

    // A message without "CSeq" must not answer with the last one's.
    std::string second = "POST /push HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
    Exact exact(second);
    // The parser still holds the first message's fields here. ParseHeaders must drop them, or the
    // answer to this push would carry CSeq 7.
    ASSERT_TRUE(parser.ParseHeaders(exact.data(), exact.size()));
    ASSERT_TRUE(parser.ParseStartLine());
    EXPECT_EQ(parser.GetHeader("CSeq"), "");
    EXPECT_EQ(parser.GetContentLength(), 2);
    EXPECT_EQ(parser.GetContent(), "hi");

    // A header walk stopped by a line without ": " still finds the body
    // after the blank line, never before it.
    std::string odd = "POST /push HTTP/1.1\r\nbroken\r\nContent-Length: 3\r\n\r\nxyz";
    Exact oddExact(odd);
    ASSERT_TRUE(parser.ParseHeaders(oddExact.data(), oddExact.size()));
    EXPECT_EQ(parser.GetBody(), "xyz");
}

TEST(HttpParser, ParseRefusesQuotesAndSplitsQueries)
{
    CHttpParser parser;
    std::string quoted = "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nit's";
    // The framing is right, four bytes for a Content-Length of 4, so the -1 comes from the single
    // quote alone.
    EXPECT_EQ(parser.Parse(quoted.data(), static_cast<int>(quoted.size()), 0), -1);
    EXPECT_FALSE(IsQuoteFree("it's"));
    EXPECT_TRUE(IsQuoteFree("it is"));

    std::string get = "GET /a?b=2&a=1&a=3 HTTP/1.1\r\n\r\n";
    ASSERT_GT(parser.Parse(get.data(), static_cast<int>(get.size()), CHttpParser::QueryOrBody), 0);
    // The blank before "HTTP/1.1" stays at the end of the query. It belongs to the second "a",
    // which is dropped as a repeat.
    EXPECT_EQ(parser.GetContent(), "b=2&a=1&a=3 ");
    const auto& params = parser.GetParams().Params();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params.at("a"), "1");
    EXPECT_EQ(params.at("b"), "2");

    // The new mode applies to the message already parsed, without another Parse; this GET has no
    // body, so its content becomes empty.
    parser.SetContentMode(CHttpParser::BodyOnly);
    EXPECT_EQ(parser.GetContent(), "");
}

TEST(HttpParser, ParamParser)
{
    // Names and values are taken as they stand, with no decoding of "%41" or "+". A leading or
    // trailing "&" adds no pair, and a leading "_" is cut from the name.
    struct Case {
        const char* text;
        std::map<std::string, std::string> pairs;
    } cases[] = {
        {"&a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}}},
        {"_x=3", {{"x", "3"}}},
        {"%41=1", {{"%41", "1"}}},
        {"a+b=c+d&", {{"a+b", "c+d"}}},
        {"", {}},
        {"novalue", {}},
        // A segment without "=" takes nothing from the next one.
        {"a&b=2", {{"b", "2"}}},
    };
    for (const Case& c : cases) {
        Exact exact(c.text);
        CHttpParamParser parser;
        EXPECT_TRUE(parser.Parse(exact.data(), exact.size()));
        EXPECT_EQ(parser.Params(), c.pairs) << c.text;
    }
}
