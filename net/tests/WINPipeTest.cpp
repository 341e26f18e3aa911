/*
 * Checks the pipe wrapper by its return values: a byte count when data moves, 0 when the call
 * would block, and -1 with a logged warning once the other end is closed. One test passes three
 * bytes from pair[1] to pair[0]; the other fills the pipe and then closes its read end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "base/tests/PrintCapture.h"
#include "net/NetFramework/WINPipe.h"

using Orvik::NetFramework::CWINPipe;

TEST(WINPipe, BytesGoFromWriteEndToReadEnd)
{
    int pair[2];
    ASSERT_TRUE(CWINPipe::CreatePipe(pair, true));
    // Descriptors 0 to 2 belong to the standard streams.
    EXPECT_GT(pair[0], 2);
    EXPECT_GT(pair[1], 2);
    char buf[256];
    EXPECT_EQ(CWINPipe::Read(pair[0], buf, sizeof(buf)), 0) << "nothing yet: would block";
    EXPECT_EQ(CWINPipe::Write(pair[1], "MMM", 3), 3);
    EXPECT_EQ(CWINPipe::Read(pair[0], buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "MMM");
    EXPECT_TRUE(CWINPipe::ClosePipe(pair[1]));
    PrintCapture capture(Orvik::Infra::printLevelWarn);
    EXPECT_EQ(CWINPipe::Read(pair[0], buf, sizeof(buf)), -1);
    EXPECT_TRUE(capture.contains("socket disconnected"));
    EXPECT_TRUE(CWINPipe::ClosePipe(pair[0]));
}

TEST(WINPipe, FullPipeWouldBlockAndClosedPeerFails)
{
    int pair[2];
    ASSERT_TRUE(CWINPipe::CreatePipe(pair, true));
    std::string chunk(65536, 'M');
    int written;
    // Nobody reads, so writes succeed until the room runs out; a partial write still counts as
    // progress.
    while ((written = CWINPipe::Write(pair[1], chunk.data(), static_cast<int>(chunk.size()))) > 0) {
    }
    EXPECT_EQ(written, 0);
    CWINPipe::ClosePipe(pair[0]);
    PrintCapture capture(Orvik::Infra::printLevelWarn);
    EXPECT_EQ(CWINPipe::Write(pair[1], "M", 1), -1);
    EXPECT_TRUE(capture.contains("send failed!"));
    CWINPipe::ClosePipe(pair[1]);
}
