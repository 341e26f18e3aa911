#include "client/LocalData.h"

#include <exception>
#include <limits>
#include <string>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

#include "client/DataProtection.h"

namespace {

struct Segment {
    std::string name;
    // The file cannot hold a member name with a NUL character: the writer cuts it there.
    bool nameOk = true;
    bool element = false;
    // An index too large for an array (or not ASCII digits) is kept as invalid.
    bool indexOk = false;
    Json::ArrayIndex index = 0;
};

std::vector<Segment> splitPath(const QString& path)
{
    // Anchored as a whole: "$" would also match before a final line feed.
    static const QRegularExpression elementPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("([\\w\\d]+)\\[(\\d+)\\]")),
        QRegularExpression::UseUnicodePropertiesOption);
    std::vector<Segment> segments;
    for (const QString& part : path.split(QLatin1Char('/'))) {
        Segment segment;
        segment.nameOk = !part.contains(QChar(0));
        QRegularExpressionMatch match = elementPattern.match(part);
        if (match.hasMatch()) {
            segment.name = match.captured(1).toStdString();
            segment.element = true;
            qulonglong index = match.captured(2).toULongLong(&segment.indexOk);
            segment.indexOk = segment.indexOk && index <= std::numeric_limits<Json::ArrayIndex>::max();
            segment.index = segment.indexOk ? static_cast<Json::ArrayIndex>(index) : 0;
        } else {
            segment.name = part.toStdString();
        }
        segments.push_back(segment);
    }
    return segments;
}

// Whether Resolve can follow the path: it meets objects, arrays or nulls where
// it needs them, and no index above the bound. Checked before anything is
// made, so that a refused path leaves the document as it was.
bool canHold(const Json::Value& root, const std::vector<Segment>& segments)
{
    // Null once the walk has left the existing document: from there on
    // everything is made fresh.
    const Json::Value* node = &root;
    for (const Segment& segment : segments) {
        if (!segment.nameOk) {
            return false;
        }
        if (node != nullptr) {
            if (!node->isNull() && !node->isObject()) {
                return false;
            }
            node = node->find(segment.name.data(), segment.name.data() + segment.name.size());
        }
        if (!segment.element) {
            continue;
        }
        if (!segment.indexOk || segment.index > QLocalData::kMaxElementIndex) {
            return false;
        }
        if (node != nullptr) {
            if (!node->isNull() && !node->isArray()) {
                return false;
            }
            node = node->isArray() && segment.index < node->size() ? &(*node)[segment.index] : nullptr;
        }
    }
    return true;
}

// The styled writer takes a line that ends in a space for an indented one and
// goes on writing on it: after a line comment such as "// note " the next
// member would land inside the comment, and the saved file would not parse.
// Trailing blanks of comment lines carry no meaning; they are dropped.
void trimComments(Json::Value& value)
{
    for (Json::CommentPlacement placement : {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter}) {
        if (!value.hasComment(placement)) {
            continue;
        }
        std::string comment = value.getComment(placement);
        std::string trimmed;
        size_t start = 0;
        while (start <= comment.size()) {
            size_t end = comment.find('\n', start);
            std::string line = comment.substr(start, end == std::string::npos ? std::string::npos : end - start);
            line.erase(line.find_last_not_of(" \t") + 1);
            trimmed += line;
            if (end == std::string::npos) {
                break;
            }
            trimmed += '\n';
            start = end + 1;
        }
        value.setComment(trimmed, placement);
    }
    if (value.isObject() || value.isArray()) {
        for (Json::Value& child : value) {
            trimComments(child);
        }
    }
}

// "user/auto/password" when the document holds it as non-empty text.
Json::Value* passwordMember(Json::Value& root)
{
    Json::Value* node = &root;
    for (const char* name : {"user", "auto", "password"}) {
        if (!node->isObject() || !node->isMember(name)) {
            return nullptr;
        }
        node = &(*node)[name];
    }
    return node->isString() && !node->asString().empty() ? node : nullptr;
}

// The document in the file; a missing file leaves it null and found false.
// False when the file is there but cannot be read or parsed.
bool readDocument(const QString& filePath, Json::Value& document, bool& found)
{
    QFile file(filePath);
    found = file.exists();
    if (!found) {
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("[LocalData] cannot read %s: %s", qPrintable(filePath), qPrintable(file.errorString()));
        return false;
    }
    QByteArray text = file.readAll();
    file.close();
    if (!QLocalData::ParseJson(text.toStdString(), document)) {
        qWarning("[LocalData] %s is not valid JSON", qPrintable(filePath));
        return false;
    }
    return true;
}

// Objects take the members of the value laid over them one by one; anything
// else is replaced.
void overlay(Json::Value& base, const Json::Value& over)
{
    if (!base.isObject() || !over.isObject()) {
        base = over;
        return;
    }
    for (Json::ValueConstIterator it = over.begin(); it != over.end(); ++it) {
        overlay(base[it.name()], *it);
    }
}

} // namespace

QLocalData::QLocalData(QObject* parent) : QObject(parent) {}

QString QLocalData::UserFilePath()
{
    return UserConfigFolder() + QStringLiteral("/LocalSetting.json");
}

bool QLocalData::Read(const QString& filePath, const QString& defaultsPath)
{
    Json::Value defaults;
    Json::Value document;
    bool haveDefaults = false;
    bool haveFile = false;
    if ((!defaultsPath.isEmpty() && !readDocument(defaultsPath, defaults, haveDefaults)) ||
        !readDocument(filePath, document, haveFile)) {
        return false;
    }
    if (!haveDefaults && !haveFile) {
        QString files = defaultsPath.isEmpty() ? filePath : defaultsPath + QLatin1String(" and ") + filePath;
        qWarning("[LocalData] no settings file: %s missing", qPrintable(files));
        return false;
    }
    Json::Value merged = defaults;
    if (haveFile) {
        overlay(merged, document);
    }
    // A password that was written in plain text does not decode and is kept
    // as it stands.
    if (Json::Value* password = passwordMember(merged)) {
        QByteArray::FromBase64Result sealed = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(password->asString()), QByteArray::AbortOnBase64DecodingErrors);
        QByteArray plain;
        if (sealed && UnprotectUserData(*sealed, plain)) {
            *password = plain.toStdString();
        }
    }
    m_root.swap(merged);
    m_filePath = filePath;
    m_newFile = !haveFile;
    return true;
}

bool QLocalData::Save()
{
    if (m_filePath.isEmpty()) {
        qWarning("[LocalData] no settings file was read: nothing saved");
        return false;
    }
    Json::Value document = m_root;
    trimComments(document);
    if (Json::Value* password = passwordMember(document)) {
        QByteArray sealed;
        if (!ProtectUserData(QByteArray::fromStdString(password->asString()), sealed)) {
            qWarning("[LocalData] the password cannot be protected: nothing saved");
            return false;
        }
        *password = sealed.toBase64().toStdString();
    }
    std::string text = Json::StyledWriter().write(document);
    if (m_newFile && !MakePrivateFolder(QFileInfo(m_filePath).absolutePath())) {
        return false;
    }
    QSaveFile file(m_filePath);
    // The temporary file takes the old file's mode: narrowed before a byte is written.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qWarning("[LocalData] cannot write %s: %s", qPrintable(m_filePath), qPrintable(file.errorString()));
        return false;
    }
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit()) {
        qWarning("[LocalData] writing %s failed: %s", qPrintable(m_filePath), qPrintable(file.errorString()));
        return false;
    }
    return true;
}

const Json::Value& QLocalData::Resolve(const QString& path)
{
    std::vector<Segment> segments = splitPath(path);
    if (!canHold(m_root, segments)) {
        qWarning("[LocalData] the settings cannot hold the path %s", qPrintable(path));
        m_missing = Json::Value();
        return m_missing;
    }
    Json::Value* node = &m_root;
    for (const Segment& segment : segments) {
        node = &(*node)[segment.name];
        if (segment.element) {
            if (node->isNull()) {
                *node = Json::Value(Json::arrayValue);
            }
            if (segment.index >= node->size()) {
                node->resize(segment.index + 1);
            }
            node = &(*node)[segment.index];
        }
    }
    return *node;
}

bool QLocalData::SetJson(const QString& path, const QString& text)
{
    Json::Value value;
    if (!QLocalData::ParseJson(text.toStdString(), value)) {
        return false;
    }
    return SetValue(path, value);
}

bool QLocalData::SetValue(const QString& path, const Json::Value& value)
{
    Json::Value* node = &m_root;
    for (const Segment& segment : splitPath(path)) {
        if (!segment.nameOk || (!node->isNull() && !node->isObject())) {
            qWarning("[LocalData] %s: %s does not hold members", qPrintable(path), segment.name.c_str());
            return false;
        }
        Json::Value& member = (*node)[segment.name];
        if (!segment.element) {
            if (member.isNull()) {
                member = Json::Value(Json::objectValue);
            }
            node = &member;
            continue;
        }
        if (!member.isArray() || !segment.indexOk || segment.index > member.size()) {
            qWarning("[LocalData] %s: no element %s[%u]", qPrintable(path), segment.name.c_str(), segment.index);
            return false;
        }
        if (segment.index == member.size()) {
            member.append(Json::Value());
        }
        node = &member[segment.index];
    }
    *node = value;
    emit SgnChanged(path);
    return true;
}

QString QLocalData::GetText(const QString& path)
{
    const Json::Value& value = Resolve(path);
    if (value.isNull() || value.isObject() || value.isArray()) {
        return QString();
    }
    return QString::fromStdString(value.asString());
}

// The reader throws on nesting deeper than its limit.
bool QLocalData::ParseJson(const std::string& text, Json::Value& value)
{
    try {
        Json::Reader reader;
        return reader.parse(text, value, true);
    } catch (const std::exception& error) {
        qWarning("[LocalData] JSON refused: %s", error.what());
        return false;
    }
}
