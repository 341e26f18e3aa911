/*
 * Joins a QtWebKit view to the client's handlers: what the engine signals or asks goes out as a
 * handler call, and the answer steers the engine. The view owns the page, and the page gives each
 * frame a host object as its child. When a frame's script context is replaced, its host drops the
 * old bindings and offers the client a new global object; calls of bound functions come back
 * through invoke. The network access notes HTTP statuses on the host for the end-of-load report.
 * Native calls and script dialogs are counted on the page, so that closing can wait for them.
 */
#include "platform/browser/WebView.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMimeData>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebFrame>
#include <QWebHitTestResult>
#include <QWebHistory>
#include <QWebInspector>
#include <QWebSecurityOrigin>
#include <QWebSettings>

#include "platform/browser/Engine.h"
#include "platform/browser/PluginHost.h"

namespace {

QString toQString(const CefString& text)
{
    return QString::fromStdU16String(text.ToString16());
}

CefString toCef(const QString& text)
{
    return CefString(text.toStdU16String());
}

// One row of the table that errorCode searches from top to bottom. Several network errors may
// share a code, as the two proxy errors do, but a second row for the same network error would
// never be reached.
struct ErrorMapping {
    QNetworkReply::NetworkError network;
    CefErrorCode code;
};

const ErrorMapping kNetworkErrors[] = {
    {QNetworkReply::ConnectionRefusedError, ERR_CONNECTION_REFUSED},
    {QNetworkReply::RemoteHostClosedError, ERR_CONNECTION_CLOSED},
    {QNetworkReply::HostNotFoundError, ERR_NAME_NOT_RESOLVED},
    {QNetworkReply::TimeoutError, ERR_TIMED_OUT},
    {QNetworkReply::OperationCanceledError, ERR_ABORTED},
    {QNetworkReply::SslHandshakeFailedError, ERR_SSL_PROTOCOL_ERROR},
    {QNetworkReply::NetworkSessionFailedError, ERR_ADDRESS_UNREACHABLE},
    {QNetworkReply::ProxyConnectionRefusedError, ERR_TUNNEL_CONNECTION_FAILED},
    {QNetworkReply::ProxyNotFoundError, ERR_TUNNEL_CONNECTION_FAILED},
    {QNetworkReply::ContentAccessDenied, ERR_ACCESS_DENIED},
    {QNetworkReply::ContentNotFoundError, ERR_FILE_NOT_FOUND},
    {QNetworkReply::ProtocolUnknownError, ERR_UNKNOWN_URL_SCHEME},
    {QNetworkReply::TooManyRedirectsError, ERR_TOO_MANY_REDIRECTS},
};

// The number means something only within its domain, so the domain is tested first. In the
// QtNetwork domain HostNotFoundError gives ERR_NAME_NOT_RESOLVED; a network error without a row,
// or an error of the HTTP domain, falls through to ERR_FAILED.
CefErrorCode errorCode(QWebPage::ErrorDomain domain, int error)
{
    if (domain == QWebPage::WebKit) {
        // The engine's own refusals: a load replaced or stopped.
        return ERR_ABORTED;
    }
    if (domain == QWebPage::QtNetwork) {
        for (const ErrorMapping& mapping : kNetworkErrors) {
            if (mapping.network == error) {
                return mapping.code;
            }
        }
    }
    return ERR_FAILED;
}

QByteArray errorPage(const QUrl& url, const QString& text, int code)
{
    // The four pieces go in with a single arg call, so a "%20" in the address is not taken for a
    // place marker. The address and the error text are escaped because they land inside HTML, and
    // the meta tag names the encoding that toUtf8 produces.
    return QStringLiteral("<html><head><meta charset=\"utf-8\"><title>%1</title></head><body>"
                          "<h2>%2</h2><p>%3</p><p>%4</p></body></html>")
        .arg(url.toString().toHtmlEscaped(), QStringLiteral("The page did not load"),
             url.toString().toHtmlEscaped(), QStringLiteral("%1 (%2)").arg(text.toHtmlEscaped()).arg(code))
        .toUtf8();
}

void applySettings(QWebPage* page, const CefBrowserSettings& settings)
{
    QWebSettings* web = page->settings();
    web->setAttribute(QWebSettings::JavaEnabled, !settings.java_disabled);
    web->setAttribute(QWebSettings::PluginsEnabled, !settings.plugins_disabled);
    // Universal access includes file access: with only the universal setting on, both attributes
    // below are on; with only the file setting on, just the second one is.
    web->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, settings.universal_access_from_file_urls_allowed);
    web->setAttribute(QWebSettings::LocalContentCanAccessFileUrls,
                      settings.universal_access_from_file_urls_allowed || settings.file_access_from_file_urls_allowed);
    web->setAttribute(QWebSettings::XSSAuditingEnabled, settings.xss_auditor_enabled);
    web->setAttribute(QWebSettings::WebGLEnabled, !settings.webgl_disabled);
    // Pages open pop-ups and close them; developer tools need the extras.
    web->setAttribute(QWebSettings::JavascriptCanOpenWindows, true);
    web->setAttribute(QWebSettings::DeveloperExtrasEnabled, true);
    if (settings.history_disabled) {
        page->history()->setMaximumItemCount(0);
    }
    if (settings.text_area_resize_disabled) {
        // The engine takes a user style sheet only as a URL, so the rule travels inside a data
        // URL, in base64 to keep its spaces and braces out of the URL syntax.
        web->setUserStyleSheetUrl(QUrl(QStringLiteral("data:text/css;charset=utf-8;base64,") +
                                       QString::fromLatin1(QByteArray("textarea { resize: none; }").toBase64())));
    }
}

} // namespace

CefNetworkAccess::CefNetworkAccess(const QString& language, QObject* parent)
    : QNetworkAccessManager(parent), m_language(language.toLatin1())
{
}

QNetworkReply* CefNetworkAccess::createRequest(Operation operation, const QNetworkRequest& request, QIODevice* data)
{
    // The request comes in const, so the header goes on a copy. An empty language leaves the
    // header to the engine.
    QNetworkRequest sent(request);
    if (!m_language.isEmpty()) {
        sent.setRawHeader("Accept-Language", m_language);
    }
    QNetworkReply* reply = QNetworkAccessManager::createRequest(operation, sent, data);
    // The frame that asked is the request's originating object; a request from anything else gives
    // null here and its status is not noted. The lambda holds the frame weakly, since the frame
    // may be gone before the reply's headers arrive.
    QPointer<QWebFrame> frame = qobject_cast<QWebFrame*>(request.originatingObject());
    if (frame != nullptr) {
        connect(reply, &QNetworkReply::metaDataChanged, this, [frame, reply] {
            QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            CefFrameHost* host = frame != nullptr ? CefFrameHost::of(frame) : nullptr;
            // Replies without an HTTP status, such as those for local files, leave no entry, and
            // documentStatus then falls back to 200.
            if (host != nullptr && status.isValid()) {
                host->noteStatus(reply->url(), status.toInt());
            }
        });
    }
    return reply;
}

const char* const CefFrameHost::kHostName = "__nativeFrameHost";

// The frame becomes the parent, so the host goes with it and frame() can cast parent() without a
// check. The page is held weakly and may be null in the slots.
CefFrameHost::CefFrameHost(QWebFrame* frame, CefWebPage* page) : QObject(frame), m_page(page)
{
    connect(frame, &QWebFrame::javaScriptWindowObjectCleared, this, &CefFrameHost::onContextCleared);
    connect(frame, &QWebFrame::loadStarted, this, &CefFrameHost::onLoadStarted);
    connect(frame, &QWebFrame::loadFinished, this, &CefFrameHost::onLoadFinished);
}

CefFrameHost* CefFrameHost::of(QWebFrame* frame)
{
    // Only direct children count, so a host that sits deeper in the frame's object tree is not
    // mistaken for this frame's own. The result is null for a frame without a host.
    return frame->findChild<CefFrameHost*>(QString(), Qt::FindDirectChildrenOnly);
}

QWebFrame* CefFrameHost::frame() const
{
    return static_cast<QWebFrame*>(parent());
}

// The index is the function's position in m_functions. It holds until onContextCleared empties the
// list; after that the same number may stand for another function.
int CefFrameHost::addFunction(CefRefPtr<CefV8ValueImpl> function, CefRefPtr<CefV8ValueImpl> object)
{
    m_functions.push_back(Bound{function, object});
    return static_cast<int>(m_functions.size() - 1);
}

void CefFrameHost::runWithHost(const QString& script)
{
    // The name is there only while the script runs, so pages never see it.
    frame()->addToJavaScriptWindowObject(QLatin1String(kHostName), this);
    // The finally part takes the name away even when the script throws. Script and name are filled
    // in by one arg call, so a "%2" in the script's own text stays as it is.
    frame()->evaluateJavaScript(QStringLiteral("try {%1} finally { delete window.%2; }")
                                    .arg(script, QLatin1String(kHostName)));
}

// Statuses are noted for what the frame requests, images and scripts included, so the document's
// own is looked up by the frame's address. A document answered with 404 that finishes well gives
// 404, a local file gives 200, and a failed load gives 0 even if its error page then finishes
// well.
int CefFrameHost::documentStatus(bool ok) const
{
    if (!ok || m_failed) {
        return 0;
    }
    return m_statuses.value(frame()->url(), 200);
}

void CefFrameHost::onContextCleared()
{
    // This comes before anything is bound: the new number marks objects tied to the earlier
    // context as stale, and the old function indexes must be gone before new ones are given out.
    ++m_generation;
    m_functions.clear();
    m_context = nullptr;
    if (m_page == nullptr) {
        return;
    }
    CefBrowserImpl* browser = m_page->browser();
    if (browser->settings().web_security_disabled) {
        // Requests may go anywhere; reaching into other frames still follows the origin rule.
        QWebSecurityOrigin origin = frame()->securityOrigin();
        origin.addAccessWhitelistEntry(QStringLiteral("http"), QString(), QWebSecurityOrigin::AllowSubdomains);
        origin.addAccessWhitelistEntry(QStringLiteral("https"), QString(), QWebSecurityOrigin::AllowSubdomains);
    }
    CefRefPtr<CefClient> client = browser->GetClient();
    CefRefPtr<CefV8ContextHandler> handler = client ? client->GetV8ContextHandler() : nullptr;
    if (!handler) {
        return;
    }
    // The global object is bound to this host before the client sees it, so that what the client
    // sets on it in OnContextCreated shows up in the page. m_context is also stored first, because
    // invoke enters it for calls from the page. Without a handler it stays null.
    CefRefPtr<CefV8ValueImpl> global = new CefV8ValueImpl(CefV8Value::Object);
    global->bindAsGlobal(this);
    m_context = new CefV8ContextImpl(browser, browser->frame(frame()), global);
    handler->OnContextCreated(browser, browser->frame(frame()), m_context);
}

void CefFrameHost::onLoadStarted()
{
    // Both belong to one load. A leftover failure mark would make the next good load report 0, and
    // a leftover status could be reported for an address loaded again.
    m_statuses.clear();
    m_failed = false;
    if (m_page == nullptr) {
        return;
    }
    CefBrowserImpl* browser = m_page->browser();
    CefRefPtr<CefClient> client = browser->GetClient();
    CefRefPtr<CefLoadHandler> handler = client ? client->GetLoadHandler() : nullptr;
    if (handler) {
        handler->OnLoadStart(browser, browser->frame(frame()));
    }
}

void CefFrameHost::onLoadFinished(bool ok)
{
    if (m_page == nullptr) {
        return;
    }
    CefBrowserImpl* browser = m_page->browser();
    CefRefPtr<CefClient> client = browser->GetClient();
    CefRefPtr<CefLoadHandler> handler = client ? client->GetLoadHandler() : nullptr;
    if (handler) {
        handler->OnLoadEnd(browser, browser->frame(frame()), documentStatus(ok));
    }
}

// Turns one call from the page into Execute and its outcome into a [kind, value] pair. An unknown
// index, a missing engine or a missing page answers like a function without a return value. An
// exception text wins over the return value, whether or not the handler said it handled the call.
QVariantList CefFrameHost::invoke(int index, const QVariantList& arguments)
{
    CefEngine* engine = CefEngine::instance();
    if (engine == nullptr || m_page == nullptr || index < 0 || index >= static_cast<int>(m_functions.size())) {
        return CefV8ValueImpl::toScript(nullptr);
    }
    // Copied, not referenced: the handler may cause a new script context, which empties
    // m_functions while the call still needs the function and its object.
    Bound bound = m_functions[static_cast<size_t>(index)];
    CefV8ValueList values;
    for (const QVariant& argument : arguments) {
        values.push_back(CefV8ValueImpl::fromScript(argument));
    }
    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // The page, its frames and this host stay while the call runs: closing waits for it.
    QPointer<CefWebPage> page = m_page;
    page->enterNativeCall();
    engine->enterContext(m_context);
    bool handled = bound.function->m_handler && bound.function->m_handler->Execute(bound.function->m_functionName,
                                                                                    bound.object, values, retval,
                                                                                    exception);
    // The handler may shut the engine down, so the context is left only on the same engine that
    // was entered.
    if (CefEngine::instance() == engine) {
        engine->leaveContext();
    }
    if (page != nullptr) {
        page->leaveNativeCall();
    }
    if (!exception.empty()) {
        return {QStringLiteral("e"), toQString(exception)};
    }
    return CefV8ValueImpl::toScript(handled ? retval : nullptr);
}

// The page holds a counted reference to its browser, so browser() stays valid as long as the page
// lives. The main frame gets its host here, before frameCreated is connected; frames created later
// get theirs in onFrameCreated.
CefWebPage::CefWebPage(CefRefPtr<CefBrowserImpl> browser, QObject* parent) : QWebPage(parent), m_browser(browser)
{
    CefEngine* engine = CefEngine::instance();
    setNetworkAccessManager(
        new CefNetworkAccess(engine != nullptr ? toQString(engine->settings().locale) : QString(), this));
    applySettings(this, browser->settings());
    setPluginFactory(new CefPluginFactory(this));
    new CefFrameHost(mainFrame(), this);
    connect(this, &QWebPage::frameCreated, this, &CefWebPage::onFrameCreated);
    connect(this, &QWebPage::microFocusChanged, this, &CefWebPage::onMicroFocusChanged);
    connect(this, &QWebPage::windowCloseRequested, this, [this] { m_browser->CloseBrowser(); });
}

void CefWebPage::onFrameCreated(QWebFrame* frame)
{
    new CefFrameHost(frame, this);
}

// The signal also comes when the focus has not moved, for instance as the caret moves, so the
// focused element is compared with the last one. Losing the focus counts as a change too: the
// search then gives a null element, which differs from the one remembered.
void CefWebPage::onMicroFocusChanged()
{
    QWebFrame* frame = currentFrame();
    if (frame == nullptr) {
        return;
    }
    QWebElement focused = frame->findFirstElement(QStringLiteral(":focus"));
    if (focused == m_focused) {
        return;
    }
    m_focused = focused;
    CefRefPtr<CefClient> client = m_browser->GetClient();
    CefRefPtr<CefFocusHandler> handler = client ? client->GetFocusHandler() : nullptr;
    if (handler) {
        handler->OnFocusedNodeChanged(m_browser, m_browser->frame(frame));
    }
}

// The engine calls extension() only for what is claimed here, so without this answer neither
// OnLoadError nor the error page would come about.
bool CefWebPage::supportsExtension(Extension extension) const
{
    return extension == ErrorPageExtension;
}

bool CefWebPage::extension(Extension extension, const ExtensionOption* option, ExtensionReturn* output)
{
    if (extension != ErrorPageExtension || option == nullptr || output == nullptr) {
        return false;
    }
    const ErrorPageExtensionOption* error = static_cast<const ErrorPageExtensionOption*>(option);
    ErrorPageExtensionReturn* page = static_cast<ErrorPageExtensionReturn*>(output);
    if (CefFrameHost* host = error->frame != nullptr ? CefFrameHost::of(error->frame) : nullptr) {
        // Marked before the replacement page loads: that page may finish well, and documentStatus
        // must still give 0 for the frame.
        host->setFailed();
    }
    CefErrorCode code = errorCode(error->domain, error->error);
    CefString text = toCef(error->errorString);
    CefRefPtr<CefClient> client = m_browser->GetClient();
    CefRefPtr<CefLoadHandler> handler = client ? client->GetLoadHandler() : nullptr;
    // The text goes in as the engine's error string and the handler may replace it. When the
    // handler returns true its text becomes the whole document; otherwise the built-in page is
    // shown.
    bool own = handler && error->frame != nullptr &&
               handler->OnLoadError(m_browser, m_browser->frame(error->frame), code, toCef(error->url.toString()), text);
    page->content = own ? toQString(text).toUtf8() : errorPage(error->url, error->errorString, code);
    // Keeps the frame at the address that failed, although the content comes from here.
    page->baseUrl = error->url;
    return true;
}

QString CefWebPage::userAgentForUrl(const QUrl& url) const
{
    CefEngine* engine = CefEngine::instance();
    if (engine != nullptr && !engine->settings().user_agent.empty()) {
        return toQString(engine->settings().user_agent);
    }
    return QWebPage::userAgentForUrl(url);
}

bool CefWebPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type)
{
    // No frame: a new window is asked for; its own page is asked about its document.
    CefRefPtr<CefClient> client = m_browser->GetClient();
    CefRefPtr<CefRequestHandler> handler = client ? client->GetRequestHandler() : nullptr;
    // A true answer from OnBeforeBrowse means the client refuses, the reverse of this method's own
    // result.
    if (frame != nullptr && handler &&
        handler->OnBeforeBrowse(m_browser, m_browser->frame(frame), toCef(request.url().toString()))) {
        return false;
    }
    return QWebPage::acceptNavigationRequest(frame, request, type);
}

// The engine loads the new window's document into the page returned here; null means that no
// window opens.
QWebPage* CefWebPage::createWindow(WebWindowType)
{
    CefRefPtr<CefBrowserImpl> popup = CefBrowserImpl::createPopup(m_browser);
    return popup ? popup->page() : nullptr;
}

// Dialogs run a nested event loop: the page is busy as in a native call.
void CefWebPage::javaScriptAlert(QWebFrame* frame, const QString& message)
{
    // The depth is a count, not a flag: an alert shown while a native function runs takes it from
    // 1 to 2 and back to 1, so the page stays busy until the outer call ends too.
    enterNativeCall();
    QWebPage::javaScriptAlert(frame, message);
    leaveNativeCall();
}

bool CefWebPage::javaScriptConfirm(QWebFrame* frame, const QString& message)
{
    enterNativeCall();
    bool answer = QWebPage::javaScriptConfirm(frame, message);
    leaveNativeCall();
    return answer;
}

bool CefWebPage::javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                                  QString* result)
{
    enterNativeCall();
    bool answer = QWebPage::javaScriptPrompt(frame, message, defaultValue, result);
    leaveNativeCall();
    return answer;
}

QString CefWebPage::chooseFile(QWebFrame* frame, const QString& suggestedFile)
{
    enterNativeCall();
    QString file = QWebPage::chooseFile(frame, suggestedFile);
    leaveNativeCall();
    return file;
}

CefWebView::CefWebView(CefRefPtr<CefBrowserImpl> browser, QWidget* parent)
    : QWebView(parent), m_page(new CefWebPage(browser, this))
{
    setPage(m_page);
    setAcceptDrops(!browser->settings().drag_drop_disabled);
}

CefWebView::~CefWebView()
{
    // The inspector has no parent and shows this page, so it must go first. The page is a child of
    // the view and is deleted after this body, which is why its browser can still be reached on
    // the next line.
    delete m_inspector;
    m_page->browser()->viewDestroyed();
}

void CefWebView::showDevTools()
{
    // Made on first use and kept for later calls. The pointer is weak, so an inspector destroyed
    // in between reads as null and is made anew.
    if (m_inspector == nullptr) {
        m_inspector = new QWebInspector();
        m_inspector->setPage(m_page);
    }
    m_inspector->show();
    m_inspector->raise();
}

void CefWebView::contextMenuEvent(QContextMenuEvent* event)
{
    CefBrowserImpl* browser = m_page->browser();
    CefRefPtr<CefClient> client = browser->GetClient();
    CefRefPtr<CefMenuHandler> handler = client ? client->GetMenuHandler() : nullptr;
    if (handler) {
        QWebHitTestResult hit = m_page->mainFrame()->hitTestContent(event->pos());
        CefMenuInfo info;
        info.x = event->pos().x();
        info.y = event->pos().y();
        info.linkUrl = toCef(hit.linkUrl().toString());
        info.selectionText = toCef(m_page->selectedText());
        // True means the client has dealt with the menu. Accepting the event keeps it from going
        // on to the parent widget.
        if (handler->OnBeforeMenu(browser, info)) {
            event->accept();
            return;
        }
    }
    QWebView::contextMenuEvent(event);
}

// Decides whether a drag may enter. A drag of the file /tmp/a.txt and two web links gives one file
// name and the first link; the second link is dropped. The client is asked even when
// load_drops_disabled is set, and that setting then refuses only data with URLs, so plain text can
// still be dropped.
bool CefWebView::refuseDrop(const QMimeData* data)
{
    CefBrowserImpl* browser = m_page->browser();
    if (browser->settings().drag_drop_disabled) {
        return true;
    }
    CefDragData drag;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
            drag.fileNames.push_back(toCef(url.toLocalFile()));
        } else if (drag.linkUrl.empty()) {
            drag.linkUrl = toCef(url.toString());
        }
    }
    CefRefPtr<CefClient> client = browser->GetClient();
    CefRefPtr<CefDragHandler> handler = client ? client->GetDragHandler() : nullptr;
    if (handler && handler->OnDragEnter(browser, drag, DRAG_OPERATION_COPY)) {
        return true;
    }
    return browser->settings().load_drops_disabled && data->hasUrls();
}

void CefWebView::dragEnterEvent(QDragEnterEvent* event)
{
    // The answer is kept for the moves and the drop that follow, so the client is asked once per
    // entry, not at each move.
    m_dropRefused = refuseDrop(event->mimeData());
    if (m_dropRefused) {
        event->ignore();
        return;
    }
    QWebView::dragEnterEvent(event);
}

void CefWebView::dragMoveEvent(QDragMoveEvent* event)
{
    if (m_dropRefused) {
        event->ignore();
        return;
    }
    QWebView::dragMoveEvent(event);
}

void CefWebView::dropEvent(QDropEvent* event)
{
    if (m_dropRefused) {
        event->ignore();
        return;
    }
    QWebView::dropEvent(event);
}

void CefWebView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // The hit test runs before the engine handles the press, which may change the selection
        // that isContentSelected looks at.
        QWebHitTestResult hit = m_page->mainFrame()->hitTestContent(event->pos());
        m_pressPos = event->pos();
        m_pressLink = hit.linkUrl().toString();
        m_dragCandidate = !hit.linkUrl().isEmpty() || !hit.imageUrl().isEmpty() || hit.isContentSelected();
        m_dragAsked = false;
        m_dragRefused = false;
    }
    QWebView::mousePressEvent(event);
}

void CefWebView::mouseMoveEvent(QMouseEvent* event)
{
    // A drag begins once the held pointer is far enough from the press, horizontal and vertical
    // distance added: from (20, 20) to (80, 60) is 60 + 40 = 100 pixels. Shorter moves go to the
    // engine as usual.
    bool dragging = m_dragCandidate && (event->buttons() & Qt::LeftButton) &&
                    (event->pos() - m_pressPos).manhattanLength() >= QApplication::startDragDistance();
    if (dragging && !m_dragAsked) {
        // Set before the client is called, and cleared only by the next left press, so one press
        // leads to one question at most. With dragging disabled in the settings the client is not
        // asked at all.
        m_dragAsked = true;
        CefBrowserImpl* browser = m_page->browser();
        CefRefPtr<CefClient> client = browser->GetClient();
        CefRefPtr<CefDragHandler> handler = client ? client->GetDragHandler() : nullptr;
        CefDragData drag;
        drag.linkUrl = toCef(m_pressLink);
        m_dragRefused = browser->settings().drag_drop_disabled ||
                        (handler && handler->OnDragStart(browser, drag, DRAG_OPERATION_COPY));
    }
    if (dragging && m_dragRefused) {
        // The engine never sees the move, so no drag starts.
        event->accept();
        return;
    }
    QWebView::mouseMoveEvent(event);
}

void CefWebView::mouseReleaseEvent(QMouseEvent* event)
{
    // Ends the chance of a drag; the next left press sets the other drag fields afresh.
    m_dragCandidate = false;
    QWebView::mouseReleaseEvent(event);
}
