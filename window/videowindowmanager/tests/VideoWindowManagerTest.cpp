// The window manager on a virtual display: the API's cases as one table,
// its meta-object and interfaces, events from player threads, and the
// page's paths and recordings against a real file player.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <QMetaMethod>
#include <QTest>
#include <QWidget>

#include "base/tests/TempDir.h"
#include "base/Mobile/LogManager.h"
#include "base/tests/TestSupport.h"
#include "player/tests/LogCapture.h"
#include "window/videowindowmanager/VideoWindowManager.h"
#include "window/videowindowmanager/tests/ManagerTestSupport.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using Orvik::Window::Test::CListener;
using Orvik::Window::Test::Page;
using SWM::QSmartPlayMgr;
using SWM::QSmartWnd;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// One row of the table below. An ASSERT inside check leaves only that lambda, so the loop in the
// test still goes on to the next row.
struct ApiCase {
    const char* name;
    std::function<void(Page&)> check;
};

// Each row gets a Page of its own, built inside the loop, so the rows can be reordered or run
// alone. What is held by a class rather than a page, such as the window mode, does carry over from
// row to row.
TEST(VideoWindowManager, ApiCases)
{
    const ApiCase cases[] = {
        {"the constructor: one cell, cell 0 selected, the container a child of the parent",
         [](Page& p) {
             ASSERT_NE(p.container, nullptr);
             EXPECT_EQ(p.container->parentWidget(), &p.parent);
             EXPECT_EQ(p.container->splitCount(), 1);
             EXPECT_EQ(p.manager->GetSelectWndIndex(), 0);
             EXPECT_TRUE(p.container->isVisible());
             EXPECT_EQ(p.manager->parent(), &p.parent);
         }},
        {"events before any listener are dropped; a null listener keeps the old one",
         [](Page& p) {
             // No listener is set yet: the container must still split, and the event must not be
             // kept for a listener that comes later, which is why calls() is empty right after
             // SetListerner.
             p.container->onSwitchDiv(4);
             EXPECT_EQ(p.container->splitCount(), 4);
             CListener listener;
             p.manager->SetListerner(&listener);
             EXPECT_EQ(listener.calls().size(), 0u);
             // If the null replaced the listener, the split to 9 would go unheard and the count of
             // "div" would be 0 instead of 1.
             p.manager->SetListerner(nullptr);
             p.container->onSwitchDiv(9);
             ASSERT_EQ(listener.count("div"), 1u);
             EXPECT_EQ(listener.calls().back().index, 9);
             EXPECT_EQ(p.container->splitCount(), 9);
         }},
        {"setWindowFrame (100, 50, 640, 480) places the container at (0, 0)",
         [](Page& p) {
             // Only the size of the call reaches the container. geometry() is relative to the
             // parent widget, so the 100 and 50 must not show up in it.
             p.manager->setWindowFrame(100, 50, 640, 480);
             EXPECT_EQ(p.container->geometry(), QRect(0, 0, 640, 480));
         }},
        {"SetWndNum 5 changes nothing, 6 shows six cells",
         [](Page& p) {
             // The split to 4 comes first so that the refused 5 has something to leave alone: on a
             // fresh page the count would be 1.
             p.manager->SetWndNum(4);
             p.manager->SetWndNum(5);
             EXPECT_EQ(p.container->splitCount(), 4);
             p.manager->SetWndNum(6);
             EXPECT_EQ(p.container->splitCount(), 6);
             int shown = 0;
             // The split count alone does not prove that the cells are on screen, so the visible
             // ones are counted. The search stops at direct children because cells are placed
             // right under the container.
             for (auto* cell : p.container->findChildren<QSmartPlayMgr*>(QString(), Qt::FindDirectChildrenOnly)) {
                 shown += cell->isVisible() ? 1 : 0;
             }
             EXPECT_EQ(shown, 6);
         }},
        {"256 acts on the selected cell",
         [](Page& p) {
             p.manager->SetWndNum(4);
             // After the swap, window 2 stands at place 1. Index and place now differ, so code
             // that took the selected index for a place would act on a wrong cell and fail the
             // loop below.
             p.container->swapCells(1, 2);
             ASSERT_EQ(p.container->selectWindow(2), 0);
             EXPECT_EQ(p.manager->GetSelectWndIndex(), 2);
             QSmartPlayMgr* selected = p.cellOfWindow(2);
             // Every cell starts with sound on and its record clock running. The calls with 256
             // have to clear both on one cell, and any other cell they touched would stand out.
             for (int i = 0; i < 4; ++i) {
                 p.container->setAudioState(i, true);
                 p.container->startRecordClock(i);
             }
             // With no player the answers are 0, yet the cell's display still changes: the sound
             // goes off and the clock stops. OpenAudio follows StopAudio on purpose, since the
             // sound found off afterwards shows that a failed open does not switch it on.
             EXPECT_EQ(p.manager->StopAudio(256), 0) << "no player";
             EXPECT_EQ(p.manager->StopRecord(256), 0) << "no player";
             EXPECT_EQ(p.manager->OpenAudio(256), 0) << "no player";
             Orvik::Test::CTempDir dir;
             EXPECT_EQ(p.manager->StartRecord(dir.path("r.dat").c_str(), 0, 256), 0);
             for (int i = 0; i < 4; ++i) {
                 QSmartPlayMgr* cell = p.cellOfWindow(i);
                 const bool hit = cell == selected;
                 EXPECT_EQ(cell->audioState(), !hit) << i;
                 EXPECT_EQ(cell->recordClockRunning(), !hit) << i;
                 // 3 is the record state a failed StartRecord leaves on the selected cell. The
                 // other cells keep the 0 they had.
                 EXPECT_EQ(cell->recordState(), hit ? 3 : 0) << i;
             }
         }},
        {"index -1 and 300 change nothing",
         [](Page& p) {
             p.manager->SetWndNum(4);
             // With four cells, 4 is the first index past the end. The values passed are the
             // opposite of what the cells hold by default, so a call that reached a cell by
             // mistake would be seen in the next loop.
             for (int index : {-1, 4, 300}) {
                 p.manager->setDeviceAbility(index, false, false, false);
                 p.manager->refreshAlarmState(index, false);
                 p.manager->refreshShareState(index, 1);
                 p.manager->refreshPtzState(index, true);
             }
             for (int i = 0; i < 4; ++i) {
                 QSmartPlayMgr* cell = p.cellOfWindow(i);
                 // The starting values are the opposite of the expected ones, here and in the
                 // second half of the row, so that a call to abilities() that wrote nothing would
                 // fail the test.
                 bool audio = false, talk = false, ptz = false;
                 cell->abilities(audio, talk, ptz);
                 EXPECT_TRUE(audio && talk && ptz) << i;
                 EXPECT_TRUE(cell->alarmState()) << i;
                 EXPECT_FALSE(cell->shared()) << i;
                 EXPECT_FALSE(cell->ptzState()) << i;
             }
             // A real index reaches the cell holding it, after a swap too.
             p.container->swapCells(0, 3);
             p.manager->setDeviceAbility(0, false, true, false);
             p.manager->refreshAlarmState(0, false);
             p.manager->refreshShareState(0, 1);
             p.manager->refreshPtzState(0, true);
             // After the swap, window 0 stands at place 3. This cell is looked up by place, not by
             // index, so the check does not lean on the same lookup as the calls it tests.
             QSmartPlayMgr* cell = cellAt(*p.container, 3);
             bool audio = true, talk = false, ptz = true;
             cell->abilities(audio, talk, ptz);
             EXPECT_FALSE(audio);
             EXPECT_TRUE(talk);
             EXPECT_FALSE(ptz);
             EXPECT_FALSE(cell->alarmState());
             EXPECT_TRUE(cell->shared());
             EXPECT_TRUE(cell->ptzState());
         }},
        {"SetWndScale reaches every cell",
         [](Page& p) {
             p.manager->SetWndNum(4);
             p.manager->SetWndScale(2);
             EXPECT_EQ(p.container->scaleMode(), 2);
             for (int i = 0; i < 4; ++i) {
                 const QSize surface = p.cellOfWindow(i)->video()->size();
                 // Scale 2 gives each picture area the ratio 4:3: 320 by 240 makes 960 / 960 = 1.
                 // The tolerance of two percent leaves room for rounding to whole pixels.
                 EXPECT_NEAR(surface.width() * 3.0 / (surface.height() * 4.0), 1.0, 0.02) << i;
             }
         }},
        {"SetWndWinMode is process-wide; the visibility flags reach the container",
         [](Page& p) {
             // The mode is read through the class, without an object, and outlives this page. The
             // row therefore ends with mode 2 set, and later rows and tests start from that.
             p.manager->SetWndWinMode(0);
             EXPECT_EQ(QSmartWnd::windowMode(), 0);
             p.manager->SetWndWinMode(2);
             p.manager->setRightMenuVisible(false);
             p.manager->setTopToolBarVisible(false);
             p.manager->setBottomToolStripVisible(false);
             EXPECT_FALSE(p.container->rightMenuVisible);
             EXPECT_FALSE(p.container->topToolBarVisible);
             EXPECT_FALSE(p.container->bottomToolStripVisible);
         }},
        {"clicks tell the page the cell's state",
         [](Page& p) {
             CListener listener;
             p.manager->SetListerner(&listener);
             p.manager->SetWndNum(4);
             // Stream states and, at the same position below, the value the page hears on a click.
             // State 1 and state 3 both read as 2, the idle state 5 reads as 0, and states 2 and 7
             // both read as 3.
             const int states[] = {0, 1, 3, 5, 2, 7};
             const long shown[] = {1, 2, 2, 0, 3, 3};
             for (int k = 0; k < 6; ++k) {
                 p.container->setStreamState(1, states[k]);
                 emit p.container->sgnClick(1, 3, 3);
                 // One click gives exactly one notice, so after click k the total is k + 1. The
                 // ASSERT also guards the call to back() in the next check.
                 ASSERT_EQ(listener.count("wndState"), static_cast<size_t>(k + 1));
                 EXPECT_EQ(listener.calls().back().value, shown[k]) << states[k];
             }
             // Cell 1 is left in state 7, but cell 0 was never started, so it is still the first
             // free one.
             EXPECT_EQ(p.manager->getAnFreeWnd(), 0);
         }},
        {"the adapter interfaces answer as told",
         [](Page& p) {
             IWindowAdapter* adapter = p.manager.get();
             EXPECT_TRUE(adapter->doMaxCell(0));
             EXPECT_TRUE(adapter->doPageChange(1, 0, 0, 0));
             EXPECT_TRUE(adapter->onNomorePage(true));
             // The answer is true, but the grid must not follow: the next check still finds one
             // cell, not four.
             EXPECT_TRUE(adapter->onSplitNumber(4, 0, 1, 0));
             EXPECT_EQ(p.container->splitCount(), 1);
             ISocketListener* socket = p.manager.get();
             // There is no result to check: the row passes this point if the call returns with a
             // null message.
             socket->MessageBack(nullptr);
             IVideoAdapter* video = p.manager.get();
             // The page has a single cell, so 5 lies outside and gives null, while 0 gives the
             // handle of that cell's own video surface.
             EXPECT_EQ(video->getWinIndexView(5), nullptr);
             EXPECT_EQ(video->getWinIndexView(0), p.cellOfWindow(0)->video()->frameSinkHandle());
         }},
    };
    for (const ApiCase& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        c.check(page);
    }
}

// The manager's own lines are written under its module at the debug level:
// with every other module silenced, its module at debug still gets them.
TEST(VideoWindowManager, LogsUnderItsModule)
{
    Page p;
    // The general level is lowered first and the module's own level set after it, so the two
    // captures below differ in nothing but the level of this one module.
    Orvik::Mobile::setLogLevel(Orvik::Mobile::logFatal, "");
    Orvik::Mobile::setLogLevel(Orvik::Mobile::logInfo, "videoWindowManager");
    {
        // Each capture lives in its own block. The second starts empty, so its count of 1 cannot
        // include a line from the first call.
        Orvik::Player::Test::CLogCapture log;
        p.manager->StopAllVideo();
        EXPECT_EQ(log.count("stop all video!\n"), 0) << log.text();
    }
    Orvik::Mobile::setLogLevel(Orvik::Mobile::logDebug, "videoWindowManager");
    {
        Orvik::Player::Test::CLogCapture log;
        p.manager->StopAllVideo();
        EXPECT_EQ(log.count("stop all video!\n"), 1) << log.text();
    }
    // The log level does not belong to the page and would outlast this test. Tests further down
    // count log lines and need them written again.
    Orvik::Mobile::setLogLevel(Orvik::Mobile::logDebug, "");
}

TEST(VideoWindowManager, MetaObject)
{
    Page p;
    VideoWindowManager* m = p.manager.get();
    EXPECT_EQ(m->qt_metacast("VideoWindowManager"), static_cast<void*>(m));
    // qt_metacast answers a void pointer that the caller casts straight to the interface. With
    // several base classes each one can sit at a different address within the object, so the
    // pointer must be the converted one; the plain address of the manager would lead to the wrong
    // virtual table.
    EXPECT_EQ(m->qt_metacast("IWindowAdapter"), static_cast<void*>(static_cast<IWindowAdapter*>(m)));
    EXPECT_EQ(m->qt_metacast("IVideoAdapter"), static_cast<void*>(static_cast<IVideoAdapter*>(m)));
    EXPECT_EQ(m->qt_metacast("ITalkerListener"), static_cast<void*>(static_cast<ITalkerListener*>(m)));
    EXPECT_EQ(m->qt_metacast("ISocketListener"), static_cast<void*>(static_cast<ISocketListener*>(m)));
    // A class name that is not among the manager's bases must give null, not the object itself.
    EXPECT_EQ(m->qt_metacast("IWindowListener"), nullptr);

    const QMetaObject* meta = m->metaObject();
    EXPECT_STREQ(meta->className(), "VideoWindowManager");
    // The order is part of the check: the two signals come first, then the slots as declared. Qt
    // finds methods by these normalized signatures when they are connected or invoked by name, so
    // a changed argument type breaks such a caller only at run time.
    const char* const methods[] = {
        "sgnPlayTime(int,long)",
        "sgnInnerAction(std::string)",
        "OnCloseVideo(int)",
        "OnClick(int,int,int)",
        "OnPtzClick(int,int)",
        "SelectWinIndexChange(int,int)",
        "OnOpenAudio(int,bool)",
        "OnCloseAllVideo()",
        "OnSwitchDiv(int)",
        "sgnChangeStreamType(int,int)",
        "sgnOpenPtz(int,bool)",
        "sgnOpenRecord(int,bool)",
        "sgnSnapShot(int)",
        "sgnOpenTalk(int,bool)",
        "sgnReplay(int)",
        "sgnSwitchWinMode(bool)",
        "sgnGetDeviceInfo(int)",
        "sgnLookAlarmRecord(int)",
        "OnDragPlay(int)",
        "setPlayTime(int,long)",
    };
    // methodOffset() is the number of methods inherited from QObject, so the difference counts
    // only the manager's own. The ASSERT keeps the loop from asking for methods that do not exist.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 20);
    for (int i = 0; i < 20; ++i) {
        const QMetaMethod method = meta->method(meta->methodOffset() + i);
        EXPECT_EQ(method.methodSignature().toStdString(), methods[i]) << i;
        // Entries 0 and 1 are signals, the rest slots. Signals are public in Qt, and of the slots
        // only entry 19, setPlayTime, is public; 2 to 18 are private.
        const QMetaMethod::MethodType type = i < 2 ? QMetaMethod::Signal : QMetaMethod::Slot;
        const QMetaMethod::Access access = i < 2 || i == 19 ? QMetaMethod::Public : QMetaMethod::Private;
        EXPECT_EQ(method.methodType(), type) << methods[i];
        EXPECT_EQ(method.access(), access) << methods[i];
    }
    // Entry 18 is OnDragPlay, which returns an int. The signature in the table holds no return
    // type, so it needs this check of its own.
    EXPECT_STREQ(meta->method(meta->methodOffset() + 18).typeName(), "int");
}

// A virtual member function's pointer holds one more than its byte offset
// in the class's virtual table.
template <typename Member>
ptrdiff_t slotOf(Member member)
{
    // Reads the layout of the Itanium C++ ABI, where the first word holds the mark for a virtual
    // function. With 8-byte pointers a function in slot 2 lies at byte 16 and is stored as 17, and
    // (17 - 1) / 8 gives 2 again. The function passed must be virtual: for any other the word is a
    // code address and the result means nothing.
    ptrdiff_t words[2];
    static_assert(sizeof(Member) == sizeof(words), "a member function pointer is two words");
    // The bytes are copied because C++ has no cast from a member function pointer to an integer.
    memcpy(words, &member, sizeof(words));
    return (words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

// disconnectNotify is the last virtual function QObject declares, and it is protected. Deriving
// from QObject is what allows its address to be taken, and its slot marks where a derived class's
// own virtual functions begin.
struct QObjectLast : QObject {
    static ptrdiff_t lastSlot() { return slotOf(&QObjectLast::disconnectNotify); }
};

// The plug-in calls the 40 operations through its own declaration of the
// class: they follow QObject's virtual functions, in their fixed order.
TEST(VideoWindowManager, VirtualOrder)
{
    using M = VideoWindowManager;
    // This list is the contract with callers built apart from the class. A virtual function added,
    // removed or moved among these shifts all that follow, and such a caller would then run a
    // different operation without any error when it is built. New ones belong after the last.
    const ptrdiff_t order[] = {
        slotOf(&M::setWindowFrame), slotOf(&M::SetWndScale), slotOf(&M::SetWndWinMode),
        slotOf(&M::setDeviceAbility), slotOf(&M::SetWndNum), slotOf(&M::GetSelectWndIndex),
        slotOf(&M::RepaintWnd), slotOf(&M::SetNetworkParameter), slotOf(&M::SetListerner),
        slotOf(&M::StartVideo), slotOf(&M::StartVideoAsync), slotOf(&M::StartCloudPlayBack),
        slotOf(&M::StartCloudPlayBackAsync), slotOf(&M::StartPlayFile), slotOf(&M::StartPlayFileAsync),
        slotOf(&M::StartDownload), slotOf(&M::StopDownload), slotOf(&M::Stop),
        slotOf(&M::StopPlay), slotOf(&M::StopAsync), slotOf(&M::Pause),
        slotOf(&M::PauseAsync), slotOf(&M::Resume), slotOf(&M::ResumeAsync),
        slotOf(&M::Seek), slotOf(&M::SeekAsync), slotOf(&M::OpenAudio),
        slotOf(&M::StopAudio), slotOf(&M::SnapPic), slotOf(&M::StartRecord),
        slotOf(&M::StopRecord), slotOf(&M::StartTalk), slotOf(&M::StopTalk),
        slotOf(&M::StopAllVideo), slotOf(&M::refreshShareState), slotOf(&M::refreshAlarmState),
        slotOf(&M::refreshPtzState), slotOf(&M::setDragPlayInfo), slotOf(&M::setCloudRecordDragPlayInfo),
        slotOf(&M::setFileDragPlayInfo),
    };
    ASSERT_EQ(sizeof(order) / sizeof(order[0]), 40u);
    for (size_t k = 0; k < 40; ++k) {
        // The first operation must sit right behind QObject's last slot. If that is slot 11,
        // setWindowFrame must be 12 and setFileDragPlayInfo, at k = 39, must be 51. The message
        // prints the operation's number counted from 1.
        EXPECT_EQ(order[k], QObjectLast::lastSlot() + 1 + static_cast<ptrdiff_t>(k)) << k + 1;
    }
}

// Player threads: the play time and every other event reach the page on the
// UI thread, each after the cell changed, in the order they came.
TEST(VideoWindowManager, EventsFromPlayerThreads)
{
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    IVideoAdapter* adapter = p.manager.get();
    std::thread::id playerThread;
    std::thread player([&] {
        playerThread = std::this_thread::get_id();
        adapter->onPlayerTime(0, 1234, true);
        adapter->onPlayerResult(0, 99, 0, 1);
    });
    // The UI thread handles no events until the player thread has ended. The two calls must
    // therefore return without waiting for the UI thread, or this join would never finish.
    player.join();
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] {
            // Queued events are delivered only while this thread runs its event loop, so each try
            // has to pump it. Waiting for the state as well as the time makes sure that both
            // events have arrived.
            QCoreApplication::processEvents();
            // The last argument, 1, makes the result 99 concern the playback itself, and that puts
            // the cell in state 2. The same call with 0 there, further down, leaves the state
            // alone.
            return listener.count("time") == 1 && p.container->streamState(0) == 2;
        },
        60000));
    for (const CListener::Call& call : listener.calls()) {
        if (call.what == "time") {
            EXPECT_EQ(call.value, 1234);
            EXPECT_EQ(call.thread, std::this_thread::get_id());
        }
        if (call.what == "result") {
            EXPECT_EQ(call.value, 99);
            EXPECT_EQ(call.thread, std::this_thread::get_id());
            // Proves that the thread check means something: the event was raised on another thread
            // than the one the listener was called on.
            EXPECT_NE(call.thread, playerThread);
        }
    }
    EXPECT_EQ(listener.count("result"), 1u);
    // Type 0 (a task's result) reaches the page and leaves the state.
    adapter->onPlayerResult(0, 1, 0, 0);
    // This result was raised on the UI thread itself, so a single pass is enough whether it is
    // delivered at once or through the queue.
    QCoreApplication::processEvents();
    EXPECT_EQ(listener.count("result"), 2u);
    EXPECT_EQ(p.container->streamState(0), 2);
}

// A two-minute MP4 that a file player plays on the selected cell. The play
// library plays files as fast as it decodes: paused, the player stays open
// for snapshots and recordings.
struct PlayingPage : Page {
    // The checks here are EXPECT because ASSERT returns from its function, which a constructor
    // does not allow. A test on this page therefore runs on after a failed start, and its own
    // ASSERT on Pause is what stops it.
    PlayingPage()
    {
        clip = dir.path("clip.mp4");
        // ffmpeg prints only errors at this level, and they are sent to the captured output, so an
        // empty output means that the clip was made. 120 seconds at 25 frames make 3000 frames,
        // with a key frame at least every 25 and no B-frames.
        const std::string output = Orvik::Test::commandOutput(
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 120 -c:v libx264 -preset ultrafast "
            "-bf 0 -g 25 -pix_fmt yuv420p '" +
            clip + "' 2>&1");
        EXPECT_EQ(output, "");
        EXPECT_EQ(manager->StartPlayFile(QString::fromStdString(clip)), 1);
        // No events have been handled since the start, so the cell still shows the requesting
        // state 0, whatever the player has done by now.
        EXPECT_EQ(container->streamState(0), 0);
        EXPECT_EQ(container->playMode(), 3);
    }
    Orvik::Test::CTempDir dir;
    std::string clip;
};

// A recording the player could not start is not shown as running.
TEST(VideoWindowManager, StartRecordAnswersThePlayersResult)
{
    Orvik::Test::CTempDir dir;
    {
        Page idle;
        EXPECT_EQ(idle.manager->StartRecord(dir.path("none.dat").c_str(), 0, 0), 0) << "no player";
        QSmartPlayMgr* cell = idle.cellOfWindow(0);
        EXPECT_EQ(cell->recordState(), 3);
        EXPECT_FALSE(cell->recordClockRunning());
    }
    PlayingPage p;
    ASSERT_EQ(p.manager->Pause(), 1);
    QSmartPlayMgr* cell = p.cellOfWindow(0);
    // An unknown recorder type is a failed start and answers 0. The -1 seen in RefusedPaths is
    // kept for paths that are turned down before any recorder is tried.
    EXPECT_EQ(p.manager->StartRecord(p.dir.path("odd.dat").c_str(), 99, 256), 0) << "no such recorder";
    EXPECT_EQ(cell->recordState(), 3);
    EXPECT_FALSE(cell->recordClockRunning());

    const std::string target = p.dir.path("rec.dat");
    EXPECT_EQ(p.manager->StartRecord(target.c_str(), 0, 256), 1);
    EXPECT_EQ(cell->recordState(), 2);
    EXPECT_TRUE(cell->recordClockRunning());
    struct stat info;
    // The file must exist while the recording is still running, not only after StopRecord.
    EXPECT_EQ(stat(target.c_str(), &info), 0);
    // The second start fails and the cell shows the failure state 3, but the first recording goes
    // on. That is why StopRecord below still answers 1, and why the shown state alone does not
    // tell whether a recording is running.
    EXPECT_EQ(p.manager->StartRecord(p.dir.path("second.dat").c_str(), 0, 256), 0) << "already recording";
    EXPECT_EQ(cell->recordState(), 3);
    EXPECT_EQ(p.manager->StopRecord(0), 1);
    EXPECT_FALSE(cell->recordClockRunning());
}

struct RefusedPath {
    const char* name;
    // Makes the path in the folder; answers it.
    std::function<std::string(const Orvik::Test::CTempDir&)> make;
};

// The page's paths are opened with truncation: nothing but a path to a new
// or regular file in an existing folder is written; a relative path is
// taken from the current folder.
TEST(VideoWindowManager, RefusedPaths)
{
    PlayingPage p;
    // The player can snap at all: a good path is written.
    const std::string good = p.dir.path("good.jpg");
    // A picture can be taken only once a frame has been decoded, so the call is repeated until it
    // answers 1. Pausing comes after this, when a frame is there to be saved again and again.
    ASSERT_TRUE(Orvik::Test::eventually([&] {
        QCoreApplication::processEvents();
        return p.manager->SnapPic(good.c_str()) == 1;
    }, 60000));
    EXPECT_GT(Orvik::Test::fileSize(good), 0);
    ASSERT_EQ(p.manager->Pause(), 1);
    EXPECT_TRUE(p.cellOfWindow(0)->snapshotResult());
    const std::string existing = p.dir.path("existing.jpg");
    Orvik::Test::writeFile(existing, "old");
    EXPECT_EQ(p.manager->SnapPic(existing.c_str()), 1) << "a regular file is overwritten";
    // And can record: a refused path below is refused, not failed.
    const std::string recording = p.dir.path("recording.dat");
    // Both answers are 1 and the unlink below succeeds, so a file was really written. Without this
    // a broken recorder would look just like a refusal in the loop below.
    EXPECT_EQ(p.manager->StartRecord(recording.c_str(), 0, 256), 1);
    EXPECT_EQ(p.manager->StopRecord(256), 1);
    EXPECT_EQ(unlink(recording.c_str()), 0);
    // Turns the absolute path into one seen from the current folder, for example
    // ../../tmp/x/relative.jpg. The ASSERT on the first character makes sure that the case really
    // tests a relative path.
    const std::string relativeSnap = std::filesystem::relative(p.dir.path("relative.jpg")).string();
    const std::string relativeRecording = std::filesystem::relative(p.dir.path("relative.dat")).string();
    ASSERT_NE(relativeSnap.front(), '/');
    EXPECT_EQ(p.manager->SnapPic(relativeSnap.c_str()), 1);
    EXPECT_GT(Orvik::Test::fileSize(p.dir.path("relative.jpg")), 0);
    EXPECT_EQ(p.manager->StartRecord(relativeRecording.c_str(), 0, 256), 1);
    EXPECT_EQ(p.manager->StopRecord(256), 1);
    struct stat recorded;
    // The file is looked up by its absolute path, which shows that the relative one was resolved
    // to the same folder.
    EXPECT_EQ(lstat(p.dir.path("relative.dat").c_str(), &recorded), 0);

    // The target of the symlink lies outside the folder made for each pass. Writing through the
    // link would change it, which the check for "keep" reveals.
    const std::string victim = p.dir.path("victim.txt");
    const RefusedPath cases[] = {
        {"symlink",
         [&](const Orvik::Test::CTempDir& d) {
             const std::string link = d.path("link.jpg");
             EXPECT_EQ(symlink(victim.c_str(), link.c_str()), 0);
             return link;
         }},
        {"dangling symlink",
         [&](const Orvik::Test::CTempDir& d) {
             const std::string link = d.path("dangling.jpg");
             // The target does not exist. An open that creates files and follows links would make
             // it, and the lstat in the loop looks for just that.
             EXPECT_EQ(symlink(d.path("made-through-the-link").c_str(), link.c_str()), 0);
             return link;
         }},
        {"FIFO",
         [](const Orvik::Test::CTempDir& d) {
             const std::string fifo = d.path("fifo");
             // Opening a FIFO for writing blocks while nobody reads it, so a path check that
             // failed to stop it could hang the call. The loop opens a reader first.
             EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             return fifo;
         }},
        {"/dev/null", [](const Orvik::Test::CTempDir&) { return std::string("/dev/null"); }},
        {"a folder", [](const Orvik::Test::CTempDir& d) { return d.root(); }},
        {"a folder with a slash", [](const Orvik::Test::CTempDir& d) { return d.root() + "/"; }},
        {"a missing folder", [](const Orvik::Test::CTempDir& d) { return d.path("missing/file.jpg"); }},
        {"empty", [](const Orvik::Test::CTempDir&) { return std::string(); }},
    };
    // One of the three operations that take a path from the page, put into a common form so that
    // each runs against every refused path.
    struct Operation {
        const char* name;
        std::function<int(const char*)> call;
        // The cell shows the refusal as the failed snapshot or recording it
        // is to the user; a download has no cell.
        std::function<bool(const QSmartPlayMgr&)> failureShown;
    };
    const Operation operations[] = {
        {"SnapPic", [&](const char* path) { return p.manager->SnapPic(path); },
         [](const QSmartPlayMgr& cell) { return !cell.snapshotResult(); }},
        {"StartRecord", [&](const char* path) { return p.manager->StartRecord(path, 0, 256); },
         [](const QSmartPlayMgr& cell) { return cell.recordState() == 3; }},
        {"StartDownload",
         [&](const char* path) {
             // The path is turned down before anything is fetched, so the address does not have to
             // answer.
             return p.manager->StartDownload(7, path, 0, "https://127.0.0.1:1/a.m3u8", "", "", false, 5);
         },
         [](const QSmartPlayMgr&) { return true; }},
    };
    // Three operations on eight paths make 24 passes. All of them use the same paused player, so
    // each pass has to reset what the one before left on the cell.
    for (const Operation& operation : operations) {
        for (const RefusedPath& c : cases) {
            SCOPED_TRACE(std::string(operation.name) + " " + c.name);
            // A new folder for each pass: symlink and mkfifo fail when the name already exists,
            // and the same names come back with every operation.
            Orvik::Test::CTempDir d;
            Orvik::Test::writeFile(victim, "keep");
            const std::string path = c.make(d);
            // A reader on the FIFO: a write would not block but show up.
            const int reader = open(d.path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
            // Sets the cell to a good snapshot and no recording, so that the failure checked below
            // can only come from this call.
            p.cellOfWindow(0)->setSnapshotResult(true);
            p.cellOfWindow(0)->setRecordState(0);
            Orvik::Player::Test::CLogCapture log;
            // The empty case is passed as a null pointer, which covers a missing path; the empty
            // text itself is tried after the loop.
            EXPECT_EQ(operation.call(path.empty() ? nullptr : path.c_str()), -1);
            EXPECT_EQ(log.count(std::string(operation.name) + " refused"), 1) << log.text();
            EXPECT_EQ(Orvik::Test::readFile(victim), "keep");
            struct stat info;
            EXPECT_NE(lstat(d.path("made-through-the-link").c_str(), &info), 0);
            if (reader >= 0) {
                char byte = 0;
                // read answers 0 when nobody has the FIFO open for writing and -1 when a writer
                // has it open but sent nothing. Only 1 would mean that bytes went into it.
                EXPECT_LE(read(reader, &byte, 1), 0);
                close(reader);
            }
            EXPECT_TRUE(operation.failureShown(*p.cellOfWindow(0))) << "the refusal is no failure in the cell";
            // 2 is the state of a running recording. This is checked for all three operations, so
            // a refused snapshot or download must not set it either.
            EXPECT_NE(p.cellOfWindow(0)->recordState(), 2);
            // A recording let through would keep the next case from starting.
            p.manager->StopRecord(256);
        }
    }
    // The empty path of a plain empty text as well.
    p.cellOfWindow(0)->setSnapshotResult(true);
    EXPECT_EQ(p.manager->SnapPic(""), -1);
    EXPECT_FALSE(p.cellOfWindow(0)->snapshotResult());
}

} // namespace

namespace {

// Starting, stopping and closing cells with real file players: the states,
// the cover, what the page hears and which cell counts as free.
TEST(VideoWindowManager, FilePlaybackOnCells)
{
    PlayingPage p;
    CListener listener;
    p.manager->SetListerner(&listener);
    ASSERT_EQ(p.manager->Pause(), 1);
    // Starting a file sets scale mode 8 and blacks out the area around the picture. Stop takes the
    // blackout away again, as checked further down.
    EXPECT_EQ(p.container->scaleMode(), 8);
    EXPECT_TRUE(p.cellOfWindow(0)->video()->blackOut());

    // A file that cannot be opened leaves state 6, which is not free.
    p.manager->SetWndNum(4);
    ASSERT_EQ(p.container->selectWindow(1), 0);
    EXPECT_EQ(p.manager->StartPlayFile(QString::fromStdString(p.dir.path("missing.mp4"))), 0);
    EXPECT_EQ(p.container->streamState(1), 6);
    // Cell 0 holds the file in state 0 and cell 1 has failed with state 6. Neither counts as free,
    // so the first free cell is 2.
    EXPECT_EQ(p.manager->getAnFreeWnd(), 2);

    // StopPlay keeps state, title and identity; Stop clears the cell.
    p.container->setIdentity(0, QStringLiteral("SN"), QStringLiteral("door"), 1);
    EXPECT_EQ(p.manager->StopPlay(0), 1);
    EXPECT_EQ(p.container->title(0), QStringLiteral("door"));
    EXPECT_EQ(p.container->streamState(0), 0);
    // Stop has no index here and acts on the selected cell. Cell 1 is still selected from the
    // failed start, so cell 0 must be selected first.
    ASSERT_EQ(p.container->selectWindow(0), 0);
    EXPECT_EQ(p.manager->Stop(), 1);
    EXPECT_EQ(p.container->streamState(0), 5);
    EXPECT_FALSE(p.cellOfWindow(0)->video()->blackOut());
    EXPECT_EQ(p.container->title(0), QString());
    // One notice after two calls: StopPlay tells the page nothing, only Stop does.
    ASSERT_EQ(listener.count("closed"), 1u);
    EXPECT_EQ(p.manager->getAnFreeWnd(), 0);

    // The file dragged onto a cell plays on the selected cell.
    p.manager->setFileDragPlayInfo(QString::fromStdString(p.clip), false);
    // The pending drag is kept by the class, not by the page. It must be used up by the drop, or
    // it would be left over for the next one, in another page too.
    EXPECT_TRUE(QSmartWnd::dragPlayPending());
    ASSERT_EQ(p.container->selectWindow(2), 0);
    p.container->onDragPlay();
    EXPECT_FALSE(QSmartWnd::dragPlayPending());
    EXPECT_EQ(p.container->streamState(2), 0);

    // Closing everything: every cell idle, the order restored, cell 0 selected.
    p.container->swapCells(0, 3);
    EXPECT_EQ(p.manager->StopAllVideo(), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.container->streamState(i), 5) << i;
        EXPECT_EQ(p.container->positionOf(i), i) << i;
    }
    EXPECT_EQ(p.manager->GetSelectWndIndex(), 0);
    // One from the Stop above and one for each of the four cells, 1 + 4 = 5. Cell 3 is counted
    // too, although it never played.
    EXPECT_EQ(listener.count("closed"), 5u);
}

} // namespace

namespace {

// raise emits the container's signal as a button or menu entry would, and text is the whole
// message the page must get: keys in sorted order, an indent of three spaces and a line feed at
// the end.
struct ActionCase {
    const char* name;
    std::function<void(Page&)> raise;
    const char* text;
    // The cell selected afterwards; -1: the selection stays at 0.
    int selected;
};

// What a cell button or menu entry asks of the page, byte for byte.
TEST(VideoWindowManager, ActionNotifications)
{
    const ActionCase cases[] = {
        {"PTZ opened on cell 2", [](Page& p) { emit p.container->sgnOpenPtz(2, true); },
         "{\n   \"ActionName\" : \"Ptz\",\n   \"index\" : 2,\n   \"openPtzFlag\" : true\n}\n", 2},
        {"recording stopped on cell 3", [](Page& p) { emit p.container->sgnOpenRecord(3, false); },
         "{\n   \"ActionName\" : \"Record\",\n   \"index\" : 3,\n   \"openRecordFlag\" : false\n}\n", 3},
        {"snapshot", [](Page& p) { emit p.container->sgnSnapShot(1); },
         "{\n   \"ActionName\" : \"SnapShot\",\n   \"index\" : 1\n}\n", 1},
        {"talk", [](Page& p) { emit p.container->sgnOpenTalk(3, true); },
         "{\n   \"ActionName\" : \"Talk\",\n   \"index\" : 3,\n   \"openTalkFlag\" : true\n}\n", 3},
        {"replay", [](Page& p) { emit p.container->sgnReplay(2); },
         "{\n   \"ActionName\" : \"Replay\",\n   \"index\" : 2\n}\n", 2},
        {"floating mode has no index", [](Page& p) { emit p.container->sgnSwitchSuspendMode(true); },
         "{\n   \"ActionName\" : \"SwitchWinMode\",\n   \"openSuspendFlag\" : true\n}\n", -1},
        {"device details", [](Page& p) { emit p.container->sgnGetDeviceInfo(3); },
         "{\n   \"ActionName\" : \"GetDeviceInfo\",\n   \"index\" : 3\n}\n", -1},
        {"alarm recordings", [](Page& p) { emit p.container->sgnLookAlarmRecord(1); },
         "{\n   \"ActionName\" : \"LookAlarmRecord\",\n   \"index\" : 1\n}\n", -1},
        {"stream type switch", [](Page& p) { emit p.container->sgnChangeStreamType(1, 2); },
         "{\n   \"ActionName\" : \"SwitchStreamType\",\n   \"index\" : 1,\n   \"streamType\" : 2\n}\n", 1},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.manager->SetWndNum(4);
        // Cell 1 is made to look busy in every case, not only for the stream type switch. The
        // snapshot and alarm cases name cell 1 too and must leave its state, bit rate and title
        // alone.
        p.container->setStreamState(1, 1);
        p.container->startBitRate(1);
        p.container->setTitle(1, QStringLiteral("door"));
        CListener listener;
        p.manager->SetListerner(&listener);
        c.raise(p);
        const std::vector<CListener::Call> actions = listener.calls("action");
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].text, c.text);
        // A new page has cell 0 selected. Device details name cell 3 and alarm recordings cell 1
        // in their text, yet the selection must stay at 0.
        EXPECT_EQ(p.manager->GetSelectWndIndex(), c.selected == -1 ? 0 : c.selected);
        // Only the stream type switch stops the cell and shows it requesting;
        // the page starts it again.
        const bool switched = std::string(c.name) == "stream type switch";
        EXPECT_EQ(p.container->streamState(1), switched ? 0 : 1);
        EXPECT_EQ(p.cellOfWindow(1)->bitRateRunning(), !switched);
        EXPECT_EQ(p.container->title(1), QStringLiteral("door"));
    }
    // The talk button while a talk request is pending changes no talk state;
    // without one it shows the cell requesting.
    Page p;
    p.manager->SetWndNum(4);
    CListener listener;
    p.manager->SetListerner(&listener);
    // Talk state 6 is set before each of the two signals, so that a change to 0 can be told from
    // no change. Opening with true gives 0, false leaves 6, and the page is told both times.
    p.container->setTalkState(2, 6);
    emit p.container->sgnOpenTalk(2, true);
    EXPECT_EQ(p.cellOfWindow(2)->talkState(), 0);
    p.container->setTalkState(2, 6);
    emit p.container->sgnOpenTalk(2, false);
    EXPECT_EQ(p.cellOfWindow(2)->talkState(), 6);
    EXPECT_EQ(listener.count("action"), 2u);
    // Without a listener the text is dropped.
    Page quiet;
    // There is nothing to compare: the case passes if the signal returns with no listener to call.
    emit quiet.container->sgnSnapShot(0);
}

// prepare runs on a page already split into four cells, then query is asked once and its text
// compared as a whole.
struct QueryCase {
    const char* name;
    std::function<void(Page&)> prepare;
    std::function<std::string(Page&)> query;
    const char* text;
};

// The two state queries as the page reads them.
TEST(VideoWindowManager, StateQueries)
{
    // Texts go out as raw UTF-8, not as escapes: the two Chinese characters become the six bytes
    // e5 89 8d e9 97 a8. An index outside the cells still gives all three keys, with empty values,
    // so the page can read the answer in the same way.
    const QueryCase cases[] = {
        {"the identity of a cell, in UTF-8",
         [](Page& p) { p.container->setIdentity(1, QStringLiteral("key-1"), QString::fromUtf8("前门 door"), 3); },
         [](Page& p) { return p.manager->GetDeviceInfoByIndex(1); },
         "{\n   \"ChannelName\" : \"\xe5\x89\x8d\xe9\x97\xa8 door\",\n   \"ChannelNum\" : 3,\n"
         "   \"DeviceSN\" : \"key-1\"\n}\n"},
        {"an index outside the cells", [](Page&) {}, [](Page& p) { return p.manager->GetDeviceInfoByIndex(9); },
         "{\n   \"ChannelName\" : \"\",\n   \"ChannelNum\" : 0,\n   \"DeviceSN\" : \"\"\n}\n"},
        {"a recording, talking cell with its sound open",
         [](Page& p) {
             // The answer describes the selected cell only, hence the selection first. Record
             // state 2 and talk state 4 both read as 1, and stream type 0 is told to the page as
             // 2.
             p.container->selectWindow(2);
             p.container->setRecordState(2, 2);
             p.container->setTalkState(2, 4);
             p.container->setAudioState(2, true);
             p.container->setStreamType(2, 0);
         },
         [](Page& p) { return p.manager->GetSelectWinState(); },
         "{\n   \"AudioState\" : 1,\n   \"PTZState\" : 0,\n   \"RecordState\" : 1,\n   \"StreamType\" : 2,\n"
         "   \"TalkState\" : 1\n}\n"},
        {"an idle SD cell with PTZ open",
         [](Page& p) {
             p.container->selectWindow(1);
             p.manager->refreshPtzState(1, true);
             // Record state 1 is not a running recording and reads as 0. Stream type 1 is told as
             // 3, again two more than the stored value.
             p.container->setRecordState(1, 1);
             p.container->setTalkState(1, 0);
             p.container->setStreamType(1, 1);
         },
         [](Page& p) { return p.manager->GetSelectWinState(); },
         "{\n   \"AudioState\" : 0,\n   \"PTZState\" : 1,\n   \"RecordState\" : 0,\n   \"StreamType\" : 3,\n"
         "   \"TalkState\" : 0\n}\n"},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.manager->SetWndNum(4);
        c.prepare(p);
        EXPECT_EQ(c.query(p), c.text);
    }
}

// Bytes come on stream threads while the UI thread splits and swaps the
// cells: each cell counts its own, by window index, whatever its place.
TEST(VideoWindowManager, ReceivedBytesWhileTheGridChanges)
{
    Page p;
    p.manager->SetWndNum(16);
    IVideoAdapter* adapter = p.manager.get();
    CListener listener;
    p.manager->SetListerner(&listener);
    // Counts the streams still sending. The UI loop below reads it so that it keeps changing the
    // grid for as long as bytes arrive.
    std::atomic<int> running{4};
    std::vector<std::thread> streams;
    // Needs no lock: each thread writes only its own four elements, and the UI thread reads them
    // after the joins.
    std::vector<long long> sent(16, 0);
    const int rounds = 5000;
    for (int t = 0; t < 4; ++t) {
        streams.emplace_back([&, t] {
            long long mine[16] = {};
            for (int round = 0; round < rounds; ++round) {
                // Thread 1 serves windows 1, 5, 9 and 13, so no two threads ever send for the same
                // window.
                for (int i = t; i < 16; i += 4) {
                    // The size of a block depends on its window, so a block counted on a wrong
                    // cell changes the totals and, further down, a value that does not match its
                    // index is noticed.
                    adapter->onReceiveData(i, 1 + i);
                    mine[i] += 1 + i;
                }
            }
            for (int i = t; i < 16; i += 4) {
                sent[i] = mine[i];
            }
            --running;
        });
    }
    const int splits[] = {16, 4, 9, 1, 16, 25, 16};
    // At least 200 changes, and more if the streams are still running, so that the bytes and the
    // changes overlap on a fast machine as on a slow one.
    for (int k = 0; k < 200 || running.load() > 0; ++k) {
        // The split goes down to one cell while blocks keep coming for windows up to 15, so the
        // cells that are not shown have to go on counting.
        p.manager->SetWndNum(splits[k % 7]);
        // The two places are never the same, since one is even when the other is odd: k = 0 swaps
        // 0 and 3, k = 1 swaps 1 and 10, k = 2 swaps 2 and 1.
        p.container->swapCells(k % 16, (k * 7 + 3) % 16);
        if (k % 50 == 49) {
            p.container->restoreCellOrder();
        }
        QCoreApplication::processEvents();
    }
    for (std::thread& stream : streams) {
        stream.join();
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(sent[i], static_cast<long long>(rounds) * (1 + i)) << i;
        // The loop can end on a small split, for example on one cell after k = 199, so this also
        // finds cells that are not shown. Window 15 must have 5000 * 16 = 80000 bytes; one lost
        // update between threads would make it less.
        EXPECT_EQ(p.cellOfWindow(i)->receivedBytes(), sent[i]) << i;
    }
    // The page hears every block, on the UI thread, in the order each stream sent them.
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            // 16 windows with 5000 blocks each give 80000 notices. None may be merged or dropped,
            // even though the grid changed while they were queued.
            return listener.count("data") == 16u * rounds;
        },
        60000));
    for (const CListener::Call& call : listener.calls("data")) {
        // ASSERT and not EXPECT: the first wrong notice ends the test instead of printing up to
        // 80000 failures.
        ASSERT_EQ(call.thread, std::this_thread::get_id());
        ASSERT_EQ(call.value, call.index + 1);
    }
}

// A start with an empty key (an unencrypted device) identifies no cell; an
// asynchronous start gives the cell its new identity.
TEST(VideoWindowManager, StartsFindTheirOwnCells)
{
    // No stream has to arrive for these checks: a start answers 1 and shows state 0 as soon as the
    // request is under way.
    const std::string nowhere = "rtsp://127.0.0.1:9/live";
    {
        Page p;
        p.manager->SetWndNum(4);
        ASSERT_EQ(p.manager->StartVideo(nowhere.c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1, false),
                  1);
        EXPECT_EQ(p.container->title(0), QStringLiteral("gate"));
        ASSERT_EQ(p.container->streamState(0), 0);
        // Same empty key as before. If it were taken as an identity, this start would find cell 0
        // again and "yard" would replace "gate"; it has to go to the next free cell, 1.
        EXPECT_EQ(p.manager->StartVideo(nowhere.c_str(), false, false, QString(), QStringLiteral("yard"), 1, 1, false),
                  1);
        EXPECT_EQ(p.manager->GetSelectWndIndex(), 1);
        EXPECT_EQ(p.container->title(1), QStringLiteral("yard"));
        EXPECT_EQ(p.container->streamState(1), 0);
        // A key does identify its cell.
        EXPECT_EQ(p.manager->StartVideo(nowhere.c_str(), false, true, QStringLiteral("K"), QStringLiteral("hall"), 1, 1,
                                        false),
                  1);
        EXPECT_EQ(p.manager->GetSelectWndIndex(), 2);
        // Moves the selection away from cell 2, so that finding it there after the repeated start
        // shows that the key led back to its cell.
        ASSERT_EQ(p.container->selectWindow(0), 0);
        EXPECT_EQ(p.manager->StartVideo(nowhere.c_str(), false, true, QStringLiteral("K"), QStringLiteral("hall"), 1, 1,
                                        false),
                  1);
        EXPECT_EQ(p.manager->GetSelectWndIndex(), 2) << "the cell already showing it";
        EXPECT_EQ(p.container->title(3), QString()) << "nothing started";
    }
    {
        Page p;
        p.manager->SetWndNum(4);
        ASSERT_EQ(p.manager->StartVideo(nowhere.c_str(), false, true, QStringLiteral("old"), QStringLiteral("gate"), 1, 1,
                                        false),
                  1);
        ASSERT_EQ(p.manager->GetSelectWndIndex(), 0);
        // The asynchronous start takes no free cell here but reuses the selected cell 0, which
        // already shows "old". The identity read below must be the new one in all three parts.
        p.manager->StartVideoAsync(nowhere.c_str(), false, true, QStringLiteral("new"), QStringLiteral("yard"), 2, 1);
        QString id, name;
        int channel = 0;
        p.container->identity(0, id, name, channel);
        EXPECT_EQ(id, QStringLiteral("new"));
        EXPECT_EQ(name, QStringLiteral("yard"));
        EXPECT_EQ(channel, 2);
        // The old stream is no longer on cell 0: it starts on a free cell.
        EXPECT_EQ(p.manager->StartVideo(nowhere.c_str(), false, true, QStringLiteral("old"), QStringLiteral("gate"), 1,
                                        1, false),
                  1);
        // Had cell 0 kept the key "old", this start would have been taken as already showing and
        // the selection would have gone to 0 instead of 1.
        EXPECT_EQ(p.manager->GetSelectWndIndex(), 1);
        EXPECT_EQ(p.container->title(1), QStringLiteral("gate"));
    }
}

} // namespace

namespace {

// Events a player raised before its cell was stopped, still queued when the
// stop comes, reach the page but leave the idle cell as it is; those of the
// cell's next player change it.
TEST(VideoWindowManager, QueuedEventsOfAStoppedPlayer)
{
    // A way of bringing cell 0 to a stop. All four in the table must treat the events already in
    // the queue alike.
    struct Stopping {
        const char* name;
        std::function<void(Page&)> stop;
    };
    const Stopping stops[] = {
        {"Stop", [](Page& p) { p.manager->Stop(); }},
        {"StopAllVideo", [](Page& p) { p.manager->StopAllVideo(); }},
        {"the close button", [](Page& p) { emit p.container->sgnClose(0); }},
        {"StopAsync", [](Page& p) { p.manager->StopAsync(); }},
    };
    for (const Stopping& s : stops) {
        SCOPED_TRACE(s.name);
        Page p;
        CListener listener;
        p.manager->SetListerner(&listener);
        IVideoAdapter* adapter = p.manager.get();
        // On a running cell the first frame would give state 1 and the result 99 state 2. Both are
        // raised before the stop and are still in the queue when it comes, because no events are
        // handled between the join and the stop.
        std::thread player([&] {
            adapter->onStreamPlayed(0);
            adapter->onPlayerResult(0, 99, 0, 1);
            adapter->onPlayFinished(0);
        });
        player.join();
        s.stop(p);
        ASSERT_TRUE(Orvik::Test::eventually(
            [&] {
                QCoreApplication::processEvents();
                // "finished" was raised last and the events keep their order, so once it is here
                // the other two have arrived as well and can be counted.
                return listener.count("finished") == 1;
            },
            60000));
        EXPECT_EQ(listener.count("firstFrame"), 1u);
        EXPECT_EQ(listener.count("result"), 1u);
        EXPECT_EQ(p.container->streamState(0), 5);
        EXPECT_FALSE(p.cellOfWindow(0)->bitRateRunning());

        // The next player's events do change it.
        std::thread next([&] { adapter->onStreamPlayed(0); });
        next.join();
        ASSERT_TRUE(Orvik::Test::eventually(
            [&] {
                QCoreApplication::processEvents();
                return listener.count("firstFrame") == 2;
            },
            60000));
        // State 1 this time. A stop that simply shut out all later events would pass the checks
        // above and fail here.
        EXPECT_EQ(p.container->streamState(0), 1);
    }
}

} // namespace
