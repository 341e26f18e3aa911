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
        // Type information of the standard library's own templates.
        "std::",
    };
    for (const std::string& name : exportedNames()) {
        std::string subject = withoutTypePrefix(name);
        bool ok = false;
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
        EXPECT_EQ(name.find("Orvik"), std::string::npos) << name;
    }
}
