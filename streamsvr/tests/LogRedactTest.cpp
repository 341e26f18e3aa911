#include "streamsvr/util/LogRedact.h"

#include <gtest/gtest.h>

namespace Orvik {
namespace StreamSvr {
namespace {

TEST(LogRedactTest, CredentialsAreMasked)
{
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        { "DESCRIBE rtsp://h/x RTSP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\nCSeq: 2\r\n",
            "DESCRIBE rtsp://h/x RTSP/1.0\r\nAuthorization: ***\r\nCSeq: 2\r\n" },
        { "authorization: Digest username=\"a\", response=\"0123\"", "authorization: ***" },
        { "rtsp://h/cam/realmonitor?channel=1&authbasic=YWRtaW46c2VjcmV0&subtype=0",
            "rtsp://h/cam/realmonitor?channel=1&authbasic=***&subtype=0" },
        { "PLAY rtsp://h/x?authbasic=YWRt RTSP/1.0", "PLAY rtsp://h/x?authbasic=*** RTSP/1.0" },
        { "rtsp://admin:secret@10.0.0.5:554/cam", "rtsp://***@10.0.0.5:554/cam" },
        { "from rtsp://u:p@a/x to http://v:q@b/y", "from rtsp://***@a/x to http://***@b/y" },
        { "admin:secret@10.0.0.5/x", "***@10.0.0.5/x" },
        // A mail address in a path or query is no user information.
        { "rtsp://h/x?mail=a@b", "rtsp://h/x?mail=a@b" },
        { "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n", "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.shown, redactedForLog(c.text)) << c.text;
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
