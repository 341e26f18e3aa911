// The top toolbar over a cell on a virtual display: the recording clock
// with injected ticks and its own timer, the talk pulse and its background,
// what the record states and relayout show, where placeOver puts the band,
// the pointer through xdotool (enter, leave, close, right click, clicks
// beside the parts reaching the cell through the window's shape), the cell
// showing through with a compositor, and the cell's own signals.
#include <vector>

#include <QPainter>
#include <QProcess>
#include <QRegion>
#include <QSignalSpy>
#include <QTest>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/BaseLbl.h"
#include "window/widgets/TopToolbar.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/DecorationTestSupport.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QDecorationEnvironment);

const QRgb kCellColour = qRgb(0x2E, 0x86, 0xC1);
// Differs clearly from the cell's colour, so one pixel of a screenshot tells whether the talk
// background or the cell is seen.
const QRgb kTalkBackgroundColour = qRgb(0x20, 0xB0, 0x40);
// The width of 640 is behind the positions expected below: the close button at 640 - 35 = 605 and
// the talk mark, 60 wide, at (640 - 60) / 2 = 290.
const QRect kCell(150, 120, 640, 300);

// The two backgrounds the toolbar names beside the skin's pictures.
void drawBackgrounds()
{
    // As large as the band over a cell 640 wide, so the background fills it exactly once.
    QImage talk(640, 35, QImage::Format_ARGB32);
    talk.fill(kTalkBackgroundColour);
    // Written under the file names in the skin's folder, so this has to happen before a toolbar
    // loads its images. A failed ASSERT leaves just this function; the test itself runs on.
    ASSERT_TRUE(talk.save(SkinImagePaths::file(QStringLiteral("vedio_bg_top.png"))));
    QImage status(24, 23, QImage::Format_ARGB32);
    status.fill(qRgb(0x80, 0x10, 0x10));
    ASSERT_TRUE(status.save(SkinImagePaths::file(QStringLiteral("common_icon_bg_3.png"))));
}

// As the cell makes it: a frameless translucent tool window.
void makeFloating(QWidget* bar)
{
    // Done before the first show, because Qt settles a window's translucency when it creates the
    // native window.
    bar->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    bar->setAttribute(Qt::WA_TranslucentBackground);
}

// Calls a slot by its name, which works without access to it in C++. The direct connection runs it
// before the call returns, so its effect can be checked on the next line. An unknown name makes
// invokeMethod return false and the assertion fail.
void invoke(QObject* object, const char* slot)
{
    ASSERT_TRUE(QMetaObject::invokeMethod(object, slot, Qt::DirectConnection));
}

// The same for a slot with one int; the argument type is part of the lookup, so a slot taking
// another type would not be found.
void invoke(QObject* object, const char* slot, int value)
{
    ASSERT_TRUE(QMetaObject::invokeMethod(object, slot, Qt::DirectConnection, Q_ARG(int, value)));
}

QImage imageOf(const QBrush& brush)
{
    // A brush of plain colour has no texture and gives a null image. Textures go through argb, so
    // that images are compared in one format.
    return brush.texture().isNull() ? QImage() : argb(brush.texture().toImage());
}

// The toolbar is a window of its own above a plain coloured cell. Tests either drive its slots
// directly, for exact steps, or move the real pointer through the X server, for the shape and the
// events.
class TopToolbarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Before the toolbar is made, as loadImages further down needs the files in place.
        drawBackgrounds();
        m_cell.setWindowFlags(Qt::FramelessWindowHint);
        QPalette palette;
        palette.setColor(QPalette::All, QPalette::Window, QColor(kCellColour));
        m_cell.setPalette(palette);
        m_cell.setAutoFillBackground(true);
        m_cell.setGeometry(kCell);
        m_cell.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_cell));
        movePointer(QPoint(5, 5));
        m_bar = new qTopToolbar(&m_cell, 3);
        makeFloating(m_bar);
        m_bar->loadImages();
        // Each test starts from a hidden band, so one that becomes visible was shown by the call
        // under test.
        m_bar->hide();
    }
    // The toolbar refers to the cell as its target and is deleted while the cell, a member, is
    // still alive.
    void TearDown() override { delete m_bar; }

    // Over the cell as the cell shows it while the pointer is over it and
    // the stream plays.
    void showPlaying()
    {
        // Placed and laid out first and shown last, so the window appears with its final position
        // and shape. setStreamState records the state; the relayout after it brings the parts in
        // line.
        m_bar->placeOver(&m_cell);
        m_bar->setStreamState(1);
        m_bar->relayout();
        m_bar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_bar));
    }

    // In screen coordinates, as movePointer needs them. Valid only once the band has been placed
    // and laid out.
    QPoint closeCentre() const { return m_bar->closeButton()->mapToGlobal(m_bar->closeButton()->rect().center()); }
    QPoint inCell(int x, int y) const { return m_cell.mapToGlobal(QPoint(x, y)); }

    // Repeats the action until the counter has seen one more event of the
    // type: the window's new shape reaches the server with the next flush
    // of the UI thread, which may come after xdotool's action.
    bool actUntil(const std::function<void()>& action, QEventCounter& counter, QEvent::Type type)
    {
        // The action may run several times before an event arrives: each try gets two seconds, all
        // of them a minute. Callers therefore compare counts with each other or ask for at least
        // one.
        return Orvik::Test::eventually(
            [&] {
                const int before = counter.count(type);
                action();
                return Orvik::Test::eventually(
                    [&] {
                        // Events reach the counter only while the UI thread processes them, and
                        // that is the thread waiting here.
                        QCoreApplication::processEvents();
                        return counter.count(type) > before;
                    },
                    2000);
            },
            60000);
    }

    QWidget m_cell;
    qTopToolbar* m_bar = nullptr;
};

// The ticks are injected by calling the slot. The clock's own timer has been started too but
// cannot add any, since this test never runs the event loop.
TEST_F(TopToolbarTest, ClockCountsSecondsMinutesAndHours)
{
    m_bar->startRecordTime();
    EXPECT_TRUE(m_bar->recordClockRunning());
    EXPECT_EQ(m_bar->recordTime()->text(), QStringLiteral("00:00:00"));
    EXPECT_EQ(m_bar->recordTime()->size(), QSize(80, 25));
    EXPECT_FALSE(m_bar->recordTime()->isHidden());
    EXPECT_FALSE(m_bar->recordMark()->isHidden());
    // Tick 3661 is 3600 + 60 + 1, shown as 01:01:01. The cases sit on both sides of each carry,
    // and the last shows that hours do not wrap: 360000 / 3600 = 100, written with three digits.
    const struct {
        int ticks;
        const char* text;
    } cases[] = {{1, "00:00:01"},    {59, "00:00:59"},     {60, "00:01:00"},     {61, "00:01:01"},
                 {3599, "00:59:59"}, {3600, "01:00:00"},   {3661, "01:01:01"},   {86399, "23:59:59"},
                 {359999, "99:59:59"}, {360000, "100:00:00"}};
    // Carried over from case to case, so going from 3599 to 3600 takes a single further tick.
    int ticks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        for (; ticks < c.ticks; ++ticks) {
            invoke(m_bar, "refreshRecordTime");
        }
        EXPECT_EQ(m_bar->recordTime()->text(), QString::fromLatin1(c.text));
    }
    // A second start keeps the count running.
    m_bar->startRecordTime();
    EXPECT_EQ(m_bar->recordTime()->text(), QStringLiteral("100:00:00"));
    invoke(m_bar, "refreshRecordTime");
    EXPECT_EQ(m_bar->recordTime()->text(), QStringLiteral("100:00:01"));

    m_bar->stopRecordTime();
    EXPECT_FALSE(m_bar->recordClockRunning());
    // Stopping sets the text back as well as hiding the mark and the clock.
    EXPECT_EQ(m_bar->recordTime()->text(), QStringLiteral("00:00:00"));
    EXPECT_TRUE(m_bar->recordTime()->isHidden());
    EXPECT_TRUE(m_bar->recordMark()->isHidden());
    // The next recording counts from nought.
    m_bar->startRecordTime();
    invoke(m_bar, "refreshRecordTime");
    // One tick gives one second, so the count itself was reset and not just the text.
    EXPECT_EQ(m_bar->recordTime()->text(), QStringLiteral("00:00:01"));
}

TEST_F(TopToolbarTest, ClockFollowsItsTimer)
{
    m_bar->startRecordTime();
    // Here the event loop runs and no tick is injected; two must come from the timer.
    EXPECT_TRUE(processUntil([&] { return m_bar->recordTime()->text() == QStringLiteral("00:00:02"); }));
    m_bar->stopRecordTime();
    // Stopped, it counts no more, however long the loop runs on.
    ASSERT_TRUE(runPast(1100));
    // The wait of 1100 ms outlasts a tick of one second, so a timer still running would have
    // changed the text.
    EXPECT_EQ(m_bar->recordTime()->text(), QStringLiteral("00:00:00"));
}

TEST_F(TopToolbarTest, TalkMarkPulsesCentredOnItsBackground)
{
    m_bar->placeOver(&m_cell);
    const QImage background(SkinImagePaths::file(QStringLiteral("vedio_bg_top.png")));
    // State 4 is talking: it starts the pulse, puts the background on the panel and shows the band
    // by itself. State 6, further down, takes all of that back except the band.
    invoke(m_bar, "refreshTalkState", 4);
    EXPECT_EQ(m_bar->talkState(), 4);
    EXPECT_TRUE(m_bar->talkMarkRunning());
    EXPECT_TRUE(m_bar->isVisible());
    EXPECT_TRUE(m_bar->talkMark()->isVisible());
    // The mark starts at 30 by 20, a size the pulse does not come back to; (640 - 30) / 2 = 305.
    EXPECT_EQ(m_bar->talkMark()->geometry(), QRect(305, 0, 30, 20));
    EXPECT_EQ(shownFile(*m_bar->talkMark()), QStringLiteral("video_talkback_3.png"));
    EXPECT_TRUE(m_bar->panel()->autoFillBackground());
    EXPECT_EQ(imageOf(m_bar->panel()->palette().brush(QPalette::Window)), argb(background));
    // The whole band catches the pointer while its background shows.
    EXPECT_EQ(m_bar->mask(), QRegion(0, 0, 640, 35));

    // Three sizes repeated twice, each centred on 320: 320 - 50 / 2 = 295, 320 - 70 / 2 = 285 and
    // 320 - 30 / 2 = 305. The top edge stays at 0, so the mark grows downwards.
    const QRect pulse[] = {{295, 0, 50, 25}, {285, 0, 70, 35}, {305, 0, 30, 15},
                           {295, 0, 50, 25}, {285, 0, 70, 35}, {305, 0, 30, 15}};
    for (const QRect& expected : pulse) {
        invoke(m_bar, "refreshTalkMark");
        EXPECT_EQ(m_bar->talkMark()->geometry(), expected);
        EXPECT_EQ(m_bar->talkMark()->x() + m_bar->talkMark()->width() / 2, 320);
    }
    // A second talking state keeps the pulse where it is.
    invoke(m_bar, "refreshTalkState", 4);
    invoke(m_bar, "refreshTalkMark");
    // Six steps make two full rounds, so the seventh is the first size again.
    EXPECT_EQ(m_bar->talkMark()->geometry(), pulse[0]);

    invoke(m_bar, "refreshTalkState", 6);
    EXPECT_EQ(m_bar->talkState(), 6);
    EXPECT_FALSE(m_bar->talkMarkRunning());
    EXPECT_TRUE(m_bar->talkMark()->isHidden());
    const QBrush transparent = m_bar->panel()->palette().brush(QPalette::Window);
    // The picture has to go from the brush altogether, since a texture would still be painted
    // whatever the colour's alpha.
    EXPECT_TRUE(transparent.texture().isNull());
    EXPECT_EQ(transparent.color().alpha(), 0);
    // Only the close button is left to catch the pointer.
    EXPECT_EQ(m_bar->mask(), QRegion(m_bar->closeButton()->geometry()));
}

TEST_F(TopToolbarTest, TalkPulseFollowsItsTimer)
{
    m_bar->placeOver(&m_cell);
    invoke(m_bar, "refreshTalkState", 4);
    // The second size of the round, so the timer has to fire at least twice.
    EXPECT_TRUE(processUntil([&] { return m_bar->talkMark()->geometry() == QRect(285, 0, 70, 35); }));
    m_bar->stopTalkMark();
    EXPECT_FALSE(m_bar->talkMarkRunning());
    // Stopping the mark directly hides it too, without a change of the talk state.
    EXPECT_TRUE(m_bar->talkMark()->isHidden());
}

TEST_F(TopToolbarTest, RecordStatesShowTheMarkAndTheClock)
{
    m_bar->placeOver(&m_cell);
    // The rows build on one another. State 1 shows nothing at first, but after state 2 it leaves
    // the mark and the clock as they are; state 0 hides both, yet the band stays visible.
    const struct {
        int state;
        bool shown;       // mark and clock afterwards
        bool barVisible;  // the toolbar afterwards
    } cases[] = {{1, false, false}, {2, true, true}, {1, true, true}, {0, false, true}, {2, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        invoke(m_bar, "refreshRecordState", c.state);
        EXPECT_EQ(m_bar->recordState(), c.state);
        EXPECT_EQ(!m_bar->recordMark()->isHidden(), c.shown);
        EXPECT_EQ(!m_bar->recordTime()->isHidden(), c.shown);
        EXPECT_EQ(m_bar->isVisible(), c.barVisible);
        // The shape follows the parts: the mark's corner catches the pointer just while the mark
        // is shown.
        EXPECT_EQ(m_bar->mask().contains(m_bar->recordMark()->geometry().topLeft()), c.shown);
        // Shown for the clock, the band shows no talk mark.
        EXPECT_TRUE(m_bar->talkMark()->isHidden());
    }
    EXPECT_EQ(shownFile(*m_bar->recordMark()), QStringLiteral("video_icon_recording.png"));
    EXPECT_EQ(m_bar->recordMark()->height(), 25);
}

// The record and talk states show the band themselves: over the cell where
// it is then, also when the cell moved while the band was hidden (the
// program's window placed after the grid was laid out).
TEST_F(TopToolbarTest, RecordAndTalkShowTheBandOverTheCellWhereItIs)
{
    m_bar->placeOver(&m_cell);
    const struct {
        const char* slot;
        int on;
        int off;
    } cases[] = {{"refreshRecordState", 2, 0}, {"refreshTalkState", 4, 0}};
    int step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        // Hidden first, so that the band is not on the screen to follow the cell and has to be
        // placed by the slot that shows it.
        m_bar->hide();
        ++step;
        // A different place for each row: 187,143 and then 224,166. A band left at the place of
        // the row before would be noticed.
        const QPoint to = kCell.topLeft() + QPoint(37 * step, 23 * step);
        m_cell.move(to);
        ASSERT_TRUE(Orvik::Test::eventually([&] {
            QCoreApplication::processEvents();
            // The window system carries out the move, so it is awaited; the slot below reads the
            // cell's position.
            return m_cell.mapToGlobal(QPoint(0, 0)) == to;
        }));
        invoke(m_bar, c.slot, c.on);
        EXPECT_TRUE(m_bar->isVisible());
        EXPECT_EQ(m_bar->geometry(), QRect(m_cell.mapToGlobal(QPoint(0, 0)), QSize(m_cell.width(), 35)));
        // Back to the idle state, so the next row shows the band for its own reason alone.
        invoke(m_bar, c.slot, c.off);
    }
}

// The stream state decides first: with 0 or 1 the panel and the close button show, with 2 or 5
// nothing does, whatever talk and record say. Talk state 4 and record state 2 then add their parts
// independently.
TEST_F(TopToolbarTest, RelayoutShowsWhatTheStatesAsk)
{
    m_bar->placeOver(&m_cell);
    const QSize close = QImage(SkinImagePaths::instance()->close(ImageNormal)).size();
    const struct {
        int stream;
        int talk;
        int record;
        bool panel, closeBtn, talkMark, recordParts;
    } cases[] = {
        {5, 0, 0, false, false, false, false}, {0, 0, 0, true, true, false, false},
        {1, 4, 0, true, true, true, false},    {1, 0, 2, true, true, false, true},
        {1, 4, 2, true, true, true, true},     {2, 4, 2, false, false, false, false},
        {5, 4, 2, false, false, false, false}, {1, 6, 0, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stream " << c.stream << " talk " << c.talk << " record " << c.record);
        // These two slots may show parts and the band by themselves. The relayout comes last and
        // has to settle the result for the stream state.
        invoke(m_bar, "refreshTalkState", c.talk);
        invoke(m_bar, "refreshRecordState", c.record);
        m_bar->setStreamState(c.stream);
        m_bar->relayout();
        // isVisibleTo asks whether a part would show if the toolbar did, so the answer does not
        // depend on the band being on the screen.
        EXPECT_EQ(m_bar->panel()->isVisibleTo(m_bar), c.panel);
        EXPECT_EQ(m_bar->closeButton()->isVisibleTo(m_bar), c.closeBtn);
        EXPECT_EQ(m_bar->talkMark()->isVisibleTo(m_bar), c.talkMark);
        EXPECT_EQ(m_bar->recordMark()->isVisibleTo(m_bar), c.recordParts);
        EXPECT_EQ(m_bar->recordTime()->isVisibleTo(m_bar), c.recordParts);
        EXPECT_FALSE(m_bar->statusStrip()->isVisibleTo(m_bar));
        QRegion expected;
        if (c.panel) {
            EXPECT_EQ(m_bar->panel()->geometry(), QRect(0, 0, 640, 35));
            EXPECT_EQ(m_bar->closeButton()->geometry(), QRect(QPoint(605, 0), close));
            // The relayout gives the mark its full box of 60 by 35 even when it is hidden; the
            // smaller sizes belong to the pulse.
            EXPECT_EQ(m_bar->talkMark()->geometry(), QRect(290, 0, 60, 35));
            EXPECT_EQ(m_bar->recordMark()->pos(), QPoint(290, 0));
            EXPECT_EQ(m_bar->recordTime()->pos(), QPoint(298, 0));
            // While talking, the background fills the band and the whole of it is in the shape.
            // Otherwise the shape is put together from the parts shown, so the clicks between them
            // go to the cell.
            expected = c.talk == 4 ? QRegion(0, 0, 640, 35) : QRegion(m_bar->closeButton()->geometry());
            if (c.recordParts) {
                expected += m_bar->recordMark()->geometry();
                expected += m_bar->recordTime()->geometry();
            }
            EXPECT_EQ(m_bar->mask(), expected);
        } else {
            // Nothing catches the pointer.
            EXPECT_EQ(m_bar->mask() & m_bar->rect(), QRegion());
        }
    }
    // The cell shows and hides the close button itself: the shape follows.
    m_bar->setStreamState(1);
    invoke(m_bar, "refreshTalkState", 0);
    invoke(m_bar, "refreshRecordState", 0);
    m_bar->relayout();
    // Taken while the button is laid out, so both checks look at the same point.
    const QPoint closeMiddle = m_bar->closeButton()->geometry().center();
    m_bar->closeButton()->hide();
    // Neither a relayout nor a turn of the event loop lies between, so the shape has to change
    // with the button's own hiding and showing.
    EXPECT_FALSE(m_bar->mask().contains(closeMiddle));
    m_bar->closeButton()->show();
    EXPECT_TRUE(m_bar->mask().contains(closeMiddle));
}

TEST_F(TopToolbarTest, PlaceOverTakesTheTargetsTopEdge)
{
    // Offset within the cell, so the band must use the target's screen position and not its
    // position in the parent: 150 + 50 = 200 and 120 + 40 = 160.
    QWidget inner(&m_cell);
    inner.setGeometry(50, 40, 300, 200);
    inner.show();
    QWidget wide(&m_cell);
    wide.setGeometry(0, 0, 1001, 290);
    // The order matters: the null target keeps the place of the row before it. The odd width shows
    // the rounding, (1001 - 60) / 2 = 470, and the close button always starts 35 from the right
    // edge. A target wider than the cell is not clipped to it.
    const struct {
        QWidget* target;
        QRect bar;
        int closeX;
        int talkX;
    } cases[] = {
        {&m_cell, {150, 120, 640, 35}, 605, 290},
        {&inner, {200, 160, 300, 35}, 265, 120},
        {&wide, {150, 120, 1001, 35}, 966, 470},
        {nullptr, {150, 120, 1001, 35}, 966, 470},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bar.width());
        m_bar->placeOver(c.target);
        EXPECT_EQ(m_bar->geometry(), c.bar);
        EXPECT_EQ(m_bar->panel()->geometry(), QRect(QPoint(0, 0), c.bar.size()));
        EXPECT_EQ(m_bar->closeButton()->x(), c.closeX);
        EXPECT_EQ(m_bar->closeButton()->y(), 0);
        EXPECT_EQ(m_bar->talkMark()->geometry(), QRect(c.talkX, 0, 60, 35));
        EXPECT_EQ(m_bar->statusStrip()->pos(), QPoint(0, 0));
        EXPECT_EQ(m_bar->statusStrip()->height(), 23);
        EXPECT_TRUE(m_bar->statusStrip()->isHidden());
    }
    // Shown, the window lies where it was put.
    showPlaying();
    // The band has come back from the width of 1001 to the cell's 640.
    EXPECT_EQ(m_bar->geometry(), QRect(150, 120, 640, 35));
    EXPECT_EQ(m_bar->closeButton()->mapToGlobal(QPoint(0, 0)), QPoint(150 + 605, 120));
}

TEST_F(TopToolbarTest, StatusMarksStayInTheirRowAndHidden)
{
    // The row is found by its type; its indexes tell the order of the marks.
    auto* row = m_bar->statusStrip()->findChild<QHBoxLayout*>();
    ASSERT_NE(row, nullptr);
    auto* share = m_bar->findChild<qShareLbl*>();
    auto* alarm = m_bar->findChild<qAlarmLbl*>();
    auto* ptz = m_bar->findChild<qPtzLbl*>();
    ASSERT_TRUE(share && alarm && ptz);
    EXPECT_EQ(row->indexOf(share), 0);
    EXPECT_EQ(row->indexOf(alarm), 1);
    EXPECT_EQ(row->indexOf(ptz), 2);
    const struct {
        QLabel* mark;
        const char* file;
    } marks[] = {{share, "icon_share_in_n.png"}, {alarm, "nvrlist_icon_alarmplan.png"},
                 {ptz, "video_cloudterrace_ing.png"}};
    for (const auto& m : marks) {
        SCOPED_TRACE(m.file);
        EXPECT_EQ(shownFile(*m.mark), QString::fromLatin1(m.file));
        // The minimum size keeps the layout from squeezing a mark below its picture.
        EXPECT_EQ(m.mark->minimumSize(), m.mark->pixmap(Qt::ReturnByValue).size());
        EXPECT_TRUE(m.mark->isHidden());
    }
    m_bar->removeMark(share);
    // -1 means that the label is no longer in the layout.
    EXPECT_EQ(row->indexOf(share), -1);
    m_bar->addMark(share);
    m_bar->addMark(share);
    // With share gone, the other two moved up to 0 and 1, so it is appended at 2. The second
    // addMark put in no duplicate, hence the count of 3.
    EXPECT_EQ(row->indexOf(share), 2);
    EXPECT_EQ(row->count(), 3);
    // Nothing but its own marks goes into the row.
    QLabel stranger;
    m_bar->addMark(&stranger);
    EXPECT_EQ(row->count(), 3);
    // Putting a mark into the row does not show it.
    EXPECT_TRUE(share->isHidden());
    EXPECT_TRUE(m_bar->statusStrip()->isHidden());
}

TEST_F(TopToolbarTest, PointerEnteringAndLeaving)
{
    QSignalSpy entered(m_bar, &qTopToolbar::sgnMouseEnter);
    QSignalSpy left(m_bar, &qTopToolbar::sgnMouseLeave);
    QEventCounter counter(m_bar);
    const struct {
        const char* name;
        int talk;
        // A function and not a point, because the position is known only after showPlaying has
        // laid the band out.
        std::function<QPoint()> onBar;
    } cases[] = {
        {"on the close button", 0, [&] { return closeCentre(); }},
        // While talking the whole band takes the pointer, close button
        // hidden or not.
        {"on the talk background", 4, [&] { return inCell(100, 10); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        invoke(m_bar, "refreshTalkState", c.talk);
        showPlaying();
        if (c.talk == 4) {
            // Hidden beforehand, so that the check after entering proves that the enter event
            // brings it back.
            m_bar->closeButton()->hide();
        }
        // Below the band, which is 35 high. The pointer has to start outside, or moving onto the
        // bar would raise no enter event.
        movePointer(inCell(300, 200));
        const int enters = entered.count();
        ASSERT_TRUE(actUntil([&] { movePointer(c.onBar()); }, counter, QEvent::Enter));
        // One signal for one entry.
        EXPECT_EQ(entered.count(), enters + 1);
        EXPECT_TRUE(m_bar->closeButton()->isVisible());
        const int leaves = left.count();
        ASSERT_TRUE(actUntil([&] { movePointer(inCell(300, 200)); }, counter, QEvent::Leave));
        EXPECT_EQ(left.count(), leaves + 1);
        EXPECT_TRUE(m_bar->closeButton()->isHidden());
        // While talking the shape is the whole band, with or without the button, so the check
        // makes sense for the other case alone.
        if (c.talk != 4) {
            EXPECT_FALSE(m_bar->mask().contains(m_bar->closeButton()->geometry().center()));
        }
    }
}

TEST_F(TopToolbarTest, CloseButtonClosesAndRightClickShowsNothing)
{
    // Talking puts the whole band into the shape; otherwise a click at 100,10 would go to the
    // cell.
    invoke(m_bar, "refreshTalkState", 4);
    showPlaying();
    QSignalSpy closed(m_bar, &qTopToolbar::sgnCloseVideo);
    QEventCounter bar(m_bar);
    QEventCounter cell(&m_cell);
    // A context menu would be a further visible top-level window, so comparing the lists before
    // and after the click shows that none opened.
    const auto visibleWindows = [] {
        QWidgetList shown;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible()) {
                shown << w;
            }
        }
        return shown;
    };
    const QWidgetList before = visibleWindows();
    // On the talk background, beside the close button.
    movePointer(inCell(100, 10));
    ASSERT_TRUE(actUntil([] { xdotool(QStringLiteral("click 3")); }, bar, QEvent::ContextMenu));
    EXPECT_EQ(visibleWindows(), before);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    // The toolbar keeps the event and does not pass it on to the cell.
    EXPECT_EQ(cell.count(QEvent::ContextMenu), 0);
    EXPECT_EQ(closed.count(), 0);

    QEventCounter button(m_bar->closeButton());
    movePointer(closeCentre());
    // A right click on the close button closes nothing either.
    ASSERT_TRUE(actUntil([] { xdotool(QStringLiteral("click 3")); }, button, QEvent::MouseButtonRelease));
    EXPECT_EQ(closed.count(), 0);
    // The releases of the right button are counted as well and have to be taken off below.
    const int rightReleases = button.count(QEvent::MouseButtonRelease);
    ASSERT_TRUE(actUntil([] { xdotool(QStringLiteral("click 1")); }, button, QEvent::MouseButtonRelease));
    // More than one left click may have been needed, so the signals are compared with the number
    // of left releases: one each.
    EXPECT_EQ(closed.count(), button.count(QEvent::MouseButtonRelease) - rightReleases);
    EXPECT_GE(closed.count(), 1);
    EXPECT_EQ(cell.count(QEvent::MouseButtonPress), 0);
}

// The band's transparent parts are cut from the window: a click or a double
// click there lands on the cell, one on the close button does not.
TEST_F(TopToolbarTest, ClicksBesideThePartsReachTheCell)
{
    showPlaying();
    // The shape now has three parts: the close button from 605, the record mark from 290 and the
    // clock from 298 to 377.
    m_bar->startRecordTime();
    QEventCounter cell(&m_cell);
    QEventCounter bar(m_bar);
    // Points inside the band but outside the parts: left of the mark, just left of the close
    // button at 605, the corner, and the band's last row to the right of the clock.
    const QPoint beside[] = {inCell(100, 10), inCell(600, 30), inCell(0, 0), inCell(400, 34)};
    for (const QPoint& point : beside) {
        SCOPED_TRACE(testing::Message() << point.x() << "," << point.y());
        movePointer(point);
        ASSERT_TRUE(actUntil([] { xdotool(QStringLiteral("click 1")); }, cell, QEvent::MouseButtonPress));
    }
    movePointer(inCell(100, 10));
    // The two clicks are 80 ms apart, close enough for Qt to join them into a double click.
    ASSERT_TRUE(actUntil([] { xdotool(QStringLiteral("click --repeat 2 --delay 80 1")); }, cell,
                         QEvent::MouseButtonDblClick));
    EXPECT_EQ(bar.count(QEvent::MouseButtonPress), 0);

    // The clock is part of the band: a click there stays on the toolbar.
    movePointer(m_bar->recordTime()->mapToGlobal(QPoint(5, 5)));
    ASSERT_TRUE(actUntil([] { xdotool(QStringLiteral("click 1")); }, bar, QEvent::MouseButtonPress));
    // Taken after the clicks beside the parts, so that the last check covers just the clicks on
    // the close button.
    const int cellPresses = cell.count(QEvent::MouseButtonPress);
    QSignalSpy closed(m_bar, &qTopToolbar::sgnCloseVideo);
    QEventCounter button(m_bar->closeButton());
    movePointer(closeCentre());
    // A right click on the close button closes nothing either.
    ASSERT_TRUE(actUntil([] { xdotool(QStringLiteral("click 3")); }, button, QEvent::MouseButtonRelease));
    EXPECT_EQ(closed.count(), 0);
    const int rightReleases = button.count(QEvent::MouseButtonRelease);
    ASSERT_TRUE(actUntil([] { xdotool(QStringLiteral("click 1")); }, button, QEvent::MouseButtonRelease));
    EXPECT_EQ(closed.count(), button.count(QEvent::MouseButtonRelease) - rightReleases);
    EXPECT_EQ(cell.count(QEvent::MouseButtonPress), cellPresses);
}

// With a compositor the cell shows through the band beside the parts; the
// close button and, while talking, the band's background show themselves.
TEST_F(TopToolbarTest, CellShowsThroughWithACompositor)
{
    // Started before the band is shown. That the process runs does not mean it already composes
    // the screen, so the pixels are polled.
    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), QStringList());
    ASSERT_TRUE(compositor.waitForStarted(60000));
    showPlaying();
    m_bar->startRecordTime();
    const QRect band(kCell.topLeft(), QSize(640, 35));
    // The corner's colour stands for the whole picture, which needs pictures of one flat colour;
    // the mark's colour is taken the same way.
    const QRgb closeColour = QImage(SkinImagePaths::instance()->close(ImageNormal)).pixel(0, 0);
    const QPoint close = m_bar->closeButton()->geometry().center();
    // Inside the shape, right of the clock's text: the window's own clear
    // pixels, which only a compositor shows as the cell.
    const QPoint clockEnd = m_bar->recordTime()->geometry().bottomRight() - QPoint(1, 1);
    // The clock covers 298 to 377 by 0 to 24, so this is the point 376,23. It has to be in the
    // shape, or the cell would be seen there without a compositor too.
    ASSERT_TRUE(m_bar->mask().contains(clockEnd));
    const QRgb markColour = QImage(SkinImagePaths::instance()->recordMark()).pixel(0, 0);
    const QPoint mark = m_bar->recordMark()->pos() + QPoint(1, 1);
    EXPECT_TRUE(processUntil([&] {
        const QImage shot = screenArea(band, QStringLiteral("toolbar-composited"));
        // The points 100,10 and 0,34 are cut out of the window and have to match the cell exactly.
        // Those inside the shape are blended and get a tolerance of 2.
        return shot.pixel(100, 10) == kCellColour && shot.pixel(0, 34) == kCellColour &&
               near(shot.pixel(clockEnd), kCellColour, 2) && near(shot.pixel(close), closeColour, 2) &&
               near(shot.pixel(mark), markColour, 2);
    }));
    // The same point at 100,10 now belongs to the band and turns to the talk colour, while the
    // close button stays on top.
    invoke(m_bar, "refreshTalkState", 4);
    EXPECT_TRUE(processUntil([&] {
        const QImage shot = screenArea(band, QStringLiteral("toolbar-talking"));
        return near(shot.pixel(100, 10), kTalkBackgroundColour, 2) && near(shot.pixel(close), closeColour, 2);
    }));
    invoke(m_bar, "refreshTalkState", 6);
    EXPECT_TRUE(processUntil([&] {
        // Exact again, since the point has been cut out of the window once more.
        return screenArea(band, QStringLiteral("toolbar-talk-ended")).pixel(100, 10) == kCellColour;
    }));
    // Ended and waited for, so that later tests find the screen without a compositor.
    compositor.terminate();
    compositor.waitForFinished(60000);
}

// Inside a real cell: the cell's state signals arrive queued, and the close
// button closes the cell's video.
TEST(TopToolbarInCell, CellSignalsAndClose)
{
    // Before the container, since its cell brings its own toolbar that needs these files.
    drawBackgrounds();
    SWM::QSmartWnd container;
    container.setWindowFlags(Qt::FramelessWindowHint);
    container.setGeometry(100, 100, 642, 482);
    // One cell is enough; 0 is the result of a successful split.
    ASSERT_EQ(container.setSplitCount(1, true), 0);
    container.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&container));
    SWM::QSmartPlayMgr* cell = cellAt(container, 0);
    ASSERT_NE(cell, nullptr);
    qTopToolbar* bar = cell->topToolbar();
    ASSERT_NE(bar, nullptr);

    // Two ways to each state: the cell's setter, and its signal emitted directly. The rows run on
    // the same toolbar, so each also expects the other state as the row before left it, such as
    // talk 6 during both record rows.
    const struct {
        const char* name;
        std::function<void()> raise;
        int talk;
        int record;
    } cases[] = {
        {"talk", [&] { cell->setTalkState(4); }, 4, 0},
        {"toolbar talk", [&] { emit cell->sgnRefreshToolbarTalkState(6); }, 6, 0},
        {"record", [&] { cell->setRecordState(2); }, 6, 2},
        {"toolbar record", [&] { emit cell->sgnRefreshToolbarRecordState(0); }, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before raising, to be compared right after it while the queued call is still
        // waiting.
        const int talk = bar->talkState();
        const int record = bar->recordState();
        c.raise();
        // Queued: nothing changes before the event loop runs.
        EXPECT_EQ(bar->talkState(), talk);
        EXPECT_EQ(bar->recordState(), record);
        EXPECT_TRUE(processUntil([&] { return bar->talkState() == c.talk && bar->recordState() == c.record; }));
    }

    QSignalSpy closed(cell, &SWM::QSmartPlayMgr::sgnCloseVideo);
    // The steps of the fixture's showPlaying, written out because this test has a real cell and no
    // fixture.
    bar->placeOver(cell);
    bar->setStreamState(1);
    bar->relayout();
    bar->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bar));
    movePointer(bar->closeButton()->mapToGlobal(bar->closeButton()->rect().center()));
    QEventCounter button(bar->closeButton());
    // Clicks until a release reaches the button, for the same reason as in actUntil: the new shape
    // may get to the server after the first click.
    EXPECT_TRUE(Orvik::Test::eventually(
        [&] {
            const int before = button.count(QEvent::MouseButtonRelease);
            xdotool(QStringLiteral("click 1"));
            return Orvik::Test::eventually(
                [&] {
                    QCoreApplication::processEvents();
                    return button.count(QEvent::MouseButtonRelease) > before;
                },
                2000);
        },
        60000));
    // The signal comes from the cell and not the toolbar, so it is awaited, and there may be more
    // than one if several clicks landed.
    ASSERT_TRUE(processUntil([&] { return closed.count() >= 1; }));
    // The signal's first argument names the cell by its window index.
    EXPECT_EQ(closed.first().at(0).toInt(), cell->windowIndex());
}

} // namespace
