// The client's persistent settings: one JSON document read from
// "LocalSetting.json" and written back when a caller asks. The program
// folder's file holds the installed defaults; the user's own copy
// (UserFilePath) is read over them and is the only one written, so that
// neither user names nor the sealed password lie in a file others can read.
// Values are addressed by slash paths ("user/auto/autoLogin"); a segment
// name[i] addresses element i of the array member name. The login password
// ("user/auto/password") is plain in memory and sealed in the file.
#pragma once

#include <json/json.h>

#include <QObject>
#include <QString>

class QLocalData : public QObject {
    Q_OBJECT
public:
    explicit QLocalData(QObject* parent = nullptr);

public slots:
    // Reads the file, over the defaults file when one is given: objects are
    // merged member by member and the file's values win. A missing file reads
    // as empty as long as the other one is there. True when the document was
    // read; on failure (no file at all, one that cannot be read or parsed)
    // nothing changes.
    virtual bool Read(const QString& filePath, const QString& defaultsPath = QString());
    // Writes the whole document to the file that was read: a temporary file
    // beside it, mode 0600, renamed over the old one, so that
    // a failed write never leaves a damaged file. For a file that was not
    // there at Read (the user's first copy) a missing folder is made, private
    // to the user. False before the first successful Read, and when the
    // password cannot be sealed (it is never written in clear).
    virtual bool Save();

public:
    // The value at the path; missing members and elements are made null
    // (objects and arrays on the way), and reach the file with the next Save.
    // A path that the document cannot hold (it steps into a text, number or
    // flag, or into a non-array by index, its index is above kMaxElementIndex,
    // or a name holds a NUL character) leaves the document unchanged and reads
    // as null.
    virtual const Json::Value& Resolve(const QString& path);
    // False when the text is not JSON or SetValue fails.
    virtual bool SetJson(const QString& path, const QString& text);
    // Stores a copy of the value. An element segment only reaches into an
    // existing array, at an existing index or one past the end. False when
    // the path cannot be followed; objects made on the way stay.
    virtual bool SetValue(const QString& path, const Json::Value& value);

    // The value at the path (Resolve) as text: strings decoded from UTF-8,
    // numbers and flags written out, null, objects and arrays empty.
    QString GetText(const QString& path);

    // Reads JSON text with comments; false when it does not parse.
    static bool ParseJson(const std::string& text, Json::Value& value);
    // The user's own settings: "LocalSetting.json" in UserConfigFolder.
    static QString UserFilePath();

    // Settings lists are short; a larger index is refused rather than filled.
    static constexpr Json::ArrayIndex kMaxElementIndex = 1023;

signals:
    void SgnChanged(QString path);

private:
    Json::Value m_root;
    QString m_filePath;
    // The file was not there at Read: Save may make its folder.
    bool m_newFile = false;
    // What Resolve answers for a path the document cannot hold.
    Json::Value m_missing;
};
