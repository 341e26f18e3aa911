// Stand-ins for the web dialogs of a login cycle: their "pages" load, fail or
// never finish as a test says, and answer the host as pages would.
#pragma once

#include <functional>

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include "client/ClientHost.h"
#include "platform/browser/tests/EventWait.h"

class QStubPageWindow : public QDialog {
    Q_OBJECT
public:
    // LoadNotFound: the page loads, with the HTTP status 404.
    enum Load { LoadOk, LoadFails, LoadNever, LoadNotFound };

    explicit QStubPageWindow(Load load) : m_load(load) {}

    QStringList m_urls;
    QStringList m_scripts;
    // Runs when the host hands the page a script (the login page's answer).
    std::function<void(QStubPageWindow*)> m_onScript;
    // Runs once the window is shown (the main page's answer).
    std::function<void()> m_onShown;

public slots:
    int LoadUrl(QString url)
    {
        m_urls << url;
        if (m_load != LoadNever) {
            QTimer::singleShot(0, this, [this, url] {
                if (m_load == LoadFails) {
                    emit SgnLoadError(-105, url, QStringLiteral("name not resolved"));
                }
                emit SgnLoadComplete(m_load == LoadFails ? 0 : m_load == LoadNotFound ? 404 : 200);
            });
        }
        return 0;
    }
    void RunJavaScript(QString script, bool)
    {
        m_scripts << script;
        if (m_onScript) {
            m_onScript(this);
        }
    }

signals:
    void SgnLoadComplete(int status);
    void SgnLoadError(int code, QString url, QString text);

protected:
    void showEvent(QShowEvent* event) override
    {
        QDialog::showEvent(event);
        if (m_onShown) {
            QTimer::singleShot(0, this, m_onShown);
        }
    }

private:
    Load m_load;
};

class QStubWindows : public ILoginCycleWindows {
public:
    QStubPageWindow::Load m_loginLoad = QStubPageWindow::LoadOk;
    // How many logins the page accepts before it refuses.
    int m_acceptedLogins = 1 << 30;
    // The page signs in by itself as soon as it starts, not on "Login".
    bool m_signInAtStart = false;
    std::function<void(QStubPageWindow*)> m_onMainShown;

    int m_loginDialogs = 0;
    int m_mainFrames = 0;
    QStringList m_logoutAtLogin;
    // What the last login page was given.
    QStringList m_loginUrls;
    QStringList m_loginScripts;
    QPointer<QStubPageWindow> m_login;
    QPointer<QStubPageWindow> m_main;

    QDialog* CreateLoginDialog(QLocalData*, QRuntimeData* runtime) override
    {
        ++m_loginDialogs;
        m_logoutAtLogin << runtime->GetValue(QStringLiteral("logout"));
        QStubPageWindow* dialog = new QStubPageWindow(m_loginLoad);
        bool accept = m_loginDialogs <= m_acceptedLogins;
        dialog->m_onScript = [this, accept](QStubPageWindow* self) {
            m_loginUrls = self->m_urls;
            m_loginScripts = self->m_scripts;
            QTimer::singleShot(0, self, accept ? &QDialog::accept : &QDialog::reject);
        };
        if (m_signInAtStart) {
            QTimer::singleShot(0, dialog, &QDialog::accept);
        }
        m_login = dialog;
        return dialog;
    }

    QWidget* CreateMainFrame(QLocalData*, QRuntimeData*) override
    {
        ++m_mainFrames;
        QStubPageWindow* frame = new QStubPageWindow(QStubPageWindow::LoadOk);
        if (m_onMainShown) {
            frame->m_onShown = [this, frame] { m_onMainShown(frame); };
        }
        m_main = frame;
        return frame;
    }
};
