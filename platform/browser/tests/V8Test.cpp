/*
 * Checks the bridge between page script and native values in both directions: argument kinds,
 * return values and exceptions, property attributes, and the end of a context. Each test opens a
 * data: page and runs script in it with Report. Results come back as the text given to
 * probe.report, or are read from the fields of m_client.
 */
#include "platform/browser/tests/EngineTest.h"
#include "platform/browser/tests/TestApplication.h"

namespace {

::testing::Environment* const application = ::testing::AddGlobalTestEnvironment(new QTestApplication);

using V8 = EngineTest;

TEST_F(V8, ArgumentsArriveWithTheirKinds)
{
    CefRefPtr<CefBrowser> browser = Open("data:text/html,<p>page</p>");
    ASSERT_TRUE(browser);
    // probe.report comes last, so m_arguments is already filled when 'done' arrives.
    Report(browser, "probe.call('text', 5, -2.5, true, null, undefined, {a: 1}, [1], function () {}, -0);"
                    "probe.report('done')");
    const CefV8ValueList& arguments = m_client->m_arguments;
    // Same order as the arguments in the script. The array and the function count as Object, and
    // -0 must be Double because an integer cannot hold a negative zero.
    std::vector<CefV8Value::Type> expected = {CefV8Value::String, CefV8Value::Int,    CefV8Value::Double,
                                              CefV8Value::Bool,   CefV8Value::Null,   CefV8Value::Undefined,
                                              CefV8Value::Object, CefV8Value::Object, CefV8Value::Object,
                                              CefV8Value::Double};
    // Has to stop the test on a mismatch: the loop and the checks below index the list without
    // looking at its size.
    ASSERT_EQ(arguments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(arguments[i]->GetType(), expected[i]) << i;
    }
    EXPECT_EQ(arguments[0]->GetStringValue(), CefString("text"));
    EXPECT_EQ(arguments[1]->GetIntValue(), 5);
    EXPECT_EQ(arguments[2]->GetDoubleValue(), -2.5);
    EXPECT_TRUE(arguments[3]->GetBoolValue());
    EXPECT_TRUE(arguments[1]->GetStringValue().empty()) << "a number has no text";
}

TEST_F(V8, ReturnValuesAndExceptionsReachThePage)
{
    CefRefPtr<CefBrowser> browser = Open("data:text/html,<p>page</p>");
    ASSERT_TRUE(browser);
    // The answer plays the native side of probe.call, and seen is typeof r, a colon and r as text.
    // Null gives "object:null" since typeof null is "object". An object, no value, or a value
    // returned with false must all reach the page as undefined, while a filled exception is thrown
    // although the answer is true.
    struct Case {
        std::function<bool(CefRefPtr<CefV8Value>&, CefString&)> answer;
        const char* seen;
    } cases[] = {
        {[](CefRefPtr<CefV8Value>& r, CefString&) { return r = CefV8Value::CreateString("x\"\n'"), true; },
         "string:x\"\n'"},
        {[](CefRefPtr<CefV8Value>& r, CefString&) { return r = CefV8Value::CreateInt(7), true; }, "number:7"},
        {[](CefRefPtr<CefV8Value>& r, CefString&) { return r = CefV8Value::CreateDouble(1.5), true; }, "number:1.5"},
        {[](CefRefPtr<CefV8Value>& r, CefString&) { return r = CefV8Value::CreateBool(false), true; }, "boolean:false"},
        {[](CefRefPtr<CefV8Value>& r, CefString&) { return r = CefV8Value::CreateNull(), true; }, "object:null"},
        {[](CefRefPtr<CefV8Value>& r, CefString&) { return r = CefV8Value::CreateObject(), true; },
         "undefined:undefined"},
        {[](CefRefPtr<CefV8Value>&, CefString&) { return true; }, "undefined:undefined"},
        {[](CefRefPtr<CefV8Value>& r, CefString&) { return r = CefV8Value::CreateString("unused"), false; },
         "undefined:undefined"},
        {[](CefRefPtr<CefV8Value>&, CefString& e) { return e = "refused", true; }, "thrown:refused"},
    };
    for (const Case& c : cases) {
        // All cases share one check, so the expected text tells which of them failed.
        SCOPED_TRACE(c.seen);
        m_client->m_answer = c.answer;
        // The catch turns an exception into text; without it the script would end before
        // probe.report.
        EXPECT_EQ(Report(browser, "var r; try { r = probe.call(); r = typeof r + ':' + r; }"
                                  "catch (e) { r = 'thrown:' + e.message; } probe.report(r);")
                      .ToString(),
                  c.seen);
    }
}

TEST_F(V8, PropertiesFollowTheirAttributes)
{
    CefRefPtr<CefBrowser> browser = Open("data:text/html,<p>page</p>");
    ASSERT_TRUE(browser);
    // A page's context is made when script first runs in it.
    ASSERT_EQ(Report(browser, "probe.report('ready')"), CefString("ready"));
    // The report above proves that script has run, so the list of globals is not empty and back()
    // is valid.
    CefRefPtr<CefV8Value> global = m_client->m_globals.back();
    CefRefPtr<CefV8Value> settings = CefV8Value::CreateObject();
    // Set before the object is in the page: it arrives with it.
    ASSERT_TRUE(settings->SetValue("name", CefV8Value::CreateString("中文 \u2028"), V8_PROPERTY_ATTRIBUTE_NONE));
    ASSERT_TRUE(global->SetValue("settings", settings, V8_PROPERTY_ATTRIBUTE_NONE));
    // Set once the object is already in the page, so the change must reach the live object there.
    ASSERT_TRUE(settings->SetValue("late", CefV8Value::CreateDouble(0.25), V8_PROPERTY_ATTRIBUTE_NONE));
    ASSERT_TRUE(global->SetValue("fixed", CefV8Value::CreateInt(42), V8_PROPERTY_ATTRIBUTE_READONLY));
    ASSERT_TRUE(global->SetValue("hidden", CefV8Value::CreateBool(true), V8_PROPERTY_ATTRIBUTE_DONTENUM));
    // Only an object can take properties; a string value must refuse.
    EXPECT_FALSE(CefV8Value::CreateString("x")->SetValue("k", CefV8Value::CreateNull(), V8_PROPERTY_ATTRIBUTE_NONE));
    // Writing to a read-only property outside strict mode is ignored without an exception, so
    // fixed stays 42. Object.keys lists only enumerable names: hidden reads as true but has index
    // -1, while fixed is found.
    EXPECT_EQ(Report(browser, "window.fixed = 1; probe.report([settings.name, settings.late, fixed, hidden,"
                              "Object.keys(window).indexOf('hidden'), Object.keys(window).indexOf('fixed') >= 0]"
                              ".join('|'))")
                  .ToString(),
              "中文 \u2028|0.25|42|true|-1|true");
}

TEST_F(V8, AContextEndsWithItsDocument)
{
    CefRefPtr<CefBrowser> browser = Open("data:text/html,<p>one</p>");
    ASSERT_TRUE(browser);
    ASSERT_EQ(Report(browser, "probe.report('ready')"), CefString("ready"));
    // Taken before the second load, which may add a newer global to the list.
    CefRefPtr<CefV8Value> first = m_client->m_globals.back();
    browser->GetMainFrame()->LoadURL("data:text/html,<p>two</p>");
    // The first page was load 1, so 2 means that the second document has finished.
    ASSERT_TRUE(pumpUntil([&] { return m_client->m_mainLoads == 2; }));
    // The reference outlives the document, but setting through it must fail.
    EXPECT_FALSE(first->SetValue("late", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
    // Also shows that the refused value did not end up in the new document.
    EXPECT_EQ(Report(browser, "probe.report(typeof window.late)").ToString(), "undefined");
}

} // namespace
