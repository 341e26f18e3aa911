// A browser shown in a child widget of the program, and its frames. Created
// asynchronously: CefBrowser::CreateBrowser asks, and the client's life-span
// handler gets the browser once the message loop has done the work. GUI
// thread only.
#pragma once

#include <vector>

#include "platform/browser/Base.h"
#include "platform/browser/Client.h"

class QWidget;

// The window the browser lives in, and the one it is placed into.
typedef QWidget* CefWindowHandle;

struct CefWindowInfo {
    void SetAsChild(CefWindowHandle parent, int left, int top, int w, int h)
    {
        parent_window = parent;
        x = left;
        y = top;
        width = w;
        height = h;
    }

    CefWindowHandle parent_window = nullptr;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct CefBrowserSettings {
    size_t size = sizeof(CefBrowserSettings);
    // No drag out of or into the page at all.
    bool drag_drop_disabled = false;
    // Dropping a link or file does not load it.
    bool load_drops_disabled = false;
    bool history_disabled = false;
    bool java_disabled = false;
    bool plugins_disabled = false;
    // Pages from file URLs may reach any URL, or other file URLs.
    bool universal_access_from_file_urls_allowed = false;
    bool file_access_from_file_urls_allowed = false;
    // Requests to other origins are allowed. Frames of different origins stay
    // apart all the same: a frame never reaches into another origin's window.
    bool web_security_disabled = false;
    bool xss_auditor_enabled = false;
    bool text_area_resize_disabled = false;
    bool page_cache_disabled = false;
    bool webgl_disabled = false;
};

class CefFrame : public virtual CefBase {
public:
    // Both are asynchronous: they run in a later pass of the message loop.
    virtual void LoadURL(const CefString& url) = 0;
    virtual void ExecuteJavaScript(const CefString& code, const CefString& scriptUrl, int startLine) = 0;

    virtual bool IsMain() = 0;
    // Empty for the main frame; a unique name for every other frame.
    virtual CefString GetName() = 0;
    virtual CefString GetURL() = 0;
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
};

class CefBrowser : public virtual CefBase {
public:
    // Asks for a browser in the window info's parent; false when the engine
    // is not running or the parent is missing.
    static bool CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                              const CefBrowserSettings& settings);

    // Unique in the process, never 0.
    virtual int GetIdentifier() = 0;
    virtual bool IsPopup() = 0;
    // Null once the browser has closed.
    virtual CefWindowHandle GetWindowHandle() = 0;
    virtual CefRefPtr<CefClient> GetClient() = 0;

    virtual bool CanGoBack() = 0;
    virtual void GoBack() = 0;
    virtual bool CanGoForward() = 0;
    virtual void GoForward() = 0;

    // Null once the browser has closed.
    virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
    // The names of every frame below the main frame, in document order.
    virtual void GetFrameNames(std::vector<CefString>& names) = 0;
    // Null when no frame has the name.
    virtual CefRefPtr<CefFrame> GetFrame(const CefString& name) = 0;

    // The parent window is about to go: loading stops.
    virtual void ParentWindowWillClose() = 0;
    // Closes the browser in a later pass of the message loop (never inside a
    // native function call of its own pages): DoClose, then OnBeforeClose,
    // then its window is deleted.
    virtual void CloseBrowser() = 0;
    virtual void ShowDevTools() = 0;
};
