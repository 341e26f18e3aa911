// The QtWebKit side of a browser: its view, its page, the network access
// that adds the engine's headers and notes HTTP statuses, and one host
// object per frame that binds native functions into the frame's script
// context. GUI thread only.
#pragma once

#include <QHash>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QWebElement>
#include <QWebPage>
#include <QWebView>

#include "platform/browser/BrowserImpl.h"
#include "platform/browser/V8Impl.h"

class QWebFrame;
class QWebInspector;
class QMimeData;

class CefNetworkAccess : public QNetworkAccessManager {
    Q_OBJECT
public:
    CefNetworkAccess(const QString& language, QObject* parent);

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* data) override;

private:
    QByteArray m_language;
};

// Lives as a child of its frame. Pages reach it only through the functions
// bound into the frame, which call invoke.
class CefFrameHost : public QObject {
    Q_OBJECT
public:
    CefFrameHost(QWebFrame* frame, CefWebPage* page);

    static CefFrameHost* of(QWebFrame* frame);

    QWebFrame* frame() const;
    // The function's index for the binding script of the current context.
    int addFunction(CefRefPtr<CefV8ValueImpl> function, CefRefPtr<CefV8ValueImpl> object);
    // Runs script that sees this host as the given global name for its run.
    void runWithHost(const QString& script);
    int generation() const { return m_generation; }

    void noteStatus(const QUrl& url, int status) { m_statuses[url] = status; }
    // The HTTP status of the frame's document, 200 for other loads, 0 after
    // a failed load.
    int documentStatus(bool ok) const;
    void setFailed() { m_failed = true; }

    // The bridge of the bound functions: [kind, value] per argument in,
    // [kind, value] out, kind "e" meaning an exception text.
    Q_INVOKABLE QVariantList invoke(int index, const QVariantList& arguments);

    static const char* const kHostName;

private slots:
    void onContextCleared();
    void onLoadStarted();
    void onLoadFinished(bool ok);

private:
    struct Bound {
        CefRefPtr<CefV8ValueImpl> function;
        CefRefPtr<CefV8ValueImpl> object;
    };

    QPointer<CefWebPage> m_page;
    CefRefPtr<CefV8Context> m_context;
    std::vector<Bound> m_functions;
    // Counts the frame's script contexts: values bound to an earlier one are stale.
    int m_generation = 0;
    QHash<QUrl, int> m_statuses;
    bool m_failed = false;
};

class CefWebPage : public QWebPage {
    Q_OBJECT
public:
    CefWebPage(CefRefPtr<CefBrowserImpl> browser, QObject* parent);

    CefBrowserImpl* browser() const { return m_browser.get(); }
    // A native function called from this page is running (or a dialog of it).
    bool inNativeCall() const { return m_nativeDepth > 0; }
    void enterNativeCall() { ++m_nativeDepth; }
    void leaveNativeCall() { --m_nativeDepth; }

    bool supportsExtension(Extension extension) const override;
    bool extension(Extension extension, const ExtensionOption* option, ExtensionReturn* output) override;

protected:
    QString userAgentForUrl(const QUrl& url) const override;
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;
    QWebPage* createWindow(WebWindowType type) override;
    void javaScriptAlert(QWebFrame* frame, const QString& message) override;
    bool javaScriptConfirm(QWebFrame* frame, const QString& message) override;
    bool javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                          QString* result) override;
    QString chooseFile(QWebFrame* frame, const QString& suggestedFile) override;

private slots:
    void onFrameCreated(QWebFrame* frame);
    void onMicroFocusChanged();

private:
    CefRefPtr<CefBrowserImpl> m_browser;
    int m_nativeDepth = 0;
    QWebElement m_focused;
};

class CefWebView : public QWebView {
    Q_OBJECT
public:
    CefWebView(CefRefPtr<CefBrowserImpl> browser, QWidget* parent);
    ~CefWebView() override;

    CefWebPage* cefPage() const { return m_page; }
    void showDevTools();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool refuseDrop(const QMimeData* data);

    CefWebPage* m_page;
    QPointer<QWebInspector> m_inspector;
    bool m_dropRefused = false;
    // A press on a link, an image or the selection may start a drag, which
    // the drag handler is asked about once.
    QPoint m_pressPos;
    QString m_pressLink;
    bool m_dragCandidate = false;
    bool m_dragAsked = false;
    bool m_dragRefused = false;
};
