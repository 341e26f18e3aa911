/*
 * Checks the HTTP transport in two steps: first the parsing of raw answer texts without any
 * network, then whole POST requests against local servers. One https and one plain server are
 * started for the suite and shared, so they are reset before each test, while the transport is new
 * for each test. A test sets the server's answer, sends, and then compares the return code, the
 * answer record and the requests the server recorded.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "window/reporter/libcurlex/LibcurlEx.h"
#include "window/reporter/tests/ServiceServer.h"

using Orvik::TVCommon::CLibcurlEx;
using Orvik::TVCommon::ResponseInfo;
using Orvik::TVCommon::Test::CCertificates;
using Orvik::TVCommon::Test::CServiceServer;

namespace {

TEST(LibcurlExParseTest, TakesBodyAfterFirstEmptyLineAndThreeHeaders)
{
    struct Case {
        const char* text;
        bool result;
        const char* body;
        const char* contentType;
        const char* contentLength;
        const char* server;
    };
    // Header values are expected in upper case with the blank after the colon kept, so
    // "Content-Length: 2" gives " 2" and "content-type:text/plain" gives "TEXT/PLAIN". Lines may
    // end in a bare \n, a second empty line belongs to the body, and a text without any empty line
    // still succeeds with an empty body.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nServer: svc/1\r\n\r\n{}", true,
         "{}", " APPLICATION/JSON", " 2", " SVC/1"},
        {"HTTP/1.1 200 OK\r\ncontent-type:text/plain\r\n\r\nline\r\n\r\nmore", true, "line\r\n\r\nmore", "TEXT/PLAIN",
         "", ""},
        {"HTTP/1.1 200 OK\nServer: a\n\nbody", true, "body", "", "", ""},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n", true, "", "", "", " X"},
        {"", false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        ResponseInfo info;
        EXPECT_EQ(CLibcurlEx::parseResponse(c.text, &info), c.result) << c.text;
        EXPECT_EQ(info.body, c.body) << c.text;
        EXPECT_EQ(info.contentType, c.contentType) << c.text;
        EXPECT_EQ(info.contentLength, c.contentLength) << c.text;
    }
    // The text is well formed, so the missing record alone causes the refusal.
    EXPECT_FALSE(CLibcurlEx::parseResponse("HTTP/1.1 200 OK\r\n\r\n", nullptr));
}

class LibcurlExTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The certificates come first because the https server is built from them; the teardown
        // deletes them last for the same reason.
        s_certs = new CCertificates;
        ASSERT_TRUE(s_certs->ok());
        s_https = new CServiceServer({}, s_certs, "good");
        s_http = new CServiceServer({});
    }
    static void TearDownTestSuite()
    {
        delete s_https;
        delete s_http;
        delete s_certs;
    }
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so no test sends to a port
        // that was never opened.
        ASSERT_GT(s_https->port(), 0);
        ASSERT_GT(s_http->port(), 0);
        s_https->reset();
        s_http->reset();
        // Has to be repeated for each test, as the transport is a member of the fixture and starts
        // without the suite's authority.
        m_transport.setCaFile(s_certs->ca());
    }

    static CCertificates* s_certs;
    static CServiceServer* s_https;
    static CServiceServer* s_http;
    CLibcurlEx m_transport;
};

CCertificates* LibcurlExTest::s_certs = nullptr;
CServiceServer* LibcurlExTest::s_https = nullptr;
CServiceServer* LibcurlExTest::s_http = nullptr;

// Status and body are those of the final answer, whatever came before it;
// a redirect keeps the request's scheme.
TEST_F(LibcurlExTest, AnswersStatusAndBodyOfFinalAnswer)
{
    struct Case {
        const char* name;
        bool https;
        std::string answer;
        int result;
        int httpCode;
        const char* body;
        int requests;
    };
    // The plain server's port is known only at run time, which is why the answers in the table are
    // std::string.
    const std::string toPlain = "http://127.0.0.1:" + std::to_string(s_http->port()) + "/final";
    // The last number counts requests at the server first addressed: a followed redirect makes it
    // 2, a refused one leaves it at 1. The 302 case ends with an empty request body, since the
    // POST turns into a GET. The step from https to http gives an error code, status 0 and no
    // body.
    const Case cases[] = {
        {"ok", true, R"({"status": 200, "body": "{\"msg\": \"success\"}"})", 0, 200, "{\"msg\": \"success\"}", 1},
        {"plain", false, R"({"status": 200, "body": "plain"})", 0, 200, "plain", 1},
        {"error status", true, R"({"status": 404, "body": "none"})", 0, 404, "none", 1},
        {"302", true, R"({"status": 200, "body": "moved here", "redirect": {"code": 302, "location": "/final"}})", 0,
         200, "moved here", 2},
        {"307", true, R"({"status": 200, "body": "kept", "redirect": {"code": 307, "location": "/final"}})", 0, 200,
         "kept", 2},
        {"308 plain", false, R"({"status": 200, "body": "p", "redirect": {"code": 308, "location": "/final"}})", 0,
         200, "p", 2},
        {"103 first", true, R"({"status": 200, "body": "after hints", "early": true})", 0, 200, "after hints", 1},
        {"https to http", true,
         R"({"status": 200, "body": "x", "redirect": {"code": 307, "location": ")" + toPlain + R"("}})",
         CURLE_UNSUPPORTED_PROTOCOL, 0, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CServiceServer* server = c.https ? s_https : s_http;
        // Both servers are reset, because the last check of the loop reads the plain server's
        // requests in the refused https case too.
        s_https->reset();
        s_http->reset();
        server->answer("default", c.answer);
        ResponseInfo info;
        EXPECT_EQ(m_transport.sendPost(server->base() + "/openapi/x", "{\"a\": 1}", &info, "Tarvelle-Client", 60000),
                  c.result);
        EXPECT_EQ(info.httpCode, c.httpCode);
        EXPECT_EQ(info.body, c.body);
        auto requests = server->requests();
        ASSERT_EQ(static_cast<int>(requests.size()), c.requests);
        // 307 and 308 send the body again; the plain server never hears
        // the request an https one was redirected to.
        EXPECT_EQ(requests.back().body, c.requests == 2 && std::string(c.name) == "302" ? "" : "{\"a\": 1}");
        // For the refused redirect the plain server must have heard nothing; for plain cases it
        // must have heard exactly the requests of the table.
        if (!c.https || c.result != 0) {
            EXPECT_EQ(s_http->requests().size(), c.https ? 0u : static_cast<size_t>(c.requests));
        }
    }
}

TEST_F(LibcurlExTest, SendsUserAgentOnlyWhenGiven)
{
    ResponseInfo info;
    ASSERT_EQ(m_transport.sendPost(s_https->base() + "/a", "x=1", &info, "Tarvelle-Client", 60000), 0);
    ASSERT_EQ(m_transport.sendPost(s_https->base() + "/b", "x=1", &info, "", 60000), 0);
    auto requests = s_https->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/a");
    EXPECT_EQ(requests[0].userAgent, "Tarvelle-Client");
    EXPECT_FALSE(requests[1].hasUserAgent);
    // No content type is passed to sendPost; this is the one libcurl uses for a POST by default.
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    // The record holds the second answer by now, and the length keeps the blank that followed the
    // colon.
    EXPECT_EQ(info.contentLength, " " + std::to_string(info.body.size()));
    EXPECT_EQ(info.server.find(" BASEHTTP"), 0u) << info.server;
}

TEST_F(LibcurlExTest, CertificateThatDoesNotVerifyGivesTlsCode)
{
    CServiceServer otherName({}, s_certs, "other");
    CServiceServer otherCa({}, s_certs, "stranger");
    for (CServiceServer* server : {&otherName, &otherCa}) {
        ResponseInfo info;
        EXPECT_EQ(m_transport.sendPost(server->base() + "/a", "x", &info, "Tarvelle-Client", 60000),
                  CURLE_PEER_FAILED_VERIFICATION);
        // The handshake fails before any HTTP is sent, so the server has no request to record.
        EXPECT_TRUE(server->requests().empty());
    }
}

TEST_F(LibcurlExTest, SilentServerEndsWithTimeoutCode)
{
    s_https->answer("default", R"({"silent": true})");
    ResponseInfo info;
    // The steady clock is not moved when the system time is set, so the measured span stays true.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_transport.sendPost(s_https->base() + "/a", "x", &info, "Tarvelle-Client", 3000),
              CURLE_OPERATION_TIMEDOUT);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The bound lies 100 ms under the timeout of 3000 to allow for timer rounding. There is no
    // upper bound; the measured time is only recorded, so a slow machine does not fail the test.
    EXPECT_GE(elapsed.count(), 2900);
    RecordProperty("elapsedMs", static_cast<int>(elapsed.count()));
}

TEST_F(LibcurlExTest, RefusesWithoutAnswerRecord)
{
    // CURLcode values are not negative, so -1 cannot be mistaken for a transfer error.
    EXPECT_EQ(m_transport.sendPost(s_https->base() + "/a", "x", nullptr, "Tarvelle-Client", 60000), -1);
    EXPECT_TRUE(s_https->requests().empty());
}

} // namespace
