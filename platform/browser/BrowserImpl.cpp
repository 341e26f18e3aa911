/*
 * Drives QtWebKit views as browsers and frames for a client object. CreateBrowser and CloseBrowser
 * check their input and post a task to the engine; the work and the client's callbacks follow in a
 * later pass of the message loop. An open browser is kept alive by the engine's list until
 * finishClose takes it off, reached through closeNow or, when the view goes first, viewDestroyed;
 * m_closed lets that happen once. The view can vanish with its Qt parent, so it is checked for
 * null before use. Frame objects watch their Qt frame in the same way but hold a counted reference
 * to the browser.
 */
#include "platform/browser/BrowserImpl.h"

#include <QWebFrame>
#include <QWebHistory>
#include <QWebSecurityOrigin>

#include "platform/browser/Engine.h"
#include "platform/browser/WebView.h"

namespace {

QString toQString(const CefString& text)
{
    return QString::fromStdU16String(text.ToString16());
}

CefString toCef(const QString& text)
{
    return CefString(text.toStdU16String());
}

// Every frame below the given one, in document order.
void collectFrames(QWebFrame* frame, QList<QWebFrame*>& frames)
{
    // A child goes in before its own children: A holding A1, then B, gives A, A1, B.
    for (QWebFrame* child : frame->childFrames()) {
        frames << child;
        collectFrames(child, frames);
    }
}

} // namespace

// True says the task is queued, not that a browser exists: the client learns of it in
// OnAfterCreated, and if the parent dies first no callback comes at all.
bool CefBrowser::CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                               const CefBrowserSettings& settings)
{
    CefEngine* engine = CefEngine::instance();
    if (engine == nullptr || windowInfo.parent_window == nullptr || !client) {
        qWarning("[browser] cannot create a browser: %s", engine == nullptr ? "engine not running" : "no parent or client");
        return false;
    }
    if (settings.size != sizeof(CefBrowserSettings)) {
        qWarning("[browser] browser settings not for this engine (size %zu)", settings.size);
        return false;
    }
    QPointer<QWidget> parent = windowInfo.parent_window;
    QRect geometry(windowInfo.x, windowInfo.y, windowInfo.width, windowInfo.height);
    engine->post([parent, client, url, settings, geometry] {
        // A parent that went before the engine came to it gets no browser.
        if (parent == nullptr) {
            return;
        }
        CefRefPtr<CefBrowserImpl> browser = CefBrowserImpl::create(client, settings, parent, geometry, false);
        CefRefPtr<CefLifeSpanHandler> handler = client->GetLifeSpanHandler();
        if (handler) {
            handler->OnAfterCreated(browser);
        }
        // OnAfterCreated may have shut the engine down, which closes the browser and deletes its
        // view; GetMainFrame would then give null.
        if (!url.empty() && !browser->isClosed()) {
            browser->GetMainFrame()->LoadURL(url);
        }
    });
    return true;
}

// Needs a running engine, which create checks first. Ids count up from 1.
CefBrowserImpl::CefBrowserImpl(CefRefPtr<CefClient> client, const CefBrowserSettings& settings, bool popup)
    : m_id(CefEngine::instance()->nextBrowserId()), m_popup(popup), m_client(client), m_settings(settings)
{
}

CefRefPtr<CefBrowserImpl> CefBrowserImpl::create(CefRefPtr<CefClient> client, const CefBrowserSettings& settings,
                                                 QWidget* parent, const QRect& geometry, bool popup)
{
    CefEngine* engine = CefEngine::instance();
    if (engine == nullptr) {
        return nullptr;
    }
    CefRefPtr<CefBrowserImpl> browser = new CefBrowserImpl(client, settings, popup);
    browser->m_view = new CefWebView(browser, parent);
    // A width or height of 0 makes the rectangle invalid and leaves Qt's own geometry; createPopup
    // relies on this with its empty QRect.
    if (geometry.isValid()) {
        browser->m_view->setGeometry(geometry);
    }
    browser->m_view->show();
    engine->addBrowser(browser);
    return browser;
}

CefWindowHandle CefBrowserImpl::GetWindowHandle()
{
    return m_view;
}

CefWebPage* CefBrowserImpl::page() const
{
    return m_view != nullptr ? m_view->cefPage() : nullptr;
}

bool CefBrowserImpl::CanGoBack()
{
    return m_view != nullptr && m_view->history()->canGoBack();
}

void CefBrowserImpl::GoBack()
{
    if (CanGoBack()) {
        m_view->back();
    }
}

bool CefBrowserImpl::CanGoForward()
{
    return m_view != nullptr && m_view->history()->canGoForward();
}

void CefBrowserImpl::GoForward()
{
    if (CanGoForward()) {
        m_view->forward();
    }
}

CefRefPtr<CefBrowserImpl> CefBrowserImpl::createPopup(CefRefPtr<CefBrowserImpl> opener)
{
    CefRefPtr<CefBrowserImpl> popup = create(opener->m_client, opener->m_settings, nullptr, QRect(), true);
    CefRefPtr<CefLifeSpanHandler> handler = opener->m_client ? opener->m_client->GetLifeSpanHandler() : nullptr;
    if (popup && handler) {
        // Made inside the opener's script: the client hears in the next pass.
        CefEngine::instance()->post([popup, handler] {
            // Closed before this pass, the pop-up has already had its OnBeforeClose, the last call
            // a client may get.
            if (!popup->m_closed) {
                handler->OnAfterCreated(popup);
            }
        });
    }
    return popup;
}

CefRefPtr<CefFrame> CefBrowserImpl::frame(QWebFrame* frame)
{
    return frame != nullptr ? new CefFrameImpl(frame, this) : nullptr;
}

CefRefPtr<CefFrame> CefBrowserImpl::GetMainFrame()
{
    return m_view != nullptr ? frame(m_view->page()->mainFrame()) : nullptr;
}

void CefBrowserImpl::GetFrameNames(std::vector<CefString>& names)
{
    if (m_view == nullptr) {
        return;
    }
    QList<QWebFrame*> frames;
    collectFrames(m_view->page()->mainFrame(), frames);
    for (QWebFrame* child : frames) {
        names.push_back(toCef(child->frameName()));
    }
}

CefRefPtr<CefFrame> CefBrowserImpl::GetFrame(const CefString& name)
{
    if (m_view == nullptr) {
        return nullptr;
    }
    QList<QWebFrame*> frames;
    collectFrames(m_view->page()->mainFrame(), frames);
    QString wanted = toQString(name);
    for (QWebFrame* child : frames) {
        if (child->frameName() == wanted) {
            return frame(child);
        }
    }
    return nullptr;
}

void CefBrowserImpl::ParentWindowWillClose()
{
    if (m_view != nullptr) {
        m_view->stop();
    }
}

void CefBrowserImpl::CloseBrowser()
{
    CefEngine* engine = CefEngine::instance();
    if (engine == nullptr || m_closed) {
        return;
    }
    CefRefPtr<CefBrowserImpl> self(this);
    engine->post([self] { self->closeNow(false); });
}

// Force skips both the wait for native calls and the client's DoClose, since stop() loops until
// the engine's list is empty and a put-off close would never take the browser off it.
void CefBrowserImpl::closeNow(bool force)
{
    if (m_closed) {
        return;
    }
    CefWebPage* webPage = page();
    if (!force && webPage != nullptr && webPage->inNativeCall()) {
        // The new task lands in the queue of the following pass, as doWork has swapped out the
        // current one, so waiting does not spin here.
        CloseBrowser();
        return;
    }
    CefRefPtr<CefLifeSpanHandler> handler = m_client ? m_client->GetLifeSpanHandler() : nullptr;
    if (!force && handler && handler->DoClose(this)) {
        // The client closes the window itself; OnBeforeClose comes when the view goes.
        return;
    }
    finishClose(force);
}

void CefBrowserImpl::viewDestroyed()
{
    // Cleared first, so that finishClose neither hides nor deletes a view already being destroyed.
    m_view = nullptr;
    if (!m_closed) {
        finishClose(false);
    }
}

void CefBrowserImpl::finishClose(bool force)
{
    // The client drops its references in OnBeforeClose and removeBrowser drops the engine's;
    // without this one the object could die halfway through.
    CefRefPtr<CefBrowserImpl> self(this);
    // Set before the callback: closing again from there, or the view's destruction, must not come
    // back in here.
    m_closed = true;
    CefRefPtr<CefLifeSpanHandler> handler = m_client ? m_client->GetLifeSpanHandler() : nullptr;
    if (handler) {
        handler->OnBeforeClose(self);
    }
    if (CefEngine* engine = CefEngine::instance()) {
        engine->removeBrowser(this);
    }
    // The client may hold the browser longer; it must not hold the client.
    m_client = nullptr;
    if (m_view != nullptr) {
        m_view->hide();
        if (force) {
            // stop() ends the engine right after this, perhaps with no event loop left to carry
            // out a deferred deletion.
            delete m_view;
        } else {
            // Deferred deletion waits for the event loop that asked for the close.
            m_view->deleteLater();
        }
    }
}

void CefBrowserImpl::ShowDevTools()
{
    if (m_view != nullptr) {
        m_view->showDevTools();
    }
}

CefFrameImpl::CefFrameImpl(QWebFrame* frame, CefRefPtr<CefBrowserImpl> browser) : m_frame(frame), m_browser(browser)
{
}

void CefFrameImpl::LoadURL(const CefString& url)
{
    if (m_frame != nullptr) {
        m_frame->load(QUrl(toQString(url)));
    }
}

void CefFrameImpl::ExecuteJavaScript(const CefString& code, const CefString&, int)
{
    CefEngine* engine = CefEngine::instance();
    if (engine == nullptr) {
        return;
    }
    // The task holds the weak frame pointer and not this object, which may be released before the
    // pass; a frame gone by then is skipped.
    QPointer<QWebFrame> frame = m_frame;
    QString script = toQString(code);
    engine->post([frame, script] {
        if (frame != nullptr) {
            frame->evaluateJavaScript(script);
        }
    });
}

bool CefFrameImpl::IsMain()
{
    return m_frame != nullptr && m_frame->page()->mainFrame() == m_frame;
}

CefString CefFrameImpl::GetName()
{
    return m_frame != nullptr && !IsMain() ? toCef(m_frame->frameName()) : CefString();
}

CefString CefFrameImpl::GetURL()
{
    if (m_frame == nullptr) {
        return CefString();
    }
    if (!m_frame->url().isEmpty()) {
        return toCef(m_frame->url().toString());
    }
    // Frames below the main one learn their URL late: until then the one
    // asked for stands, unless the document came from another origin
    // (a redirect), of which only the origin is told.
    QUrl requested = m_frame->requestedUrl();
    QWebSecurityOrigin origin = m_frame->securityOrigin();
    // Both sides must spell a default port alike: the origin gives 0 for it, a URL without a port
    // gives -1. An explicit 8080 stays 8080 on both.
    int port = origin.port() > 0 ? origin.port() : -1;
    if (requested.scheme() == origin.scheme() && requested.host() == origin.host() && requested.port(-1) == port) {
        return toCef(requested.toString());
    }
    // Asked for /x on host a and sent on to host b over https, the frame reports https, host b and
    // path /, and nothing of where in b it is.
    QUrl document;
    document.setScheme(origin.scheme());
    document.setHost(origin.host());
    document.setPort(port);
    document.setPath(QStringLiteral("/"));
    return toCef(document.toString());
}
