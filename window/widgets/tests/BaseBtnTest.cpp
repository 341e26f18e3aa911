// The picture buttons on a virtual display, driven by the pointer through
// xdotool: the picture each one shows after every enter, press, release and
// leave, told by comparing its pixmap with the skin files, and what it asks
// for; the toggles wait for the owner's word, abilities grey a button out,
// and the pictures come from the current directory of the moment.
#include <functional>
#include <vector>

#include <QSignalSpy>
#include <QTest>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/DecorationTestSupport.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QDecorationEnvironment);

// Call runs a function on the button directly and is handled by run(); the other four are pointer
// actions that act() performs through xdotool. A new pointer action needs an entry in the event
// map of act(), whose at() throws for a value it does not know.
enum class Op { Call, Enter, Press, Release, Leave };

// One step and what must hold right after it. call() and mouse() fill the fields by position, so a
// field added or moved here has to be followed there.
struct Step {
    Op op;
    std::function<void(qBaseBtn*)> call; // for Op::Call
    const char* shown;                   // the file shown afterwards
    // One entry for each emission, its arguments joined by commas: index 7 with true is "7,true".
    // A signal without arguments gives one empty string, so {""} demands one emission while {}
    // demands silence.
    QStringList emitted;                 // what the step made the button ask
    const char* tip = nullptr;           // the tooltip afterwards, unless null
    int enabled = -1;                    // 0 or 1: checked afterwards
};

// The steps run in order on the one button that make returns, so a step starts from the state, the
// picture and the pointer position that the earlier ones left.
struct Case {
    const char* name;
    std::function<qBaseBtn*(QWidget*)> make;
    // The text form made by SIGNAL(), which lets signals with different arguments stand in one
    // table. The spy looks the text up at run time, so a misspelt signal compiles and then catches
    // nothing.
    const char* signal;
    std::vector<Step> steps;
};

// The list of emissions is fixed as empty: setting a state or an ability on the button must not
// make it ask for anything, and run() checks this at each such step.
Step call(std::function<void(qBaseBtn*)> f, const char* shown, const char* tip = nullptr, int enabled = -1)
{
    return {Op::Call, std::move(f), shown, {}, tip, enabled};
}

// Leaves tip and enabled at their defaults, so a pointer step checks the picture and the emissions
// only.
Step mouse(Op op, const char* shown, QStringList emitted = {})
{
    return {op, nullptr, shown, std::move(emitted)};
}

// What an owner's first look gives a button that has no state operation.
void leaveOnce(qBaseBtn* button)
{
    // sendEvent() delivers at once and does not take the event over, so it can live on the stack.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(button, &leave);
}

// Gives each test a visible host window with the pointer resting on it, clear of the place where
// the buttons go. The tests share the real pointer of the display, so each begins by putting it in
// a known place.
class BaseBtnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_host.setWindowFlags(Qt::FramelessWindowHint);
        m_host.setGeometry(100, 100, 400, 200);
        m_host.show();
        // The X server sends pointer events only to a window it has mapped, so nothing is moved
        // before the host is on the screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_host));
        // A pointer left at the button's place would enter the button as soon as it is shown,
        // before the step that counts and waits for that event.
        movePointer(away());
    }

    // A button placed at 40,40 misses this point unless it is both wider than 260 and higher than
    // 110 pixels. Moving here from a button therefore gives it its leave event.
    QPoint away() const { return m_host.mapToGlobal(QPoint(300, 150)); }

    // One mouse action through the X server; answers once the button has
    // handled the event it caused (a disabled one passes it on).
    void act(Op op, qBaseBtn* button, QEventCounter& counter)
    {
        static const std::map<Op, QEvent::Type> events = {{Op::Enter, QEvent::Enter},
                                                          {Op::Press, QEvent::MouseButtonPress},
                                                          {Op::Release, QEvent::MouseButtonRelease},
                                                          {Op::Leave, QEvent::Leave}};
        const QEvent::Type type = events.at(op);
        // Read before the action, so that the wait below is for an event newer than those of
        // earlier steps. Read afterwards, a quick event would be in the number already and the
        // wait would run out.
        const int before = counter.count(type);
        switch (op) {
        case Op::Enter:
            // Near the top-left corner: still inside when the next picture
            // makes the button smaller.
            movePointer(button->mapToGlobal(QPoint(4, 4)));
            break;
        case Op::Press:
            xdotool(QStringLiteral("mousedown 1"));
            break;
        case Op::Release:
            xdotool(QStringLiteral("mouseup 1"));
            break;
        // Only Op::Leave comes here: at() above has no entry for Op::Call and would have thrown.
        default:
            movePointer(away());
            break;
        }
        // A failed assertion ends act() alone. run() still makes its checks for the step, so a
        // lost event is reported first and the mismatches that follow from it after.
        ASSERT_TRUE(counter.waitFor(type, before)) << "no event " << type;
    }

    // Plays one case on a button of its own. The checks after a step are EXPECTs, so a wrong
    // picture in one step does not hide what the later ones do.
    void run(const Case& c)
    {
        SCOPED_TRACE(c.name);
        qBaseBtn* button = c.make(&m_host);
        button->setFlat(true);
        button->move(40, 40);
        button->show();
        // Attached before the first step, so that the spy covers the whole case; what making and
        // showing the button may emit is left out.
        QSignalSpy spy(button, c.signal);
        QEventCounter counter(button);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // Added to the case name in the messages of failures in this pass of the loop, also
            // those raised inside act(). The steps count from 0.
            SCOPED_TRACE(testing::Message() << "step " << i);
            // The spy gathers over the whole case, and mid() below cuts off what came earlier. In
            // the record case the first press brings the count from 0 to 1; the second press then
            // starts at 1 and must add exactly one more "3,true".
            const int caughtBefore = spy.count();
            if (step.op == Op::Call) {
                step.call(button);
            } else {
                act(step.op, button, counter);
            }
            EXPECT_EQ(shownFile(*button), QString::fromUtf8(step.shown));
            EXPECT_EQ(caught(spy).mid(caughtBefore), step.emitted);
            // Null says nothing about the tooltip, whereas an empty string would demand an empty
            // one.
            if (step.tip != nullptr) {
                EXPECT_EQ(button->toolTip(), QString::fromUtf8(step.tip));
            }
            if (step.enabled != -1) {
                EXPECT_EQ(button->isEnabled(), step.enabled == 1);
            }
        }
        // For a look: the button on its host as it ended.
        m_host.grab(QRect(0, 0, 120, 100)).save(besideTheProgram(QStringLiteral("button-%1").arg(++m_shots)));
        // The host outlives the case, and the next button goes to the same 40,40, so this one has
        // to be gone by then.
        delete button;
    }

    // The later tests put buttons on the stack with this host as parent. They are destroyed before
    // the fixture and take themselves off its list of children, so the host does not delete them
    // again.
    QWidget m_host;
    // Raised before each save, so the pictures count from 1 in the order of the cases; the close
    // button, ninth in the table, is button-9. Each test has its own fixture and starts at 0
    // again.
    int m_shots = 0;
};

// Entering, pressing and releasing show the _p, _h and _p pictures of an enabled button, and
// leaving goes back to the picture of the state it holds. A press only asks: the state changes
// when the owner's call confirms it, so a second unconfirmed press asks for the same thing. The
// index given in make comes back as the first argument, except from the close button, whose signal
// has none.
TEST_F(BaseBtnTest, PicturesAndRequestsOfEachButton)
{
    // The rows for audio and PTZ hold opposite rules. A state set on the audio button while it
    // lacks the ability counts once the ability comes, so its press asks "2,false"; the PTZ button
    // drops such a state and asks "4,true". Snapshot and close have no state to set and get their
    // first picture from leaveOnce().
    const Case cases[] = {
        {"talk: hover _p, pressed _h asking to start; confirmed on, asking to stop; no ability greys it",
         [](QWidget* p) { return new qTalkBtn(p, 7); },
         SIGNAL(sgnOpenTalk(int, bool)),
         {call([](qBaseBtn* b) { b->setTalkAbility(true); }, "video_icon_xuanfu_speak_n.png", "开启对讲", 1),
          mouse(Op::Enter, "video_icon_xuanfu_speak_p.png"),
          mouse(Op::Press, "video_icon_xuanfu_speak_h.png", {"7,true"}),
          mouse(Op::Release, "video_icon_xuanfu_speak_p.png"),
          mouse(Op::Leave, "video_icon_xuanfu_speak_n.png"),
          call([](qBaseBtn* b) { b->setTalkState(true); }, "video_icon_speak_ing.png", "停止对讲"),
          mouse(Op::Enter, "video_icon_xuanfu_speak_p.png"),
          mouse(Op::Press, "video_icon_xuanfu_speak_h.png", {"7,false"}),
          mouse(Op::Release, "video_icon_xuanfu_speak_p.png"),
          mouse(Op::Leave, "video_icon_speak_ing.png"),
          call([](qBaseBtn* b) { b->setTalkState(false); }, "video_icon_xuanfu_speak_n.png", "开启对讲"),
          call([](qBaseBtn* b) { b->setTalkAbility(false); }, "video_icon_xuanfu_speak_d.png", nullptr, 0),
          mouse(Op::Enter, "video_icon_xuanfu_speak_d.png"),
          mouse(Op::Press, "video_icon_xuanfu_speak_d.png"),
          mouse(Op::Release, "video_icon_xuanfu_speak_d.png"),
          mouse(Op::Leave, "video_icon_xuanfu_speak_d.png")}},
        {"record: two presses without a confirmation ask twice to start",
         [](QWidget* p) { return new qRecordBtn(p, 3); },
         SIGNAL(sgnOpenRecord(int, bool)),
         {call([](qBaseBtn* b) { b->setRecordState(false); }, "video_icon_xuanfu_takevideo_n.png", "开启录像"),
          mouse(Op::Enter, "video_icon_xuanfu_takevideo_p.png"),
          mouse(Op::Press, "video_icon_xuanfu_takevideo_h.png", {"3,true"}),
          mouse(Op::Release, "video_icon_xuanfu_takevideo_p.png"),
          mouse(Op::Press, "video_icon_xuanfu_takevideo_h.png", {"3,true"}),
          mouse(Op::Release, "video_icon_xuanfu_takevideo_p.png"),
          mouse(Op::Leave, "video_icon_xuanfu_takevideo_n.png"),
          call([](qBaseBtn* b) { b->setRecordState(true); }, "video_icon_takevideo_ing.png", "停止录像"),
          mouse(Op::Enter, "video_icon_xuanfu_takevideo_p.png"),
          mouse(Op::Leave, "video_icon_takevideo_ing.png")}},
        {"audio without ability: sound_on_d, disabled, deaf to the mouse; the state kept meanwhile",
         [](QWidget* p) { return new qAudioBtn(p, 2); },
         SIGNAL(sgnOpenAudio(int, bool)),
         {call([](qBaseBtn* b) { b->setAudioAbility(false); }, "video_xuanfu_sound_on_d.png", nullptr, 0),
          mouse(Op::Enter, "video_xuanfu_sound_on_d.png"),
          mouse(Op::Press, "video_xuanfu_sound_on_d.png"),
          mouse(Op::Release, "video_xuanfu_sound_on_d.png"),
          mouse(Op::Leave, "video_xuanfu_sound_on_d.png"),
          call([](qBaseBtn* b) { b->setAudioState(true); }, "video_xuanfu_sound_on_d.png", "打开音频", 0),
          call([](qBaseBtn* b) { b->setAudioAbility(true); }, "video_xuanfu_sound_on_n.png", nullptr, 1),
          mouse(Op::Enter, "video_xuanfu_sound_on_p.png"),
          mouse(Op::Press, "video_xuanfu_sound_on_h.png", {"2,false"}),
          mouse(Op::Release, "video_xuanfu_sound_on_p.png"),
          mouse(Op::Leave, "video_xuanfu_sound_on_n.png")}},
        {"audio: the sound-off set while off, the sound-on set while on",
         [](QWidget* p) { return new qAudioBtn(p, 5); },
         SIGNAL(sgnOpenAudio(int, bool)),
         {call([](qBaseBtn* b) { b->setAudioAbility(true); }, "video_xuanfu_sound_on_n.png", "打开音频", 1),
          mouse(Op::Enter, "video_xuanfu_sound_off_p.png"),
          mouse(Op::Press, "video_xuanfu_sound_off_h.png", {"5,true"}),
          mouse(Op::Release, "video_xuanfu_sound_off_p.png"),
          mouse(Op::Leave, "video_xuanfu_sound_off_n.png"),
          call([](qBaseBtn* b) { b->setAudioState(true); }, "video_xuanfu_sound_on_n.png", "关闭音频"),
          mouse(Op::Enter, "video_xuanfu_sound_on_p.png"),
          mouse(Op::Press, "video_xuanfu_sound_on_h.png", {"5,false"}),
          mouse(Op::Release, "video_xuanfu_sound_on_p.png"),
          mouse(Op::Leave, "video_xuanfu_sound_on_n.png"),
          call([](qBaseBtn* b) { b->setAudioState(false); }, "video_xuanfu_sound_off_n.png", "打开音频")}},
        {"PTZ: a state without the ability is not kept",
         [](QWidget* p) { return new qPtzControlBtn(p, 4); },
         SIGNAL(sgnOpenPtz(int, bool)),
         {call([](qBaseBtn* b) { b->setPtzAbility(false); }, "video_xuanfu_cloudterrace_d.png", "开启云台", 0),
          call([](qBaseBtn* b) { b->setPtzState(true); }, "video_xuanfu_cloudterrace_d.png", "开启云台"),
          call([](qBaseBtn* b) { b->setPtzAbility(true); }, "video_xuanfu_cloudterrace_n.png", nullptr, 1),
          mouse(Op::Enter, "video_xuanfu_cloudterrace_p.png"),
          mouse(Op::Press, "video_xuanfu_cloudterrace_h.png", {"4,true"}),
          mouse(Op::Release, "video_xuanfu_cloudterrace_p.png"),
          mouse(Op::Leave, "video_xuanfu_cloudterrace_n.png"),
          call([](qBaseBtn* b) { b->setPtzState(true); }, "video_cloudterrace_ing.png", "关闭云台"),
          mouse(Op::Enter, "video_xuanfu_cloudterrace_p.png"),
          mouse(Op::Leave, "video_cloudterrace_ing.png")}},
        {"HD/SD: type 2 shows the SD set and asks with 2, type 3 the HD set and asks with 3",
         [](QWidget* p) { return new qStreamTypeSwitchBtn(p, 6); },
         SIGNAL(sgnChangeStreamType(int, int)),
         {call([](qBaseBtn* b) { b->setStreamType(2); }, "video_xuanfu_sd_n.png", "切换标清"),
          mouse(Op::Enter, "video_xuanfu_sd_p.png"),
          mouse(Op::Press, "video_xuanfu_sd_h.png", {"6,2"}),
          mouse(Op::Release, "video_xuanfu_sd_p.png"),
          mouse(Op::Leave, "video_xuanfu_sd_n.png"),
          call([](qBaseBtn* b) { b->setStreamType(3); }, "video_xuanfu_hd_n.png", "切换高清"),
          mouse(Op::Enter, "video_xuanfu_hd_p.png"),
          mouse(Op::Press, "video_xuanfu_hd_h.png", {"6,3"}),
          mouse(Op::Release, "video_xuanfu_hd_p.png"),
          mouse(Op::Leave, "video_xuanfu_hd_n.png")}},
        {"HD/SD: type 4 leaves the mouse unheeded",
         [](QWidget* p) { return new qStreamTypeSwitchBtn(p, 6); },
         SIGNAL(sgnChangeStreamType(int, int)),
         {call([](qBaseBtn* b) { b->setStreamType(2); }, "video_xuanfu_sd_n.png", "切换标清"),
          call([](qBaseBtn* b) { b->setStreamType(4); }, "video_xuanfu_sd_n.png", "切换标清"),
          mouse(Op::Enter, "video_xuanfu_sd_n.png"),
          mouse(Op::Press, "video_xuanfu_sd_n.png"),
          mouse(Op::Release, "video_xuanfu_sd_n.png"),
          mouse(Op::Leave, "video_xuanfu_sd_n.png")}},
        {"snapshot: asks on the press",
         [](QWidget* p) { return new qSnapshotBtn(p, 1); },
         SIGNAL(sgnSnapShot(int)),
         {call(leaveOnce, "video_icon_xuanfu_screenshot_n.png", "抓图"),
          mouse(Op::Enter, "video_icon_xuanfu_screenshot_p.png"),
          mouse(Op::Press, "video_icon_xuanfu_screenshot_h.png", {"1"}),
          mouse(Op::Release, "video_icon_xuanfu_screenshot_p.png"),
          mouse(Op::Leave, "video_icon_xuanfu_screenshot_n.png")}},
        {"close: asks on the release",
         [](QWidget* p) { return new qCloseBtn(p, 0); },
         SIGNAL(sgnCloseWinVideo()),
         {call(leaveOnce, "common_icon_close_n.png", "关闭当前视频"),
          mouse(Op::Enter, "common_icon_close_p.png"),
          mouse(Op::Press, "common_icon_close_h.png"),
          mouse(Op::Release, "common_icon_close_p.png", {""}),
          mouse(Op::Leave, "common_icon_close_n.png")}},
    };
    // Each case ends with the pointer away from the button. A new row must do the same, because
    // the next button appears at the same place and its first enter step needs the pointer to come
    // from outside.
    for (const Case& c : cases) {
        run(c);
    }
}

// The index of the constructor, 1, must give way to the 12 set later. No state was set, so the
// talk counts as off and the press asks to start it.
TEST_F(BaseBtnTest, IndexFollowsSetIndex)
{
    qTalkBtn button(&m_host, 1);
    QSignalSpy spy(&button, &qTalkBtn::sgnOpenTalk);
    button.setIndex(12);
    // Built by hand and sent straight to the button, which is not shown here and so cannot be met
    // by the real pointer.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&button, &press);
    EXPECT_EQ(caught(spy), QStringList{"12,true"});
}

// The path of a picture is resolved when the picture is changed, not when the button is made: the
// normal one comes from the program's folder, the hover one from the folder that is current by
// then.
TEST_F(BaseBtnTest, PicturesFromTheCurrentDirectoryOfTheMoment)
{
    Orvik::Test::CTempDir other("decorations-other");
    const QString otherFolder = QString::fromStdString(other.root());
    drawSkin(otherFolder, 180);
    // A fatal failure inside drawSkin() ends only that function, so the test has to ask for it
    // before relying on the drawn files.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The current directory belongs to the whole process, so it is kept here to be put back for
    // the other tests.
    const QString programFolder = QDir::currentPath();

    qTalkBtn button(&m_host, 0);
    button.setFlat(true);
    button.move(40, 40);
    button.show();
    button.setTalkAbility(true);
    EXPECT_EQ(shownFile(button), QStringLiteral("video_icon_xuanfu_speak_n.png"));
    // A copy from before the switch, looked up again at the end to show that the first picture
    // belongs to the program's folder.
    const QImage before = button.icon().pixmap(button.iconSize()).toImage();

    ASSERT_TRUE(QDir::setCurrent(otherFolder));
    QEventCounter counter(&button);
    // Counted before the pointer moves, as in act(), so that the wait is for the new event.
    const int entered = counter.count(QEvent::Enter);
    movePointer(button.mapToGlobal(QPoint(4, 4)));
    ASSERT_TRUE(counter.waitFor(QEvent::Enter, entered));
    // The hover picture of the other folder, told apart from the first's.
    EXPECT_EQ(shownFile(button), QStringLiteral("video_icon_xuanfu_speak_p.png"));
    // With the program's folder current again, the hover picture on the button matches no file
    // there and gives "?". The matching name above is thus that of the other folder's file, not of
    // its namesake here.
    QDir::setCurrent(programFolder);
    EXPECT_EQ(fileOf(button.icon().pixmap(button.iconSize()).toImage()), QStringLiteral("?"));
    EXPECT_EQ(fileOf(before), QStringLiteral("video_icon_xuanfu_speak_n.png"));
    movePointer(away());
}

// A picture that cannot be loaded takes the button down to 0 x 0 without spoiling it: the next one
// that loads shows as usual.
TEST_F(BaseBtnTest, MissingPictureShrinksTheButton)
{
    Orvik::Test::CTempDir empty("decorations-empty");
    const QString programFolder = QDir::currentPath();
    qRecordBtn button(&m_host, 0);
    button.setRecordState(false);
    // Shows that the button had the size of its picture at first, so that the 0 x 0 below is the
    // effect of the missing file.
    ASSERT_EQ(button.size(), QImage(SkinImagePaths::instance()->record(ImageNormal)).size());
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(empty.root())));
    // The only change of picture made while the empty folder is current. The directory is put back
    // right after it, since the last state change needs the program's pictures again.
    button.setRecordState(true);
    QDir::setCurrent(programFolder);
    EXPECT_EQ(button.size(), QSize(0, 0));
    button.setRecordState(false);
    EXPECT_EQ(shownFile(button), QStringLiteral("video_icon_xuanfu_takevideo_n.png"));
}

} // namespace
