// The bottom tool strip on a virtual display: the bit-rate meter with
// injected seconds (and once with its own timer, and with the bytes coming
// from another thread), the abilities, talk locking the audio button as the
// cell tells it, the state setters, the layout of a 400-pixel strip, which
// stream states show it, and the pointer driven by xdotool over its buttons
// and its panel.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/BaseLbl.h"
#include "window/widgets/SuspendToolStrip.h"
#include "window/widgets/Ticker.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/DecorationTestSupport.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QDecorationEnvironment);

// The name, spelling included, has to be the one loadImages() reads for the panel, because
// FirstLookAndBackground compares the panel's texture with this very file.
const QString kBackground = QStringLiteral("vedio_bg_bottom.png");

QString tr8(const char* text)
{
    // The Chinese tips and titles are UTF-8 bytes in the literals, so they are decoded explicitly
    // before being compared with a QString.
    return QString::fromUtf8(text);
}

class SuspendToolStripTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the picture is on disk by the time SetUp()
    // calls loadImages(). The pointer suite inherits it and writes the same file again. The colour
    // has an alpha of 200, which makes the later image comparison cover transparency as well.
    static void SetUpTestSuite()
    {
        QImage background(50, 35, QImage::Format_ARGB32);
        background.fill(QColor(40, 60, 80, 200));
        ASSERT_TRUE(background.save(SkinImagePaths::file(kBackground)));
    }

    void SetUp() override
    {
        m_strip = new qSuspendToolStrip(&m_manager, 3);
        m_strip->loadImages();
    }
    // m_manager is a member and outlives this call, so the strip is gone before the widget it was
    // built on is destroyed.
    void TearDown() override { delete m_strip; }

    QString bitRate() const { return m_strip->bitRateLabel()->text(); }
    // The panel has no accessor of its own and is reached as the parent of the button box;
    // FirstLookAndBackground checks that its own parent is the strip.
    QWidget* panel() const { return m_strip->buttonBox()->parentWidget(); }
    // A null name matches a timer of whatever name. The search stops at direct children, so a
    // timer belonging to a nested widget is not mistaken for the meter's.
    QTimer* bitRateTimer() const { return m_strip->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly); }

    // Floats the strip as the cell does, 400 by 35 at a place of the screen,
    // playing and laid out.
    void floatPlaying()
    {
        // The flags come first: they make the strip a window of its own, which turns the position
        // below into screen coordinates. Changing them also hides a widget, so doing it later
        // would undo the showing.
        m_strip->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        m_strip->setAttribute(Qt::WA_TranslucentBackground);
        m_strip->move(120, 500);
        m_strip->resize(400, 35);
        // Nothing here calls show(). Stream state 1 is what makes the strip appear, and the ASSERT
        // below relies on that.
        m_strip->setStreamState(1);
        m_strip->relayout();
        ASSERT_TRUE(m_strip->isVisible());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_strip));
    }

    QWidget m_manager; // a plain widget: the strip needs no cell to hold it
    qSuspendToolStrip* m_strip = nullptr;
};

// The label is the sum of the last four seconds divided by 4 and by 1024, fraction dropped: after
// one second of 1,000,000 bytes it is 1000000 / 4096 = 244, after four it is 4000000 / 4096 = 976.
// The divisor is 4 from the first second on, so the value climbs, and a fifth equal second changes
// nothing. A second without bytes shows 0 whatever the history holds.
TEST_F(SuspendToolStripTest, BitRateOverFourSecondsInSixtyFourBits)
{
    const struct {
        const char* name;
        // A block is an int, as addBytes() takes it; an empty inner list is a silent second that
        // still gets its tick.
        std::vector<std::vector<int>> seconds; // the blocks added in each second
        QStringList shown;                     // the label after each second
        // The sum of the blocks since the start, not limited to the four-second window, hence 64
        // bits.
        std::int64_t total;
    } cases[] = {
        {"1,000,000 bytes a second",
         {{1000000}, {1000000}, {1000000}, {1000000}, {1000000}},
         {"244kb/s", "488kb/s", "732kb/s", "976kb/s", "976kb/s"},
         5000000},
        {"many small blocks add up",
         {std::vector<int>(1000, 1000), std::vector<int>(1000, 1000), std::vector<int>(1000, 1000),
          std::vector<int>(1000, 1000)},
         {"244kb/s", "488kb/s", "732kb/s", "976kb/s"},
         4000000},
        {"a silent second shows 0 after busy ones; the next busy one still averages it in",
         {{1000000}, {1000000}, {1000000}, {}, {1000000}, {}, {}, {}, {}},
         {"244kb/s", "488kb/s", "732kb/s", "0kb/s", "732kb/s", "0kb/s", "0kb/s", "0kb/s", "0kb/s"},
         4000000},
        {"2^31 bytes and more in one second",
         {{INT_MAX, 1}, {1000000000, 1000000000, 1000000000}},
         {"524288kb/s", "1256709kb/s"},
         (std::int64_t(1) << 31) + 3000000000LL},
        {"a 4 Mbit/s stream passing 2^31 bytes",
         {{2147483000}, {500000}, {500000}, {500000}, {500000}, {500000}},
         {"524287kb/s", "524409kb/s", "524531kb/s", "524654kb/s", "488kb/s", "488kb/s"},
         2149983000LL},
    };
    // In the silent case the fifth second sees 1000000 + 1000000 + 0 + 1000000 in its window, and
    // 3000000 / 4096 gives 732. In the 2^31 case INT_MAX + 1 gives 2147483648 / 4096 = 524288, a
    // sum that no longer fits an int. In the last case the big first second leaves the window at
    // the fifth tick, so the label falls from 524654 to 2000000 / 4096 = 488.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new strip for each case starts with an empty history; a shared one would carry seconds
        // over.
        qSuspendToolStrip strip(&m_manager, 0);
        // This starts the real timer too, but no event loop runs in this test, so the explicit
        // refreshBitRate() calls are the sole ticks.
        strip.startBitRate();
        QStringList shown;
        for (const auto& second : c.seconds) {
            for (int block : second) {
                strip.addBytes(block);
            }
            // One call stands for the end of one second: it closes the bytes added since the
            // previous call and writes the label.
            strip.refreshBitRate();
            shown << strip.bitRateLabel()->text();
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(strip.byteTotal(), c.total);
    }
}

// Starting a running meter is harmless, while starting a stopped one clears it. The two look the
// same to the caller, so the test tells them apart by the total and by the next label.
TEST_F(SuspendToolStripTest, StartingTwiceKeepsCountingStoppingShowsZero)
{
    EXPECT_EQ(bitRate(), tr8("0kb/s"));
    ASSERT_NE(bitRateTimer(), nullptr);
    m_strip->startBitRate();
    EXPECT_TRUE(m_strip->bitRateRunning());
    EXPECT_TRUE(bitRateTimer()->isActive());
    EXPECT_EQ(bitRateTimer()->interval(), 1000);
    m_strip->addBytes(1000000);
    m_strip->refreshBitRate();
    EXPECT_EQ(bitRate(), tr8("244kb/s"));

    m_strip->startBitRate(); // the cell starts it again: nothing is reset
    EXPECT_EQ(m_strip->byteTotal(), 1000000);
    m_strip->addBytes(1000000);
    m_strip->refreshBitRate();
    // Two blocks in the window give 2000000 / 4096 = 488; had the second start cleared the
    // history, this would read 244 again.
    EXPECT_EQ(bitRate(), tr8("488kb/s"));

    m_strip->stopBitRate();
    EXPECT_EQ(bitRate(), tr8("0kb/s"));
    EXPECT_FALSE(m_strip->bitRateRunning());
    EXPECT_FALSE(bitRateTimer()->isActive());

    // A new start forgets the total and the history.
    m_strip->startBitRate();
    EXPECT_EQ(m_strip->byteTotal(), 0);
    m_strip->addBytes(1000000);
    m_strip->refreshBitRate();
    // One block alone gives 244. Seconds left over from before the stop would push it to 488 or
    // more.
    EXPECT_EQ(bitRate(), tr8("244kb/s"));
    m_strip->stopBitRate();
    m_strip->stopBitRate(); // stopping a stopped meter only shows 0 again
    EXPECT_EQ(bitRate(), tr8("0kb/s"));
}

// The one test that waits for real ticks. All 409600 bytes fall into the first second: 409600 /
// 4096 = 100. The second tick finds nothing new and shows 0.
TEST_F(SuspendToolStripTest, ItsOwnTimerTicksEverySecond)
{
    QStringList shown;
    // After the strip's own handler: the label as that second left it.
    QObject::connect(bitRateTimer(), &QTimer::timeout, m_strip, [&] { shown << bitRate(); });
    m_strip->startBitRate();
    m_strip->addBytes(409600);
    ASSERT_TRUE(processUntil([&] { return shown.size() >= 2; }));
    // Further ticks may have arrived by the time the wait ends, so just the first two labels are
    // compared.
    EXPECT_EQ(shown.mid(0, 2), (QStringList{"100kb/s", "0kb/s"}));
}

// The stream-data thread adds while the UI thread ticks: nothing is lost.
TEST_F(SuspendToolStripTest, BytesFromTheStreamThreadWhileTheUiTicks)
{
    constexpr int kBlocks = 200000;
    constexpr int kBlock = 1400;
    m_strip->startBitRate();
    std::atomic<bool> done{false};
    std::atomic<bool> ticking{false};
    std::thread stream([&] {
        // The adding starts once the UI ticks, however the threads are
        // scheduled.
        while (!ticking) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kBlocks; ++i) {
            m_strip->addBytes(kBlock);
        }
        // Set after the last block, so the loop below keeps ticking for as long as bytes are being
        // added.
        done = true;
    });
    int ticks = 0;
    // The first tick happens before ticking is set, and the stream thread waits for that flag.
    // With do/while at least one tick runs even if the thread would finish at once, and the thread
    // is certain to be released.
    do {
        m_strip->refreshBitRate();
        ++ticks;
        ticking = true;
        // Lets the meter's own timer fire as well if a second passes; an extra tick moves bytes
        // into the history but leaves the total alone.
        QCoreApplication::processEvents();
    } while (!done);
    // The total is final after the join. A std::thread destroyed while still joinable would end
    // the program.
    stream.join();
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(m_strip->byteTotal(), std::int64_t(kBlocks) * kBlock);
    // Four quiet seconds after the last busy one: the history holds what
    // came after the last tick, so the next tick shows it and then 0.
    for (int i = 0; i < 4; ++i) {
        m_strip->refreshBitRate();
    }
    EXPECT_EQ(bitRate(), tr8("0kb/s"));
}

// Each case sets one button's flag and gives the other two the opposite, so a flag wired to the
// wrong button shows up. With the ability, the audio button takes the sound-on look and offers to
// switch it off, although a new strip starts with the sound-off look.
TEST_F(SuspendToolStripTest, AbilitiesGiveTooltipsAndPictures)
{
    enum Which { Audio, Ptz, Talk };
    const struct {
        Which which;
        bool ability;
        const char* tip;
        const char* picture;
    } cases[] = {
        {Audio, true, "关闭音频", "video_xuanfu_sound_on_n.png"},
        {Audio, false, "音频不可用", "video_xuanfu_sound_on_d.png"},
        {Ptz, true, "开启云台", "video_xuanfu_cloudterrace_n.png"},
        {Ptz, false, "云台不可用", "video_xuanfu_cloudterrace_d.png"},
        {Talk, true, "开启对讲", "video_icon_xuanfu_speak_n.png"},
        {Talk, false, "对讲不可用", "video_icon_xuanfu_speak_d.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "button " << c.which << " ability " << c.ability);
        // The other two get the other flag: each button follows its own.
        const bool audio = c.which == Audio ? c.ability : !c.ability;
        const bool ptz = c.which == Ptz ? c.ability : !c.ability;
        const bool talk = c.which == Talk ? c.ability : !c.ability;
        // The argument order is audio, talk, PTZ, which differs from the order of Which above.
        m_strip->setAbilities(audio, talk, ptz);
        // The casts give the conditional operator one common type; the accessors return different
        // button classes.
        QPushButton* button = c.which == Audio ? static_cast<QPushButton*>(m_strip->audioButton())
                              : c.which == Ptz ? static_cast<QPushButton*>(m_strip->ptzButton())
                                               : static_cast<QPushButton*>(m_strip->talkButton());
        EXPECT_EQ(button->toolTip(), tr8(c.tip));
        EXPECT_EQ(shownFile(*button), tr8(c.picture));
        EXPECT_EQ(button->isEnabled(), c.ability);
        EXPECT_TRUE(button->isFlat());
    }
}

// Talk as the cell tells it: its own signals, the talk state queued.
TEST_F(SuspendToolStripTest, TalkLocksTheAudioButton)
{
    using Act = std::function<void(SWM::QSmartPlayMgr*, qSuspendToolStrip*)>;
    const Act talk4 = [](SWM::QSmartPlayMgr* cell, qSuspendToolStrip*) { cell->setTalkState(4); };
    const Act talk6 = [](SWM::QSmartPlayMgr* cell, qSuspendToolStrip*) { cell->setTalkState(6); };
    const Act talk1 = [](SWM::QSmartPlayMgr* cell, qSuspendToolStrip*) { cell->setTalkState(1); };
    const Act soundOn = [](SWM::QSmartPlayMgr* cell, qSuspendToolStrip*) { cell->setAudioState(true); };
    const Act soundOff = [](SWM::QSmartPlayMgr* cell, qSuspendToolStrip*) { cell->setAudioState(false); };
    const Act noAudio = [](SWM::QSmartPlayMgr* cell, qSuspendToolStrip*) { cell->setAbilities(false, true, true); };
    // Goes straight to the strip's slot, without the cell reporting a new talk state; the button
    // must be free again without waiting for one.
    const Act hangUp = [](SWM::QSmartPlayMgr*, qSuspendToolStrip* strip) { strip->slotOpenTalk(0, false); };
    // Steps of a case build on each other: the expected look depends on the sound state and
    // ability left by the steps before, so their order matters.
    struct Step {
        Act act;
        bool enabled;
        const char* tip;
        const char* picture;
        const char* talkPicture = nullptr; // checked unless null
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"sound off: talking locks it, the end of talk restores sound off",
         {{talk4, false, "音频不可操作", "video_xuanfu_sound_on_d.png", "video_icon_speak_ing.png"},
          {talk6, true, "打开音频", "video_xuanfu_sound_off_n.png", "video_icon_xuanfu_speak_n.png"}}},
        {"sound on: restored on; a change while talking is shown when talk ends",
         {{soundOn, true, "关闭音频", "video_xuanfu_sound_on_n.png"},
          {talk4, false, "音频不可操作", "video_xuanfu_sound_on_d.png"},
          {talk1, true, "关闭音频", "video_xuanfu_sound_on_n.png", "video_icon_xuanfu_speak_n.png"},
          {talk4, false, "音频不可操作", "video_xuanfu_sound_on_d.png"},
          {soundOff, false, "音频不可操作", "video_xuanfu_sound_on_d.png"},
          {talk6, true, "打开音频", "video_xuanfu_sound_off_n.png"}}},
        {"hanging up re-enables it at once",
         {{soundOn, true, "关闭音频", "video_xuanfu_sound_on_n.png"},
          {talk4, false, "音频不可操作", "video_xuanfu_sound_on_d.png"},
          {hangUp, true, "关闭音频", "video_xuanfu_sound_on_n.png"}}},
        {"no audio ability: disabled through talk start, end and hang-up",
         {{noAudio, false, "音频不可用", "video_xuanfu_sound_on_d.png"},
          {talk4, false, "音频不可用", "video_xuanfu_sound_on_d.png", "video_icon_speak_ing.png"},
          {talk6, false, "音频不可用", "video_xuanfu_sound_on_d.png", "video_icon_xuanfu_speak_n.png"},
          {hangUp, false, "音频不可用", "video_xuanfu_sound_on_d.png"},
          {soundOn, false, "音频不可用", "video_xuanfu_sound_on_d.png"}}},
    };
    // In the sound-on case soundOff arrives during talk: the button keeps the locked picture
    // video_xuanfu_sound_on_d.png, yet the new state is remembered, and talk6 then shows
    // video_xuanfu_sound_off_n.png instead of the look from before the talk.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh window per case, so neither sound state nor a withdrawn ability leaks into the
        // next one.
        auto container = std::make_unique<SWM::QSmartWnd>();
        container->resize(402, 302);
        ASSERT_EQ(container->setSplitCount(1, true), 0);
        SWM::QSmartPlayMgr* cell = cellAt(*container, 0);
        ASSERT_NE(cell, nullptr);
        qSuspendToolStrip* strip = cell->toolStrip();
        ASSERT_NE(strip, nullptr);
        qAudioBtn* audio = strip->audioButton();
        QSignalSpy asked(strip, &qSuspendToolStrip::sgnOpenTalk);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            step.act(cell, strip);
            // The talk state reaches the strip through a queued connection; without delivering it
            // here the checks would see the look of the previous step.
            QCoreApplication::sendPostedEvents();
            EXPECT_EQ(audio->isEnabled(), step.enabled);
            EXPECT_EQ(audio->toolTip(), tr8(step.tip));
            EXPECT_EQ(shownFile(*audio), tr8(step.picture));
            if (step.talkPicture != nullptr) {
                EXPECT_EQ(shownFile(*strip->talkButton()), tr8(step.talkPicture));
            }
        }
        // Talk states reported by the cell must not turn into requests to start talking. Whatever
        // was asked has to be a hang-up for cell 0; a case without requests passes.
        for (const QString& one : caught(asked)) {
            EXPECT_EQ(one, tr8("0,false"));
        }
    }
}

// The stream button pictures the stream it would switch to, so HD (type 2) goes with the sd
// picture and SD (type 3) with the hd one. Each read function joins what it sees with slashes, so
// one string covers label, type, picture and tip.
TEST_F(SuspendToolStripTest, StateSetters)
{
    const struct {
        const char* name;
        std::function<void(qSuspendToolStrip*)> set;
        std::function<QString(qSuspendToolStrip*)> read;
        const char* expected;
    } cases[] = {
        {"HD", [](qSuspendToolStrip* s) { s->setStreamType(2); },
         [](qSuspendToolStrip* s) {
             return s->streamTypeLabel()->text() + "/" + QString::number(s->streamTypeButton()->streamType()) + "/" +
                    shownFile(*s->streamTypeButton());
         },
         "HD/2/video_xuanfu_sd_n.png"},
        {"SD", [](qSuspendToolStrip* s) { s->setStreamType(3); },
         [](qSuspendToolStrip* s) {
             return s->streamTypeLabel()->text() + "/" + QString::number(s->streamTypeButton()->streamType()) + "/" +
                    shownFile(*s->streamTypeButton());
         },
         "SD/3/video_xuanfu_hd_n.png"},
        {"type 4 after HD: the button takes it, the label stays",
         [](qSuspendToolStrip* s) {
             // Type 2 is set first so the label has a known text; type 4 then changes the button's
             // type and leaves HD standing.
             s->setStreamType(2);
             s->setStreamType(4);
         },
         [](qSuspendToolStrip* s) {
             return s->streamTypeLabel()->text() + "/" + QString::number(s->streamTypeButton()->streamType());
         },
         "HD/4"},
        {"title followed by four blanks", [](qSuspendToolStrip* s) { s->setTickerText(tr8("门口 1")); },
         [](qSuspendToolStrip* s) { return s->ticker()->text(); }, "门口 1    "},
        {"recording", [](qSuspendToolStrip* s) { s->setRecordState(2); },
         [](qSuspendToolStrip* s) { return shownFile(*s->recordButton()) + "/" + s->recordButton()->toolTip(); },
         "video_icon_takevideo_ing.png/停止录像"},
        {"record saved", [](qSuspendToolStrip* s) {
             // Recording is switched on first, so state 0 has to restore the idle picture and tip
             // and cannot pass merely because they were the initial ones.
             s->setRecordState(2);
             s->setRecordState(0);
         },
         [](qSuspendToolStrip* s) { return shownFile(*s->recordButton()) + "/" + s->recordButton()->toolTip(); },
         "video_icon_xuanfu_takevideo_n.png/开启录像"},
        {"PTZ on", [](qSuspendToolStrip* s) { s->setPtzState(1); },
         [](qSuspendToolStrip* s) { return shownFile(*s->ptzButton()) + "/" + s->ptzButton()->toolTip(); },
         "video_cloudterrace_ing.png/关闭云台"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qSuspendToolStrip strip(&m_manager, 1);
        strip.loadImages();
        c.set(&strip);
        EXPECT_EQ(c.read(&strip), tr8(c.expected));
    }
}

TEST_F(SuspendToolStripTest, FirstLookAndBackground)
{
    // The pictures, buttons and tips are parallel lists read by one index; a new button needs an
    // entry at the same place in all three.
    const QStringList pictures = {"video_icon_xuanfu_screenshot_n.png", "video_icon_xuanfu_takevideo_n.png",
                                  "video_icon_xuanfu_speak_n.png",      "video_xuanfu_sd_n.png",
                                  "video_xuanfu_cloudterrace_n.png",    "video_xuanfu_sound_off_n.png"};
    const QList<QPushButton*> buttons = {m_strip->snapshotButton(),   m_strip->recordButton(),
                                         m_strip->talkButton(),       m_strip->streamTypeButton(),
                                         m_strip->ptzButton(),        m_strip->audioButton()};
    const QStringList tips = {"抓图", "开启录像", "开启对讲", "", "开启云台", "打开音频"};
    for (int i = 0; i < buttons.size(); ++i) {
        SCOPED_TRACE(pictures[i].toStdString());
        EXPECT_EQ(shownFile(*buttons[i]), pictures[i]);
        EXPECT_EQ(buttons[i]->toolTip(), tips[i]);
        EXPECT_TRUE(buttons[i]->isFlat());
        EXPECT_EQ(buttons[i]->parentWidget(), m_strip->buttonBox());
    }
    EXPECT_EQ(m_strip->streamTypeLabel()->text(), tr8("SD"));
    EXPECT_EQ(bitRate(), tr8("0kb/s"));
    ASSERT_EQ(panel()->parentWidget(), m_strip);
    EXPECT_TRUE(panel()->autoFillBackground());
    const QImage background = argb(QImage(SkinImagePaths::file(kBackground)));
    // Qt picks the colour group by whether the window is active and the widget enabled. The
    // picture must be in all three, or the panel would lose it when another window takes the
    // focus.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        EXPECT_EQ(argb(panel()->palette().brush(group, QPalette::Window).texture().toImage()), background)
            << "group " << group;
    }
}

// The button box keeps 165 pixels at the right edge, so 400 - 165 = 235 remain. The ticker is as
// wide as its text up to that limit and scrolls beyond it. Vertically it ends at 17 + 16 = 33,
// inside the 35 of the strip.
TEST_F(SuspendToolStripTest, LayoutOfA400PixelStrip)
{
    m_strip->resize(400, 35);
    m_strip->setStreamState(1);
    const struct {
        const char* name;
        QString title;
        bool scrolls;
    } cases[] = {
        {"a long title scrolls in the 235 pixels left", QString(80, QLatin1Char('W')), true},
        {"a short title stands still at its own width", tr8("门口"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_strip->setTickerText(c.title);
        // Needed after the title is set, since the ticker's width follows from the text.
        m_strip->relayout();
        // isHidden() reads the widget's own state, whereas isVisible() would also depend on its
        // parents being shown.
        EXPECT_FALSE(m_strip->isHidden());
        EXPECT_FALSE(panel()->isHidden());
        EXPECT_EQ(panel()->geometry(), QRect(0, 0, 400, 35));
        EXPECT_EQ(m_strip->buttonBox()->geometry(), QRect(235, 0, 165, 30));
        EXPECT_EQ(m_strip->streamTypeLabel()->geometry(), QRect(3, 3, 20, 15));
        EXPECT_EQ(m_strip->bitRateLabel()->geometry(), QRect(26, 2, 55, 15));
        Ticker* ticker = m_strip->ticker();
        const int own = ticker->sizeHint().width();
        // Text width depends on the font of the machine. This stops the test if a title does not
        // fall on the intended side of 235, where the checks below would test the wrong case.
        ASSERT_EQ(own > 235, c.scrolls);
        EXPECT_EQ(ticker->geometry(), QRect(3, 17, c.scrolls ? 235 : own, 16));
        EXPECT_EQ(ticker->isScrolling(), c.scrolls);
    }
    // The six buttons 25 high, left to right inside their box.
    QCoreApplication::sendPostedEvents();
    m_strip->buttonBox()->layout()->activate();
    // Starting at -1 allows the first button to sit at x = 0. QRect::right() is the last pixel
    // inside, so a larger x for the next button means they do not overlap.
    int right = -1;
    for (QPushButton* button : {static_cast<QPushButton*>(m_strip->snapshotButton()),
                                static_cast<QPushButton*>(m_strip->recordButton()),
                                static_cast<QPushButton*>(m_strip->talkButton()),
                                static_cast<QPushButton*>(m_strip->streamTypeButton()),
                                static_cast<QPushButton*>(m_strip->ptzButton()),
                                static_cast<QPushButton*>(m_strip->audioButton())}) {
        EXPECT_EQ(button->height(), 25);
        EXPECT_GT(button->x(), right);
        EXPECT_TRUE(QRect(QPoint(0, 0), m_strip->buttonBox()->size()).contains(button->geometry()))
            << button->geometry().x() << "," << button->geometry().y();
        right = button->geometry().right();
    }
}

// Both directions are tested for states 0 to 7. The strip is shown first, so setStreamState() and
// relayout() have to hide it for a state other than 1; then it is hidden, and updateVisibility()
// has to bring it back for state 1 from the remembered state alone.
TEST_F(SuspendToolStripTest, OnlyAPlayingStreamShowsIt)
{
    m_strip->resize(400, 35);
    for (int state = 0; state <= 7; ++state) {
        SCOPED_TRACE(testing::Message() << "state " << state);
        m_strip->show();
        m_strip->setStreamState(state);
        m_strip->relayout();
        EXPECT_EQ(m_strip->isHidden(), state != 1);
        EXPECT_EQ(panel()->isHidden(), state != 1);
        m_strip->hide();
        m_strip->updateVisibility();
        EXPECT_EQ(m_strip->isHidden(), state != 1);
        EXPECT_EQ(panel()->isHidden(), state != 1);
    }
}

// The pointer over the floating strip, through the X server.
class SuspendToolStripPointerTest : public SuspendToolStripTest {
protected:
    void SetUp() override
    {
        // The base creates m_strip, which floatPlaying() needs. The pointer is parked outside the
        // strip's area, x 120 to 519 and y 500 to 534, before it appears, so the strip does not
        // start with the pointer over it.
        SuspendToolStripTest::SetUp();
        movePointer(QPoint(1000, 100));
        floatPlaying();
    }

    // Moves the pointer onto the widget and answers once the widget is the
    // one under it (a new picture may move the buttons after the enter).
    bool pointAt(QWidget* widget, QPoint local)
    {
        // The target position is worked out anew on each attempt, because a button may have moved
        // since the last one. Both conditions are needed: widgetAt() proves that nothing covers
        // the widget, and the rectangle check that the pointer is within it now.
        return Orvik::Test::eventually(
            [&] {
                movePointer(widget->mapToGlobal(local));
                return processUntil([&] {
                    return QApplication::widgetAt(QCursor::pos()) == widget &&
                           widget->rect().contains(widget->mapFromGlobal(QCursor::pos()));
                });
            },
            60000);
    }
};

TEST_F(SuspendToolStripPointerTest, EachButtonAsksWithTheCellIndex)
{
    // SetUp() built the strip with index 3, so a 6 in the signals proves that setIndex() is what
    // they carry.
    m_strip->setIndex(6);
    m_strip->setStreamType(2);
    const struct {
        QPushButton* button;
        const char* signal;
        const char* asked;
    } cases[] = {
        {m_strip->snapshotButton(), SIGNAL(sgnSnapShot(int)), "6"},
        {m_strip->recordButton(), SIGNAL(sgnOpenRecord(int, bool)), "6,true"},
        {m_strip->talkButton(), SIGNAL(sgnOpenTalk(int, bool)), "6,true"},
        {m_strip->streamTypeButton(), SIGNAL(sgnChangeStreamType(int, int)), "6,2"},
        {m_strip->ptzButton(), SIGNAL(sgnOpenPtz(int, bool)), "6,true"},
        {m_strip->audioButton(), SIGNAL(sgnOpenAudio(int, bool)), "6,true"},
    };
    QSignalSpy left(m_strip, &qSuspendToolStrip::sgnMouseLeave);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        // Created for each button just before its click, so the list compared below holds that
        // click's signals; a second emission would fail the comparison.
        QSignalSpy spy(m_strip, c.signal);
        ASSERT_TRUE(pointAt(c.button, QPoint(4, 4)));
        xdotool(QStringLiteral("click 1"));
        ASSERT_TRUE(processUntil([&] { return spy.count() > 0; }));
        EXPECT_EQ(caught(spy), QStringList{c.asked});
    }
    // Moving from button to button never left the strip; leaving it does.
    EXPECT_EQ(left.count(), 0);
    movePointer(QPoint(1000, 100));
    ASSERT_TRUE(processUntil([&] { return left.count() > 0; }));
    EXPECT_EQ(left.count(), 1);
}

// The strip receives the context-menu event but opens nothing, and m_manager sees no such event
// either.
TEST_F(SuspendToolStripPointerTest, RightClickShowsNothing)
{
    QEventCounter onStrip(m_strip);
    QEventCounter onManager(&m_manager);
    // topLevelWidgets() lists hidden windows too, so comparing the size also catches a menu that
    // was created but not shown.
    const QWidgetList before = QApplication::topLevelWidgets();
    // The point (150, 8) is bare panel: the bit-rate label ends at x = 80, the ticker begins at y
    // = 17 and the buttons at x = 235.
    ASSERT_TRUE(pointAt(panel(), QPoint(150, 8)));
    const int menus = onStrip.count(QEvent::ContextMenu);
    xdotool(QStringLiteral("click 3"));
    ASSERT_TRUE(onStrip.waitFor(QEvent::ContextMenu, menus));
    // Gives a menu opened late a chance to appear before its absence is checked.
    ASSERT_TRUE(runPast(100));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before.size());
    EXPECT_EQ(onManager.count(QEvent::ContextMenu), 0);
    EXPECT_TRUE(m_strip->isVisible());
}

// With PTZ state 0 a release on the panel causes no hide event. With state 1 it causes exactly
// one, and the strip is nevertheless visible afterwards, so it has been hidden and shown again.
TEST_F(SuspendToolStripPointerTest, AReleaseWhileSteeringPtzLeavesItShown)
{
    QEventCounter onStrip(m_strip);
    const struct {
        int ptzState;
        int hidden; // hide events a release causes
    } cases[] = {{0, 0}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "PTZ state " << c.ptzState);
        m_strip->setPtzState(c.ptzState);
        ASSERT_TRUE(pointAt(panel(), QPoint(150, 8)));
        // The counters run on across both cases, so each case compares with the values taken just
        // before its click.
        const int releases = onStrip.count(QEvent::MouseButtonRelease);
        const int hides = onStrip.count(QEvent::Hide);
        xdotool(QStringLiteral("click 1"));
        ASSERT_TRUE(onStrip.waitFor(QEvent::MouseButtonRelease, releases));
        QCoreApplication::processEvents();
        EXPECT_EQ(onStrip.count(QEvent::Hide) - hides, c.hidden);
        EXPECT_TRUE(m_strip->isVisible());
        // After being hidden and shown again the window must be exposed before another pointer
        // move can rely on it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_strip));
    }
}

} // namespace
