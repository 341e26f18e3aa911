// The toast over a cell on a virtual display: the box sized and centred by
// the measured text, the picture forms, the auto-close timer, suspension,
// following the target, clicks beside the box reaching the cell and clicks
// on the picture closing it (xdotool), and the cell showing through with a
// compositor running.
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "window/widgets/ReplayLbl.h"
#include "window/widgets/Toast.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/DecorationTestSupport.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QDecorationEnvironment);

// The cell is filled with this one colour, so a screen pixel equal to it shows that the cell is
// seen at that spot and not the toast.
const QRgb kCellColour = qRgb(0x2E, 0x86, 0xC1);

// A plain frameless widget stands in for the cell and the toast is made over it. The toast's inner
// parts are looked up among its children, so the checks can compare their geometry with the
// measured text and pictures.
class ToastTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a frame the geometry set below is the drawn area itself, so cell coordinates map
        // to the screen with no border to allow for.
        m_cell.setWindowFlags(Qt::FramelessWindowHint);
        QPalette palette;
        palette.setColor(QPalette::All, QPalette::Window, QColor(kCellColour));
        m_cell.setPalette(palette);
        m_cell.setAutoFillBackground(true);
        m_cell.setGeometry(150, 120, 400, 300);
        m_cell.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_cell));
        // Parked outside the cell, which starts at 150,120, so that a later move onto a part
        // produces a real enter event.
        movePointer(QPoint(5, 5));
        m_toast = new qToast(&m_cell);
        m_text = findLabel(false);
        // The cast holds because findLabel(true) returns just labels that passed the qobject_cast;
        // a null stays null and is caught below.
        m_picture = static_cast<qReplayLbl*>(findLabel(true));
        ASSERT_NE(m_text, nullptr);
        ASSERT_NE(m_picture, nullptr);
        // The box has no accessor used here; it is found as the parent the text and the picture
        // share, which the last assertion confirms.
        m_box = m_text->parentWidget();
        ASSERT_EQ(m_picture->parentWidget(), m_box);
    }
    // The toast goes while the cell, a member of the fixture, still exists. The box, text and
    // picture pointers die with it.
    void TearDown() override { delete m_toast; }

    // Tells the two labels apart by type: the picture is the one that is a qReplayLbl. Gives null
    // when there is none, so callers have to check.
    QLabel* findLabel(bool picture) const
    {
        // findChildren searches the whole tree below the toast, which is needed because the labels
        // are children of the box and not of the toast.
        for (QLabel* label : m_toast->findChildren<QLabel*>()) {
            if ((qobject_cast<qReplayLbl*>(label) != nullptr) == picture) {
                return label;
            }
        }
        return nullptr;
    }

    // In screen coordinates, to be compared with the toast's own geometry and used as the area of
    // the screenshots.
    QRect cellOnScreen() const { return QRect(m_cell.mapToGlobal(QPoint(0, 0)), m_cell.size()); }
    QPoint boxCentre() const { return m_box->mapToGlobal(m_box->rect().center()); }

    // Clicks through the X server where the pointer is.
    void click()
    {
        xdotool(QStringLiteral("click 1"));
    }

    // Clicks until one reaches the widget: the window's new shape reaches
    // the server with the next flush of the UI thread, which may come after
    // xdotool's click.
    bool clickReaches(QEventCounter& widget)
    {
        // Each click gets two seconds to arrive before the next one is sent, for a minute in all.
        // More than one click may therefore land, so callers should not expect an exact count
        // afterwards.
        return Orvik::Test::eventually(
            [&] {
                // Read anew before each click, so that presses seen earlier do not pass for this
                // one.
                const int before = widget.count(QEvent::MouseButtonPress);
                click();
                return Orvik::Test::eventually(
                    [&] {
                        // The test runs on the UI thread, so the press is delivered only if the
                        // waiting itself processes events.
                        QCoreApplication::processEvents();
                        return widget.count(QEvent::MouseButtonPress) > before;
                    },
                    2000);
            },
            60000);
    }

    QWidget m_cell;
    // Made in SetUp and deleted in TearDown; the three pointers below refer to its children and
    // own nothing.
    qToast* m_toast = nullptr;
    QWidget* m_box = nullptr;
    QLabel* m_text = nullptr;
    qReplayLbl* m_picture = nullptr;
};

TEST_F(ToastTest, TextBoxSizedByTheMeasuredTextAndCentred)
{
    EXPECT_TRUE(m_toast->isClosed());
    // The modes seen in these tests are 0 before the first show, 1 for a text alone, 2 for a
    // picture alone and 3 for a picture with a text.
    EXPECT_EQ(m_toast->mode(), 0);
    EXPECT_EQ(m_text->font().family(), QStringLiteral("Microsoft YaHei"));
    EXPECT_EQ(m_text->font().pointSize(), 9);
    // From a single narrow letter to mixed scripts, shown one after another on the same toast, so
    // the box has to grow and shrink from the size the text before left it.
    const QString texts[] = {QStringLiteral("i"), QStringLiteral("Camera 12 went offline"),
                             QStringLiteral("抓图成功"), QStringLiteral("请求超时, 点击重试")};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        // A time of -1 leaves the toast open until it is closed or shown anew.
        m_toast->showText(text, -1);
        // The window's own font measures the text.
        const QSize s = QFontMetrics(m_toast->font()).size(0, text);
        // Ten pixels of margin on each side of the text. The halves below are whole-number
        // divisions, so with an odd remainder the spare pixel falls to the right or the bottom.
        const QSize box(s.width() + 20, s.height() + 20);
        EXPECT_EQ(m_toast->geometry(), cellOnScreen());
        EXPECT_EQ(m_box->geometry(), QRect(QPoint((400 - box.width()) / 2, (300 - box.height()) / 2), box));
        EXPECT_EQ(m_text->geometry(), QRect(QPoint(10, 10), s));
        EXPECT_EQ(m_text->text(), text);
        EXPECT_EQ(m_toast->text(), text);
        EXPECT_EQ(m_text->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
        EXPECT_TRUE(m_box->isVisible());
        EXPECT_TRUE(m_text->isVisible());
        EXPECT_FALSE(m_picture->isVisible());
        EXPECT_FALSE(m_toast->isClosed());
        EXPECT_EQ(m_toast->mode(), 1);
    }
    // The box is opaque black behind a text alone; beside it the cell shows
    // through, the window being cut to the box.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_toast));
    // Turned into cell coordinates, because pixel 0,0 of the screenshot is the cell's top left
    // corner.
    const QRect box(m_box->mapToGlobal(QPoint(0, 0)) - cellOnScreen().topLeft(), m_box->size());
    EXPECT_TRUE(processUntil([&] {
        const QImage shot = screenArea(cellOnScreen(), QStringLiteral("toast-text"));
        // QRect::right() and bottom() name the last pixel inside, so right() + 1 is the first
        // column beside the box. Together the points pin the box's edges to the pixel.
        return shot.pixel(0, 0) == kCellColour && shot.pixel(box.left() - 1, box.top()) == kCellColour &&
               shot.pixel(box.right() + 1, box.bottom()) == kCellColour && shot.pixel(box.topLeft()) == qRgb(0, 0, 0) &&
               shot.pixel(box.bottomRight()) == qRgb(0, 0, 0);
    }));
}

// A worked case with fixed numbers: 100 + 20 by 14 + 20 gives 120 by 34, placed at (400 - 120) / 2
// = 140 and (300 - 34) / 2 = 133.
TEST_F(ToastTest, TextOfHundredByFourteenGivesABoxOf120By34)
{
    // A font and a text that measure 100 by 14 in the window's font.
    QFont font(QStringLiteral("Arial"));
    // A size in pixels does not depend on the screen's resolution, as one in points would.
    font.setPixelSize(12);
    m_toast->setFont(font);
    const QFontMetrics metrics(font);
    QString text;
    // Tries up to 40 wide letters, each with up to 119 narrow ones, so that the narrow ones make
    // up the width still lacking. Both loops end as soon as a candidate fits, because text is then
    // no longer empty.
    for (int wide = 0; wide < 40 && text.isEmpty(); ++wide) {
        for (int narrow = 0; narrow < 120 && text.isEmpty(); ++narrow) {
            const QString candidate = QString(wide, QLatin1Char('m')) + QString(narrow, QLatin1Char('i'));
            if (metrics.size(0, candidate) == QSize(100, 14)) {
                text = candidate;
            }
        }
    }
    // Which font really answers for the name depends on the machine, so the message gives the
    // family found when nothing measures 100 by 14.
    ASSERT_FALSE(text.isEmpty()) << "no text of 100 by 14 in " << QFontInfo(font).family().toStdString();
    m_toast->showText(text, -1);
    EXPECT_EQ(m_box->geometry(), QRect(140, 133, 120, 34));
    EXPECT_EQ(m_text->geometry(), QRect(10, 10, 100, 14));
}

// With a picture the box has no margins: it is as wide as the wider part and as high as picture,
// text and a gap of 18 together. The picture alone makes the box its own size.
TEST_F(ToastTest, TextUnderThePictureAndPictureAlone)
{
    const QString text = QStringLiteral("请求超时, 点击重试");
    const struct {
        int kind;
        const char* file;
    } kinds[] = {{0, "video_refresh_n.png"}, {1, "video_replay_n.png"}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.file);
        m_toast->showTextWithButton(text, k.kind, true, -1);
        const QSize p = QImage(SkinImagePaths::file(QLatin1String(k.file))).size();
        const QSize s = QFontMetrics(m_toast->font()).size(0, text);
        // The narrower part is centred under or over the wider one. With a text 140 wide and a
        // picture 60 wide, the box is 140, the picture starts at 40 and the text at 0.
        const int w = std::max(s.width(), p.width());
        const int h = p.height() + s.height() + 18;
        EXPECT_EQ(shownFile(*m_picture), QLatin1String(k.file));
        EXPECT_EQ(m_box->geometry(), QRect((400 - w) / 2, (300 - h) / 2, w, h));
        EXPECT_EQ(m_picture->geometry(), QRect((w - p.width()) / 2, 0, p.width(), p.height()));
        EXPECT_EQ(m_text->geometry(), QRect((w - s.width()) / 2, p.height() + 18, s.width(), s.height()));
        EXPECT_TRUE(m_text->isVisible());
        EXPECT_TRUE(m_picture->isVisible());
        EXPECT_EQ(m_toast->mode(), 3);
        // Nearly clear while a picture is shown; showing a text alone has to bring back the full
        // 255, which the end of this test checks.
        EXPECT_EQ(m_box->palette().color(QPalette::Window), QColor(0, 0, 0, 1));
    }
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_toast));
    // For a look; the box behind the picture is clear only with a compositor.
    const QRect replay(m_picture->mapToGlobal(QPoint(0, 0)) - cellOnScreen().topLeft(), m_picture->size());
    // The loop ended with kind 1, so the replay picture is on the screen. Its centre is compared
    // with the file's corner pixel, which needs a picture of one flat colour.
    EXPECT_TRUE(processUntil([&] {
        return screenArea(cellOnScreen(), QStringLiteral("toast-replay")).pixel(replay.center()) ==
               QImage(SkinImagePaths::instance()->replay(ImageNormal)).pixel(0, 0);
    }));
    const QString frame = SkinImagePaths::file(QStringLiteral("video_loading_1.png"));
    // Follows a show with text, so the text label must be hidden again and the box shrink to the
    // bare picture.
    m_toast->showImage(frame, false, -1);
    const QSize p = QImage(frame).size();
    EXPECT_EQ(m_box->geometry(), QRect(QPoint((400 - p.width()) / 2, (300 - p.height()) / 2), p));
    EXPECT_EQ(m_picture->geometry(), QRect(QPoint(0, 0), p));
    EXPECT_EQ(shownFile(*m_picture), QStringLiteral("video_loading_1.png"));
    EXPECT_FALSE(m_text->isVisible());
    EXPECT_EQ(m_toast->mode(), 2);
    m_toast->showText(text, -1);
    EXPECT_EQ(m_box->palette().color(QPalette::Window), QColor(0, 0, 0, 255));
}

TEST_F(ToastTest, ClosesAfterItsTimeOrStays)
{
    // Started before the show, so the time measured takes in the whole run of the close timer.
    QElapsedTimer elapsed;
    elapsed.start();
    m_toast->showText(QStringLiteral("抓图成功"), 2000);
    ASSERT_TRUE(processUntil([&] { return m_toast->isClosed(); }));
    EXPECT_GE(elapsed.elapsed(), 2000);
    EXPECT_FALSE(m_box->isVisible());
    EXPECT_FALSE(m_text->isVisible());
    // Only the parts go; the window stays.
    EXPECT_TRUE(m_toast->isVisible());

    // A later show of -1 stops the timer of the one before.
    m_toast->showText(QStringLiteral("抓图成功"), 2000);
    m_toast->showText(QStringLiteral("请求超时"), -1);
    // Longer than the 2000 of the first show: had its timer survived the second one, the toast
    // would be closed by now.
    ASSERT_TRUE(runPast(2100));
    EXPECT_FALSE(m_toast->isClosed());
    EXPECT_TRUE(m_box->isVisible());
    EXPECT_EQ(m_toast->text(), QStringLiteral("请求超时"));

    // Closing by hand hides the parts at once, with no timer involved.
    m_toast->closeToast();
    EXPECT_TRUE(m_toast->isClosed());
    EXPECT_FALSE(m_box->isVisible());
    // Shown parts need an open toast.
    m_toast->setPartsVisible(true);
    EXPECT_FALSE(m_box->isVisible());
}

// While suspended, a show still takes the new text and opens the toast; just the parts stay hidden
// until the owner resumes it.
TEST_F(ToastTest, ShowWhileSuspendedWaitsForTheResume)
{
    m_toast->showText(QStringLiteral("对讲结束"), -1);
    // As the owner suspends it.
    m_toast->setSuspended(true);
    // The flag holds back later shows; the parts already on the screen are hidden by this separate
    // call.
    m_toast->setPartsVisible(false);
    EXPECT_TRUE(m_toast->isSuspended());
    m_toast->showText(QStringLiteral("打开对讲超时"), -1);
    EXPECT_EQ(m_toast->text(), QStringLiteral("打开对讲超时"));
    EXPECT_FALSE(m_toast->isClosed());
    EXPECT_FALSE(m_box->isVisible());
    // Asking for the parts is not enough while the flag is set.
    m_toast->setPartsVisible(true);
    EXPECT_FALSE(m_box->isVisible());
    // As the owner resumes it.
    m_toast->setSuspended(false);
    // The flag is cleared first, since setPartsVisible(true) has no effect under it, and the toast
    // is placed before its parts appear so that they do not show at an old position.
    m_toast->followTarget();
    m_toast->setPartsVisible(true);
    EXPECT_TRUE(m_box->isVisible());
    EXPECT_TRUE(m_text->isVisible());
    EXPECT_EQ(m_text->text(), QStringLiteral("打开对讲超时"));
}

TEST_F(ToastTest, FollowsTheTargetOnlyWhenItMoved)
{
    m_toast->showText(QStringLiteral("抓图失败"), -1);
    ASSERT_EQ(m_toast->geometry(), cellOnScreen());
    const QRect box = m_box->geometry();
    // Unmoved: the toast is left where it is.
    m_toast->move(10, 10);
    // The toast was pushed away by hand while the cell stood still. Neither call brings it back,
    // so the trigger is a change of the target and not the toast's own position.
    m_toast->followTarget();
    m_toast->slotMoveTimeout();
    EXPECT_EQ(m_toast->pos(), QPoint(10, 10));

    m_cell.setGeometry(220, 160, 300, 200);
    // The move goes through the window system, so the new position is awaited before the toast is
    // asked to follow.
    ASSERT_TRUE(processUntil([&] { return m_cell.mapToGlobal(QPoint(0, 0)) == QPoint(220, 160); }));
    m_toast->slotMoveTimeout();
    EXPECT_EQ(m_toast->geometry(), QRect(220, 160, 300, 200));
    // The box keeps its size and is centred anew in the smaller area of 300 by 200.
    EXPECT_EQ(m_box->geometry(),
              QRect(QPoint((300 - box.width()) / 2, (200 - box.height()) / 2), box.size()));

    // Closed or suspended, the move timer leaves it.
    m_cell.move(240, 180);
    ASSERT_TRUE(processUntil([&] { return m_cell.mapToGlobal(QPoint(0, 0)) == QPoint(240, 180); }));
    m_toast->closeToast();
    m_toast->slotMoveTimeout();
    // Still where the cell was before its last move to 240,180.
    EXPECT_EQ(m_toast->pos(), QPoint(220, 160));
}

TEST_F(ToastTest, ClickBesideTheBoxReachesTheCell)
{
    m_toast->showText(QStringLiteral("抓图成功"), -1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_toast));
    QEventCounter cell(&m_cell);
    QEventCounter toast(m_toast);
    // Well clear of the box, which sits in the middle of the 400 by 300 cell.
    movePointer(m_cell.mapToGlobal(QPoint(20, 20)));
    ASSERT_TRUE(clickReaches(cell));
    EXPECT_EQ(toast.count(QEvent::MouseButtonPress), 0);

    // On the box the toast takes it; with the parts hidden nothing is left
    // of the window.
    movePointer(boxCentre());
    ASSERT_TRUE(clickReaches(toast));
    m_toast->closeToast();
    // The pointer has not moved from the middle of the box: the same spot that gave the toast its
    // click now gives it to the cell.
    ASSERT_TRUE(clickReaches(cell));
    movePointer(QPoint(5, 5));
}

// The file shown follows the pointer: the p picture on entering, the h picture while pressed. The
// release closes the toast and emits the signal.
TEST_F(ToastTest, ClickOnTheClickablePictureClosesAndReportsOnce)
{
    QSignalSpy clicked(m_toast, &qToast::sgnBtnClicked);
    QEventCounter picture(m_picture);
    m_toast->showTextWithButton(QStringLiteral("请求超时, 点击重试"), 0, true, -1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_toast));
    // Counts are read before the action whose event is awaited, so an event that arrived earlier
    // does not satisfy the wait.
    const int entered = picture.count(QEvent::Enter);
    movePointer(m_picture->mapToGlobal(QPoint(3, 3)));
    ASSERT_TRUE(picture.waitFor(QEvent::Enter, entered));
    EXPECT_EQ(shownFile(*m_picture), QStringLiteral("video_refresh_p.png"));
    const int pressed = picture.count(QEvent::MouseButtonPress);
    // Press and release are sent apart, so that the pressed picture can be checked in between.
    xdotool(QStringLiteral("mousedown 1"));
    ASSERT_TRUE(picture.waitFor(QEvent::MouseButtonPress, pressed));
    EXPECT_EQ(shownFile(*m_picture), QStringLiteral("video_refresh_h.png"));
    const int released = picture.count(QEvent::MouseButtonRelease);
    xdotool(QStringLiteral("mouseup 1"));
    ASSERT_TRUE(picture.waitFor(QEvent::MouseButtonRelease, released));
    EXPECT_TRUE(m_toast->isClosed());
    EXPECT_FALSE(m_box->isVisible());
    EXPECT_EQ(clicked.count(), 1);

    // A loading frame is not clickable; hovering shows its kind's picture.
    movePointer(QPoint(5, 5));
    // The pointer has to be off the picture before it is shown again, or the move further down
    // would bring no new enter event.
    ASSERT_TRUE(processUntil([&] { return picture.count(QEvent::Leave) > 0; }));
    m_toast->showImage(SkinImagePaths::file(QStringLiteral("video_loading_1.png")), false, -1);
    EXPECT_EQ(shownFile(*m_picture), QStringLiteral("video_loading_1.png"));
    const int enteredAgain = picture.count(QEvent::Enter);
    movePointer(m_picture->mapToGlobal(QPoint(3, 3)));
    ASSERT_TRUE(picture.waitFor(QEvent::Enter, enteredAgain));
    // The label still has kind 0 from the first show, as showImage set a file without changing the
    // kind. Hovering therefore swaps the loading frame for the refresh picture.
    EXPECT_EQ(shownFile(*m_picture), QStringLiteral("video_refresh_p.png"));
    const int releasedAgain = picture.count(QEvent::MouseButtonRelease);
    click();
    ASSERT_TRUE(picture.waitFor(QEvent::MouseButtonRelease, releasedAgain));
    EXPECT_FALSE(m_toast->isClosed());
    EXPECT_TRUE(m_box->isVisible());
    // Still the one signal of the first click; this release neither closed nor reported.
    EXPECT_EQ(clicked.count(), 1);
    movePointer(QPoint(5, 5));
}

TEST(ReplayLbl, NoPictureBeforeTheFirstKind)
{
    qReplayLbl label;
    QSignalSpy clicked(&label, &qReplayLbl::sgnClicked);
    // -1 stands for no kind yet, and entering then has no picture to switch to.
    EXPECT_EQ(label.kind(), -1);
    QEvent enter(QEvent::Enter);
    // Sent straight to the label, so it is handled before the call returns and needs neither a
    // shown window nor the real pointer.
    QCoreApplication::sendEvent(&label, &enter);
    EXPECT_EQ(shownFile(label), QString());
    label.setKind(1);
    EXPECT_EQ(shownFile(label), QStringLiteral("video_replay_n.png"));
    // Setting the kind puts up the normal picture and gives the label that picture's size.
    EXPECT_EQ(label.size(), QImage(SkinImagePaths::instance()->replay(ImageNormal)).size());
    // A kind beyond the two changes no picture.
    label.setKind(5);
    QCoreApplication::sendEvent(&label, &enter);
    // Neither setting the kind nor entering touched the picture: with kind 1 the enter event would
    // have been free to replace the normal one.
    EXPECT_EQ(shownFile(label), QStringLiteral("video_replay_n.png"));
}

// With a compositor the window's transparent pixels show the cell: around
// the picture and under its transparent parts, through the nearly clear box.
TEST_F(ToastTest, CellShowsThroughWithACompositor)
{
    Orvik::Test::CTempDir folder("toast-picture");
    QImage ring(40, 40, QImage::Format_ARGB32);
    ring.fill(Qt::transparent);
    // The square covers pixels 10 to 29 and leaves a clear rim of 10, so the box's corners test
    // transparency and its centre the picture. The painter is a temporary and ends with this
    // statement, before the image is saved.
    QPainter(&ring).fillRect(10, 10, 20, 20, QColor(255, 0, 0));
    const QString path = QString::fromStdString(folder.path("ring.png"));
    ASSERT_TRUE(ring.save(path));

    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), QStringList());
    // This says just that the process runs. It may take hold of the screen later, which is why the
    // pixels below are polled.
    ASSERT_TRUE(compositor.waitForStarted(60000));
    m_toast->showImage(path, false, -1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_toast));
    const QRect box(m_box->mapToGlobal(QPoint(0, 0)) - cellOnScreen().topLeft(), m_box->size());
    ASSERT_EQ(box.size(), QSize(40, 40));
    EXPECT_TRUE(processUntil([&] {
        // Black at alpha 1 takes 1/255 off each channel: the blue of 193 becomes about 192, hence
        // the tolerance of 2.
        const QImage shot = screenArea(cellOnScreen(), QStringLiteral("toast-composited"));
        // The box is black at alpha 1 over the cell: within a step or two.
        return shot.pixel(0, 0) == kCellColour && near(shot.pixel(box.topLeft()), kCellColour, 2) &&
               near(shot.pixel(box.bottomRight()), kCellColour, 2) &&
               near(shot.pixel(box.center()), qRgb(255, 0, 0), 2);
    }));
    // Ended and waited for, so that the tests after this one run without a compositor again.
    compositor.terminate();
    compositor.waitForFinished(60000);
}

} // namespace
