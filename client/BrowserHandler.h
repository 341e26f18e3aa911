// The program's client object for one embedded browser: it follows the
// browser's life, loads, script contexts, drags, menus and focus, and binds
// window.native.query into every frame; frames load file documents only
// from the program's page locations. GUI thread only (the engine calls
// back on it); m_lock guards m_browser, m_browserId, m_isClosing and
// m_listener, and is held while the listener runs.
#pragma once

#include "platform/browser/Browser.h"
#include "platform/browser/V8.h"

class CefBrowserHandler;

// What the browser widget hears from its handler.
class ICefBrowserHandlerListener {
public:
    virtual ~ICefBrowserHandlerListener() = default;
    virtual void OnCanLoad(CefBrowserHandler* handler) = 0;
    virtual void OnCanClose(CefBrowserHandler* handler) = 0;
    virtual void OnQuery(CefBrowserHandler* handler, const CefString& command, const CefString& params,
                         CefString& result) = 0;
    virtual void OnLoadStart(CefBrowserHandler* handler) = 0;
    virtual void OnLoadEnd(CefBrowserHandler* handler, int httpStatusCode) = 0;
    virtual void OnLoadError(CefBrowserHandler* handler, int errorCode, const CefString& failedUrl,
                             const CefString& errorText) = 0;
};

class CefBrowserHandler : public CefClient,
                          public CefLifeSpanHandler,
                          public CefFocusHandler,
                          public CefV8ContextHandler,
                          public CefDragHandler,
                          public CefMenuHandler,
                          public CefLoadHandler,
                          public CefRequestHandler,
                          public CefV8Handler {
public:
    explicit CefBrowserHandler(ICefBrowserHandlerListener* listener);
    ~CefBrowserHandler() override;

    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefFocusHandler> GetFocusHandler() override { return this; }
    CefRefPtr<CefV8ContextHandler> GetV8ContextHandler() override { return this; }
    CefRefPtr<CefDragHandler> GetDragHandler() override { return this; }
    CefRefPtr<CefMenuHandler> GetMenuHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

    virtual void GoBack();
    virtual void GoForward();
    virtual void NotifyCanLoad();
    virtual void NotifyCanClose();

    CefRefPtr<CefBrowser> GetBrowser();
    int GetBrowserId();
    bool IsClosing();
    // Asks the browser to close; OnBeforeClose follows in a later pass.
    void PrepareToCloseBrowser();
    void ShowDevTools();
    // The widget goes: nothing reaches it any more.
    void DetachListener();

    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    bool DoClose(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;
    void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) override;
    void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode) override;
    bool OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefErrorCode errorCode,
                     const CefString& failedUrl, CefString& errorText) override;
    bool OnDragStart(CefRefPtr<CefBrowser> browser, const CefDragData& dragData, CefDragOperationsMask mask) override;
    bool OnDragEnter(CefRefPtr<CefBrowser> browser, const CefDragData& dragData, CefDragOperationsMask mask) override;
    bool OnBeforeMenu(CefRefPtr<CefBrowser> browser, const CefMenuInfo& menuInfo) override;
    // File documents of other folders would share the file pages' access to
    // one another, and with it their bridge: they are not loaded.
    bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) override;
    // The plug-in drives the video windows and writes files: only the
    // program's own pages get it, as they get the native bridge.
    bool CanLoadPlugin(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& mimeType) override;
    void OnFocusedNodeChanged(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) override;
    void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefV8Context> context) override;
    // window.native.query(command, params) of a page.
    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override;

private:
    // The held browser's main frame, under the lock.
    bool IsOwnMainFrame(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame);

    CefRefPtr<CefBrowser> m_browser;
    int m_browserId = 0;
    bool m_isClosing = false;
    ICefBrowserHandlerListener* m_listener;
    CefCriticalSection m_lock;
    IMPLEMENT_REFCOUNTING(CefBrowserHandler);
};
