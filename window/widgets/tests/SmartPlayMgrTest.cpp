// The video cell: where the scale modes put the picture, what each stream
// state does and signals, the waits while recording, the state it keeps,
// and what an enter does in each mode.
#include <QElapsedTimer>
#include <QTest>

#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using SWM::QSmartPlayMgr;
using SWM::QSmartWnd;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// A container of one cell of the given size (the margin is 1).
std::unique_ptr<QSmartWnd> oneCell(QSize cell, int split = 1)
{
    // The extra 2 is the margin on both sides. With a split above 1 the size covers the whole
    // grid, and each cell gets less. The check is EXPECT because a fatal assertion cannot be used
    // in a function that returns a value.
    auto container = std::make_unique<QSmartWnd>();
    container->resize(cell + QSize(2, 2));
    EXPECT_EQ(container->setSplitCount(split, true), 0);
    return container;
}

TEST(SmartPlayMgr, ScaleModesPlaceThePicture)
{
    // Modes 9 and -1 are outside the known range and fill the cell as mode 0 does. Mode 7 is bound
    // by the height in the 800 by 600 cell and by the width in the 301 by 999 one: 301 * 16 / 9 is
    // 535, and half of the remaining 464 puts the top at 232.
    const struct {
        QSize cell;
        int mode;
        int playMode;
        QRect picture;
    } cases[] = {
        {{800, 600}, 0, 0, {0, 0, 800, 600}},    {{800, 600}, 1, 0, {100, 0, 600, 600}},
        {{800, 600}, 2, 0, {0, 0, 800, 600}},    {{800, 600}, 3, 0, {175, 0, 450, 600}},
        {{800, 600}, 4, 0, {25, 0, 750, 600}},   {{800, 600}, 5, 0, {160, 0, 480, 600}},
        {{800, 600}, 6, 0, {0, 75, 800, 450}},   {{800, 600}, 7, 0, {231, 0, 337, 600}},
        {{800, 600}, 8, 0, {0, 10, 800, 579}},   {{800, 600}, 9, 0, {0, 0, 800, 600}},
        {{800, 600}, -1, 0, {0, 0, 800, 600}},   {{400, 400}, 8, 0, {0, 55, 400, 289}},
        // Playback keeps the container's 802 by 602.
        {{400, 400}, 8, 1, {0, 50, 400, 300}},   {{301, 999}, 7, 0, {0, 232, 301, 535}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cell.width() << "x" << c.cell.height() << " mode " << c.mode
                                        << " play mode " << c.playMode);
        auto container = oneCell(c.cell);
        if (c.playMode != 0) {
            // The container must have this size before the play mode is set, as it is the shape
            // the picture keeps. In the 400 by 400 cell the height becomes 400 * 602 / 802 = 300,
            // which leaves 50 above and below.
            container->resize(802, 602);
            container->setPlayMode(c.playMode);
            // Hands the small area straight to the layout, without a second resize of the
            // container.
            container->relayout(QRect(0, 0, c.cell.width() + 2, c.cell.height() + 2), -1);
        }
        QSmartPlayMgr* cell = cellAt(*container, 0);
        ASSERT_EQ(cell->size(), c.cell);
        cell->setScale(c.mode);
        EXPECT_EQ(cell->video()->geometry(), c.picture);
    }
}

TEST(SmartPlayMgr, StreamStates)
{
    // The bars go with the two playing states, and only the idle state leaves the surface without
    // black-out. The talk state is sent again on StreamPlaying but not on StreamShownPlaying.
    const struct {
        int state;
        bool bars;
        bool blackOut;
        QStringList talkRefresh; // with talk state 4
    } cases[] = {
        {SWM::StreamRequesting, false, true, {}}, {SWM::StreamPlaying, true, true, {"4"}},
        {SWM::StreamFailed, false, true, {}},     {SWM::StreamShownPlaying, true, true, {}},
        {SWM::StreamOpFailed, false, true, {}},   {SWM::StreamIdle, false, false, {}},
        {SWM::StreamFileFailed, false, true, {}}, {SWM::StreamKeyMismatch, false, true, {}},
    };
    auto container = oneCell(QSize(200, 150));
    QSmartPlayMgr* cell = cellAt(*container, 0);
    EXPECT_EQ(cell->streamState(), SWM::StreamIdle);
    EXPECT_FALSE(cell->barsEnabled());
    // Set before the spies exist, so a "4" they catch comes from the change of stream state and
    // not from this call.
    cell->setTalkState(4);
    // One cell runs through the rows in order, so each row also covers the change from the state
    // before it. Nothing is being recorded, so the failures signal at once here.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state);
        QSignalSpy changed(cell, &QSmartPlayMgr::sgnChangeStreamState);
        QSignalSpy toolbars(cell, &QSmartPlayMgr::sgnSetToolBarVisible);
        QSignalSpy talk(cell, &QSmartPlayMgr::sgnRefreshToolbarTalkState);
        cell->setStreamState(c.state);
        EXPECT_EQ(cell->streamState(), c.state);
        EXPECT_EQ(cell->barsEnabled(), c.bars);
        EXPECT_EQ(cell->video()->blackOut(), c.blackOut);
        // Fatal, because the next check reads the first caught signal and there must be one.
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed[0][0].value<SWM::SmartWnd_Stream_State>(), c.state);
        EXPECT_EQ(caught(toolbars), QStringList{c.bars ? "true" : "false"});
        EXPECT_EQ(caught(talk), c.talkRefresh);
    }
    // Hidden decorations are not told of the talk.
    cell->setDecorationsVisible(false);
    // The same change to StreamPlaying sent a "4" in the table above. Here the decorations are
    // hidden, so nothing may come until they are shown again.
    QSignalSpy talk(cell, &QSmartPlayMgr::sgnRefreshToolbarTalkState);
    cell->setStreamState(SWM::StreamPlaying);
    EXPECT_EQ(talk.count(), 0);
    QSignalSpy record(cell, &QSmartPlayMgr::sgnRefreshToolbarRecordState);
    cell->setRecordState(2);
    cell->setDecorationsVisible(true);
    // Showing the decorations catches them up: the talk state that was held back has now been sent
    // once, and so has the record state set while they were hidden.
    EXPECT_EQ(caught(talk), QStringList{"4"});
    EXPECT_EQ(caught(record), QStringList{"2"});
    EXPECT_FALSE(cell->decorationsHidden());
}

// Waits until the spy has caught something; false after a long limit.
bool eventuallyCaught(QSignalSpy& spy, int count = 1)
{
    // The late signals come through the event loop, so each try handles pending events first. The
    // count covers everything since the spy was made or cleared: with 3 already caught, a count of
    // 4 waits for one more.
    return Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return spy.count() >= count;
        },
        60000);
}

TEST(SmartPlayMgr, FailureWhileRecordingArrivesLate)
{
    auto container = oneCell(QSize(200, 150));
    QSmartPlayMgr* cell = cellAt(*container, 0);
    cell->setStreamState(SWM::StreamPlaying);
    cell->setRecordState(2);
    // The record state stays at 2 through both rounds, so each failure has to wait afresh.
    for (int failure : {SWM::StreamFailed, SWM::StreamOpFailed}) {
        SCOPED_TRACE(testing::Message() << "state " << failure);
        QSignalSpy changed(cell, &QSmartPlayMgr::sgnChangeStreamState);
        QSignalSpy sleep(cell, &QSmartPlayMgr::sgnRefreshBtnSleep);
        QElapsedTimer clock;
        // Started before the state is set, so the whole delay lies within the measured time.
        clock.start();
        cell->setStreamState(failure);
        // The bars and the sleep signal change within the call, and only the state signal is held
        // back. No events run before these checks, so a count of 0 here cannot depend on timing.
        EXPECT_EQ(cell->barsEnabled(), false);
        EXPECT_EQ(sleep.count(), 1);
        EXPECT_EQ(changed.count(), 0);
        ASSERT_TRUE(eventuallyCaught(changed));
        // Only a lower limit is checked, since a busy machine can make the wait longer but not
        // shorter.
        EXPECT_GE(clock.elapsed(), 2500);
        EXPECT_EQ(changed[0][0].value<SWM::SmartWnd_Stream_State>(), failure);
    }
    // Other states, and failures without a recording, go at once.
    QSignalSpy changed(cell, &QSmartPlayMgr::sgnChangeStreamState);
    // Still recording, but this state is no failure and signals at once. The failure after it
    // signals at once because the recording has been ended, which makes two.
    cell->setStreamState(SWM::StreamRequesting);
    cell->setRecordState(0);
    cell->setStreamState(SWM::StreamFailed);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed[1][0].value<SWM::SmartWnd_Stream_State>(), SWM::StreamFailed);

    // The late one carries the state of its moment.
    cell->setRecordState(2);
    cell->setStreamState(SWM::StreamFailed);
    cell->setStreamState(SWM::StreamIdle);
    // Two signals from before and the immediate one for StreamIdle. The failure's own signal is
    // still waiting and comes fourth, reading the state when it fires: StreamIdle, not
    // StreamFailed.
    ASSERT_EQ(changed.count(), 3);
    ASSERT_TRUE(eventuallyCaught(changed, 4));
    EXPECT_EQ(changed[3][0].value<SWM::SmartWnd_Stream_State>(), SWM::StreamIdle);
}

TEST(SmartPlayMgr, ReplayPromptWaitsForTheRecordingsEnd)
{
    auto container = oneCell(QSize(200, 150));
    QSmartPlayMgr* cell = cellAt(*container, 0);
    cell->setStreamState(SWM::StreamPlaying);
    // Makes sure the bars are on, so that finding them off below is the work of showReplay.
    ASSERT_TRUE(cell->barsEnabled());
    QSignalSpy prompt(cell, &QSmartPlayMgr::sgnRecordStreamFinished);
    cell->showReplay();
    EXPECT_FALSE(cell->barsEnabled());
    // Without a recording the prompt comes within the call, before any event is handled.
    EXPECT_EQ(caught(prompt), QStringList{QStringLiteral("点击重播")});

    prompt.clear();
    cell->setRecordState(2);
    QSignalSpy sleep(cell, &QSmartPlayMgr::sgnReplayBtnSleep);
    QElapsedTimer clock;
    clock.start();
    cell->showReplay();
    // Two rounds of waiting, and still no prompt while recording.
    ASSERT_TRUE(eventuallyCaught(sleep, 3));
    EXPECT_GE(clock.elapsed(), 5000);
    EXPECT_EQ(prompt.count(), 0);
    cell->setRecordState(0);
    ASSERT_TRUE(eventuallyCaught(prompt));
    EXPECT_EQ(caught(prompt), QStringList{QStringLiteral("点击重播")});
    // The check that finds the recording ended sends the prompt in place of another sleep signal,
    // so the count stays at 3.
    EXPECT_EQ(sleep.count(), 3);
}

TEST(SmartPlayMgr, KeepsWhatItIsTold)
{
    // Four cells, so that the cell under test has index 2 and not a 0 that could pass for an unset
    // value. The checks up to the stream types are on the defaults of a new cell.
    auto container = oneCell(QSize(200, 150), 4);
    QSmartPlayMgr* cell = cellAt(*container, 2);
    EXPECT_EQ(cell->windowIndex(), 2);
    EXPECT_EQ(cell->streamType(), 3);
    EXPECT_TRUE(cell->alarmState());
    // All start as false, so true afterwards proves that abilities() wrote each of them.
    bool audio = false, talk = false, ptz = false;
    cell->abilities(audio, talk, ptz);
    EXPECT_TRUE(audio && talk && ptz);

    // The mode passed in is not the type read back: 0 gives 2 and 1 gives 3, and the unknown modes
    // -1 and 7 also end at 3.
    const struct {
        int streamMode, streamType;
    } types[] = {{0, 2}, {1, 3}, {-1, 3}, {7, 3}};
    for (const auto& t : types) {
        cell->setStreamType(t.streamMode);
        EXPECT_EQ(cell->streamType(), t.streamType) << t.streamMode;
    }
    // Only the value 1 counts as shared; 2 reads back as false, just like 0.
    for (const auto& shared : {std::make_pair(1, true), std::make_pair(2, false), std::make_pair(0, false)}) {
        cell->setShared(shared.first);
        EXPECT_EQ(cell->shared(), shared.second) << shared.first;
    }
    cell->setIdentity(QStringLiteral("dev-7"), QStringLiteral("门口"), 3);
    QString id, name;
    int channel = 0;
    cell->identity(id, name, channel);
    EXPECT_EQ(id, QStringLiteral("dev-7"));
    EXPECT_EQ(name, QStringLiteral("门口"));
    EXPECT_EQ(channel, 3);
    EXPECT_EQ(cell->title(), QStringLiteral("门口"));
    // The title and the name in the identity are one value: setting either changes what both
    // getters answer.
    cell->setTitle(QStringLiteral("后院"));
    cell->identity(id, name, channel);
    EXPECT_EQ(name, QStringLiteral("后院"));
    cell->setAbilities(true, false, true);
    cell->abilities(audio, talk, ptz);
    EXPECT_TRUE(audio);
    EXPECT_FALSE(talk);
    EXPECT_TRUE(ptz);

    // Each of these setters must signal exactly once, which the one-element lists check together
    // with the value.
    QSignalSpy record(cell, &QSmartPlayMgr::sgnRefreshRecordState);
    QSignalSpy talking(cell, &QSmartPlayMgr::sgnRefreshTalkState);
    QSignalSpy sound(cell, &QSmartPlayMgr::sgnChangeAudioState);
    QSignalSpy close(cell, &QSmartPlayMgr::sgnCloseVideo);
    QSignalSpy replay(cell, &QSmartPlayMgr::sgnStartReplay);
    cell->setRecordState(2);
    cell->setTalkState(4);
    cell->setAudioState(true);
    cell->setSnapshotResult(true);
    cell->setPtzState(true);
    cell->setAlarmState(false);
    cell->OnStopVideo();
    cell->OnStartReplay();
    EXPECT_EQ(cell->recordState(), 2);
    EXPECT_EQ(cell->talkState(), 4);
    EXPECT_TRUE(cell->audioState());
    EXPECT_TRUE(cell->snapshotResult());
    EXPECT_TRUE(cell->ptzState());
    EXPECT_FALSE(cell->alarmState());
    EXPECT_EQ(caught(record), QStringList{"2"});
    EXPECT_EQ(caught(talking), QStringList{"4"});
    EXPECT_EQ(caught(sound), QStringList{"true"});
    EXPECT_EQ(caught(close), QStringList{"2"});
    EXPECT_EQ(caught(replay), QStringList{"2"});
}

TEST(SmartPlayMgr, EnterByModeAndState)
{
    // In play mode 0 an enter is reported in both states tried. In mode 2 it is reported when idle
    // or failed but not while playing, and hidden decorations suppress it even in mode 0.
    const struct {
        int playMode;
        int state;
        bool decorationsHidden;
        bool entered;
    } cases[] = {
        {0, SWM::StreamIdle, false, true},    {0, SWM::StreamPlaying, false, true},
        {2, SWM::StreamIdle, false, true},    {2, SWM::StreamPlaying, false, false},
        {1, SWM::StreamShownPlaying, false, false}, {2, SWM::StreamFailed, false, true},
        {0, SWM::StreamIdle, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "play mode " << c.playMode << " state " << c.state);
        auto container = oneCell(QSize(200, 150));
        container->setPlayMode(c.playMode);
        QSmartPlayMgr* cell = cellAt(*container, 0);
        cell->setStreamState(c.state);
        cell->setDecorationsVisible(!c.decorationsHidden);
        // The spies sit on the container while the events go to the cell, so the test covers the
        // cell passing them on.
        QSignalSpy enter(container.get(), &QSmartWnd::sgnEnterEvent);
        QSignalSpy leave(container.get(), &QSmartWnd::sgnLeaveEvent);
        QEvent in(QEvent::Enter);
        // sendEvent delivers before it returns, so the count can be read on the next line without
        // a wait or a real pointer.
        QCoreApplication::sendEvent(cell, &in);
        EXPECT_EQ(enter.count(), c.entered ? 1 : 0);
        QEvent out(QEvent::Leave);
        QCoreApplication::sendEvent(cell, &out);
        // A leave is reported in every case, also where the enter before it was not.
        EXPECT_EQ(leave.count(), 1);
    }
}

} // namespace
