#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "base/tests/TestSupport.h"

namespace {

// The demangled names of the symbols the library exports.
std::set<std::string> exportedNames()
{
    std::set<std::string> names;
    std::string command = std::string("nm -D --defined-only -C '") + VISTRAND_FILE + "'";
    std::istringstream lines(Orvik::Test::commandOutput(command));
    std::string text;
    while (std::getline(lines, text)) {
        // "<address> <kind> <name>"
        size_t kind = text.find(' ');
        size_t name = kind == std::string::npos ? kind : text.find(' ', kind + 1);
        if (name != std::string::npos) {
            names.insert(text.substr(name + 1));
        }
    }
    return names;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Type information of a class is named after it.
std::string withoutTypePrefix(const std::string& name)
{
    for (const char* prefix : { "typeinfo name for ", "typeinfo for ", "vtable for " }) {
        if (startsWith(name, prefix)) {
            return name.substr(strlen(prefix));
        }
    }
    return name;
}

// A function template's demangled name begins with its return type
// ("void std::...::_M_construct<char const*>(...)"): the name behind it.
std::string withoutReturnType(const std::string& name)
{
    int depth = 0;
    for (size_t i = 0; i < name.size() && name[i] != '('; ++i) {
        depth += name[i] == '<' ? 1 : name[i] == '>' ? -1 : 0;
        if (name[i] == ' ' && depth == 0) {
            return name.substr(i + 1);
        }
    }
    return name;
}

// The C entry points: exported under their plain names.
const char* const cFunctions[] = {
    "CreateEventEx",
    "CloseEventEx",
    "SetEventEx",
    "WaitForSingleObjectEx_Event",
    "CreateThreadEx",
    "CloseThreadEx",
    "TerminateThreadEx",
    "WaitForSingleObjectEx_Thread",
    "GetTickCountEx",
    "InterlockedIncrementEx",
    "InterlockedDecrementEx",
    "InterlockedSetEx",
};

} // namespace

TEST(VistrandExportTest, HelperApiIsExported)
{
    std::set<std::string> names = exportedNames();
    ASSERT_FALSE(names.empty()) << "nm found nothing in " << VISTRAND_FILE;
    const char* const expected[] = {
        "md5_hexstr_Low(void const*, unsigned long, char*)",
        "MobileApi::LoadLibraryExA(char const*)",
        "MobileApi::GetProcAddressEx(void*, char const*)",
        "MobileApi::CMd5::hex(char*)",
        "MobileApi::COSEvent::COSEvent()",
        "MobileApi::COSThread::COSThread()",
        "VXTools::AtomicCount::ref()",
        "VXTools::IReferable::Release()",
        "VXTools::CBaseReferablePtr::IsEmpty() const",
        "VXTools::Mutex::Lock(bool)",
        "VXTools::CReadWriteMutex::Read(bool)",
        "VXTools::CReadWriteMutexLock::Unlock()",
        "CAutoBuffer::CreateBuffer(int, void const*)",
        "CAutoBuffer::CopyBuf(int, void const*)",
        "VXEventHandler::IsNeedRelease() const",
        "CLogTime::CLogTime(CLogTime const&)",
        "vtable for CAutoBuffer",
        "typeinfo for VXTools::IReferable",
        "VistrandHost::createServer()",
        "VistrandHost::startReactor(int)",
    };
    for (const char* name : cFunctions) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    for (const char* name : expected) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
}

// Nothing of the base library linked inside: its singletons stay the
// library's own when the loading program has a base library of its own.
TEST(VistrandExportTest, NothingElseIsExported)
{
    const char* const allowed[] = {
        "md5_hexstr_Low(",
        "MobileApi::LoadLibraryExA(",
        "MobileApi::GetProcAddressEx(",
        "MobileApi::CMd5",
        "MobileApi::COSEvent",
        "MobileApi::COSThread",
        "VXTools::AtomicCount",
        "VXTools::IReferable",
        "VXTools::CBaseReferablePtr",
        "VXTools::Mutex",
        "VXTools::CReadWriteMutex",
        "CAutoBuffer",
        "VXEventHandler",
        "CLogTime",
        "VideoWindowManager",
        "Vistrand::Vistrand(",
        "Vistrand::~Vistrand(",
        "Vistrand::operator=(",
        "VistrandHost::",
        // Type information of the standard library's own templates.
        "std::",
    };
    // The linker's section marks, present once the library has data of its
    // own (the manager's meta-object).
    const std::set<std::string> linkerMarks = {"__bss_start", "_edata", "_end"};
#ifdef __SANITIZE_ADDRESS__
    // ASan marks each exported global with an indicator of its own; the
    // UBSan build's type checks in the manager's meta-object code emit the
    // type information of Qt's object data there.
    const std::set<std::string> sanitizerNames = {"typeinfo for QObjectData", "typeinfo name for QObjectData"};
#else
    const std::set<std::string> sanitizerNames;
#endif
    for (const std::string& name : exportedNames()) {
        std::string subject = withoutTypePrefix(name);
        if (startsWith(subject, "VTT for ")) {
            subject = subject.substr(strlen("VTT for "));
        }
        if (startsWith(subject, "virtual thunk to ")) {
            subject = subject.substr(strlen("virtual thunk to "));
        }
        bool ok = linkerMarks.count(name) == 1 || sanitizerNames.count(name) == 1;
#ifdef __SANITIZE_ADDRESS__
        ok = ok || startsWith(name, "__odr_asan.");
#endif
        for (const char* prefix : cFunctions) {
            ok = ok || startsWith(subject, prefix);
        }
        for (const char* prefix : allowed) {
            ok = ok || startsWith(subject, prefix);
        }
        // Debug builds keep the standard library's template instances out of
        // line, and their headers give them default visibility.
        ok = ok || startsWith(withoutReturnType(subject), "std::");
        EXPECT_TRUE(ok) << name;
        // The host entry takes the component types by pointer: they name the
        // base library in its parameters, never in what is exported.
        std::string exported = startsWith(subject, "VistrandHost::") ? subject.substr(0, subject.find('(')) : name;
        EXPECT_EQ(exported.find("Orvik"), std::string::npos) << name;
    }
}

// The window manager is exported whole, by family, with its meta-object and
// what its virtual bases need; the library's empty class with it.
TEST(VistrandExportTest, WindowManagerFamilies)
{
    std::set<std::string> names = exportedNames();
    const char* const expected[] = {
        // life cycle
        "VideoWindowManager::VideoWindowManager(QWidget*)",
        "VideoWindowManager::~VideoWindowManager()",
        // the 40 virtual operations
        "VideoWindowManager::setWindowFrame(int, int, int, int)",
        "VideoWindowManager::SetWndScale(int)",
        "VideoWindowManager::SetWndWinMode(int)",
        "VideoWindowManager::setDeviceAbility(int, bool, bool, bool)",
        "VideoWindowManager::SetWndNum(int)",
        "VideoWindowManager::GetSelectWndIndex()",
        "VideoWindowManager::RepaintWnd()",
        "VideoWindowManager::SetNetworkParameter(int)",
        "VideoWindowManager::SetListerner(IWindowListener*)",
        "VideoWindowManager::StartVideo(char const*, bool, bool, QString, QString, int, int, bool)",
        "VideoWindowManager::StartVideoAsync(char const*, bool, bool, QString, QString, int, int)",
        "VideoWindowManager::StartCloudPlayBack(char const*, char const*, char const*, bool)",
        "VideoWindowManager::StartCloudPlayBackAsync(char const*, char const*, char const*, bool)",
        "VideoWindowManager::StartPlayFile(QString)",
        "VideoWindowManager::StartPlayFileAsync(QString)",
        "VideoWindowManager::StartDownload(int, char const*, int, char const*, char const*, char const*, bool, int)",
        "VideoWindowManager::StopDownload(int, char const*)",
        "VideoWindowManager::Stop()",
        "VideoWindowManager::StopPlay(int)",
        "VideoWindowManager::StopAsync()",
        "VideoWindowManager::Pause()",
        "VideoWindowManager::PauseAsync()",
        "VideoWindowManager::Resume()",
        "VideoWindowManager::ResumeAsync()",
        "VideoWindowManager::Seek(long)",
        "VideoWindowManager::SeekAsync(long)",
        "VideoWindowManager::OpenAudio(int)",
        "VideoWindowManager::StopAudio(int)",
        "VideoWindowManager::SnapPic(char const*)",
        "VideoWindowManager::StartRecord(char const*, int, int)",
        "VideoWindowManager::StopRecord(int)",
        "VideoWindowManager::StartTalk(char*)",
        "VideoWindowManager::StopTalk(int)",
        "VideoWindowManager::StopAllVideo()",
        "VideoWindowManager::refreshShareState(int, int)",
        "VideoWindowManager::refreshAlarmState(int, bool)",
        "VideoWindowManager::refreshPtzState(int, bool)",
        "VideoWindowManager::setDragPlayInfo(char const*, bool, bool, QString, QString, int, bool)",
        "VideoWindowManager::setCloudRecordDragPlayInfo(char const*, char const*, char const*, bool, bool)",
        "VideoWindowManager::setFileDragPlayInfo(QString, bool)",
        // non-virtual operations
        "VideoWindowManager::GetDeviceInfoByIndex[abi:cxx11](int)",
        "VideoWindowManager::GetSelectWinState[abi:cxx11]()",
        "VideoWindowManager::getAnFreeWnd()",
        "VideoWindowManager::setBottomToolStripVisible(bool)",
        "VideoWindowManager::setRightMenuVisible(bool)",
        "VideoWindowManager::setTopToolBarVisible(bool)",
        "VideoWindowManager::setPlayWindowVisible(bool)",
        "VideoWindowManager::setWebMoveFLag(bool)",
        "VideoWindowManager::setVolume(unsigned short)",
        "VideoWindowManager::getVolume()",
        "VideoWindowManager::setLogInfo(int, QString, int, int)",
        "VideoWindowManager::initReporterComponent(QString const&, unsigned short, int, unsigned int)",
        "VideoWindowManager::addDeviceInfo(QString const&)",
        "VideoWindowManager::deleteDeviceInfo(QString const&)",
        "VideoWindowManager::getStreamMode(QString const&, int, int)",
        "VideoWindowManager::reportPullStream(QString const&, QString const&, int, int, int)",
        "VideoWindowManager::reportStopPullStream(QString const&, QString const&, int, int)",
        "VideoWindowManager::reportP2PTraversalInfo(QString const&, QString const&, unsigned short, QString const&, "
        "unsigned short, int)",
        "VideoWindowManager::setPlayTime(int, long)",
        // interface implementations, one of each interface and its thunk
        "VideoWindowManager::doMaxCell(int)",
        "VideoWindowManager::onNomorePage(bool)",
        "VideoWindowManager::getWinIndexView(int)",
        "VideoWindowManager::onBadFile(int)",
        "VideoWindowManager::onPlayReady()",
        "VideoWindowManager::onState(int)",
        "VideoWindowManager::MessageBack(CBMessageBack*)",
        "virtual thunk to VideoWindowManager::onPlayerResult(int, int, int, int)",
        "virtual thunk to VideoWindowManager::MessageBack(CBMessageBack*)",
        // private slots and the filter installer
        "VideoWindowManager::OnCloseVideo(int)",
        "VideoWindowManager::OnDragPlay(int)",
        "VideoWindowManager::sgnLookAlarmRecord(int)",
        "VideoWindowManager::initExceptionFilter()",
        // signals
        "VideoWindowManager::sgnPlayTime(int, long)",
        "VideoWindowManager::sgnInnerAction(std::__cxx11::basic_string<char, std::char_traits<char>, "
        "std::allocator<char> >)",
        // meta-object
        "VideoWindowManager::staticMetaObject",
        "VideoWindowManager::metaObject() const",
        "VideoWindowManager::qt_metacast(char const*)",
        "VideoWindowManager::qt_metacall(QMetaObject::Call, int, void**)",
        "vtable for VideoWindowManager",
        "typeinfo for VideoWindowManager",
        "VTT for VideoWindowManager",
        // the empty class
        "Vistrand::Vistrand()",
        "Vistrand::~Vistrand()",
        "Vistrand::operator=(Vistrand const&)",
    };
    for (const char* name : expected) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    // What the manager uses stays inside.
    for (const std::string& name : names) {
        for (const char* inside : {"SWM::", "PlayerManager", "QSmart", "::ready()", "::resolve(", "onUiThread"}) {
            EXPECT_EQ(name.find(inside), std::string::npos) << name;
        }
    }
}
