/*
 * Connects one embedded browser to its widget through the listener. OnAfterCreated adopts the
 * first browser, and its identifier then filters the close and load events, so that pop-ups do not
 * reach the widget. Navigation, plug-ins and script queries are checked against the client host's
 * page locations instead, for whichever frame asks. The methods that notify take the lock again
 * while a caller already holds it, so the lock must allow re-entry on the same thread.
 * DetachListener has to run before the listener is destroyed, as the handler keeps only a plain
 * pointer to it.
 */
#include "client/BrowserHandler.h"

#include <QString>
#include <QUrl>

#include "client/ClientHost.h"
#include "client/LogLine.h"

namespace {

QUrl toUrl(const CefString& text)
{
    return QUrl(QString::fromStdU16String(text.ToString16()));
}

} // namespace

CefBrowserHandler::CefBrowserHandler(ICefBrowserHandlerListener* listener) : m_listener(listener) {}

CefBrowserHandler::~CefBrowserHandler() = default;

// Returns a counted reference, so the browser object stays valid for the caller after the lock is
// released. It is null before creation and after OnBeforeClose.
CefRefPtr<CefBrowser> CefBrowserHandler::GetBrowser()
{
    CefAutoLock lock(m_lock);
    return m_browser;
}

int CefBrowserHandler::GetBrowserId()
{
    CefAutoLock lock(m_lock);
    return m_browserId;
}

bool CefBrowserHandler::IsClosing()
{
    CefAutoLock lock(m_lock);
    return m_isClosing;
}

void CefBrowserHandler::GoBack()
{
    CefAutoLock lock(m_lock);
    if (m_browser && m_browser->CanGoBack()) {
        m_browser->GoBack();
    }
}

void CefBrowserHandler::GoForward()
{
    CefAutoLock lock(m_lock);
    if (m_browser && m_browser->CanGoForward()) {
        m_browser->GoForward();
    }
}

void CefBrowserHandler::ShowDevTools()
{
    CefAutoLock lock(m_lock);
    if (m_browser) {
        m_browser->ShowDevTools();
    }
}

// Only starts the closing: m_browser is kept until OnBeforeClose clears it and tells the listener.
// Without a browser nothing happens, so a caller must not wait for OnCanClose then.
void CefBrowserHandler::PrepareToCloseBrowser()
{
    CefAutoLock lock(m_lock);
    if (m_browser) {
        printLine("[CefBrowserHandler::PrepareToCloseBrowser]\n");
        m_browser->ParentWindowWillClose();
        m_browser->CloseBrowser();
    }
}

// Runs the listener under the lock. The listener may call back into this handler on the same
// thread, but must not wait for another thread that needs the lock.
void CefBrowserHandler::NotifyCanLoad()
{
    CefAutoLock lock(m_lock);
    if (m_listener != nullptr) {
        m_listener->OnCanLoad(this);
    }
}

void CefBrowserHandler::NotifyCanClose()
{
    CefAutoLock lock(m_lock);
    if (m_listener != nullptr) {
        m_listener->OnCanClose(this);
    }
}

// From here on Execute returns false and load events stop at the listener check. The browser
// reference stays, so closing still works without a listener.
void CefBrowserHandler::DetachListener()
{
    CefAutoLock lock(m_lock);
    m_listener = nullptr;
}

void CefBrowserHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser)
{
    CefAutoLock lock(m_lock);
    // Pop-ups opened by the page come here too; only the first browser is the widget's.
    if (m_browser) {
        return;
    }
    printLine("[CefBrowserHandler::OnAfterCreated]\n");
    // Both fields are set before the notification, so a listener that asks for the browser or its
    // identifier in OnCanLoad gets the new ones.
    m_browser = browser;
    m_browserId = browser->GetIdentifier();
    NotifyCanLoad();
}

// Returning false lets the engine go on with its normal closing. Only the widget's own browser
// sets the flag; a closing pop-up leaves it alone.
bool CefBrowserHandler::DoClose(CefRefPtr<CefBrowser> browser)
{
    CefAutoLock lock(m_lock);
    if (browser->GetIdentifier() == m_browserId) {
        printLine("[CefBrowserHandler::DoClose]\n");
        m_isClosing = true;
    }
    return false;
}

void CefBrowserHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser)
{
    CefAutoLock lock(m_lock);
    if (browser->GetIdentifier() != m_browserId) {
        return;
    }
    printLine("[CefBrowserHandler::OnBeforeClose]\n");
    // The reference is dropped before the listener hears of it, so GetBrowser is already null in
    // OnCanClose. The identifier keeps its value.
    m_browser = nullptr;
    NotifyCanClose();
}

// Also false without a listener, which spares the load callbacks their logging once the widget is
// gone.
bool CefBrowserHandler::IsOwnMainFrame(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
{
    CefAutoLock lock(m_lock);
    return browser->GetIdentifier() == m_browserId && frame->IsMain() && m_listener != nullptr;
}

void CefBrowserHandler::OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
{
    if (!IsOwnMainFrame(browser, frame)) {
        return;
    }
    printLine("[CefBrowserHandler::OnLoadStart] URL = %s\n", loggable(toUrl(frame->GetURL())).constData());
    // The check above released the lock on return, so the listener is tested again under this one.
    CefAutoLock lock(m_lock);
    if (m_listener != nullptr) {
        m_listener->OnLoadStart(this);
    }
}

// An HTTP error page also ends here, with its status passed on for the listener to judge.
void CefBrowserHandler::OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode)
{
    if (!IsOwnMainFrame(browser, frame)) {
        return;
    }
    printLine("[CefBrowserHandler::OnLoadEnd] Status = %d, URL = %s\n", httpStatusCode,
              loggable(toUrl(frame->GetURL())).constData());
    CefAutoLock lock(m_lock);
    if (m_listener != nullptr) {
        m_listener->OnLoadEnd(this, httpStatusCode);
    }
}

// Passes the failure to the listener for the main frame only; a frame inside the page that fails
// is not reported.
bool CefBrowserHandler::OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefErrorCode errorCode,
                                    const CefString& failedUrl, CefString& errorText)
{
    if (IsOwnMainFrame(browser, frame)) {
        CefAutoLock lock(m_lock);
        if (m_listener != nullptr) {
            m_listener->OnLoadError(this, errorCode, failedUrl, errorText);
        }
    }
    // The engine shows its own error text.
    return false;
}

// Returning true cancels the drag, so nothing can be dragged out of the page.
bool CefBrowserHandler::OnDragStart(CefRefPtr<CefBrowser>, const CefDragData&, CefDragOperationsMask)
{
    return true;
}

// Returning true refuses what is dragged in; a file dropped on the window thus does not replace
// the page.
bool CefBrowserHandler::OnDragEnter(CefRefPtr<CefBrowser>, const CefDragData&, CefDragOperationsMask)
{
    return true;
}

// Returning true suppresses the engine's context menu.
bool CefBrowserHandler::OnBeforeMenu(CefRefPtr<CefBrowser>, const CefMenuInfo&)
{
    return true;
}

// Returning true stops the navigation. Only local files are tested, in whichever frame: a file
// outside the page folders is refused, while web addresses pass here and are held back from the
// native side in Execute.
bool CefBrowserHandler::OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url)
{
    QUrl target = toUrl(url);
    if (!target.isLocalFile() || QClientHost::Instance()->IsPageLocation(target)) {
        return false;
    }
    printLine("[CefBrowserHandler::OnBeforeBrowse] refused %s\n", loggable(target).constData());
    return true;
}

// The decision rests on the address of the frame that holds the plug-in, not on the plug-in's
// type, which is only logged.
bool CefBrowserHandler::CanLoadPlugin(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, const CefString& mimeType)
{
    QUrl url = toUrl(frame->GetURL());
    if (QClientHost::Instance()->IsPageLocation(url)) {
        return true;
    }
    printLine("[CefBrowserHandler::CanLoadPlugin] %s refused for %s\n", mimeType.ToString().c_str(),
              loggable(url).constData());
    return false;
}

void CefBrowserHandler::OnFocusedNodeChanged(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>) {}

// Runs for each new script context, since a fresh page starts with a new global object. The
// function carries this handler as its target, so page calls arrive in Execute, where the frame's
// address is checked at call time.
void CefBrowserHandler::OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context)
{
    CefRefPtr<CefV8Value> native = CefV8Value::CreateObject();
    context->GetGlobal()->SetValue("native", native, V8_PROPERTY_ATTRIBUTE_NONE);
    native->SetValue("query", CefV8Value::CreateFunction("query", this), V8_PROPERTY_ATTRIBUTE_NONE);
}

// Returning false tells the engine that the call was not handled. A refused page gets true with an
// empty string instead, so its script goes on without an exception.
bool CefBrowserHandler::Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                                CefRefPtr<CefV8Value>& retval, CefString&)
{
    CefAutoLock lock(m_lock);
    if (m_listener == nullptr) {
        return false;
    }
    // Every frame is bound, but only the program's own pages reach the native side.
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    CefRefPtr<CefFrame> frame = context ? context->GetFrame() : nullptr;
    // Without a context or frame the address is empty, which matches no page location, so the
    // query is refused.
    QUrl url = frame ? toUrl(frame->GetURL()) : QUrl();
    if (!QClientHost::Instance()->IsPageLocation(url)) {
        printLine("[CefBrowserHandler::Execute] query refused for %s\n", loggable(url).constData());
        retval = CefV8Value::CreateString(CefString());
        return true;
    }
    // Missing or non-string arguments become empty strings, so the listener gets a command even
    // from query() without arguments.
    CefString command = !arguments.empty() && arguments[0]->IsString() ? arguments[0]->GetStringValue() : CefString();
    CefString params = arguments.size() >= 2 && arguments[1]->IsString() ? arguments[1]->GetStringValue() : CefString();
    CefString result;
    // The call is synchronous: the page's script waits until the listener has filled in the
    // result.
    m_listener->OnQuery(this, command, params, result);
    retval = CefV8Value::CreateString(result);
    return true;
}
