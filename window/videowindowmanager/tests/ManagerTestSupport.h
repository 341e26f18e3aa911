// What the window manager tests share: a listener that notes what the page
// hears, a manager in a plain parent widget, as the plug-in makes it, and a
// wait that handles the UI thread's events.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QWidget>

#include "base/tests/TestSupport.h"

#include "window/videowindowmanager/VideoWindowManager.h"
#include "window/widgets/SmartWnd.h"

namespace Orvik {
namespace Window {
namespace Test {

using SWM::QSmartPlayMgr;
using SWM::QSmartWnd;

// What the page hears, with the thread each call came on.
class CListener : public IWindowListener {
public:
    // The meaning of index and value depends on the kind. "select" holds the old window in index
    // and the new one in value, "div" holds the division in index, and "action" carries just its
    // text.
    struct Call {
        std::string what;
        int index;
        long value;
        std::thread::id thread;
        std::string text;
    };
    std::vector<Call> calls() const
    {
        // The copy is made under the lock, so a test can walk the result while other threads go on
        // adding calls.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    std::vector<Call> calls(const std::string& what) const
    {
        std::vector<Call> out;
        // The lock is taken inside calls() and released before the loop. Taking it here as well
        // would deadlock, since std::mutex is not recursive.
        for (const Call& call : calls()) {
            if (call.what == what) {
                out.push_back(call);
            }
        }
        return out;
    }
    // The values of the calls of one kind for an index, in order.
    std::vector<long> values(const std::string& what, int index) const
    {
        std::vector<long> out;
        for (const Call& call : calls(what)) {
            if (call.index == index) {
                out.push_back(call.value);
            }
        }
        return out;
    }
    // True once the value has been heard at any time; later values do not undo it. Use values()
    // where the order matters.
    bool heard(const std::string& what, int index, long value) const
    {
        const std::vector<long> seen = values(what, index);
        return std::find(seen.begin(), seen.end(), value) != seen.end();
    }
    size_t count(const std::string& what) const
    {
        size_t n = 0;
        for (const Call& call : calls()) {
            n += call.what == what ? 1 : 0;
        }
        return n;
    }

    // The text holds "source,type".
    void onPlayResult(int index, int code, int source, int type) override
    {
        // Source 2 and type 1, for example, are stored as "2,1".
        note("result", index, code, std::to_string(source) + "," + std::to_string(type));
    }
    void onPlayTime(int index, long time) override { note("time", index, time); }
    void onTalkState(int index, int state) override { note("talk", index, state); }
    void onWndState(int index, int state) override { note("wndState", index, state); }
    void onPlayFinished(int index) override { note("finished", index, 0); }
    void onRecordStopped(int index, int code) override { note("recordStopped", index, code); }
    // The two times are dropped; the note tells that the call came, not what it carried.
    void onFileTime(int index, long, long) override { note("fileTime", index, 0); }
    void onBadFile(int index) override { note("badFile", index, 0); }
    void onPlayWindowClosed(int index) override { note("closed", index, 0); }
    void onAudioState(int index, bool open) override { note("audio", index, open); }
    void onWinDivChanged(int division) override { note("div", division, 0); }
    void onWidgetAction(std::string text) override { note("action", 0, 0, text); }
    void onReceiveData(int index, int bytes) override { note("data", index, bytes); }
    void onSelectWinChange(int oldIndex, int newIndex) override { note("select", oldIndex, newIndex); }
    void onPlayFirstFrame(int index) override { note("firstFrame", index, 0); }

private:
    void note(const char* what, int index, long value, const std::string& text = std::string())
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // note runs on the thread that made the callback, so get_id records that thread and a test
        // can check where a call arrived.
        m_calls.push_back({what, index, value, std::this_thread::get_id(), text});
    }
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
};

// Waits, handling the UI thread's events, until the condition holds.
inline bool until(const std::function<bool()>& condition, int timeoutMs = 60000)
{
    // Events are handled before each check, because work queued to the UI thread would otherwise
    // never run while the test waits there. Call it from that thread. It returns false if the
    // condition has not held by the timeout.
    return Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        timeoutMs);
}

// A QApplication has to exist before a Page is made, since it holds a QWidget.
struct Page {
    Page()
    {
        parent.resize(851, 630);
        manager.reset(new VideoWindowManager(&parent));
        manager->setWindowFrame(0, 0, 851, 630);
        parent.show();
        // The container is looked up after the manager has been built on the parent. findChild
        // searches nested children too and gives null if there is none, and cellOfWindow uses the
        // pointer without a check.
        container = parent.findChild<QSmartWnd*>();
    }
    QSmartPlayMgr* cellOfWindow(int windowIndex) { return container->cellOf(windowIndex); }
    QWidget parent;
    // Declared after parent so that it is destroyed first, while the widget it was built on still
    // exists.
    std::unique_ptr<VideoWindowManager> manager;
    // Borrowed from the parent's widget tree, so it is not deleted here.
    QSmartWnd* container = nullptr;
};

} // namespace Test
} // namespace Window
} // namespace Orvik
