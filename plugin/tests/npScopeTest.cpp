// The plug-in widget as a page drives it: every script method called by name
// and argument count, as the browser's framework calls it, against a manager
// that records what reaches it; the listener calls as the manager makes
// them, from other threads too; and the library's class list.
#include "plugin/npScope.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QMetaMethod>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <json/json.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/npapi/QtNPFactory.h"
#include "window/videowindowmanager/VideoWindowManager.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

// The manager's covers and skin are read from the program folder.
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// Bytes as the table writes them: printable ASCII as it stands, the rest as \xNN.
std::string escaped(const std::string& bytes)
{
    // The loop variable is unsigned so that a byte such as 0xE9 compares as 233 and prints as two
    // hex digits. As a signed char it would be negative and sign-extend to FFFFFFE9 in the format
    // below.
    std::string out;
    for (unsigned char c : bytes) {
        // A backslash in the data is doubled, so a literal \x41 in the input cannot be mistaken
        // for an escaped byte, and a quote inside a text cannot look like its end.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // The longest text written here is a backslash, x, two digits and the terminating
            // zero, five bytes, so the buffer has room to spare.
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A null pointer prints as a bare null while an empty string prints as a pair of quotes, so a case
// can tell the two apart. String literals in the tables pick this overload too.
std::string text(const char* bytes) { return bytes == nullptr ? "null" : "\"" + escaped(bytes) + "\""; }

// The Q prefix marks a text that arrived as a QString, so an argument passed as bytes never
// compares equal to one passed as a QString. Null and empty QStrings both print as Q"", so the
// tables cannot tell those two apart.
std::string text(const QString& value) { return "Q\"" + escaped(value.toUtf8().toStdString()) + "\""; }

// Booleans need their own overload to print as words. Without it they would promote to int and
// true would look the same as 1.
std::string text(bool value) { return value ? "true" : "false"; }

std::string text(int value) { return std::to_string(value); }

// Seek takes a long, and with only the int and bool overloads that call would be ambiguous. The
// digits come out the same as for an int, so 120 and 120L give equal text.
std::string text(long value) { return std::to_string(value); }

// Builds one line such as SetWndNum(4) from a name and its arguments. RecordingManager uses it for
// what it receives and the case tables for what they expect, so both sides go through the same
// formatting and compare as plain strings.
template <class... Args> std::string call(const char* name, const Args&... args)
{
    // The fold over the comma operator runs left to right, adding one argument at a time. The flag
    // drops the comma before the first, so no arguments give Stop() and two give f(1,true).
    std::string out = std::string(name) + "(";
    bool first = true;
    ((out += (first ? "" : ",") + text(args), first = false), ...);
    return out + ")";
}

// The talk JSON text as its members alone, in one line.
std::string talkMembers(const char* json)
{
    // Parsing the text and writing it again removes differences of layout, member order and
    // escaping. Json::Value keeps object members sorted by key, so encodeType comes first and url
    // last whatever order the input had.
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder reader;
    std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
    // Text that is not JSON comes back with a marker in front instead of ending the test. The
    // comparison then fails and shows the offending text.
    if (!parser->parse(json, json + strlen(json), &value, &errors)) {
        return "unparsable: " + escaped(json);
    }
    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer leave out line breaks and spaces, which is the compact
    // form talkJson spells out by hand.
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return escaped(Json::writeString(writer, value));
}

// The one fake: a real manager whose page operations only record their
// arguments and answer what the case asks (7 unless told otherwise).
class RecordingManager : public VideoWindowManager {
public:
    // The real base constructor runs as well, so operations that are not overridden here keep
    // their real behaviour. That is why some cases see a cell selection event with no recorded
    // call behind it.
    explicit RecordingManager(QWidget* parent)
        : VideoWindowManager(parent)
    {
    }

    // One line per recorded operation, in the order of arrival. The tests compare the whole
    // vector, so an extra, missing or reordered call fails.
    std::vector<std::string> calls;
    // Results by method name, without arguments: an entry applies to each later call of that
    // method until the test changes it.
    std::map<std::string, int> answers;
    // The listener last handed to SetListerner. Tests call it directly to play the part of the
    // manager's player threads; it is not owned here.
    IWindowListener* listener = nullptr;
    // The exact bytes of the last StartTalk, kept beside the normalised line in calls because the
    // length and escaping tests need the text as it was sent.
    std::string talkText;

    void setWindowFrame(int x, int y, int width, int height) override
    {
        // Recorded first and then passed to the base, so the real window layout is still set up
        // with the given size.
        record(call("setWindowFrame", x, y, width, height));
        VideoWindowManager::setWindowFrame(x, y, width, height);
    }
    void SetWndScale(int scale) override { record(call("SetWndScale", scale)); }
    void SetWndWinMode(int mode) override { record(call("SetWndWinMode", mode)); }
    void setDeviceAbility(int index, bool audio, bool talk, bool ptz) override
    {
        record(call("setDeviceAbility", index, audio, talk, ptz));
    }
    void SetWndNum(int count) override { record(call("SetWndNum", count)); }
    // Operations with a result go through answer(), which the case can steer; those returning void
    // go through record() alone.
    int GetSelectWndIndex() override { return answer(call("GetSelectWndIndex"), "GetSelectWndIndex"); }
    void RepaintWnd() override { record(call("RepaintWnd")); }
    void SetNetworkParameter(int seconds) override { record(call("SetNetworkParameter", seconds)); }
    void SetListerner(IWindowListener* windowListener) override
    {
        // The pointer differs from run to run, so only the name is recorded and the address is
        // kept in the listener field. The base gets it too, which lets the real manager's own
        // notices reach the widget.
        record("SetListerner");
        listener = windowListener;
        VideoWindowManager::SetListerner(windowListener);
    }
    int StartVideo(const char* url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName, int channelNum,
        int streamMode, bool useSelectedWin) override
    {
        return answer(
            call("StartVideo", url, bPlayback, bEncrypt, psk, deviceName, channelNum, streamMode, useSelectedWin),
            "StartVideo");
    }
    void StartVideoAsync(const char* url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName,
        int channelNum, int streamMode) override
    {
        record(call("StartVideoAsync", url, bPlayback, bEncrypt, psk, deviceName, channelNum, streamMode));
    }
    int StartCloudPlayBack(const char* m3u8Url, const char* slicePrefix, const char* decryptKey, bool bEncrypt) override
    {
        return answer(call("StartCloudPlayBack", m3u8Url, slicePrefix, decryptKey, bEncrypt), "StartCloudPlayBack");
    }
    void StartCloudPlayBackAsync(
        const char* m3u8Url, const char* slicePrefix, const char* decryptKey, bool bEncrypt) override
    {
        record(call("StartCloudPlayBackAsync", m3u8Url, slicePrefix, decryptKey, bEncrypt));
    }
    int StartPlayFile(QString filePath) override { return answer(call("StartPlayFile", filePath), "StartPlayFile"); }
    void StartPlayFileAsync(QString filePath) override { record(call("StartPlayFileAsync", filePath)); }
    int StartDownload(int downloadId, const char* filePath, int recordType, const char* m3u8Url,
        const char* slicePrefix, const char* decryptKey, bool bEncrypt, int timeoutSeconds) override
    {
        return answer(call("StartDownload", downloadId, filePath, recordType, m3u8Url, slicePrefix, decryptKey,
                          bEncrypt, timeoutSeconds),
            "StartDownload");
    }
    int StopDownload(int downloadId, const char* filePath) override
    {
        return answer(call("StopDownload", downloadId, filePath), "StopDownload");
    }
    int Stop() override { return answer(call("Stop"), "Stop"); }
    int StopPlay(int index) override { return answer(call("StopPlay", index), "StopPlay"); }
    void StopAsync() override { record(call("StopAsync")); }
    int Pause() override { return answer(call("Pause"), "Pause"); }
    void PauseAsync() override { record(call("PauseAsync")); }
    int Resume() override { return answer(call("Resume"), "Resume"); }
    void ResumeAsync() override { record(call("ResumeAsync")); }
    int Seek(long time) override { return answer(call("Seek", time), "Seek"); }
    void SeekAsync(long time) override { record(call("SeekAsync", time)); }
    int OpenAudio(int index) override { return answer(call("OpenAudio", index), "OpenAudio"); }
    int StopAudio(int index) override { return answer(call("StopAudio", index), "StopAudio"); }
    int SnapPic(const char* path) override { return answer(call("SnapPic", path), "SnapPic"); }
    int StartRecord(const char* path, int recordType, int index) override
    {
        return answer(call("StartRecord", path, recordType, index), "StartRecord");
    }
    int StopRecord(int index) override { return answer(call("StopRecord", index), "StopRecord"); }
    int StartTalk(char* talkJson) override
    {
        // The text is copied during the call, so the tests do not depend on how long the caller's
        // buffer lives.
        talkText = talkJson;
        // The line is put together by hand rather than with call(), because talkMembers has
        // already escaped the text and a second pass would double its backslashes.
        return answer("StartTalk(" + talkMembers(talkJson) + ")", "StartTalk");
    }
    int StopTalk(int index) override { return answer(call("StopTalk", index), "StopTalk"); }
    int StopAllVideo() override { return answer(call("StopAllVideo"), "StopAllVideo"); }
    void refreshShareState(int index, int shareState) override { record(call("refreshShareState", index, shareState)); }
    void refreshAlarmState(int index, bool alarm) override { record(call("refreshAlarmState", index, alarm)); }
    void refreshPtzState(int index, bool ptzOpen) override { record(call("refreshPtzState", index, ptzOpen)); }
    void setDragPlayInfo(const char* url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName,
        int channelNum, bool async) override
    {
        record(call("setDragPlayInfo", url, bPlayback, bEncrypt, psk, deviceName, channelNum, async));
    }
    void setCloudRecordDragPlayInfo(
        const char* m3u8Url, const char* slicePrefix, const char* decryptKey, bool bEncrypt, bool async) override
    {
        record(call("setCloudRecordDragPlayInfo", m3u8Url, slicePrefix, decryptKey, bEncrypt, async));
    }
    void setFileDragPlayInfo(QString filePath, bool async) override
    {
        record(call("setFileDragPlayInfo", filePath, async));
    }

private:
    void record(const std::string& line) { calls.push_back(line); }
    int answer(const std::string& line, const std::string& name)
    {
        // The call is recorded before the answer is looked up, so a call told to fail still shows
        // up in the list.
        record(line);
        auto found = answers.find(name);
        // The fallback of 7 differs from the 0, 1, -1 and booleans used elsewhere. When a case
        // expects 7 back, the widget must have passed the manager's own result on unchanged.
        return found != answers.end() ? found->second : 7;
    }
};

// A widget over a recording manager, with what its construction sent cleared.
struct Scope {
    // A plain pointer for the tests' use. The manager is a child of the widget, which deletes it,
    // so it must not be used once the widget is gone.
    RecordingManager* manager = nullptr;
    std::unique_ptr<npScope> widget;

    Scope()
    {
        // The widget gets its manager from this function while it is being constructed, which is
        // how the recording one takes the real one's place. The next line already relies on the
        // pointer being set.
        widget.reset(new npScope([this](QWidget* parent) { return manager = new RecordingManager(parent); }));
        // Construction itself sends setWindowFrame and SetListerner. Dropping them here lets each
        // test list only the calls it causes; the construction test builds its widget without this
        // struct in order to see them.
        manager->calls.clear();
    }
};

// Qt numbers methods with those of the base classes first, so an index from here on belongs to a
// class below QWidget. This keeps inherited slots such as close() and show() out of the counts and
// lookups.
int firstOwnMethod() { return QWidget::staticMetaObject.methodCount(); }

bool isScriptMethod(const QMetaMethod& method)
{
    // Private slots fail this check, which is how OnTimer stays out of the script interface.
    return method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Public;
}

// Calls the script method as the framework does: the public slot of that
// name taking as many parameters, each argument converted to its type.
// Answers false when there is no such form or a value does not convert.
bool invokeScript(QObject* widget, const char* name, const QVariantList& arguments, QVariant& returned)
{
    // Lookup goes through the meta-object and not through C++ calls, so a method that is renamed,
    // hidden or no longer a slot is noticed here even though direct callers might still compile.
    const QMetaObject* meta = widget->metaObject();
    QMetaMethod chosen;
    for (int index = firstOwnMethod(); index < meta->methodCount(); ++index) {
        QMetaMethod method = meta->method(index);
        // Qt's meta-object compiler lists a slot with default arguments once per allowed argument
        // count, so StartVideo with four values finds a different entry from StartVideo with nine.
        // Parameter types are not compared: of two forms with the same count, the first would be
        // taken.
        if (isScriptMethod(method) && method.name() == name && method.parameterCount() == arguments.size()) {
            chosen = method;
            break;
        }
    }
    // Ten is the most arguments QMetaMethod::invoke accepts and also the size of both arrays
    // below, so this check has to come before the loop that fills them.
    if (!chosen.isValid() || arguments.size() > 10) {
        return false;
    }
    // The generic arguments hold bare pointers into these variants, so the variants are declared
    // outside the loop and must stay alive and unchanged until invoke has returned.
    QVariant values[10];
    QGenericArgument generic[10];
    for (int i = 0; i < arguments.size(); ++i) {
        values[i] = arguments[i];
        // The conversion happens in place, so the data pointer taken below refers to a value of
        // exactly the parameter's type. Passing the unconverted value would make the slot read
        // memory of another type.
        if (!values[i].convert(chosen.parameterType(i))) {
            return false;
        }
        // Entries past the last argument stay default constructed with no name, and invoke takes
        // the first such entry as the end of the list.
        generic[i] = QGenericArgument(QMetaType::typeName(chosen.parameterType(i)), values[i].data());
    }
    // For a slot with a result this creates a default value of that type for invoke to write into.
    // For a void slot the variant stays invalid, which describe() prints as none.
    returned = chosen.returnType() != QMetaType::Void ? QVariant(chosen.returnType(), nullptr) : QVariant();
    // A direct connection runs the slot before invoke returns, so the result is already in place
    // and the recorded calls can be checked at once. A queued call could not deliver a return
    // value.
    return chosen.invoke(widget, Qt::DirectConnection,
        QGenericReturnArgument(
            returned.isValid() ? chosen.typeName() : nullptr, returned.isValid() ? returned.data() : nullptr),
        generic[0], generic[1], generic[2], generic[3], generic[4], generic[5], generic[6], generic[7], generic[8],
        generic[9]);
}

std::string describe(const QVariant& value)
{
    // Switching on the type keeps results of different types apart: a bool prints as true and an
    // int as 1, so a slot that changed its return type would fail its row.
    switch (static_cast<int>(value.userType())) {
    case QMetaType::UnknownType:
        return "none";
    case QMetaType::Bool:
        return text(value.toBool());
    case QMetaType::Int:
        return text(value.toInt());
    case QMetaType::QString:
        return text(value.toString());
    default:
        // A type the tables do not expect is printed with its name, so an unsigned 7 reads uint:7
        // and does not pass for the int 7.
        return std::string(value.typeName()) + ":" + value.toString().toStdString();
    }
}

// Every event of a widget as a page sees it: each signal connected as the
// framework connects it, recorded on the thread that receives it.
class EventLog : public QObject {
public:
    explicit EventLog(QWidget* widget)
        : m_widget(widget)
    {
        // The class has no moc-generated slots, so the connections are made by number. Each signal
        // goes to a slot number made of QObject's method count plus the signal's own index, and
        // qt_metacall undoes that sum.
        const QMetaObject* meta = widget->metaObject();
        for (int index = firstOwnMethod(); index < meta->methodCount(); ++index) {
            if (meta->method(index).methodType() == QMetaMethod::Signal) {
                // Queued delivery copies the arguments and hands them over in the event loop of
                // the thread this object lives in. Events therefore show up only after waitFor()
                // or settle() has run, even when raised on the same thread.
                QMetaObject::connect(
                    widget, index, this, QObject::staticMetaObject.methodCount() + index, Qt::QueuedConnection);
            }
        }
    }

    int qt_metacall(QMetaObject::Call kind, int id, void** arguments) override
    {
        // QObject takes its own methods and subtracts their number from the id. A connection made
        // to the method count plus 80 comes out as 80, which is again the signal's index in the
        // widget.
        id = QObject::qt_metacall(kind, id, arguments);
        // A negative id means QObject has handled the call itself, and other kinds of metacall are
        // not events, so both go back untouched.
        if (id < 0 || kind != QMetaObject::InvokeMetaMethod) {
            return id;
        }
        // The signal is looked up again in the widget, so the log must not outlive it. The tests
        // declare the log after the widget, which destroys it first.
        QMetaMethod signal = m_widget->metaObject()->method(id);
        std::string line = signal.name().toStdString() + "(";
        for (int i = 0; i < signal.parameterCount(); ++i) {
            // Slot 0 of the array is reserved for a return value, so the first parameter sits at
            // position 1.
            line += (i == 0 ? "" : ",") + describe(QVariant(signal.parameterType(i), arguments[i + 1]));
        }
        events.push_back(line + ")");
        // Deliveries outside the GUI thread are noted a second time, so a test only has to check
        // that this list is empty.
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
            offThread.push_back(events.back());
        }
        // A negative number tells Qt that the call has been dealt with.
        return -1;
    }

    // Runs the queued events until count have arrived (or a minute passed).
    bool waitFor(size_t count)
    {
        // A steady clock keeps the limit correct if the system time is changed during the run.
        // With a count of 0 the loop body never runs and the answer is true.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        // More events than asked for also count as success, so callers follow this with settle()
        // and then compare the complete list.
        return events.size() >= count;
    }

    // Lets whatever is already queued arrive.
    void settle()
    {
        // Handling one event may queue another, so several passes are made. Unwanted events get
        // their chance to arrive here, before a test claims that there were none.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }

    std::vector<std::string> events;
    std::vector<std::string> offThread;

private:
    // Not owned; needed to turn a signal index back into its name and parameter types.
    QWidget* m_widget;
};

// The texts are given as escaped UTF-8 bytes, which makes them independent of the encoding the
// compiler assumes for the source.
QString utf8(const char* bytes) { return QString::fromUtf8(bytes); }

// "café中": é is in Latin-1, 中 is not.
const QString kUrl = utf8("rtsp://127.0.0.1:8554/caf\xC3\xA9\xE4\xB8\xAD");
// What the manager must receive for kUrl: é shrinks to the single byte E9, and the character that
// Latin-1 lacks becomes a question mark.
const char* const kUrlLatin1 = "rtsp://127.0.0.1:8554/caf\xE9?";
const QString kPath = utf8("/tmp/caf\xC3\xA9\xE4\xB8\xAD.jpg");
// File paths are expected as UTF-8, unlike the urls, so both special characters survive with all
// their bytes. Mixing up the two conversions makes the download, picture and record rows fail.
const char* const kPathBytes = "/tmp/caf\xC3\xA9\xE4\xB8\xAD.jpg";
// The key and the camera name reach the manager as QStrings, so they need no byte form beside
// them; the expected calls use these constants directly.
const QString kPsk = utf8("k\xC3\xA9y\xE4\xB8\xAD");
const QString kCamera = utf8("cam\xE4\xB8\xAD");
const QString kM3u8 = utf8("http://127.0.0.1:8080/r\xC3\xA9\xE4\xB8\xAD.m3u8");
const char* const kM3u8Latin1 = "http://127.0.0.1:8080/r\xE9?.m3u8";
const QString kPrefix = utf8("http://127.0.0.1:8080/s\xC3\xA9/");
// The prefix holds only é, which Latin-1 can express, so no question mark appears here.
const char* const kPrefixLatin1 = "http://127.0.0.1:8080/s\xE9/";
const QString kKey = utf8("k\xC3\xA9\xE4\xB8\xAD");
const char* const kKeyLatin1 = "k\xE9?";

std::string talkJson(int id, bool encrypt, int encodeType, int sampleRate, int sampleDepth, int packType)
{
    // Members stand in alphabetical order without spaces, because that is what talkMembers
    // produces. The psk and url are fixed to the texts of kPsk and kUrl, so rows using this helper
    // must pass those two. The url keeps its UTF-8 form here, unlike in the video calls.
    return escaped("{\"encodeType\":" + std::to_string(encodeType) + ",\"identify\":" + std::to_string(id)
        + ",\"isEncrypt\":" + (encrypt ? "true" : "false") + ",\"packType\":" + std::to_string(packType)
        + ",\"psk\":\"k\xC3\xA9y\xE4\xB8\xAD\",\"sampleDepth\":" + std::to_string(sampleDepth) + ",\"sampleRate\":"
        + std::to_string(sampleRate) + ",\"url\":\"rtsp://127.0.0.1:8554/caf\xC3\xA9\xE4\xB8\xAD\"}");
}

// Writes integer members in the styled layout the page receives: three spaces of indent, a colon
// with spaces around it, one member per line and a final line break. Members are not sorted, so
// the caller lists them alphabetically.
std::string jsonText(const std::vector<std::pair<const char*, int>>& members)
{
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        out += std::string("   \"") + members[i].first + "\" : " + std::to_string(members[i].second)
            + (i + 1 < members.size() ? ",\n" : "\n");
    }
    return out + "}\n";
}

// One script call and everything it should cause. The number of arguments picks the form under
// test. An invalid result stands for a void method, empty answers leave the manager at 7, and
// empty events mean that the page must hear nothing.
struct ScriptCase {
    const char* label;
    const char* method;
    QVariantList arguments;
    std::vector<std::string> calls;
    QVariant result;
    std::map<std::string, int> answers = {};
    std::vector<std::string> events = {};
};

// The table is built when the test runs and not as a global, because the program folder used for
// the log file is only known once the application object exists.
std::vector<ScriptCase> scriptCases()
{
    // The component log goes beside the test program.
    const QString logFile = QCoreApplication::applicationDirPath() + "/npScopeTest.log";
    // An invalid variant, the same thing invokeScript returns for a void slot.
    const QVariant none;
    // Rows named "without" leave off trailing arguments and so pin the defaults: a video call with
    // four values must arrive with an empty name, channel 0, stream mode 3 and no selected window.
    // Index 256 is what the sound and record operations send when the page names no cell, whereas
    // StopTalk sends -1. Rows with an empty call list are answered without any recorded manager
    // operation.
    return {
        { "frame", "SetWndFrame", { 1, 2, 300, 200 }, { call("setWindowFrame", 1, 2, 300, 200) }, none },
        { "cell count", "SetWndNum", { 4 }, { call("SetWndNum", 4) }, none },
        { "scale", "SetWndScale", { 2 }, { call("SetWndScale", 2) }, none },
        { "window mode", "SetWndWinMode", { 1 }, { call("SetWndWinMode", 1) }, none },
        { "abilities", "SetDeviceAbility", { 3, true, false, true }, { call("setDeviceAbility", 3, true, false, true) },
            none },
        { "selected cell", "GetSelectWndIndex", {}, { call("GetSelectWndIndex") }, 7 },
        { "network wait", "SetNetworkParameter", { 15 }, { call("SetNetworkParameter", 15) }, none },
        { "repaint", "UpdateWnd", {}, { call("RepaintWnd") }, none },

        { "video, all arguments", "StartVideo", { kUrl, true, true, kPsk, kCamera, 2, 1, true, false },
            { call("StartVideo", kUrlLatin1, true, true, kPsk, kCamera, 2, 1, true), call("OpenAudio", 256) }, true,
            { { "StartVideo", 1 } } },
        { "video, dragged", "StartVideo", { kUrl, true, false, kPsk, kCamera, 2, 1, true, true },
            { call("setDragPlayInfo", kUrlLatin1, true, false, kPsk, kCamera, 1, false) }, true },
        { "video without isDragPlay", "StartVideo", { kUrl, false, true, kPsk, kCamera, 2, 1, true },
            { call("StartVideo", kUrlLatin1, false, true, kPsk, kCamera, 2, 1, true), call("OpenAudio", 256) }, true,
            { { "StartVideo", 1 } } },
        { "video without useSelectedWin", "StartVideo", { kUrl, false, true, kPsk, kCamera, 2, 1 },
            { call("StartVideo", kUrlLatin1, false, true, kPsk, kCamera, 2, 1, false), call("OpenAudio", 256) }, true,
            { { "StartVideo", 1 } } },
        { "video without streamMode", "StartVideo", { kUrl, false, true, kPsk, kCamera, 2 },
            { call("StartVideo", kUrlLatin1, false, true, kPsk, kCamera, 2, 3, false), call("OpenAudio", 256) }, true,
            { { "StartVideo", 1 } } },
        { "video without channelNum", "StartVideo", { kUrl, false, true, kPsk, kCamera },
            { call("StartVideo", kUrlLatin1, false, true, kPsk, kCamera, 0, 3, false), call("OpenAudio", 256) }, true,
            { { "StartVideo", 1 } } },
        { "video without deviceName", "StartVideo", { kUrl, false, true, kPsk },
            { call("StartVideo", kUrlLatin1, false, true, kPsk, QString(), 0, 3, false), call("OpenAudio", 256) }, true,
            { { "StartVideo", 1 } } },
        { "video the manager fails", "StartVideo", { kUrl, false, true, kPsk },
            { call("StartVideo", kUrlLatin1, false, true, kPsk, QString(), 0, 3, false), call("OpenAudio", 256) }, true,
            { { "StartVideo", 0 } } },
        { "video the manager refuses", "StartVideo", { kUrl, false, true, kPsk },
            { call("StartVideo", kUrlLatin1, false, true, kPsk, QString(), 0, 3, false), call("OpenAudio", 256) }, true,
            { { "StartVideo", -1 } } },

        { "queued video, all arguments", "StartVideoAsync", { kUrl, false, true, kPsk, kCamera, 2, 1, false },
            { call("StartVideoAsync", kUrlLatin1, false, true, kPsk, kCamera, 2, 1) }, none },
        { "queued video, dragged", "StartVideoAsync", { kUrl, false, true, kPsk, kCamera, 2, 1, true },
            { call("setDragPlayInfo", kUrlLatin1, false, true, kPsk, kCamera, 1, true) }, none },
        { "queued video without isDragPlay", "StartVideoAsync", { kUrl, false, true, kPsk, kCamera, 2, 1 },
            { call("StartVideoAsync", kUrlLatin1, false, true, kPsk, kCamera, 2, 1) }, none },
        { "queued video without streamMode", "StartVideoAsync", { kUrl, false, true, kPsk, kCamera, 2 },
            { call("StartVideoAsync", kUrlLatin1, false, true, kPsk, kCamera, 2, 3) }, none },
        { "queued video without channelNum", "StartVideoAsync", { kUrl, false, true, kPsk, kCamera },
            { call("StartVideoAsync", kUrlLatin1, false, true, kPsk, kCamera, 0, 3) }, none },
        { "queued video without deviceName", "StartVideoAsync", { kUrl, false, true, kPsk },
            { call("StartVideoAsync", kUrlLatin1, false, true, kPsk, QString(), 0, 3) }, none },

        { "download, all arguments", "StartDownload", { "d1", kPath, 2, kM3u8, kPrefix, kKey, true, 45 },
            { call("StartDownload", 10001, kPathBytes, 2, kM3u8Latin1, kPrefixLatin1, kKeyLatin1, true, 45) }, 7 },
        { "download without nTimeout", "StartDownload", { "d1", kPath, 2, kM3u8, kPrefix, kKey, false },
            { call("StartDownload", 10001, kPathBytes, 2, kM3u8Latin1, kPrefixLatin1, kKeyLatin1, false, 30) }, -1,
            { { "StartDownload", -1 } } },
        { "stop of an unknown download", "StopDownload", { "nobody", kPath }, { call("StopDownload", 0, kPathBytes) },
            7 },
        { "stop without filePath", "StopDownload", { "nobody" }, { call("StopDownload", 0, "") }, 0,
            { { "StopDownload", 0 } } },

        { "cloud, dragged", "StartCloudPlayBack", { kM3u8, kPrefix, kKey, true, true },
            { call("setCloudRecordDragPlayInfo", kM3u8Latin1, kPrefixLatin1, kKeyLatin1, true, false) }, 1 },
        { "cloud, all arguments", "StartCloudPlayBack", { kM3u8, kPrefix, kKey, true, false },
            { call("StartCloudPlayBack", kM3u8Latin1, kPrefixLatin1, kKeyLatin1, true), call("OpenAudio", 256) }, 1,
            { { "StartCloudPlayBack", 1 } } },
        { "cloud without isDragPlay", "StartCloudPlayBack", { kM3u8, kPrefix, kKey, false },
            { call("StartCloudPlayBack", kM3u8Latin1, kPrefixLatin1, kKeyLatin1, false), call("OpenAudio", 256) }, 1,
            { { "StartCloudPlayBack", 1 } } },
        { "cloud the manager fails", "StartCloudPlayBack", { kM3u8, kPrefix, kKey, false },
            { call("StartCloudPlayBack", kM3u8Latin1, kPrefixLatin1, kKeyLatin1, false), call("OpenAudio", 256) }, 1,
            { { "StartCloudPlayBack", 0 } } },
        { "cloud the manager refuses", "StartCloudPlayBack", { kM3u8, kPrefix, kKey, false },
            { call("StartCloudPlayBack", kM3u8Latin1, kPrefixLatin1, kKeyLatin1, false), call("OpenAudio", 256) }, 1,
            { { "StartCloudPlayBack", -1 } } },
        { "queued cloud, dragged", "StartCloudPlayBackAsync", { kM3u8, kPrefix, kKey, true, true },
            { call("setCloudRecordDragPlayInfo", kM3u8Latin1, kPrefixLatin1, kKeyLatin1, true, true) }, none },
        { "queued cloud without isDragPlay", "StartCloudPlayBackAsync", { kM3u8, kPrefix, kKey, true },
            { call("StartCloudPlayBackAsync", kM3u8Latin1, kPrefixLatin1, kKeyLatin1, true), call("OpenAudio", 256) },
            none },

        { "file, dragged", "StartPlayFile", { kPath, true }, { call("setFileDragPlayInfo", kPath, false) }, 1 },
        { "file without isDragPlay", "StartPlayFile", { kPath },
            { call("StartPlayFile", kPath), call("OpenAudio", 256) }, 1, { { "StartPlayFile", 1 } } },
        { "file the manager fails", "StartPlayFile", { kPath }, { call("StartPlayFile", kPath) }, 0,
            { { "StartPlayFile", 0 } } },
        { "file the manager refuses", "StartPlayFile", { kPath }, { call("StartPlayFile", kPath) }, -1,
            { { "StartPlayFile", -1 } } },
        { "queued file, dragged", "StartPlayFileAsync", { kPath, true }, { call("setFileDragPlayInfo", kPath, true) },
            none },
        { "queued file without isDragPlay", "StartPlayFileAsync", { kPath }, { call("StartPlayFileAsync", kPath) },
            none },

        { "stop", "Stop", {}, { call("StopAudio", 256), call("Stop") }, 7 },
        { "stop a cell", "StopPlay", { 3 }, { call("StopPlay", 3) }, 7 },
        { "queued stop", "StopAsync", {}, { call("StopAudio", 256), call("StopAsync") }, none },
        { "pause", "Pause", {}, { call("Pause") }, 7 },
        { "resume", "Resume", {}, { call("Resume") }, 0, { { "Resume", 0 } } },
        { "queued pause", "PauseAsync", {}, { call("PauseAsync") }, none },
        { "queued resume", "ResumeAsync", {}, { call("ResumeAsync") }, none },
        { "seek", "Seek", { 120 }, { call("Seek", 120L) }, 7 },
        { "queued seek", "SeekAsync", { 130 }, { call("SeekAsync", 130L) }, none },

        { "sound of a cell", "OpenAudio", { 2 }, { call("OpenAudio", 2) }, 7 },
        { "sound without index", "OpenAudio", {}, { call("OpenAudio", 256) }, 7 },
        { "silence a cell", "StopAudio", { 2 }, { call("StopAudio", 2) }, 7 },
        { "silence without index", "StopAudio", {}, { call("StopAudio", 256) }, 7 },
        { "picture", "SnapPic", { kPath }, { call("SnapPic", kPathBytes) }, 7 },
        { "record a cell", "StartRecord", { kPath, 1, 3 }, { call("StartRecord", kPathBytes, 1, 3) }, 7 },
        { "record without index", "StartRecord", { kPath, 1 }, { call("StartRecord", kPathBytes, 1, 256) }, 7 },
        { "stop recording a cell", "StopRecord", { 3 }, { call("StopRecord", 3) }, 7 },
        { "stop recording without index", "StopRecord", {}, { call("StopRecord", 256) }, 7 },

        { "talk, all arguments", "StartTalk", { 5, true, kPsk, kUrl, 11, 16000, 8, 1 },
            { "StartTalk(" + talkJson(5, true, 11, 16000, 8, 1) + ")" }, 0, { { "StartTalk", 0 } } },
        { "talk without packType", "StartTalk", { 5, false, kPsk, kUrl, 11, 16000, 8 },
            { "StartTalk(" + talkJson(5, false, 11, 16000, 8, 0) + ")" }, -1, { { "StartTalk", -1 } } },
        { "talk without sampleDepth", "StartTalk", { 5, false, kPsk, kUrl, 11, 16000 },
            { "StartTalk(" + talkJson(5, false, 11, 16000, 16, 0) + ")" }, 7 },
        { "talk without sampleRate", "StartTalk", { 5, false, kPsk, kUrl, 11 },
            { "StartTalk(" + talkJson(5, false, 11, 8000, 16, 0) + ")" }, 7 },
        { "talk without encodeType", "StartTalk", { 5, false, kPsk, kUrl },
            { "StartTalk(" + talkJson(5, false, 14, 8000, 16, 0) + ")" }, 7 },
        { "stop talk of a cell", "StopTalk", { 2 }, { call("StopTalk", 2) }, 7 },
        { "stop talk without index", "StopTalk", {}, { call("StopTalk", -1) }, 7 },
        { "device search, negative time-out", "SearchDevice", { -1 }, {}, false },
        { "stop everything", "StopAllvideo", {}, { call("StopAllVideo") }, 0, { { "StopAllVideo", 0 } } },

        { "share state", "refreshShareState", { 1, 2 }, { call("refreshShareState", 1, 2) }, none },
        { "alarm state", "refreshAlarmState", { 1, true }, { call("refreshAlarmState", 1, true) }, none },
        { "ptz state", "refreshPtzState", { 2, false }, { call("refreshPtzState", 2, false) }, none },
        { "play time from the page", "NotifyTime", { 3, 99 }, {}, none, {}, { "CurPlaybackTime(3,99)" } },
        { "device of a cell", "GetDeviceInfoByIndex", { 0 }, {},
            QString::fromStdString(
                "{\n   \"ChannelName\" : \"\",\n   \"ChannelNum\" : 0,\n   \"DeviceSN\" : \"\"\n}\n") },
        { "selected cell's states", "GetSelectWinState", {}, {},
            QString::fromStdString(jsonText({ { "AudioState", 0 }, { "PTZState", 0 }, { "RecordState", 0 },
                { "StreamType", 3 }, { "TalkState", 0 } })) },
        { "bottom strip", "setBottomToolStripVisible", { false }, {}, none },
        { "right menu", "setRightMenuVisible", { false }, {}, none },
        { "top bar", "setTopToolBarVisible", { false }, {}, none },
        // The manager selects the first cell again.
        { "play window shown", "setPlayWindowVisible", { true }, {}, none, {}, { "NotifySelectWinChange(0,0)" } },
        { "play window hidden", "setPlayWindowVisible", { false }, { call("StopTalk", 256) }, none, {},
            { "NotifySelectWinChange(0,0)" } },
        { "log settings", "setLogInfo", { 3, logFile, 0, 0 }, {}, none },
        { "page moving", "setWebMoveFLag", { true }, {}, none },
        { "volume without a player", "setVolume", { 50 }, {}, false },
        { "volume read without a player", "getVolume", {}, {}, 0 },
        { "reporter devices added before it starts", "addDeviceInfo", { "dev1" }, {}, false },
        { "reporter devices removed before it starts", "deleteDeviceInfo", { "dev1" }, {}, false },
        { "reporter stream mode before it starts", "getStreamMode", { "dev1", 1, 0 }, {}, -1 },
        { "reporter pull before it starts", "reportPullStream", { "c1", "dev1", 1, 0, 2 }, {}, false },
        { "reporter stop pull before it starts", "reportStopPullStream", { "c1", "dev1", 1, 0 }, {}, false },
        { "reporter traversal before it starts", "reportP2PTraversalInfo",
            { "dev1", "127.0.0.2", 4000, "127.0.0.3", 4001, 1 }, {}, false },
        // Last: the reporter is the process's own from here on.
        { "reporter start", "initReporterComponent", { "127.0.0.1", 9, 0, 5u }, {}, none },
    };
}

// The whole interface: 55 methods, 79 forms counting the shortened ones, 20 events.
TEST(npScopeInterface, FiftyFiveMethodsInSeventyNineFormsAndTwentyEvents)
{
    const QMetaObject& meta = npScope::staticMetaObject;
    // Names are collected in a set while forms are counted one by one. StartVideo, callable with
    // four to nine arguments, adds one name but six forms.
    std::set<std::string> names;
    int forms = 0;
    int events = 0;
    for (int index = firstOwnMethod(); index < meta.methodCount(); ++index) {
        QMetaMethod method = meta.method(index);
        if (isScriptMethod(method)) {
            ++forms;
            names.insert(method.name().toStdString());
        } else if (method.methodType() == QMetaMethod::Signal) {
            ++events;
            // Signals are public in Qt 5, and the framework connects to them from outside the
            // class.
            EXPECT_EQ(method.access(), QMetaMethod::Public);
        } else {
            // Whatever is neither a public slot nor a signal must be the private timer slot.
            // Another private slot or an invokable method added to the widget would fail here.
            EXPECT_EQ(method.name(), "OnTimer");
            EXPECT_EQ(method.access(), QMetaMethod::Private);
        }
    }
    EXPECT_EQ(names.size(), 55u);
    EXPECT_EQ(forms, 79);
    EXPECT_EQ(events, 20);
    // A missing entry would give index -1 and a null value, which this comparison reports as a
    // failure instead of crashing.
    EXPECT_STREQ(meta.classInfo(meta.indexOfClassInfo("MIME")).value(), "npmedia/plugin");
}

// Every form once: what reached the manager, byte for byte, and what the page got back.
TEST(npScopeInterface, EveryFormReachesTheManagerWithTheDefaultsAndTextForms)
{
    // Pairs of method name and argument count. Two rows for one form, such as the plain and the
    // dragged video, count once, so the final 79 shows that no form was left out. A new method or
    // default argument needs a row in the table and a new total in both tests.
    std::set<std::pair<std::string, int>> covered;
    for (const ScriptCase& row : scriptCases()) {
        SCOPED_TRACE(row.label);
        // Each row gets a fresh widget, so a play window hidden by one row does not affect the
        // next. Both download rows can also expect number 10001, since the counting starts again
        // with each widget.
        Scope scope;
        scope.manager->answers = row.answers;
        // Connected before the call, because a signal raised with no connection in place is lost.
        EventLog log(scope.widget.get());
        QVariant returned;
        ASSERT_TRUE(invokeScript(scope.widget.get(), row.method, row.arguments, returned)) << row.method;
        covered.insert({ row.method, static_cast<int>(row.arguments.size()) });
        EXPECT_EQ(scope.manager->calls, row.calls);
        // Comparing the described texts checks the type together with the value: a slot returning
        // int 1 does not satisfy a row that expects true.
        EXPECT_EQ(describe(returned), describe(row.result));
        if (!row.events.empty()) {
            EXPECT_TRUE(log.waitFor(row.events.size()));
        }
        // Runs for rows without expected events as well, since the exact comparison that follows
        // would otherwise miss an unwanted event still in the queue.
        log.settle();
        EXPECT_EQ(log.events, row.events);
    }
    EXPECT_EQ(covered.size(), 79u);
}

TEST(npScopeWidget, FramesOneManagerAt851x630AndListensToIt)
{
    RecordingManager* manager = nullptr;
    auto widget
        = std::make_unique<npScope>([&manager](QWidget* parent) { return manager = new RecordingManager(parent); });
    // The order counts as well as the values: the frame is set before the widget registers itself
    // as the listener.
    EXPECT_EQ(manager->calls, (std::vector<std::string> { call("setWindowFrame", 0, 0, 851, 630), "SetListerner" }));
    // The widget has the listener as one of its base classes, so its address as a listener may
    // differ from its address as a widget. The cast makes both sides the same kind of pointer.
    EXPECT_EQ(manager->listener, static_cast<IWindowListener*>(widget.get()));
    // The parent link is what deletes the manager together with its widget.
    EXPECT_EQ(manager->parent(), widget.get());

    // The real manager, as the browser's element gets it.
    npScope real;
    real.show();
    QList<QWidget*> containers;
    for (QWidget* child : real.findChildren<QWidget*>()) {
        // The container is recognised by its class name at run time, so this test does not need
        // that class's header. Only the exact class matches, not one derived from it.
        if (qstrcmp(child->metaObject()->className(), "SWM::QSmartWnd") == 0) {
            containers.append(child);
        }
    }
    ASSERT_EQ(containers.size(), 1);
    EXPECT_EQ(containers[0]->geometry(), QRect(0, 0, 851, 630));
    // Resizing the widget leaves the container; the page places it.
    real.resize(400, 300);
    // Gives a layout or resize reaction that was queued the chance to run, so that the unchanged
    // geometry below means something.
    QCoreApplication::processEvents();
    EXPECT_EQ(containers[0]->geometry(), QRect(0, 0, 851, 630));
    real.SetWndFrame(5, 5, 400, 300);
    // The requested size is taken over, while the container stays at the origin of its parent
    // instead of moving to 5,5.
    EXPECT_EQ(containers[0]->geometry(), QRect(0, 0, 400, 300));
    EXPECT_EQ(real.GetSelectWndIndex(), 0);
}

// A hidden play window starts no video through StartVideo; the queued form
// still starts.
TEST(npScopeWidget, HiddenPlayWindowRefusesStartVideoOnly)
{
    Scope scope;
    scope.widget->setPlayWindowVisible(false);
    // Hiding the window sends StopTalk(256), which would otherwise spoil the check for no calls
    // below.
    scope.manager->calls.clear();
    scope.manager->answers["StartVideo"] = 1;
    EXPECT_FALSE(scope.widget->StartVideo(kUrl, false, false, kPsk));
    // The dragged form is refused too: not even setDragPlayInfo reaches the manager.
    EXPECT_FALSE(scope.widget->StartVideo(kUrl, false, false, kPsk, kCamera, 1, 1, false, true));
    EXPECT_TRUE(scope.manager->calls.empty());
    scope.widget->StartVideoAsync(kUrl, false, false, kPsk);
    EXPECT_EQ(scope.manager->calls,
        (std::vector<std::string> { call("StartVideoAsync", kUrlLatin1, false, false, kPsk, QString(), 0, 3) }));
    scope.widget->setPlayWindowVisible(true);
    scope.manager->calls.clear();
    EXPECT_TRUE(scope.widget->StartVideo(kUrl, false, false, kPsk));
    // The two calls are StartVideo and the OpenAudio that follows it, which shows that showing the
    // window again fully restores the method.
    EXPECT_EQ(scope.manager->calls.size(), 2u);
}

// The talk text is the styled JSON; one that does not fit the manager's
// 2048-byte buffer with its terminating zero is refused before any call.
TEST(npScopeWidget, TalkTextUpTo2047BytesReachesTheManager)
{
    Scope scope;
    scope.manager->answers["StartTalk"] = 0;
    // An empty key gives the shortest text for this url. Its length is the base from which the
    // cases at the limit are worked out.
    ASSERT_EQ(scope.widget->StartTalk(1, true, QString(), QStringLiteral("rtsp://127.0.0.1/t")), 0);
    // This is a reference to the manager's field and not a copy. Later calls and the clear in the
    // loop change it, so its size has to be read before the loop starts.
    const std::string& empty = scope.manager->talkText;
    EXPECT_EQ(empty,
        "{\n   \"encodeType\" : 14,\n   \"identify\" : 1,\n   \"isEncrypt\" : true,\n"
        "   \"packType\" : 0,\n   \"psk\" : \"\",\n   \"sampleDepth\" : 16,\n"
        "   \"sampleRate\" : 8000,\n   \"url\" : \"rtsp://127.0.0.1/t\"\n}\n");
    // The text above is 181 bytes long, which leaves 1866. Each p in the key adds exactly one
    // byte, so 1866 of them make 2047 and still fit, while 1867 make 2048 and are refused.
    const int room = 2047 - static_cast<int>(empty.size());

    struct Case {
        const char* label;
        int pskBytes;
        int result;
        size_t calls;
    } cases[] = {
        { "exactly 2047 bytes", room, 0, 1 },
        { "2048 bytes", room + 1, -1, 0 },
        { "far too long", 5000, -1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        scope.manager->calls.clear();
        // Cleared so that a text left from an earlier case cannot pass the length check when
        // nothing was sent.
        scope.manager->talkText.clear();
        const QString psk(c.pskBytes, QLatin1Char('p'));
        EXPECT_EQ(scope.widget->StartTalk(1, true, psk, QStringLiteral("rtsp://127.0.0.1/t")), c.result);
        EXPECT_EQ(scope.manager->calls.size(), c.calls);
        if (c.calls == 1) {
            EXPECT_EQ(scope.manager->talkText.size(), 2047u);
        }
    }
    // A long url counts the same.
    scope.manager->calls.clear();
    // The key is empty here, so only the url pushes the text over the limit.
    EXPECT_EQ(scope.widget->StartTalk(1, true, QString(), QString(3000, QLatin1Char('u'))), -1);
    EXPECT_TRUE(scope.manager->calls.empty());

    // Characters outside ASCII go out as \u escapes (UTF-16, a pair beyond
    // the first plane), not as raw UTF-8 bytes.
    scope.manager->calls.clear();
    // Each escape takes six bytes where é takes two in UTF-8, so such text reaches the limit
    // sooner. The last character, U+1F600, lies beyond the first plane and becomes the pair d83d
    // and de00, twelve bytes in all.
    ASSERT_EQ(scope.widget->StartTalk(1, true, kPsk, utf8("rtsp://127.0.0.1/caf\xC3\xA9\xF0\x9F\x98\x80")), 0);
    EXPECT_EQ(scope.manager->talkText,
        "{\n   \"encodeType\" : 14,\n   \"identify\" : 1,\n   \"isEncrypt\" : true,\n"
        "   \"packType\" : 0,\n   \"psk\" : \"k\\u00e9y\\u4e2d\",\n   \"sampleDepth\" : 16,\n"
        "   \"sampleRate\" : 8000,\n   \"url\" : \"rtsp://127.0.0.1/caf\\u00e9\\ud83d\\ude00\"\n}\n");
    // Read back, the members are the texts given.
    EXPECT_EQ(scope.manager->calls.back(),
        "StartTalk(" + talkMembers("{\"psk\":\"k\xC3\xA9y\xE4\xB8\xAD\",\"url\":\"rtsp://127.0.0.1/caf\xC3\xA9"
                                    "\xF0\x9F\x98\x80\",\"identify\":1,\"isEncrypt\":true,\"encodeType\":14,"
                                    "\"sampleRate\":8000,\"sampleDepth\":16,\"packType\":0}") + ")");
}

// Download numbers from 10001 on, the page's ids in the events, and results
// of replaced, stopped or unknown numbers raising nothing.
TEST(npScopeWidget, DownloadEventsCarryThePagesIdOfCurrentNumbersOnly)
{
    Scope scope;
    EventLog log(scope.widget.get());
    IWindowListener* listener = scope.manager->listener;
    // The rest of the test calls through this pointer, so a null one must stop it here.
    ASSERT_NE(listener, nullptr);

    // Starting "a" a second time gives that id the new number 10002 and retires 10001. The table
    // then holds 10002 for "a" and 10003 for "b".
    scope.widget->StartDownload("a", kPath, 0, kM3u8, kPrefix, kKey, false);
    scope.widget->StartDownload("a", kPath, 0, kM3u8, kPrefix, kKey, false);
    scope.widget->StartDownload("b", kPath, 0, kM3u8, kPrefix, kKey, false);
    ASSERT_EQ(scope.manager->calls.size(), 3u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // that leaves the other arguments aside.
    EXPECT_EQ(scope.manager->calls[0].rfind("StartDownload(10001,", 0), 0u);
    EXPECT_EQ(scope.manager->calls[1].rfind("StartDownload(10002,", 0), 0u);
    EXPECT_EQ(scope.manager->calls[2].rfind("StartDownload(10003,", 0), 0u);

    // The third argument decides which event is raised: with 5 the number is looked up as a
    // download, with 1 it is reported as a cell's result even though 10003 is a current download
    // number. The second argument travels on as the result code.
    std::thread player([listener] {
        listener->onPlayResult(10001, 3, 5, 0); // replaced by 10002
        listener->onReceiveData(10001, 10);
        listener->onPlayResult(99999, 3, 5, 0); // never handed out
        listener->onReceiveData(99999, 10);
        listener->onPlayResult(10002, 4, 5, 1);
        listener->onReceiveData(10003, 188);
        listener->onPlayResult(10003, 2, 1, 1); // not a download: a cell's result
    });
    // The thread can be joined before any event has been handled, because its calls only queue
    // events and do not wait for the GUI thread.
    player.join();
    ASSERT_TRUE(log.waitFor(3));
    // Seven reports were made and three events are expected. This pass gives the four that should
    // be dropped time to appear if they were not.
    log.settle();
    EXPECT_EQ(log.events,
        (std::vector<std::string> {
            "NotifyDownloadResult(Q\"a\",4)", "NotifyReceiveData(Q\"b\",188)", "NotifyPlayResult(10003,2,1)" }));

    // A stop the manager does not confirm keeps the id.
    scope.manager->calls.clear();
    scope.manager->answers["StopDownload"] = 0;
    EXPECT_EQ(scope.widget->StopDownload("a", kPath), 0);
    scope.manager->answers["StopDownload"] = 1;
    // The widget prints a line when a stop is confirmed. Capturing standard output around this one
    // call checks the text and keeps it out of the test's own output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(scope.widget->StopDownload("a"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "npscope:stop download success!\n");
    // The id was forgotten by the confirmed stop before, so this call goes out with number 0, as
    // for an id never seen, and still returns the manager's answer.
    EXPECT_EQ(scope.widget->StopDownload("a"), 1);
    EXPECT_EQ(scope.manager->calls,
        (std::vector<std::string> {
            call("StopDownload", 10002, kPathBytes), call("StopDownload", 10002, ""), call("StopDownload", 0, "") }));
    log.events.clear();
    // Reports that arrive after the stop carry a retired number and raise nothing, while 10003
    // still belongs to "b".
    listener->onPlayResult(10002, 4, 5, 1);
    listener->onReceiveData(10002, 5);
    listener->onReceiveData(10003, 6);
    ASSERT_TRUE(log.waitFor(1));
    log.settle();
    EXPECT_EQ(log.events, (std::vector<std::string> { "NotifyReceiveData(Q\"b\",6)" }));
}

// Lookups from player threads while the page adds downloads: every one under the lock.
TEST(npScopeWidget, DownloadTableSharedWithPlayerThreads)
{
    Scope scope;
    EventLog log(scope.widget.get());
    IWindowListener* listener = scope.manager->listener;
    // Shared by the test and four threads without a lock, hence atomic. It ends the loops as soon
    // as the last download has been added.
    std::atomic<bool> done { false };
    std::vector<std::thread> players;
    for (int t = 0; t < 4; ++t) {
        players.emplace_back([listener, &done, t] {
            for (int i = 0; !done.load() && i < 20000; ++i) {
                // Each thread walks through numbers 10001 to 10200 from its own offset, so it asks
                // for numbers not yet handed out, current ones and replaced ones while the table
                // is changing.
                listener->onReceiveData(10001 + (i + t) % 200, 1);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // The 200 starts share 50 ids, so each id is replaced three times and the table sees
        // replacements as well as insertions.
        scope.widget->StartDownload(QString::number(i % 50), kPath, 0, kM3u8, kPrefix, kKey, false);
    }
    done = true;
    for (std::thread& player : players) {
        player.join();
    }
    log.settle();
    // No number was skipped or used twice: 200 starts from 10001 end at 10200. The events are not
    // counted, since how many arrive depends on the timing of the threads.
    EXPECT_EQ(scope.manager->calls.back().rfind("StartDownload(10200,", 0), 0u);
    EXPECT_TRUE(log.offThread.empty());
}

// One listener call and the events it should raise, in order. An empty list means that the call
// must stay silent.
struct ListenerCase {
    const char* label;
    std::function<void(IWindowListener*)> report;
    std::vector<std::string> events;
};

// Each listener call as its event, raised on a player thread and delivered
// to the page on the GUI thread.
TEST(npScopeWidget, ListenerCallsFromOtherThreadsReachThePageQueued)
{
    // A play time is expected as two events, in this order when it comes from another thread.
    // Received data with a number that belongs to no download raises none. The widget action
    // arrives as Latin-1 bytes, so its E9 has to come out as é, which the log prints as \xC3\xA9.
    const std::vector<ListenerCase> cases = {
        { "play result", [](IWindowListener* l) { l->onPlayResult(2, 1, 0, 3); }, { "NotifyPlayResult(2,1,3)" } },
        { "play time", [](IWindowListener* l) { l->onPlayTime(1, 3600L); },
            { "CurPlaybackTimeThread(1,3600)", "CurPlaybackTime(1,3600)" } },
        { "talk state", [](IWindowListener* l) { l->onTalkState(0, 4); }, { "NotifyTalkState(0,4)" } },
        { "cell click", [](IWindowListener* l) { l->onWndState(3, 2); }, { "NotifyWndNum(3,2)" } },
        { "play finished", [](IWindowListener* l) { l->onPlayFinished(5); }, { "NotifyPlayFinished(5)" } },
        { "record stopped", [](IWindowListener* l) { l->onRecordStopped(1, -2); }, { "NotifyRecordStopped(1,-2)" } },
        { "file time", [](IWindowListener* l) { l->onFileTime(0, 10L, 70L); }, { "NotifyFileTime(0,10,70)" } },
        { "bad file", [](IWindowListener* l) { l->onBadFile(4); }, { "NotifyBadFile(4)" } },
        { "window closed", [](IWindowListener* l) { l->onPlayWindowClosed(6); }, { "NotifyPlayWindowClosed(6)" } },
        { "audio state", [](IWindowListener* l) { l->onAudioState(2, true); }, { "NotifyAudioState(2,true)" } },
        { "division", [](IWindowListener* l) { l->onWinDivChanged(9); }, { "NotifyWinDivChanged(9)" } },
        { "widget action, Latin-1",
            [](IWindowListener* l) { l->onWidgetAction(std::string("{\"action\":\"caf\xE9\"}")); },
            { "PlayWidgetAction(Q\"{\\\"action\\\":\\\"caf\\xC3\\xA9\\\"}\")" } },
        { "data of no download", [](IWindowListener* l) { l->onReceiveData(3, 100); }, {} },
        { "selection", [](IWindowListener* l) { l->onSelectWinChange(0, 3); }, { "NotifySelectWinChange(0,3)" } },
        { "first frame", [](IWindowListener* l) { l->onPlayFirstFrame(7); }, { "NotifyPlayFirstFrame(7)" } },
    };
    for (const ListenerCase& c : cases) {
        SCOPED_TRACE(c.label);
        Scope scope;
        EventLog log(scope.widget.get());
        IWindowListener* listener = scope.manager->listener;
        // Capturing by reference is fine because the thread is joined on the next line, before the
        // case or the listener can go away.
        std::thread player([&] { c.report(listener); });
        player.join();
        // Nothing arrives before the GUI thread runs its queue.
        EXPECT_TRUE(log.events.empty());
        // For a case without events this returns at once, and settle() then does the waiting.
        EXPECT_TRUE(log.waitFor(c.events.size()));
        log.settle();
        EXPECT_EQ(log.events, c.events);
        EXPECT_TRUE(log.offThread.empty());
    }
}

// On the GUI thread the play time arrives as both events too.
TEST(npScopeWidget, PlayTimeOnTheGuiThread)
{
    Scope scope;
    EventLog log(scope.widget.get());
    // Called on the test's own thread, which is the GUI thread. The events still need the loop,
    // because the log's connections are queued.
    scope.manager->listener->onPlayTime(2, 61L);
    ASSERT_TRUE(log.waitFor(2));
    log.settle();
    // The forwarded report is raised inside the first one: either may come first.
    std::set<std::string> events(log.events.begin(), log.events.end());
    // The set would hide a repeated event, so the number of events is checked on the list itself.
    EXPECT_EQ(log.events.size(), 2u);
    EXPECT_EQ(events, (std::set<std::string> { "CurPlaybackTimeThread(2,61)", "CurPlaybackTime(2,61)" }));
}

// The class list the browser gets.
TEST(npScopeClassList, ServesTheTypeWithTheWidget)
{
    // The caller owns the factory, and below it also owns the created object, so both are held in
    // smart pointers.
    std::unique_ptr<QtNPFactory> factory(qtns_instantiate());
    EXPECT_EQ(factory->pluginName(), QStringLiteral("Trivial Qt-based Plugin"));
    EXPECT_EQ(factory->pluginDescription(), QStringLiteral("A Qt-based LiveConnected plug-in that does nothing"));
    EXPECT_EQ(factory->mimeTypes(), QStringList { QStringLiteral("npmedia/plugin") });
    // A type that is not in the list gives no object at all, not a default widget.
    EXPECT_EQ(factory->createObject(QStringLiteral("application/x-other")), nullptr);
    std::unique_ptr<QObject> object(factory->createObject(QStringLiteral("npmedia/plugin")));
    // The factory returns a plain QObject, so the cast confirms that the object created for this
    // type is the widget under test.
    ASSERT_NE(qobject_cast<npScope*>(object.get()), nullptr);
    // The registration carries its own copy of the type name. It has to agree with the factory's
    // list and with the class info checked in the interface test.
    const QtNPRegistration& registration = qtns_registration();
    EXPECT_STREQ(registration.mimeType, "npmedia/plugin");
    EXPECT_STREQ(registration.fileExtents, "dll");
    EXPECT_STREQ(registration.fileDescription, "npmedia");
    EXPECT_STREQ(registration.productName, "TarVelle video plugin");
}

} // namespace
