// A running engine with one parent window and a recording client.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QPointer>
#include <QTest>
#include <QWidget>

#include "platform/browser/App.h"
#include "platform/browser/tests/EventWait.h"
#include "platform/browser/tests/TestClient.h"

// Runs Qt's events and the engine's passes until the condition holds.
inline bool pumpUntil(const std::function<bool()>& condition, int limitMs = 60000)
{
    return waitUntil(
        [&] {
            CefDoMessageLoopWork();
            return condition();
        },
        limitMs);
}

class EngineTest : public ::testing::Test {
protected:
    virtual CefSettings Settings() { return CefSettings(); }

    void SetUp() override
    {
        ASSERT_TRUE(CefInitialize(Settings(), nullptr));
        m_parent = new QWidget;
        m_parent->resize(400, 300);
        m_parent->show();
        m_client = new TestClient;
    }

    void TearDown() override
    {
        CefShutdown();
        delete m_parent;
    }

    // A browser in the parent window, once its page has loaded.
    CefRefPtr<CefBrowser> Open(const char* url)
    {
        CefWindowInfo info;
        info.SetAsChild(m_parent, 0, 0, 400, 300);
        if (!CefBrowser::CreateBrowser(info, m_client, url, CefBrowserSettings()) ||
            !pumpUntil([this] { return !m_client->m_created.empty() && m_client->m_mainLoads > 0; })) {
            return nullptr;
        }
        return m_client->m_created.front();
    }

    // Runs the script in the main frame and waits for its next report.
    CefString Report(CefRefPtr<CefBrowser> browser, const CefString& script)
    {
        size_t reports = m_client->m_reports.size();
        browser->GetMainFrame()->ExecuteJavaScript(script, CefString(), 0);
        if (!pumpUntil([&] { return m_client->m_reports.size() > reports; })) {
            return "no report";
        }
        return m_client->m_reports.back();
    }

    QPointer<QWidget> m_parent;
    CefRefPtr<TestClient> m_client;
};
