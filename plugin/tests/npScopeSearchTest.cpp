// The widget's device search as a page sees it: DeviceInfo and GetDevFinish
// at a page object connected as the framework connects the element's
// handlers. The device library plays scripts here, and searches for real in
// the test's own network namespace against python responders that keep
// answering while the widget goes away.
#include "plugin/npScope.h"

// The namespace is made before the application starts its threads.
#include "platform/vxnetsdk/tests/DiscoveryNetwork.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vxnetsdk/ScriptedBackend.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

using VxNetSdk::CScriptedBackend;
using VxNetSdk::MakeDeviceInfo;

// The element's handlers of the two search events, on the GUI thread.
class SearchPage : public QObject {
public:
    explicit SearchPage(npScope* widget)
    {
        connect(widget, &npScope::DeviceInfo, this, [this](QString devInfo, QString devType) {
            events.push_back("DeviceInfo(" + devInfo.toStdString() + "," + devType.toStdString() + ")");
        });
        connect(widget, &npScope::GetDevFinish, this, [this] { events.push_back("GetDevFinish()"); });
    }

    // Runs the GUI thread's queue until condition holds (or a minute passed).
    bool waitFor(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return condition();
    }

    bool waitForEvents(size_t count)
    {
        return waitFor([&] { return events.size() >= count; });
    }

    // Lets whatever is already queued arrive.
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }

    std::vector<std::string> events;
};

// The search timer's time-out, at once.
void timeOut(npScope* widget) { ASSERT_TRUE(QMetaObject::invokeMethod(widget, "OnTimer")); }

int searchInterval(npScope* widget)
{
    QTimer* timer = widget->findChild<QTimer*>();
    return timer != nullptr && timer->isActive() ? timer->interval() : -1;
}

class ScriptedSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend = std::make_shared<CScriptedBackend>();
        VxNetSdk::SetSearchBackend(backend);
        widget.reset(new npScope());
        page.reset(new SearchPage(widget.get()));
    }
    void TearDown() override
    {
        widget.reset();
        // Every search's initialisation was released.
        EXPECT_EQ(backend->opens, backend->closes);
        VxNetSdk::SetSearchBackend(nullptr);
    }

    std::shared_ptr<CScriptedBackend> backend;
    std::unique_ptr<npScope> widget;
    std::unique_ptr<SearchPage> page;
};

VXNET_DEVICE_INFO unterminated()
{
    VXNET_DEVICE_INFO device;
    memset(&device, 0xE9, sizeof device);
    memset(device.key, 'K', sizeof device.key);
    memset(device.type, 'T', sizeof device.type);
    device.update = 0;
    return device;
}

struct ReportCase {
    const char* label;
    std::vector<VXNET_DEVICE_INFO> reports;
    std::vector<std::string> events;
    // Key and type of what the table holds afterwards.
    std::map<std::string, std::string> stored;
};

TEST_F(ScriptedSearch, ReportsBecomeOneEventPerNewDevice)
{
    const std::string keys47(47, 'K');
    const std::vector<ReportCase> cases = {
        { "two devices", { MakeDeviceInfo("urn:a", "Camera"), MakeDeviceInfo("urn:b", "Recorder") },
            { "DeviceInfo(urn:a,Camera)", "DeviceInfo(urn:b,Recorder)" },
            { { "urn:a", "Camera" }, { "urn:b", "Recorder" } } },
        { "reported twice, no update flag",
            { MakeDeviceInfo("urn:a", "Camera"), MakeDeviceInfo("urn:a", "Other", false) },
            { "DeviceInfo(urn:a,Camera)" }, { { "urn:a", "Camera" } } },
        { "reported twice, update flag replaces the record",
            { MakeDeviceInfo("urn:a", "Camera"), MakeDeviceInfo("urn:a", "Other", true) },
            { "DeviceInfo(urn:a,Camera)" }, { { "urn:a", "Other" } } },
        { "empty key is stored, raises nothing", { MakeDeviceInfo("", "Camera") }, {}, { { "", "Camera" } } },
        { "empty type is stored, raises nothing", { MakeDeviceInfo("urn:a", "") }, {}, { { "urn:a", "" } } },
        { "texts without their zero end inside their fields", { unterminated() },
            { "DeviceInfo(" + keys47 + "," + std::string(31, 'T') + ")" }, { { keys47, std::string(31, 'T') } } },
        { "texts read as Latin-1", { MakeDeviceInfo("caf\xE9", "\xC5t") }, { "DeviceInfo(caf\xC3\xA9,\xC3\x85t)" },
            { { "caf\xE9", "\xC5t" } } },
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.label);
        backend->reports = c.reports;
        backend->reported = 0;
        page->events.clear();
        ASSERT_TRUE(widget->SearchDevice(600));
        EXPECT_EQ(searchInterval(widget.get()), 600000);
        ASSERT_TRUE(page->waitFor([&] { return backend->reported == static_cast<int>(c.reports.size()); }));
        page->settle();
        timeOut(widget.get());
        page->settle();
        std::vector<std::string> expected = c.events;
        expected.push_back("GetDevFinish()");
        EXPECT_EQ(page->events, expected);
        EXPECT_EQ(searchInterval(widget.get()), -1);
        for (const auto& entry : c.stored) {
            VXNET_DEVICE_INFO device;
            ASSERT_TRUE(widget->foundDevice(entry.first, device)) << entry.first;
            EXPECT_EQ(std::string(device.type), entry.second);
        }
        // The table keeps the last search's devices until the next search.
        EXPECT_EQ(backend->opens, backend->closes);
    }
}

// Timeout 0 ends the search at the next turn of the event loop, a timeout of
// one second a second later, each with one GetDevFinish.
TEST_F(ScriptedSearch, TimeOutEndsTheSearchWithOneFinish)
{
    backend->reports = { MakeDeviceInfo("urn:a", "Camera") };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        page->events.clear();
        ASSERT_TRUE(widget->SearchDevice(round == 0 ? 0 : 1));
        const auto finished = [&] { return std::count(page->events.begin(), page->events.end(), "GetDevFinish()"); };
        ASSERT_TRUE(page->waitFor([&] { return finished() > 0; }));
        page->settle();
        EXPECT_EQ(finished(), 1);
        EXPECT_EQ(backend->opens, backend->closes);
    }
}

TEST_F(ScriptedSearch, FailuresAnswerFalseAndLeaveNothingRunning)
{
    // A negative time-out starts nothing.
    EXPECT_FALSE(widget->SearchDevice(-1));
    EXPECT_EQ(backend->opens, 0);

    backend->failOpen = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(widget->SearchDevice(5));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "初始化NetSDK失败！\n");
    backend->failOpen = false;

    // A refused start leaves the library initialised, until the next search.
    backend->failStart = true;
    EXPECT_FALSE(widget->SearchDevice(5));
    EXPECT_EQ(backend->opens, 1);
    EXPECT_EQ(backend->closes, 0);
    EXPECT_EQ(searchInterval(widget.get()), -1);
    backend->failStart = false;
    ASSERT_TRUE(widget->SearchDevice(0));
    EXPECT_EQ(backend->opens, 2);
    EXPECT_EQ(backend->closes, 1);
    ASSERT_TRUE(page->waitForEvents(1));
    EXPECT_EQ(backend->closes, 2);

    // Or until the widget goes.
    backend->failStart = true;
    EXPECT_FALSE(widget->SearchDevice(5));
    EXPECT_EQ(backend->closes, 2);
    widget.reset();
    EXPECT_EQ(backend->closes, 3);
    page->settle();
    EXPECT_EQ(page->events, std::vector<std::string>({ "GetDevFinish()" }));
}

// timeout x 1000 past the timer's range is capped, not wrapped.
TEST_F(ScriptedSearch, LongTimeOutsAreCapped)
{
    for (int timeout : { INT_MAX / 1000, INT_MAX / 1000 + 1, 3000000, INT_MAX }) {
        SCOPED_TRACE(timeout);
        ASSERT_TRUE(widget->SearchDevice(timeout));
        EXPECT_EQ(searchInterval(widget.get()), static_cast<int>(std::min(timeout * 1000LL, 1LL * INT_MAX)));
    }
}

// A second search stops the first one, which ends without GetDevFinish.
TEST_F(ScriptedSearch, SecondSearchStopsTheFirst)
{
    backend->reports = { MakeDeviceInfo("urn:a", "Camera") };
    ASSERT_TRUE(widget->SearchDevice(600));
    ASSERT_TRUE(page->waitForEvents(1));
    ASSERT_TRUE(widget->SearchDevice(600));
    EXPECT_EQ(backend->opens, 2);
    EXPECT_EQ(backend->closes, 1);
    ASSERT_TRUE(page->waitForEvents(2));
    timeOut(widget.get());
    page->settle();
    EXPECT_EQ(page->events,
        (std::vector<std::string> { "DeviceInfo(urn:a,Camera)", "DeviceInfo(urn:a,Camera)", "GetDevFinish()" }));
}

// The widget destroyed while the library keeps reporting: its search is
// stopped and released first, so no report reaches the freed widget.
TEST_F(ScriptedSearch, DestroyedWhileReporting)
{
    backend->repeat = true;
    backend->reports = { MakeDeviceInfo("urn:a", "Camera"), MakeDeviceInfo("urn:b", "Camera") };
    ASSERT_TRUE(widget->SearchDevice(600));
    ASSERT_TRUE(page->waitFor([&] { return backend->reported > 1000; }));
    widget.reset();
    EXPECT_EQ(backend->closes, 1);
    const int reported = backend->reported;
    // Another element's search runs to the same point: the first one's reports stay where they were.
    npScope other;
    ASSERT_TRUE(other.SearchDevice(600));
    ASSERT_TRUE(page->waitFor([&] { return backend->reported > reported + 1000; }));
    EXPECT_EQ(backend->runs, 2);
}

class NetworkSearch : public DiscoveryTest::DiscoveryNetwork {};

// Malformed, truncated, foreign, oversized and over-long answers are dropped,
// a device answering twice is announced once, and a new search announces
// them again.
TEST_F(NetworkSearch, PageGetsEachDeviceOnceThenTheEnd)
{
    TunnelTest::CPeerProcess first;
    TunnelTest::CPeerProcess second;
    ASSERT_TRUE(DiscoveryTest::startResponder(first,
        { "urn:uuid:cam-bad1,dn:X,malformed", "urn:uuid:cam-bad2,dn:X,truncated", "urn:uuid:cam-bad3,dn:X,foreign",
            "urn:uuid:cam-bad4,dn:X,oversized", "urn:uuid:cam-long,dn:X,longkey",
            "urn:uuid:cam-1,dn:NetworkVideoTransmitter tds:Device,good" }));
    ASSERT_TRUE(DiscoveryTest::startResponder(second, { "urn:uuid:cam-2,tds:Device,twice" }));
    npScope widget;
    SearchPage page(&widget);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        page.events.clear();
        ASSERT_TRUE(widget.SearchDevice(600));
        ASSERT_TRUE(page.waitForEvents(2));
        page.settle();
        timeOut(&widget);
        page.settle();
        std::vector<std::string> events = page.events;
        std::sort(events.begin(), events.end() - 1);
        EXPECT_EQ(events,
            (std::vector<std::string> {
                "DeviceInfo(urn:uuid:cam-1,NetworkVideoTransmitter)", "DeviceInfo(urn:uuid:cam-2,Device)",
                "GetDevFinish()" }));
    }
}

// The element removed while responders keep answering: no report after.
TEST_F(NetworkSearch, RemovedWhileRespondersKeepAnswering)
{
    TunnelTest::CPeerProcess responder;
    ASSERT_TRUE(DiscoveryTest::startResponder(responder, { "urn:uuid:cam-f,dn:X,flood" }));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<npScope> widget(new npScope());
        SearchPage page(widget.get());
        ASSERT_TRUE(widget->SearchDevice(600));
        ASSERT_TRUE(page.waitForEvents(1));
        widget.reset();
        page.settle();
        EXPECT_EQ(page.events, (std::vector<std::string> { "DeviceInfo(urn:uuid:cam-f,X)" }));
    }
}

} // namespace
