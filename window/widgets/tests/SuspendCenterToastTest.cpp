// The centre toast of a cell on a virtual display: the loading frames, the
// outcome of a stream shown at the next tick, the time-out, the record, talk
// and snapshot texts, suspension, the replay prompt, and a click on the
// refresh picture (xdotool) that restarts the animation and asks the cell for
// a replay. Ticks are injected where their number matters; where the real
// timer matters the test waits for what it shows.
#include <QSignalSpy>
#include <QTest>

#include "window/widgets/ReplayLbl.h"
#include "window/widgets/SuspendCenterToast.h"
#include "window/widgets/Toast.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/DecorationTestSupport.h"

namespace {

using SWM::QSmartPlayMgr;
using SWM::QSmartWnd;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QDecorationEnvironment);

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

const char* const kFailed = "播放失败，点击刷新";
const char* const kEncrypted = "视频已加密, 请到手机端查看";
const char* const kTimedOut = "请求超时, 点击重试";
const char* const kTalkTimedOut = "打开对讲超时";
const char* const kTalkFailed = "对讲失败";

QString loadingFile(int frame)
{
    return QStringLiteral("video_loading_%1.png").arg(frame);
}

class SuspendCenterToastTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The skin has the first frame; the other two of sizes and colours
        // of their own.
        for (int frame : {2, 3}) {
            QImage picture(40 + frame, 30 + frame, QImage::Format_ARGB32);
            picture.fill(QColor::fromRgb(frame * 60, 200, 255 - frame * 60));
            ASSERT_TRUE(picture.save(SkinImagePaths::file(loadingFile(frame))));
        }
    }

    void SetUp() override
    {
        movePointer(QPoint(5, 5));
        m_container = std::make_unique<QSmartWnd>();
        m_container->setGeometry(60, 50, 602, 402);
        m_container->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_container.get()));
        ASSERT_EQ(m_container->setSplitCount(4, true), 0);
        // What the layout queued runs now, not amid a test's own events.
        QCoreApplication::processEvents();
        m_cell = cellAt(*m_container, 2);
        ASSERT_NE(m_cell, nullptr);
        m_centre = m_cell->centreToast();
        ASSERT_NE(m_centre, nullptr);
        m_toast = m_centre->toast();
        for (QLabel* label : m_toast->findChildren<QLabel*>()) {
            if (auto* picture = qobject_cast<qReplayLbl*>(label)) {
                m_picture = picture;
            } else {
                m_text = label;
            }
        }
        ASSERT_NE(m_text, nullptr);
        ASSERT_NE(m_picture, nullptr);
    }

    void tick() { ASSERT_TRUE(QMetaObject::invokeMethod(m_centre, "slotLoadingTimer", Qt::DirectConnection)); }
    void stream(SWM::SmartWnd_Stream_State state) { m_centre->slotRefreshStreamState(state); }

    // What the toast shows now: its text, "" when none.
    QString text() const { return m_text->isVisible() ? m_text->text() : QString(); }
    // The file of the picture it shows now, "" when none.
    QString picture() const
    {
        if (!m_picture->isVisible()) {
            return QString();
        }
        const QImage shown = argb(m_picture->pixmap(Qt::ReturnByValue).toImage());
        for (int frame = 1; frame <= 3; ++frame) {
            if (argb(QImage(SkinImagePaths::file(loadingFile(frame)))) == shown) {
                return loadingFile(frame);
            }
        }
        return fileOf(shown);
    }
    // The frame shown, 0 when something else or nothing shows.
    int frame() const
    {
        for (int f = 1; f <= 3; ++f) {
            if (picture() == loadingFile(f) && text().isEmpty()) {
                return f;
            }
        }
        return 0;
    }
    bool nothingShown() const { return m_toast->isClosed() && text().isEmpty() && picture().isEmpty(); }
    // A click on the picture as the toast takes it: true when it closed the
    // toast and was reported. Unless delivered, the report (queued) is
    // dropped, so that a test driving ticks by itself sees no replay.
    bool clickTaken(bool deliver = false)
    {
        QSignalSpy clicked(m_toast, &qToast::sgnBtnClicked);
        m_toast->slotBtnClicked();
        if (!deliver) {
            QCoreApplication::removePostedEvents(m_centre, QEvent::MetaCall);
        }
        return clicked.count() == 1 && m_toast->isClosed();
    }

    std::unique_ptr<QSmartWnd> m_container;
    QSmartPlayMgr* m_cell = nullptr;
    qSuspendCenterToast* m_centre = nullptr;
    qToast* m_toast = nullptr;
    QLabel* m_text = nullptr;
    qReplayLbl* m_picture = nullptr;
};

TEST_F(SuspendCenterToastTest, FramesCycleUntilTheOutcomeShownAtTheNextTick)
{
    const struct {
        SWM::SmartWnd_Stream_State outcome;
        const char* text; // null: nothing stays
        QString picture;
        bool clickable;
    } cases[] = {
        {SWM::StreamFailed, kFailed, QStringLiteral("video_refresh_n.png"), true},
        {SWM::StreamOpFailed, kFailed, QStringLiteral("video_refresh_n.png"), true},
        {SWM::StreamKeyMismatch, kEncrypted, QString(), false},
        {SWM::StreamPlaying, nullptr, QString(), false},
        {SWM::StreamShownPlaying, nullptr, QString(), false},
        {SWM::StreamIdle, nullptr, QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "outcome " << c.outcome);
        stream(SWM::StreamRequesting);
        EXPECT_TRUE(m_centre->loading());
        EXPECT_EQ(m_centre->mode(), qSuspendCenterToast::Loading);
        // The first frame, a tick after the start, is the second picture.
        for (int expected : {2, 3, 1, 2, 3, 1, 2}) {
            tick();
            EXPECT_EQ(frame(), expected);
        }
        // The outcome waits for the next tick.
        stream(c.outcome);
        EXPECT_EQ(frame(), 2);
        EXPECT_TRUE(m_centre->loading());
        tick();
        EXPECT_FALSE(m_centre->loading());
        if (c.text == nullptr) {
            EXPECT_TRUE(nothingShown());
            EXPECT_EQ(m_centre->mode(), qSuspendCenterToast::LoadedWell);
            continue;
        }
        EXPECT_EQ(m_centre->mode(), qSuspendCenterToast::LoadFailed);
        EXPECT_EQ(text(), u(c.text));
        EXPECT_EQ(picture(), c.picture);
        EXPECT_EQ(clickTaken(), c.clickable);

        // Arriving while nothing loads, the outcome shows at once.
        stream(SWM::StreamIdle);
        EXPECT_TRUE(nothingShown());
        stream(c.outcome);
        EXPECT_EQ(text(), u(c.text));
        EXPECT_EQ(picture(), c.picture);
        EXPECT_FALSE(m_centre->loading());
        stream(SWM::StreamIdle);
    }
}

TEST_F(SuspendCenterToastTest, RealTimerShowsEveryFrameInTurn)
{
    // Beside the toast's own: runs after its tick, which was queued first.
    auto* timer = m_centre->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    QList<int> frames;
    QObject::connect(timer, &QTimer::timeout, m_centre, [&] { frames << frame(); }, Qt::QueuedConnection);
    m_cell->setStreamState(SWM::StreamRequesting);
    ASSERT_TRUE(processUntil([&] { return frames.size() >= 7; }));
    EXPECT_EQ(frames.mid(0, 7), (QList<int>{2, 3, 1, 2, 3, 1, 2}));
    EXPECT_EQ(timer->interval(), 300);

    m_cell->setStreamState(SWM::StreamFailed);
    ASSERT_TRUE(processUntil([&] { return !m_centre->loading(); }));
    EXPECT_EQ(text(), u(kFailed));
    EXPECT_EQ(picture(), QStringLiteral("video_refresh_n.png"));
}

TEST_F(SuspendCenterToastTest, TimeOutByWhatIsPending)
{
    m_centre->setTimeoutTicks(5);
    stream(SWM::StreamRequesting);
    for (int i = 0; i < 4; ++i) {
        tick();
        EXPECT_NE(frame(), 0);
    }
    tick();
    EXPECT_FALSE(m_centre->loading());
    EXPECT_EQ(m_centre->mode(), qSuspendCenterToast::LoadFailed);
    EXPECT_EQ(text(), u(kTimedOut));
    EXPECT_EQ(picture(), QStringLiteral("video_refresh_n.png"));
    EXPECT_TRUE(clickTaken());

    // A talk request: a short text instead, gone after two seconds.
    m_centre->slotRefreshTalkState(0);
    EXPECT_TRUE(m_centre->loading());
    for (int i = 0; i < 4; ++i) {
        tick();
    }
    EXPECT_NE(frame(), 0);
    tick();
    EXPECT_FALSE(m_centre->loading());
    EXPECT_EQ(text(), u(kTalkTimedOut));
    EXPECT_EQ(picture(), QString());
    EXPECT_FALSE(clickTaken());
    ASSERT_TRUE(processUntil([&] { return nothingShown(); }));

    // The talk time-out is spent: the next request by a stream times out
    // with the retry picture.
    stream(SWM::StreamRequesting);
    for (int i = 0; i < 5; ++i) {
        tick();
    }
    EXPECT_EQ(text(), u(kTimedOut));
}

TEST_F(SuspendCenterToastTest, TimeOutByTheRealTimer)
{
    m_centre->setTimeoutTicks(4);
    m_cell->setStreamState(SWM::StreamRequesting);
    ASSERT_TRUE(processUntil([&] { return text() == u(kTimedOut); }));
    EXPECT_EQ(picture(), QStringLiteral("video_refresh_n.png"));
    EXPECT_FALSE(m_centre->loading());
}

TEST_F(SuspendCenterToastTest, AnotherRequestKeepsTheTickCount)
{
    m_centre->setTimeoutTicks(5);
    stream(SWM::StreamRequesting);
    tick();
    tick();
    tick();
    stream(SWM::StreamRequesting);
    EXPECT_EQ(frame(), 1);
    tick();
    EXPECT_EQ(frame(), 2);
    // The fifth tick since the first request.
    tick();
    EXPECT_EQ(text(), u(kTimedOut));
}

TEST_F(SuspendCenterToastTest, FileStartFailureChangesNothing)
{
    stream(SWM::StreamFailed);
    ASSERT_EQ(text(), u(kFailed));
    stream(SWM::StreamFileFailed);
    EXPECT_EQ(text(), u(kFailed));
    EXPECT_EQ(picture(), QStringLiteral("video_refresh_n.png"));
    EXPECT_EQ(m_centre->mode(), qSuspendCenterToast::LoadFailed);

    stream(SWM::StreamRequesting);
    tick();
    stream(SWM::StreamFileFailed);
    tick();
    EXPECT_EQ(frame(), 3);
    EXPECT_TRUE(m_centre->loading());
    EXPECT_EQ(m_centre->mode(), qSuspendCenterToast::Loading);
}

TEST_F(SuspendCenterToastTest, RecordTalkAndSnapshotTexts)
{
    const struct {
        std::function<void(qSuspendCenterToast*)> event;
        const char* text;
    } cases[] = {
        {[](qSuspendCenterToast* t) { t->slotRefreshRecordState(0); }, "录像已保存"},
        {[](qSuspendCenterToast* t) { t->slotRefreshRecordState(1); }, "录像异常，请检查磁盘"},
        {[](qSuspendCenterToast* t) { t->slotRefreshRecordState(2); }, "录像已开启"},
        {[](qSuspendCenterToast* t) { t->slotRefreshRecordState(3); }, "录像失败"},
        {[](qSuspendCenterToast* t) { t->slotRefreshRecordState(-1); }, "录像失败"},
        {[](qSuspendCenterToast* t) { t->slotRefreshTalkState(4); }, "对讲启动"},
        {[](qSuspendCenterToast* t) { t->slotRefreshTalkState(6); }, "对讲结束"},
        {[](qSuspendCenterToast* t) { t->slotRefreshTalkState(1); }, kTalkFailed},
        // A stop after a failure shows nothing new; other talk states neither.
        {[](qSuspendCenterToast* t) { t->slotRefreshTalkState(6); }, kTalkFailed},
        {[](qSuspendCenterToast* t) { t->slotRefreshTalkState(4); }, "对讲启动"},
        {[](qSuspendCenterToast* t) { t->slotRefreshTalkState(2); }, "对讲启动"},
        {[](qSuspendCenterToast* t) { t->showSnapshotResult(true); }, "抓图成功"},
        {[](qSuspendCenterToast* t) { t->showSnapshotResult(false); }, "抓图失败"},
        {[](qSuspendCenterToast* t) { t->showMessage(QStringLiteral("Camera 3 is offline"), 2); },
         "Camera 3 is offline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.event(m_centre);
        EXPECT_EQ(text(), u(c.text));
        EXPECT_EQ(picture(), QString());
        EXPECT_FALSE(m_centre->loading());
    }
    // Short texts go after two seconds.
    ASSERT_TRUE(processUntil([&] { return nothingShown(); }));

    // Even after the failure text timed out, the stop after it stays silent.
    m_centre->slotRefreshTalkState(1);
    ASSERT_TRUE(processUntil([&] { return nothingShown(); }));
    m_centre->slotRefreshTalkState(6);
    EXPECT_TRUE(nothingShown());
}

TEST_F(SuspendCenterToastTest, ShortTextOverAFrameUntilTheNextTick)
{
    stream(SWM::StreamRequesting);
    tick();
    m_centre->slotRefreshRecordState(2);
    EXPECT_EQ(text(), u("录像已开启"));
    tick();
    EXPECT_EQ(frame(), 3);
}

TEST_F(SuspendCenterToastTest, TalkResultEndsAStreamsLoadingAndFollowsASecondLater)
{
    m_cell->setStreamState(SWM::StreamRequesting);
    ASSERT_TRUE(processUntil([&] { return frame() != 0; }));
    m_cell->setTalkState(4);
    ASSERT_TRUE(processUntil([&] { return m_centre->mode() == qSuspendCenterToast::LoadedWell; }));
    // The animation ends as a success, the text follows it.
    ASSERT_TRUE(processUntil([&] { return text() == u("对讲启动"); }));
    EXPECT_FALSE(m_centre->loading());
    EXPECT_EQ(picture(), QString());

    // A talk request animates by itself; its failure follows the same way.
    m_cell->setTalkState(0);
    ASSERT_TRUE(processUntil([&] { return frame() != 0; }));
    m_cell->setTalkState(1);
    ASSERT_TRUE(processUntil([&] { return text() == u(kTalkFailed); }));
    EXPECT_FALSE(m_centre->loading());
}

// A talk request's animation ended by a stream's outcome is over: a later
// stream request that times out offers the retry, not the talk's text.
TEST_F(SuspendCenterToastTest, TalkAnimationEndedByAStreamLeavesNoTalkPending)
{
    m_centre->setTimeoutTicks(4);
    for (SWM::SmartWnd_Stream_State outcome : {SWM::StreamFailed, SWM::StreamPlaying}) {
        SCOPED_TRACE(testing::Message() << "outcome " << outcome);
        m_centre->slotRefreshTalkState(0);
        tick();
        stream(outcome);
        tick();
        EXPECT_FALSE(m_centre->loading());
        stream(SWM::StreamRequesting);
        for (int i = 0; i < 4; ++i) {
            tick();
        }
        EXPECT_EQ(text(), u(kTimedOut));
        EXPECT_EQ(picture(), QStringLiteral("video_refresh_n.png"));
    }
}

TEST_F(SuspendCenterToastTest, TalkRequestDuringAStreamsLoadingSharesIt)
{
    m_centre->setTimeoutTicks(4);
    stream(SWM::StreamRequesting);
    tick();
    m_centre->slotRefreshTalkState(0);
    tick();
    tick();
    tick();
    // The animation is the stream's: no talk time-out.
    EXPECT_EQ(text(), u(kTimedOut));
}

TEST_F(SuspendCenterToastTest, ClearEndsTheAnimationAtTheNextTick)
{
    m_centre->slotRefreshRecordState(0);
    m_centre->clearToast();
    EXPECT_TRUE(nothingShown());

    stream(SWM::StreamRequesting);
    tick();
    m_centre->clearToast();
    EXPECT_EQ(frame(), 2);
    tick();
    EXPECT_TRUE(nothingShown());
    EXPECT_FALSE(m_centre->loading());
}

TEST_F(SuspendCenterToastTest, SuspendHidesAndResumeShowsAgain)
{
    m_centre->resumeToast();
    EXPECT_TRUE(nothingShown()); // nothing ever shown: nothing to show again

    stream(SWM::StreamFailed);
    m_centre->suspendToast();
    EXPECT_TRUE(m_centre->isSuspended());
    EXPECT_FALSE(m_centre->isClosed());
    EXPECT_EQ(text(), QString());
    EXPECT_EQ(picture(), QString());
    m_centre->resumeToast();
    EXPECT_FALSE(m_centre->isSuspended());
    EXPECT_EQ(text(), u(kFailed));
    EXPECT_EQ(picture(), QStringLiteral("video_refresh_n.png"));

    // Through the cell; what arrives meanwhile shows on resume.
    m_cell->setDecorationsVisible(false);
    EXPECT_EQ(text(), QString());
    stream(SWM::StreamKeyMismatch);
    EXPECT_EQ(text(), QString());
    m_cell->setDecorationsVisible(true);
    EXPECT_EQ(text(), u(kEncrypted));
    EXPECT_EQ(picture(), QString());

    // A closed toast stays closed.
    stream(SWM::StreamIdle);
    m_centre->suspendToast();
    m_centre->resumeToast();
    EXPECT_TRUE(nothingShown());
}

TEST_F(SuspendCenterToastTest, ReplayPromptRestartsLoadingAndAsksTheCell)
{
    QSignalSpy replay(m_cell, &QSmartPlayMgr::sgnStartReplay);
    m_cell->setStreamState(SWM::StreamPlaying);
    m_cell->showReplay();
    ASSERT_TRUE(processUntil([&] { return text() == u("点击重播"); }));
    EXPECT_EQ(picture(), QStringLiteral("video_replay_n.png"));
    EXPECT_FALSE(m_centre->loading());

    ASSERT_TRUE(clickTaken(true));
    ASSERT_TRUE(processUntil([&] { return replay.count() == 1; }));
    EXPECT_EQ(caught(replay), QStringList{QStringLiteral("2")});
    EXPECT_TRUE(m_centre->loading());
    EXPECT_EQ(m_centre->mode(), qSuspendCenterToast::Loading);
    ASSERT_TRUE(processUntil([&] { return frame() != 0; }));
}

TEST_F(SuspendCenterToastTest, ClickOnTheRefreshPictureRestartsAndAsksForAReplay)
{
    QSignalSpy replay(m_cell, &QSmartPlayMgr::sgnStartReplay);
    m_cell->setStreamState(SWM::StreamRequesting);
    ASSERT_TRUE(processUntil([&] { return frame() != 0; }));
    m_cell->setStreamState(SWM::StreamFailed);
    ASSERT_TRUE(processUntil([&] { return text() == u(kFailed); }));
    ASSERT_EQ(picture(), QStringLiteral("video_refresh_n.png"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_toast));

    // The pointer over the picture: once it has entered, the window's shape
    // is on the server and the click reaches the picture.
    QEventCounter events(m_picture);
    movePointer(m_picture->mapToGlobal(m_picture->rect().center()));
    ASSERT_TRUE(events.waitFor(QEvent::Enter, 0));
    EXPECT_EQ(picture(), QStringLiteral("video_refresh_p.png"));
    xdotool(QStringLiteral("click 1"));
    ASSERT_TRUE(processUntil([&] { return replay.count() == 1; }));
    EXPECT_EQ(caught(replay), QStringList{QStringLiteral("2")});
    EXPECT_EQ(events.count(QEvent::MouseButtonPress), 1);
    EXPECT_TRUE(m_centre->loading());
    EXPECT_EQ(m_centre->mode(), qSuspendCenterToast::Loading);
    // The failure is gone; the frames come back.
    EXPECT_NE(text(), u(kFailed));
    ASSERT_TRUE(processUntil([&] { return frame() != 0; }));
    movePointer(QPoint(5, 5));
}

TEST_F(SuspendCenterToastTest, FailureWhileRecordingReachesTheToastLate)
{
    QSignalSpy sleep(m_cell, &QSmartPlayMgr::sgnRefreshBtnSleep);
    QSignalSpy changed(m_cell, &QSmartPlayMgr::sgnChangeStreamState);
    m_cell->setStreamState(SWM::StreamRequesting);
    m_cell->setRecordState(2);
    ASSERT_TRUE(processUntil([&] { return frame() != 0; }));
    m_cell->setStreamState(SWM::StreamFailed);
    EXPECT_EQ(sleep.count(), 1);
    // Frames go on until the cell passes the failure on.
    ASSERT_TRUE(processUntil([&] { return changed.count() == 2; }));
    ASSERT_TRUE(processUntil([&] { return text() == u(kFailed); }));
    EXPECT_EQ(changed[1][0].value<SWM::SmartWnd_Stream_State>(), SWM::StreamFailed);
    EXPECT_FALSE(m_centre->loading());
}

TEST(SuspendCenterToastPlain, OverAWidgetWithoutCellStates)
{
    QWidget owner;
    owner.setGeometry(100, 100, 300, 200);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    auto* centre = new qSuspendCenterToast(&owner);
    EXPECT_EQ(centre->parent(), &owner);
    centre->slotRefreshStreamState(SWM::StreamKeyMismatch);
    EXPECT_EQ(centre->toast()->text(), u(kEncrypted));
    EXPECT_FALSE(centre->isClosed());
    // Loading while the owner goes away.
    centre->startLoading();
    EXPECT_TRUE(centre->loading());
}

} // namespace
