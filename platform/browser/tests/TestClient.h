// A client that keeps what the engine told it, for the engine's own tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/browser/Browser.h"
#include "platform/browser/V8.h"

// Records the engine's callbacks in public fields that a test reads afterwards, and answers them
// from fields the test sets beforehand. One object plays each handler role: the getters hand out
// this, and OnContextCreated puts script functions into the page that lead back to Execute. Left
// at their defaults, the fields refuse no document and allow no plug-ins. The lists only grow and
// nothing locks them.
class TestClient : public CefClient,
                   public CefLifeSpanHandler,
                   public CefLoadHandler,
                   public CefV8ContextHandler,
                   public CefDragHandler,
                   public CefRequestHandler,
                   public CefV8Handler {
public:
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefV8ContextHandler> GetV8ContextHandler() override { return this; }
    CefRefPtr<CefDragHandler> GetDragHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override
    {
        // Looked at first, so it wins even when m_requestHandler is set. With either in use, this
        // getter no longer leads to OnBeforeBrowse and CanLoadPlugin below, and m_browsed gets no
        // entries through it.
        if (m_noRequestHandler) {
            return nullptr;
        }
        return m_requestHandler ? m_requestHandler : this;
    }

    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override { m_created.push_back(browser); }
    bool DoClose(CefRefPtr<CefBrowser> browser) override
    {
        m_doClose.push_back(browser->GetIdentifier());
        return m_closeItself;
    }
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override { m_closed.push_back(browser->GetIdentifier()); }

    void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>) override {}
    void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int) override
    {
        // Frames inside the page end their loads here too; counting them would upset a test that
        // waits for an exact number of documents.
        if (frame->IsMain()) {
            ++m_mainLoads;
        }
    }
    bool OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefErrorCode, const CefString&,
                     CefString& errorText) override
    {
        if (m_errorText.empty()) {
            return false;
        }
        errorText = m_errorText;
        return true;
    }

    bool OnDragStart(CefRefPtr<CefBrowser>, const CefDragData& dragData, CefDragOperationsMask) override
    {
        m_dragsOut.push_back(dragData.linkUrl);
        return true;
    }
    bool OnDragEnter(CefRefPtr<CefBrowser>, const CefDragData& dragData, CefDragOperationsMask) override
    {
        m_dragsIn.push_back(dragData);
        return true;
    }

    // Documents whose URL holds m_refused are not loaded.
    bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, const CefString& url) override
    {
        // Noted before the decision, so refused documents are listed as well.
        m_browsed.push_back({url, frame->IsMain()});
        // The empty check is needed because find("") answers 0, which would refuse every document.
        // The text may stand anywhere in the URL.
        return !m_refused.empty() && url.ToString().find(m_refused) != std::string::npos;
    }

    // Plug-ins only in frames whose URL begins with m_pluginPages.
    bool CanLoadPlugin(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, const CefString&) override
    {
        std::string url = frame->GetURL().ToString();
        // An empty prefix would compare equal to any URL, hence the check. A URL shorter than the
        // prefix compares unequal and is refused.
        return !m_pluginPages.empty() && url.compare(0, m_pluginPages.size(), m_pluginPages) == 0;
    }

    // Every frame gets window.probe.call and window.probe.report.
    void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context) override
    {
        // Contexts of inner frames land here too, so back() is the newest context, not necessarily
        // the main frame's.
        m_globals.push_back(context->GetGlobal());
        CefRefPtr<CefV8Value> probe = CefV8Value::CreateObject();
        probe->SetValue("call", CefV8Value::CreateFunction("call", this), V8_PROPERTY_ATTRIBUTE_NONE);
        probe->SetValue("report", CefV8Value::CreateFunction("report", this), V8_PROPERTY_ATTRIBUTE_NONE);
        context->GetGlobal()->SetValue("probe", probe, V8_PROPERTY_ATTRIBUTE_NONE);
    }

    bool Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override
    {
        // Both script functions share this handler and differ only by name. A report without
        // arguments still adds an entry, an empty text.
        if (name == CefString("report")) {
            m_reports.push_back(arguments.empty() ? CefString() : arguments[0]->GetStringValue());
            return true;
        }
        // Stored before m_answer runs, so the answer can look at them; each call replaces the last
        // one's. An unset m_answer must not be called, as an empty std::function throws.
        m_arguments = arguments;
        return m_answer ? m_answer(retval, exception) : false;
    }

    std::vector<CefRefPtr<CefBrowser>> m_created;
    std::vector<int> m_doClose;
    std::vector<int> m_closed;
    int m_mainLoads = 0;
    bool m_closeItself = false;
    CefString m_errorText;
    std::vector<CefRefPtr<CefV8Value>> m_globals;
    std::vector<CefString> m_reports;
    std::vector<CefString> m_dragsOut;
    std::vector<CefDragData> m_dragsIn;
    std::string m_refused;
    std::string m_pluginPages;
    // The request handler in this client's place, or none.
    CefRefPtr<CefRequestHandler> m_requestHandler;
    bool m_noRequestHandler = false;
    // The documents asked about, and whether for the main frame.
    std::vector<std::pair<CefString, bool>> m_browsed;
    CefV8ValueList m_arguments;
    std::function<bool(CefRefPtr<CefV8Value>&, CefString&)> m_answer;

    IMPLEMENT_REFCOUNTING(TestClient);
};
