// The file the browser loads, as the browser uses it: its exported names,
// where it finds the video component, and an element made, placed, called
// and told about through its entry points alone by a stand-in browser.
#include <QApplication>
#include <QDir>
#include <QWidget>
#include <chrono>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/npapi/npfunctions.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

// The manager's covers and skin are read from the program folder.
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// Runs the command through the shell and returns what it wrote to standard output. Error output is
// not captured and the exit status is dropped, so a missing tool or a failed popen shows up as
// empty or short text, which the callers' comparisons then report.
std::string output(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t n = 0;
    // A read may return fewer bytes than the buffer holds, so the count is passed to append; the
    // text needs no terminating zero and may contain zero bytes.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, n);
    }
    pclose(pipe);
    return text;
}

// The entry points alone, and the video component found beside the file,
// not through the search path.
TEST(npScopeLibrary, ExportsOnlyTheEntryPointsAndFindsTheComponentBesideIt)
{
    const std::string file = NPSCOPE_FILE;
    // Global ones only: a sanitizer build keeps local type names in the table.
    const std::string symbols = output("nm -D --defined-only '" + file + "' | awk '$2 ~ /^[A-Z]$/ {print $3}' | sort");
    // The whole list is compared, so one extra exported symbol fails the test just as a missing
    // one does.
    EXPECT_EQ(symbols, "NP_GetEntryPoints\nNP_GetMIMEDescription\nNP_GetValue\nNP_Initialize\nNP_Shutdown\n");
    const std::string dynamic = output("readelf -d '" + file + "'");
    // The loader replaces $ORIGIN with the folder of the file itself, so the pair can be moved
    // together. The text, spaces included, must match what readelf prints.
    EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN]"), std::string::npos) << dynamic;
    // An RPATH would be searched before LD_LIBRARY_PATH, a RUNPATH after it.
    EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos);
    const std::string folder = file.substr(0, file.rfind('/'));
    // LD_LIBRARY_PATH is removed because it wins over a RUNPATH: a value from the test's
    // environment could supply the component and hide a wrong path in the file.
    std::string resolved = output("env -u LD_LIBRARY_PATH ldd '" + file + "' | grep libVistrand");
    // Drops the "." steps of the path so that it compares equal to the folder: "/a/././b" becomes
    // "/a/./b", then "/a/b". Searching from the start after each erase catches such neighbouring
    // steps.
    for (size_t dot = resolved.find("/./"); dot != std::string::npos; dot = resolved.find("/./")) {
        resolved.erase(dot, 2);
    }
    // The space at the end closes the file name, so a longer name such as "libVistrand.so.1" does
    // not match.
    EXPECT_NE(resolved.find("libVistrand.so => " + folder + "/libVistrand.so "), std::string::npos) << resolved;
}

// The version resource, as a host reads it from the file.
TEST(npScopeLibrary, CarriesItsVersionResource)
{
    const std::string table = output("readelf -p .npversion '" + std::string(NPSCOPE_FILE) + "'");
    for (const char* entry : { "MIMEType=npmedia/plugin", "FileExtents=dll", "FileDescription=npmedia",
             "ProductName=TarVelle video plugin", "FileVersion=1, 0, 0, 0", "ProductVersion=1, 0, 0, 0",
             "FILEVERSION=1.0.0.1", "PRODUCTVERSION=1.0.0.1" }) {
        // readelf prints each string after its bracketed offset, so the leading bracket and the
        // closing newline make the entry match a complete string and not a part of a longer one.
        EXPECT_NE(table.find(std::string("]  ") + entry + "\n"), std::string::npos) << entry << "\n" << table;
    }
}

// The stand-in browser: interned names, plain allocation, and a page
// element that has a function for every event and records its calls.
namespace browser {

// Owns the interned names. The strings sit behind pointers and are not erased, so an identifier
// stays valid until the program ends.
std::map<std::string, std::unique_ptr<std::string>> names;
// The page's event calls as text, in order of arrival. There is no lock, so they must arrive on
// the test's thread.
std::vector<std::string> pageCalls;
std::string exception;

// The identifier is the address of the interned string: asking twice for one name gives the same
// pointer, so identifiers can be compared as pointers and cast back to read the name.
NPIdentifier identifier(const char* name)
{
    std::unique_ptr<std::string>& interned = names[name];
    if (!interned) {
        interned.reset(new std::string(name));
    }
    return interned.get();
}

bool isString(NPIdentifier) { return true; }

// Hands out a copy that the caller owns and gives back through memfree, so it must come from
// malloc like the memory of allocate.
char* utf8(NPIdentifier id)
{
    const std::string& name = *static_cast<std::string*>(id);
    char* copy = static_cast<char*>(malloc(name.size() + 1));
    memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

void* allocate(uint32_t size) { return malloc(size); }

void release(void* memory) { free(memory); }

// The class may make a larger object of its own; otherwise a plain one is made. Class and count
// are set afterwards in both cases, and the caller holds the first reference.
NPObject* create(NPP npp, NPClass* kind)
{
    NPObject* object = kind->allocate != nullptr ? kind->allocate(npp, kind) : new NPObject;
    object->_class = kind;
    object->referenceCount = 1;
    return object;
}

NPObject* retain(NPObject* object)
{
    ++object->referenceCount;
    return object;
}

// The last reference destroys the object. Plain delete matches only the plain new in create, so a
// class with its own allocate needs its own deallocate too.
void releaseObject(NPObject* object)
{
    if (--object->referenceCount == 0) {
        if (object->_class->deallocate != nullptr) {
            object->_class->deallocate(object);
        } else {
            delete object;
        }
    }
}

// Gives a value the form used in pageCalls: strings in quotes without escaping, doubles with six
// decimals (1.5 becomes "1.500000"). Null and objects also come out as "void".
std::string describe(const NPVariant& value)
{
    switch (value.type) {
    case NPVariantType_Bool:
        return value.value.boolValue ? "true" : "false";
    case NPVariantType_Int32:
        return std::to_string(value.value.intValue);
    case NPVariantType_Double:
        return std::to_string(value.value.doubleValue);
    case NPVariantType_String:
        // The length is used because a variant's string need not end in a zero.
        return "\"" + std::string(value.value.stringValue.UTF8Characters, value.value.stringValue.UTF8Length) + "\"";
    default:
        return "void";
    }
}

bool invoke(NPP, NPObject* object, NPIdentifier method, const NPVariant* arguments, uint32_t count, NPVariant* result)
{
    return object->_class->invoke(object, method, arguments, count, result);
}

bool hasMethod(NPP, NPObject* object, NPIdentifier method) { return object->_class->hasMethod(object, method); }

// Frees what the variant owns, by free for a string and by reference count for an object. Setting
// it to void makes a second call harmless.
void releaseValue(NPVariant* value)
{
    if (value->type == NPVariantType_String) {
        free(const_cast<char*>(value->value.stringValue.UTF8Characters));
    } else if (value->type == NPVariantType_Object) {
        releaseObject(value->value.objectValue);
    }
    value->type = NPVariantType_Void;
}

void setException(NPObject*, const char* message) { exception = message; }

bool elementHasMethod(NPObject*, NPIdentifier) { return true; }

// Records the call as name and arguments, such as "NotifySelectWinChange(0,0)". The result is
// void, so the caller has nothing to release.
bool elementInvoke(NPObject*, NPIdentifier method, const NPVariant* arguments, uint32_t count, NPVariant* result)
{
    std::string line = *static_cast<std::string*>(method) + "(";
    for (uint32_t i = 0; i < count; ++i) {
        line += (i == 0 ? "" : ",") + describe(arguments[i]);
    }
    pageCalls.push_back(line + ")");
    result->type = NPVariantType_Void;
    return true;
}

NPClass elementClass = { NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, elementHasMethod, elementInvoke, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr };
// Never released to the end: the page holds it.
NPObject element = { &elementClass, 1000 };

// Answers only the request for the page element, and with a reference of its own that the receiver
// has to release.
NPError value(NPP, NPNVariable variable, void* answer)
{
    if (variable != NPNVPluginElementNPObject) {
        return NPERR_GENERIC_ERROR;
    }
    *static_cast<NPObject**>(answer) = retain(&element);
    return NPERR_NO_ERROR;
}

// Entries not set here stay null, so the library can use only the functions listed.
NPBrowserFuncs functions()
{
    NPBrowserFuncs table {};
    table.size = sizeof(NPBrowserFuncs);
    table.version = NP_VERSION_MINOR;
    table.getvalue = value;
    table.memalloc = allocate;
    table.memfree = release;
    table.getstringidentifier = identifier;
    table.identifierisstring = isString;
    table.utf8fromidentifier = utf8;
    table.createobject = create;
    table.retainobject = retain;
    table.releaseobject = releaseObject;
    table.invoke = invoke;
    table.hasmethod = hasMethod;
    table.releasevariantvalue = releaseValue;
    table.setexception = setException;
    return table;
}

} // namespace browser

NPVariant number(int value)
{
    NPVariant variant;
    variant.type = NPVariantType_Int32;
    variant.value.intValue = value;
    return variant;
}

NPVariant flag(bool value)
{
    NPVariant variant;
    variant.type = NPVariantType_Bool;
    variant.value.boolValue = value;
    return variant;
}

// One element of the library's type in a page: made, placed in the page's
// widget, called by name and argument count, its events reaching the page.
TEST(npScopeLibrary, AnElementThroughTheEntryPoints)
{
    // RTLD_NOW resolves the functions at load, so an unresolved one fails here and not in a later
    // call.
    void* library = dlopen(NPSCOPE_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto mimeDescription = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(library, "NP_GetMIMEDescription"));
    auto getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(library, "NP_GetValue"));
    auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(library, "NP_Initialize"));
    auto shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(library, "NP_Shutdown"));
    ASSERT_TRUE(mimeDescription != nullptr && getValue != nullptr && initialize != nullptr && shutdown != nullptr);
    EXPECT_STREQ(mimeDescription(), "npmedia/plugin:dll:npmedia");
    const char* name = nullptr;
    ASSERT_EQ(getValue(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_STREQ(name, "TarVelle video plugin");

    NPBrowserFuncs browserFunctions = browser::functions();
    NPPluginFuncs plugin {};
    plugin.size = sizeof(NPPluginFuncs);
    // Fills the plugin table, so the calls through it can only come after this. Both tables live
    // on the stack until after shutdown.
    ASSERT_EQ(initialize(&browserFunctions, &plugin), NPERR_NO_ERROR);

    char otherType[] = "application/x-other";
    NPP_t other {};
    // A refused type leaves no instance, hence no destroy for it.
    EXPECT_NE(plugin.newp(otherType, &other, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);

    char type[] = "npmedia/plugin";
    NPP_t instance {};
    ASSERT_EQ(plugin.newp(type, &instance, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    QWidget page;
    page.resize(851, 630);
    page.show();
    NPWindow window { &page, 0, 0, 851, 630 };
    ASSERT_EQ(plugin.setwindow(&instance, &window), NPERR_NO_ERROR);
    ASSERT_EQ(page.children().size(), 1);
    QWidget* widget = qobject_cast<QWidget*>(page.children().first());
    ASSERT_NE(widget, nullptr);
    // The class is known here only by name, through Qt's meta object, since the test uses nothing
    // but the entry points.
    EXPECT_STREQ(widget->metaObject()->className(), "npScope");
    EXPECT_EQ(widget->geometry(), QRect(0, 0, 851, 630));

    NPObject* scriptable = nullptr;
    ASSERT_EQ(plugin.getvalue(&instance, NPPVpluginScriptableNPObject, &scriptable), NPERR_NO_ERROR);
    NPVariant result;
    NPVariant four = number(4);
    ASSERT_TRUE(browser::invoke(&instance, scriptable, browser::identifier("SetWndNum"), &four, 1, &result));
    ASSERT_TRUE(browser::invoke(&instance, scriptable, browser::identifier("GetSelectWndIndex"), nullptr, 0, &result));
    EXPECT_EQ(browser::describe(result), "0");
    ASSERT_TRUE(browser::invoke(&instance, scriptable, browser::identifier("GetSelectWinState"), nullptr, 0, &result));
    EXPECT_NE(browser::describe(result).find("\"StreamType\" : 3"), std::string::npos) << browser::describe(result);
    // The string result belongs to the caller. The void and integer results before it own no
    // memory and need no release.
    browser::releaseValue(&result);
    // StartVideo has four parameters without defaults and nine in all, so a single argument fits
    // none of its forms.
    EXPECT_FALSE(browser::invoke(&instance, scriptable, browser::identifier("StartVideo"), &four, 1, &result));
    EXPECT_EQ(browser::exception.rfind("StartVideo: no form takes 1 arguments", 0), 0u) << browser::exception;

    // The manager selects its first cell again: the page hears of it once its queue runs.
    NPVariant shown = flag(true);
    ASSERT_TRUE(
        browser::invoke(&instance, scriptable, browser::identifier("setPlayWindowVisible"), &shown, 1, &result));
    // Checked before any event is processed: the call must not reach the page from inside invoke.
    EXPECT_TRUE(browser::pageCalls.empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline turns a missing event into a failed comparison instead of a hang. The loop ends
    // after the first pass that brings a call, and a second call in that pass would fail the
    // comparison too.
    while (browser::pageCalls.empty() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(browser::pageCalls, std::vector<std::string> { "NotifySelectWinChange(0,0)" });

    // Gives back the reference obtained from getvalue while the instance still exists.
    browser::releaseObject(scriptable);
    NPSavedData* saved = nullptr;
    EXPECT_EQ(plugin.destroy(&instance, &saved), NPERR_NO_ERROR);
    // destroy itself must remove the widget: one left behind would be deleted by the page's
    // destructor, after shutdown.
    EXPECT_TRUE(page.children().isEmpty());
    EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
    // Code of the library may still sit in Qt's tables: it stays loaded.
}

} // namespace
