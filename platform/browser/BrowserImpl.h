// The engine's browsers and frames over QtWebKit views. GUI thread only.
#pragma once

#include <QPointer>
#include <QRect>

#include "platform/browser/Browser.h"

class QWebFrame;
class CefWebPage;
class CefWebView;

class CefBrowserImpl : public CefBrowser {
public:
    // A browser with its view in the parent (a top-level window when null).
    static CefRefPtr<CefBrowserImpl> create(CefRefPtr<CefClient> client, const CefBrowserSettings& settings,
                                            QWidget* parent, const QRect& geometry, bool popup);
    // A window a page opened, in a window of its own, for the opener's client.
    static CefRefPtr<CefBrowserImpl> createPopup(CefRefPtr<CefBrowserImpl> opener);

    int GetIdentifier() override { return m_id; }
    bool IsPopup() override { return m_popup; }
    CefWindowHandle GetWindowHandle() override;
    CefRefPtr<CefClient> GetClient() override { return m_client; }
    bool CanGoBack() override;
    void GoBack() override;
    bool CanGoForward() override;
    void GoForward() override;
    CefRefPtr<CefFrame> GetMainFrame() override;
    void GetFrameNames(std::vector<CefString>& names) override;
    CefRefPtr<CefFrame> GetFrame(const CefString& name) override;
    void ParentWindowWillClose() override;
    void CloseBrowser() override;
    void ShowDevTools() override;

    const CefBrowserSettings& settings() const { return m_settings; }
    bool isClosed() const { return m_closed; }
    CefWebPage* page() const;
    // A frame of this browser's page as the engine hands it out.
    CefRefPtr<CefFrame> frame(QWebFrame* frame);
    // Closes unless a native call of the page is under way (then the next
    // pass tries again); force closes at once, for shut-down.
    void closeNow(bool force);
    // The view is going, closed or with its parent.
    void viewDestroyed();

private:
    CefBrowserImpl(CefRefPtr<CefClient> client, const CefBrowserSettings& settings, bool popup);
    void finishClose(bool force);

    int m_id;
    bool m_popup;
    bool m_closed = false;
    CefRefPtr<CefClient> m_client;
    CefBrowserSettings m_settings;
    QPointer<CefWebView> m_view;
    IMPLEMENT_REFCOUNTING(CefBrowserImpl);
};

class CefFrameImpl : public CefFrame {
public:
    CefFrameImpl(QWebFrame* frame, CefRefPtr<CefBrowserImpl> browser);

    void LoadURL(const CefString& url) override;
    void ExecuteJavaScript(const CefString& code, const CefString& scriptUrl, int startLine) override;
    bool IsMain() override;
    CefString GetName() override;
    CefString GetURL() override;
    CefRefPtr<CefBrowser> GetBrowser() override { return m_browser; }

private:
    QPointer<QWebFrame> m_frame;
    CefRefPtr<CefBrowserImpl> m_browser;
    IMPLEMENT_REFCOUNTING(CefFrameImpl);
};
