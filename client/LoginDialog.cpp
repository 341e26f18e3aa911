/*
 * Turns the login page's commands into stored login data and a dialog result. OnQuery hands
 * "LoginComplete" to the method of that name, which fills the runtime data, the saved login and
 * the history and then emits SgnClientInitComplete; the slot connected in the constructor answers
 * by asking the web view to close. OnWebCanClose picks accept or reject from m_loginComplete, so
 * the flag has to be set before the view closes.
 */
#include "client/LoginDialog.h"

#include <map>

#include <QDateTime>
#include <QDebug>

#include "client/ClientHost.h"
#include "client/LocalData.h"

QLoginDialog::QLoginDialog(QLocalData* localData, QRuntimeData* runtime, QWidget* parent)
    : QWebDialog(localData, runtime, parent)
{
    connect(this, &QLoginDialog::SgnClientInitComplete, this, &QLoginDialog::OnClientInitComplete);
    connect(this, &QWebDialog::SgnLoadComplete, this, &QLoginDialog::OnLoadComplete);
    connect(this, &QWebDialog::SgnLoadError, this, &QLoginDialog::OnLoadError);
    resize(330, 500);
}

void QLoginDialog::OnQuery(QString command, QString params, QString& result)
{
    if (command == QLatin1String("LoginComplete")) {
        LoginComplete(params);
    } else if (command == QLatin1String("CloseFrame")) {
        m_ui.web->PrepareToCloseBrowser();
    } else {
        QWebDialog::OnQuery(command, params, result);
    }
}

void QLoginDialog::ParseLoginParams(const QString& params, QString& name, QString& password, bool& autoLogin)
{
    name.clear();
    password.clear();
    autoLogin = false;
    Json::Value object;
    // JsonCpp allows indexing by name only on an object or null, so an array or a plain number
    // stops here, with the outputs already cleared.
    if (!QLocalData::ParseJson(params.toStdString(), object) || !object.isObject()) {
        return;
    }
    if (object["username"].isString()) {
        name = QString::fromStdString(object["username"].asString());
    }
    if (object["password"].isString()) {
        password = QString::fromStdString(object["password"].asString());
    }
    // Only a JSON true sets the flag: 1 or "true" leaves it false.
    autoLogin = object["autoLogin"].isBool() && object["autoLogin"].asBool();
}

void QLoginDialog::LoginComplete(const QString& params)
{
    QString name;
    QString password;
    bool autoLogin = false;
    ParseLoginParams(params, name, password, autoLogin);
    m_loginComplete = true;
    if (m_runtime != nullptr) {
        m_runtime->SetValue(QStringLiteral("username"), name);
        m_runtime->SetValue(QStringLiteral("password"), password);
    }
    if (m_localData != nullptr) {
        Json::Value saved(Json::objectValue);
        saved["name"] = name.toStdString();
        // Without auto-login an empty password is stored, which also replaces one kept from an
        // earlier login.
        saved["password"] = autoLogin ? password.toStdString() : std::string();
        saved["autoLogin"] = autoLogin;
        m_localData->SetValue(QStringLiteral("user/auto"), saved);
        m_localData->Save();
    }
    UpdateLoginHistory(params, QDateTime::currentSecsSinceEpoch());
    emit SgnClientInitComplete(name, password, autoLogin);
}

void QLoginDialog::UpdateLoginHistory(const QString& params, qint64 now)
{
    if (params.isEmpty() || m_localData == nullptr) {
        return;
    }
    QString login;
    QString password;
    bool autoLogin = false;
    ParseLoginParams(params, login, password, autoLogin);
    std::string name = login.toStdString();
    Json::Value history = m_localData->Resolve(QStringLiteral("user/history"));
    if (!history.isArray()) {
        return;
    }
    // Keyed by time, the map sorts the accounts and holds one per second: of two entries with the
    // same stamp, the one read later stays.
    std::map<Json::Int64, std::string> byTime;
    bool found = false;
    for (const Json::Value& entry : history) {
        if (!entry.isObject() || !entry["timeStamp"].isInt64() || !entry["name"].isString()) {
            continue;
        }
        bool same = entry["name"].asString() == name;
        found = found || same;
        // With now = 500 and stored a = 300, b = 400, a login of a leaves b at 400 and a at 500;
        // its old stamp is gone, so the name is not listed twice.
        byTime[same ? now : entry["timeStamp"].asInt64()] = entry["name"].asString();
    }
    if (!found) {
        byTime[now] = name;
    }
    Json::Value updated(Json::arrayValue);
    // Walking down from the largest key gives newest first, and the oldest accounts drop out once
    // the limit is reached.
    for (auto it = byTime.rbegin(); it != byTime.rend() && updated.size() < kHistorySize; ++it) {
        Json::Value entry(Json::objectValue);
        entry["name"] = it->second;
        entry["timeStamp"] = it->first;
        updated.append(entry);
    }
    m_localData->SetValue(QStringLiteral("user/history"), updated);
    m_localData->Save();
}

void QLoginDialog::OnWebCanClose()
{
    if (m_loginComplete) {
        accept();
    } else {
        reject();
    }
}

void QLoginDialog::OnClientInitComplete()
{
    m_ui.web->PrepareToCloseBrowser();
}

void QLoginDialog::OnLoadComplete()
{
    m_loadFinished = true;
    qDebug() << "login complete:" << m_loadFinished;
}

void QLoginDialog::OnLoadError(int, QString, QString)
{
    m_loadOk = false;
    qDebug() << "login result:" << m_loadOk;
}
