// The parameters that pages pass to window.native.query, read the way the
// commands read them: JSON objects with text or integer members, a login's
// name and password, the offsets of a move, settings paths and the value
// that "SetLocal" stores. The first byte says whether the rest is UTF-8 or
// UTF-16 code units (a page's string may hold lone surrogates). A refusal
// is the command's code object; a value stored at a path reads back.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "client/CommandParams.h"
#include "client/LocalData.h"
#include "client/LoginDialog.h"
#include "client/WebDialog.h"
#include "platform/browser/Base.h"

namespace {

using namespace CommandParams;

void check(bool holds)
{
    if (!holds) {
        abort();
    }
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

int codeOf(const QString& result)
{
    Json::Value answer;
    check(parseObject(result, answer) && answer["code"].isInt());
    return answer["code"].asInt();
}

// As the bridge hands the page's string over.
QString pageString(const uint8_t* data, size_t size, bool utf16)
{
    if (!utf16) {
        return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    }
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) {
        units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    }
    return QString::fromStdU16String(CefString(units).ToString16());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const QString params = pageString(data + 1, size - 1, data[0] & 1);

    Json::Value object;
    const bool isObject = parseObject(params, object);
    check(!isObject || object.isObject());

    // The member lists of the commands that take text members.
    const std::initializer_list<const char*> lists[] = {
        {"path", "ext"}, {"oldName", "newName"}, {"path"}, {"url"}, {"filename"}, {"strDisk"},
    };
    for (const auto& names : lists) {
        Json::Value members;
        QString result;
        if (textParams(params, names, members, result)) {
            check(isObject && result.isEmpty());
            for (const char* name : names) {
                check(hasText(members, name));
                check(text(members, name) == QString::fromStdString(members[name].asString()));
            }
        } else {
            check(codeOf(result) == (isObject ? kMemberMissing : kNotJson));
        }
    }
    if (isObject) {
        for (const char* name : {"x1", "y1", "x2", "y2"}) {
            if (hasInt(object, name)) {
                object[name].asInt();
            }
        }
        for (const char* name : {"msg", "paramString", "imgurl", "key", "value"}) {
            text(object, name);
        }
        check(codeOf(codeObject(kOk, object)) == kOk);
    }

    QString name;
    QString password;
    bool autoLogin = true;
    QLoginDialog::ParseLoginParams(params, name, password, autoLogin);
    check(isObject || (name.isEmpty() && password.isEmpty() && !autoLogin));

    QWebDialog::MoveOffset(params);

    // "GetLocal" and "SetLocal" on a store of their own.
    QLocalData settings;
    settings.GetText(params);
    if (isObject && hasText(object, "path")) {
        const QString path = text(object, "path");
        if (settings.SetValue(path, object["value"])) {
            check(settings.Resolve(path) == object["value"]);
        }
    }
    Json::StyledWriter().write(settings.Resolve(params));
    return 0;
}
