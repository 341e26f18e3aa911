// The widget that shows one embedded browser. The browser is asked for once
// the widget has its window and comes asynchronously; SgnCanLoad says it
// exists. Page calls of window.native.query reach the backend's OnQuery.
// GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "client/BrowserHandler.h"

class IJavaScriptBackend {
public:
    virtual ~IJavaScriptBackend() = default;
    virtual void OnQuery(QString command, QString params, QString& result) = 0;
};

struct QWebBrowserPrivate {
    CefRefPtr<CefBrowserHandler> handler;
    // Not owned.
    IJavaScriptBackend* backend = nullptr;
};

Q_DECLARE_INTERFACE(ICefBrowserHandlerListener, "ICefBrowserHandlerListener")

class QWebBrowser : public QWidget, public virtual ICefBrowserHandlerListener {
    Q_OBJECT
    Q_INTERFACES(ICefBrowserHandlerListener)
public:
    explicit QWebBrowser(QWebBrowserPrivate* d = nullptr);
    ~QWebBrowser() override;

    void SetJavaScriptBackend(IJavaScriptBackend* backend);

    void OnCanLoad(CefBrowserHandler* handler) override;
    void OnCanClose(CefBrowserHandler* handler) override;
    void OnQuery(CefBrowserHandler* handler, const CefString& command, const CefString& params,
                 CefString& result) override;
    void OnLoadStart(CefBrowserHandler* handler) override;
    void OnLoadEnd(CefBrowserHandler* handler, int httpStatusCode) override;
    void OnLoadError(CefBrowserHandler* handler, int errorCode, const CefString& failedUrl,
                     const CefString& errorText) override;

signals:
    void SgnCanLoad();
    void SgnCanClose();
    void SgnLoadStart();
    void SgnLoadEnd(int httpStatusCode);
    void SgnLoadError(int errorCode, QString failedUrl, QString errorText);
    void SgnParentCreated();

public slots:
    void PrepareToCloseBrowser();
    void ShowDevTool();
    virtual void LoadUrl(QString url);
    // Scripts run asynchronously: in the main frame only, or in every named
    // frame and then in the main frame.
    virtual void RunJavaScript(QString script, bool mainFrameOnly);
    void RunJavaScript(QString script);
    void GoBack();
    void GoFoward();

private slots:
    void CreateInternalBrowser();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    CefRefPtr<CefBrowser> Browser() const;

    QWebBrowserPrivate* d;
};
