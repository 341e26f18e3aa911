// The program's side of a browser: the client object that hands the engine
// its handlers, and the handler interfaces. Every callback runs on the GUI
// thread.
#pragma once

#include <vector>

#include "platform/browser/Base.h"

class CefBrowser;
class CefFrame;
class CefV8Context;

class CefLifeSpanHandler : public virtual CefBase {
public:
    // The browser exists: asynchronously after CefBrowser::CreateBrowser, and
    // for every pop-up window a page opens.
    virtual void OnAfterCreated(CefRefPtr<CefBrowser> browser) = 0;
    // The browser is about to close; false lets the engine close its window.
    virtual bool DoClose(CefRefPtr<CefBrowser> browser) = 0;
    // Last call for the browser: drop every reference to it.
    virtual void OnBeforeClose(CefRefPtr<CefBrowser> browser) = 0;
};

// Load errors carry these codes.
enum CefErrorCode {
    ERR_FAILED = -2,
    ERR_ABORTED = -3,
    ERR_FILE_NOT_FOUND = -6,
    ERR_TIMED_OUT = -7,
    ERR_ACCESS_DENIED = -10,
    ERR_CONNECTION_CLOSED = -100,
    ERR_CONNECTION_REFUSED = -102,
    ERR_NAME_NOT_RESOLVED = -105,
    ERR_SSL_PROTOCOL_ERROR = -107,
    ERR_ADDRESS_UNREACHABLE = -109,
    ERR_TUNNEL_CONNECTION_FAILED = -111,
    ERR_UNKNOWN_URL_SCHEME = -302,
    ERR_TOO_MANY_REDIRECTS = -310,
};

class CefLoadHandler : public virtual CefBase {
public:
    virtual void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) = 0;
    // httpStatusCode: the document's HTTP status; 200 for a document loaded
    // otherwise (a file), 0 when the load failed.
    virtual void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode) = 0;
    // True shows errorText as the frame's page; false the engine's own text.
    virtual bool OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefErrorCode errorCode,
                             const CefString& failedUrl, CefString& errorText) = 0;
};

class CefFocusHandler : public virtual CefBase {
public:
    // Another element of the page took the keyboard focus.
    virtual void OnFocusedNodeChanged(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) = 0;
};

class CefV8ContextHandler : public virtual CefBase {
public:
    // A frame has a new script context (its window object), before any script
    // of its page runs.
    virtual void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  CefRefPtr<CefV8Context> context) = 0;
};

// What is being dragged: a link, or files from the desktop.
struct CefDragData {
    CefString linkUrl;
    std::vector<CefString> fileNames;
};

enum CefDragOperationsMask {
    DRAG_OPERATION_NONE = 0,
    DRAG_OPERATION_COPY = 1,
};

class CefDragHandler : public virtual CefBase {
public:
    // True cancels a drag out of the page.
    virtual bool OnDragStart(CefRefPtr<CefBrowser> browser, const CefDragData& dragData,
                             CefDragOperationsMask mask) = 0;
    // True refuses a drag into the page.
    virtual bool OnDragEnter(CefRefPtr<CefBrowser> browser, const CefDragData& dragData,
                             CefDragOperationsMask mask) = 0;
};

struct CefMenuInfo {
    int x = 0;
    int y = 0;
    CefString linkUrl;
    CefString selectionText;
};

class CefMenuHandler : public virtual CefBase {
public:
    // True: no context menu is shown.
    virtual bool OnBeforeMenu(CefRefPtr<CefBrowser> browser, const CefMenuInfo& menuInfo) = 0;
};

class CefRequestHandler : public virtual CefBase {
public:
    // A frame is about to load a document: a navigation of a page, a frame
    // or pop-up a page opens, or the program's own LoadURL. True cancels the
    // load; the frame keeps what it shows and no load callback follows.
    virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) = 0;
    // A frame holds an element of a plug-in library's type: true lets the
    // frame's elements have the plug-in. The plug-in drives the program's
    // own windows and files, so without an answer no frame gets one.
    virtual bool CanLoadPlugin(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& /*mimeType*/)
    {
        return false;
    }
};

// Hands out the handlers; no handler leaves the engine's defaults.
class CefClient : public virtual CefBase {
public:
    virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual CefRefPtr<CefFocusHandler> GetFocusHandler() { return nullptr; }
    virtual CefRefPtr<CefV8ContextHandler> GetV8ContextHandler() { return nullptr; }
    virtual CefRefPtr<CefDragHandler> GetDragHandler() { return nullptr; }
    virtual CefRefPtr<CefMenuHandler> GetMenuHandler() { return nullptr; }
    virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
};
