// The RTSP state table: methods allowed in each state and the state each
// method leads to; and the request list.
#include "streamapp/rtsp/RtspState.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace Orvik::StreamApp;

namespace {

typedef CRtspState S;

// A starting state, reached from S_INIT through path; for each method value
// from -1 to rtspMethodCount: whether it is allowed ('y') and the state
// switchState leads to.
struct Row {
    const char* name;
    std::vector<int> path;
    int state;
    int setupState;
    const char* allowed;
    std::vector<int> next;
};

const int I = S::S_INIT, D = S::S_DESCRIBED, R = S::S_READY, P = S::S_PLAYING, C = S::S_RECORDING, F = S::S_FINISH;

// Columns: -1, OPTIONS, DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, PAUSE,
// TEARDOWN, SET_PARAMETER, GET_PARAMETER, UNKNOWN, 11.
const Row rows[] = {
    { "init", {}, I, S::setupNone, "yyyynnnnyyynn", { I, I, D, D, I, I, I, I, F, I, I, I, I } },
    { "described", { rtspDescribe }, D, S::setupNone, "yyyyynnnyyynn", { D, D, D, D, R, D, D, D, F, D, D, D, D } },
    { "described, SETUP outstanding", { rtspDescribe, -rtspSetup }, D, S::setupOutstanding, "yyyynnnnyyynn",
        { D, D, D, D, R, D, D, D, F, D, D, D, D } },
    { "ready", { rtspDescribe, rtspSetup }, R, S::setupAnswered, "yynnyyynyyynn",
        { R, R, R, R, R, P, C, R, F, R, R, R, R } },
    { "playing", { rtspDescribe, rtspSetup, rtspPlay }, P, S::setupAnswered, "yynnyynyyyynn",
        { P, P, P, P, P, P, P, R, F, P, P, P, P } },
    { "recording", { rtspDescribe, rtspSetup, rtspRecord }, C, S::setupAnswered, "yynnynyyyyynn",
        { C, C, C, C, C, C, C, R, F, C, C, C, C } },
    { "finished", { rtspTeardown }, F, S::setupNone, "nnnnnnnnnnnnn", { F, F, F, F, F, F, F, F, F, F, F, F, F } },
};

// A negative step only asks isAllowed for the method.
void walk(CRtspState& state, const std::vector<int>& path)
{
    for (int step : path) {
        if (step < 0) {
            ASSERT_TRUE(state.isAllowed(-step));
        } else {
            ASSERT_TRUE(state.checkAndSwitch(step));
        }
    }
}

} // namespace

TEST(RtspStateTest, TransitionTable)
{
    for (const Row& row : rows) {
        for (int method = -1; method <= rtspMethodCount; ++method) {
            size_t column = static_cast<size_t>(method + 1);
            SCOPED_TRACE(std::string(row.name) + ", method " + std::to_string(method));
            bool allowed = row.allowed[column] == 'y';

            CRtspState asked;
            walk(asked, row.path);
            ASSERT_EQ(asked.getState(), row.state);
            ASSERT_EQ(asked.getSetupState(), row.setupState);
            EXPECT_EQ(asked.isAllowed(method), allowed);
            // Only the first SETUP after a description is marked outstanding.
            bool marks = row.state == D && row.setupState == S::setupNone && method == rtspSetup;
            EXPECT_EQ(asked.getSetupState(), marks ? S::setupOutstanding : row.setupState);

            CRtspState switched;
            walk(switched, row.path);
            switched.switchState(method);
            EXPECT_EQ(switched.getState(), row.next[column]);
            if (row.state == D && method == rtspSetup) {
                EXPECT_EQ(switched.getSetupState(), S::setupAnswered);
            }

            CRtspState checked;
            walk(checked, row.path);
            EXPECT_EQ(checked.checkAndSwitch(method), allowed);
            EXPECT_EQ(checked.getState(), allowed ? row.next[column] : row.state);
        }
    }
}

TEST(RtspStateTest, ResetAnswersTheStateItHad)
{
    CRtspState state;
    walk(state, { rtspDescribe, rtspSetup, rtspPlay, rtspTeardown });
    EXPECT_EQ(state.reset(), S::S_FINISH);
    EXPECT_EQ(state.getState(), S::S_INIT);
    EXPECT_EQ(state.getSetupState(), S::setupNone);
    EXPECT_TRUE(state.isAllowed(rtspDescribe));
}

// A refused SETUP may go again; an answered one leaves nothing to undo.
TEST(RtspStateTest, FailedSetupIsNoLongerOutstanding)
{
    CRtspState state;
    walk(state, { rtspDescribe, -rtspSetup });
    EXPECT_FALSE(state.isAllowed(rtspSetup));
    state.setupFailed();
    EXPECT_EQ(state.getSetupState(), S::setupNone);
    EXPECT_TRUE(state.checkAndSwitch(rtspSetup));

    state.setupFailed();
    EXPECT_EQ(state.getState(), S::S_READY);
    EXPECT_EQ(state.getSetupState(), S::setupAnswered);
}

TEST(RtspStateTest, RequestListTakesThroughAMatch)
{
    RequestList list;
    for (uint32_t cseq : { 4u, 5u, 7u }) {
        RtspRequestItem item;
        item.cseq = cseq;
        item.method = static_cast<int>(cseq);
        list.push_back(item);
    }
    std::vector<RtspRequestItem> taken;
    // 6 and 3 are not listed: nothing moves.
    EXPECT_FALSE(list.takeThrough(6, taken));
    EXPECT_FALSE(list.takeThrough(3, taken));
    EXPECT_TRUE(taken.empty());
    ASSERT_TRUE(list.takeThrough(5, taken));
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].cseq, 4u);
    EXPECT_EQ(taken[1].cseq, 5u);
    EXPECT_EQ(taken[1].status, 200);
    RtspRequestItem first;
    ASSERT_TRUE(list.front(first));
    EXPECT_EQ(first.cseq, 7u);
    list.clear();
    EXPECT_FALSE(list.front(first));
    list.pop_front();
}
