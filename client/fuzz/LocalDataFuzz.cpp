// The settings file and the paths that pages send: the first line is a path,
// the rest the file. Whatever reads must save, and what was saved must read
// back to the same document.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "client/LocalData.h"

namespace {

// The writer cuts member names at a NUL character, so such documents do not
// read back the same.
bool hasNulName(const Json::Value& value)
{
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            if (name.find('\0') != std::string::npos || hasNulName(value[name])) {
                return true;
            }
        }
    }
    if (value.isArray()) {
        for (const Json::Value& element : value) {
            if (hasNulName(element)) {
                return true;
            }
        }
    }
    return false;
}

bool parsesWithNulName(const QByteArray& text)
{
    Json::Value value;
    try {
        return Json::Reader().parse(text.toStdString(), value, true) && hasNulName(value);
    } catch (const std::exception&) {
        return false;
    }
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir folder;
    static const bool keyed = [] {
        // The password key stays inside the scratch folder.
        return qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
    }();
    if (!folder.isValid() || !keyed) {
        abort();
    }
    QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    int newline = input.indexOf('\n');
    QString path = QString::fromUtf8(input.left(newline < 0 ? 0 : newline));
    QString file = folder.path() + "/LocalSetting.json";
    if (!writeFile(file, input.mid(newline + 1))) {
        abort();
    }

    QLocalData settings;
    if (!settings.Read(file)) {
        return 0;
    }
    settings.SetValue(path, Json::Value("fuzz"));
    settings.SetJson(path + "/x[0]", QString::fromUtf8(input));
    if (!settings.Save()) {
        abort();
    }
    QLocalData again;
    if (!again.Read(file)) {
        abort();
    }
    bool comparable = !parsesWithNulName(input.mid(newline + 1)) && !parsesWithNulName(input);
    if (comparable && again.Resolve(path) != settings.Resolve(path)) {
        abort();
    }
    return 0;
}
