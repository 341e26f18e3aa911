/*
 * Places one engine browser as a child window inside a Qt widget and carries strings, events and
 * queries between the two. The constructor forces the native window into being and queues the
 * creation; the handler then reports through the listener methods, which turn its calls into Qt
 * signals. A page query is the exception: it goes straight to the backend, whose answer must be
 * ready when the call returns. Addresses and scripts sent while there is no browser are dropped
 * without notice, so callers wait for SgnCanLoad.
 */
#include "client/WebBrowser.h"

#include <QFocusEvent>
#include <QResizeEvent>

namespace {

QString toQString(const CefString& text)
{
    return QString::fromStdU16String(text.ToString16());
}

CefString toCef(const QString& text)
{
    return CefString(text.toStdU16String());
}

} // namespace

// Owns the private part from here on, whether it was passed in or made here; the destructor
// deletes it.
QWebBrowser::QWebBrowser(QWebBrowserPrivate* d_) : QWidget(nullptr), d(d_ != nullptr ? d_ : new QWebBrowserPrivate)
{
    // The browser is asked for once the event loop runs again, when the
    // hosting dialog has placed this widget.
    connect(this, &QWebBrowser::SgnParentCreated, this, &QWebBrowser::CreateInternalBrowser, Qt::QueuedConnection);
    setFocusPolicy(Qt::StrongFocus);
    // winId() makes Qt create the native window now, before the widget is shown; the browser needs
    // that window as its parent.
    if (winId() != 0) {
        emit SgnParentCreated();
    }
}

QWebBrowser::~QWebBrowser()
{
    if (d->handler) {
        // The engine may still report the browser's close as its window goes with this one.
        d->handler->DetachListener();
    }
    // Drops this widget's counted reference. The handler goes with its last reference and so may
    // outlive the widget, which is why it was detached first.
    delete d;
}

void QWebBrowser::SetJavaScriptBackend(IJavaScriptBackend* backend)
{
    d->backend = backend;
}

void QWebBrowser::CreateInternalBrowser()
{
    // One handler per widget: a second run would replace it and lose hold of the first browser.
    if (d->handler) {
        return;
    }
    d->handler = new CefBrowserHandler(this);
    CefWindowInfo windowInfo;
    // Takes the size of this moment; resizeEvent passes on later changes.
    windowInfo.SetAsChild(this, 0, 0, width(), height());
    CefBrowserSettings settings;
    settings.drag_drop_disabled = true;
    settings.load_drops_disabled = true;
    settings.history_disabled = false;
    settings.java_disabled = true;
    settings.plugins_disabled = false;
    settings.universal_access_from_file_urls_allowed = true;
    settings.file_access_from_file_urls_allowed = true;
    settings.web_security_disabled = true;
    settings.xss_auditor_enabled = false;
    settings.text_area_resize_disabled = true;
    settings.page_cache_disabled = false;
    settings.webgl_disabled = true;
    // Starts with no address: the first page comes by LoadUrl once SgnCanLoad has been emitted.
    CefBrowser::CreateBrowser(windowInfo, d->handler, CefString(), settings);
}

CefRefPtr<CefBrowser> QWebBrowser::Browser() const
{
    return d->handler ? d->handler->GetBrowser() : nullptr;
}

void QWebBrowser::OnCanLoad(CefBrowserHandler*)
{
    emit SgnCanLoad();
}

void QWebBrowser::OnCanClose(CefBrowserHandler*)
{
    emit SgnCanClose();
}

void QWebBrowser::OnLoadStart(CefBrowserHandler*)
{
    emit SgnLoadStart();
}

void QWebBrowser::OnLoadEnd(CefBrowserHandler*, int httpStatusCode)
{
    emit SgnLoadEnd(httpStatusCode);
}

void QWebBrowser::OnLoadError(CefBrowserHandler*, int errorCode, const CefString& failedUrl,
                              const CefString& errorText)
{
    emit SgnLoadError(errorCode, toQString(failedUrl), toQString(errorText));
}

void QWebBrowser::OnQuery(CefBrowserHandler*, const CefString& command, const CefString& params, CefString& result)
{
    // Without a backend the result stays as the caller passed it.
    if (d->backend == nullptr) {
        return;
    }
    QString answer;
    d->backend->OnQuery(toQString(command), toQString(params), answer);
    result = toCef(answer);
}

void QWebBrowser::PrepareToCloseBrowser()
{
    if (d->handler) {
        d->handler->PrepareToCloseBrowser();
    }
}

void QWebBrowser::ShowDevTool()
{
    if (d->handler) {
        d->handler->ShowDevTools();
    }
}

void QWebBrowser::LoadUrl(QString url)
{
    if (CefRefPtr<CefBrowser> browser = Browser()) {
        browser->GetMainFrame()->LoadURL(toCef(url));
    }
}

void QWebBrowser::RunJavaScript(QString script, bool mainFrameOnly)
{
    CefRefPtr<CefBrowser> browser = Browser();
    if (!browser) {
        return;
    }
    CefString code = toCef(script);
    if (!mainFrameOnly) {
        std::vector<CefString> names;
        browser->GetFrameNames(names);
        for (const CefString& name : names) {
            if (CefRefPtr<CefFrame> frame = browser->GetFrame(name)) {
                frame->ExecuteJavaScript(code, CefString(), 0);
            }
        }
    }
    browser->GetMainFrame()->ExecuteJavaScript(code, CefString(), 0);
}

void QWebBrowser::RunJavaScript(QString script)
{
    RunJavaScript(script, true);
}

void QWebBrowser::GoBack()
{
    if (d->handler) {
        d->handler->GoBack();
    }
}

void QWebBrowser::GoFoward()
{
    if (d->handler) {
        d->handler->GoForward();
    }
}

void QWebBrowser::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    CefRefPtr<CefBrowser> browser = Browser();
    // Qt gives the focus to this widget, but keys are handled by the browser's own window inside
    // it, so the focus is passed on.
    if (browser && browser->GetWindowHandle() != nullptr) {
        browser->GetWindowHandle()->setFocus();
    }
}

void QWebBrowser::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    CefRefPtr<CefBrowser> browser = Browser();
    if (browser && browser->GetWindowHandle() != nullptr) {
        browser->GetWindowHandle()->setGeometry(0, 0, event->size().width(), event->size().height());
    }
}
