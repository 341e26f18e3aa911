/*
 * Tests how component objects are counted, created by name, shared and destroyed. Objects come
 * either from creators registered here or from libraries in the program folder, found by class
 * name. createComponentObject makes a new object for each call, while getComponentInstance returns
 * the living one for the same server, and the last release destroys it. The creators add to
 * counters that last for the whole process, so tests compare differences. Tests that depend on
 * library loading, the environment or heavy threading run in a fresh process to keep their state
 * apart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Component/ComponentError.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/Module.h"
#include "base/tests/ComponentSupport.h"
#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"

using namespace Orvik::Component;
using Orvik::Test::CCountedObject;

namespace {

std::string programFolder()
{
    return Orvik::Infra::programFolder().c_str();
}

// Overwrites the target. Gives false if a file cannot be opened, and also for an empty source,
// because inserting a stream buffer that yields no characters sets the fail bit on the output.
bool copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return in.good() && out.good();
}

std::atomic<int> s_createdByCreator{ 0 };
std::atomic<int> s_destroyedByCreator{ 0 };

IUnknown* firstCreator(const ServerInfo*)
{
    ++s_createdByCreator;
    // The number given here comes back as the object's major version, 1 from this creator and 2
    // from the other, so versionOf() tells which of them made an object.
    return new CCountedObject(s_destroyedByCreator, 1);
}

IUnknown* secondCreator(const ServerInfo*)
{
    ++s_createdByCreator;
    return new CCountedObject(s_destroyedByCreator, 2);
}

int versionOf(IUnknown* object)
{
    return object->getVersion().m_major;
}

} // namespace

// Each step is an operation on one new object; the count after it and whether
// the object is gone.
TEST(UnknownTest, HandOutRule)
{
    // An object starts with a count of 1 that belongs to nobody yet. The first hand-out, new or
    // shared, takes over that 1; each later sharedInstance adds one. So three shared hand-outs
    // give 1, 2, 3, but newObject followed by sharedInstance gives 1, 2. A plain addRef always
    // adds, hence 2 on an untouched object.
    enum Step { newObject, sharedInstance, addRef, release };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> counts;
        int destroyedAtEnd;
    } cases[] = {
        { "new object, one release", { newObject, release }, { 1, 0 }, 1 },
        { "shared three times", { sharedInstance, sharedInstance, sharedInstance }, { 1, 2, 3 }, 0 },
        { "shared three times, three releases",
          { sharedInstance, sharedInstance, sharedInstance, release, release, release },
          { 1, 2, 3, 2, 1, 0 },
          1 },
        { "addRef on a new object", { addRef }, { 2 }, 0 },
        { "new object, then shared", { newObject, sharedInstance }, { 1, 2 }, 0 },
    };
    for (const auto& c : cases) {
        std::atomic<int> destroyed{ 0 };
        IUnknown* object = new CCountedObject(destroyed);
        // Holds the references still open after the last step. The loop at the end gives them
        // back, so an object the steps left alive is destroyed too, and one already gone, with 0
        // remaining, is not touched again.
        int remaining = 1;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            int count = -1;
            switch (c.steps[i]) {
            case newObject:
                EXPECT_EQ(prepareNewObject(object), object);
                count = getRefCount(object);
                break;
            case sharedInstance:
                EXPECT_EQ(prepareSharedInstance(object), object);
                count = getRefCount(object);
                break;
            case addRef:
                count = object->addRef();
                break;
            case release:
                count = object->release();
                break;
            }
            EXPECT_EQ(count, c.counts[i]) << c.name << ", step " << i;
            remaining = count;
        }
        EXPECT_EQ(destroyed.load(), c.destroyedAtEnd) << c.name;
        while (remaining-- > 0) {
            object->release();
        }
        EXPECT_EQ(destroyed.load(), 1) << c.name;
    }
}

TEST(UnknownTest, NullObjectsAreRefusedWithTheirCodes)
{
    // Cleared first so that the codes read below can only come from these calls. The two prepare
    // functions report a null object with different codes, while addRefObject and releaseObject
    // just answer 0.
    Orvik::Infra::setLastError(0);
    EXPECT_EQ(prepareNewObject(nullptr), nullptr);
    EXPECT_EQ(Orvik::Infra::getLastError(), errorCreateObject);
    EXPECT_EQ(prepareSharedInstance(nullptr), nullptr);
    EXPECT_EQ(Orvik::Infra::getLastError(), errorGetInstance);
    EXPECT_EQ(addRefObject(nullptr), 0);
    EXPECT_EQ(releaseObject(nullptr), 0);
}

TEST(UnknownTest, ReleasingTooOftenDestroysOnce)
{
    std::atomic<int> destroyed{ 0 };
    IUnknown* object = new CCountedObject(destroyed);
    // The count goes from 1 to 2, then back to 1 and to 0. decreaseRefCount and releaseObject work
    // on the same count, and the object is destroyed once, by the call that reaches 0.
    object->addRef();
    EXPECT_EQ(decreaseRefCount(object), 1);
    EXPECT_EQ(releaseObject(object), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

// A client is handed back to the client list, never released directly.
TEST(UnknownTest, ReleasingAClientGoesThroughTheClientList)
{
    Orvik::Test::ClientScript script;
    Orvik::Test::CFakeClientFactory factory("UnknownTestClient", script);
    IClient* client = ClientFactory::getFactoryWrap(&factory)->create(emptyServerInfo);
    ASSERT_NE(client, nullptr);
    // With two references the first release only lowers the count and must not log out. The second
    // reaches 0 and causes one logout and one destruction, with no direct release counted by the
    // script.
    client->addRef();
    EXPECT_EQ(releaseObject(client), 1);
    EXPECT_EQ(script.logouts.load(), 0);
    EXPECT_EQ(releaseObject(client), 0);
    EXPECT_EQ(script.directReleases.load(), 0);
    EXPECT_EQ(script.logouts.load(), 1);
    EXPECT_EQ(script.destroyed.load(), 1);
}

TEST(UnknownTest, SecondRegistrationWarnsOnceAndReplaces)
{
    // Registrations outlast the test. When it is repeated in one process, a fixed name would
    // already be known and the first registration would warn, so each run makes up its own.
    static int run = 0;
    std::string name = "UnknownTestTwice" + std::to_string(++run);
    PrintCapture capture;
    EXPECT_TRUE(registerComponentCreator(name.c_str(), &firstCreator));
    EXPECT_FALSE(capture.contains("already exist"));
    EXPECT_TRUE(registerComponentCreator(name.c_str(), &secondCreator));
    EXPECT_TRUE(capture.contains("registerComponentCreator creator for '" + name + "' already exist!\n"))
        << capture.text();
    IUnknown* object = createComponentObject(name.c_str(), nullptr);
    ASSERT_NE(object, nullptr);
    // Version 2 shows that the later creator took the place of the first and was not merely
    // reported.
    EXPECT_EQ(versionOf(object), 2);
    // The class name routes the last release through the registry.
    int destroyedBefore = s_destroyedByCreator;
    EXPECT_EQ(object->release(), 0);
    EXPECT_EQ(s_destroyedByCreator.load(), destroyedBefore + 1);
}

TEST(UnknownTest, InstancesAreSharedPerServerIdentity)
{
    registerComponentCreator("UnknownTestInstance", &firstCreator);
    ServerInfo base;
    base.ip = "10.0.0.1";
    base.port = 554;
    base.userName = "admin";
    ServerInfo otherAux2 = base;
    otherAux2.auxText2 = "differs";
    ServerInfo otherPort = base;
    otherPort.port = 555;
    ServerInfo emptyUser = base;
    emptyUser.userName = "";
    ServerInfo nullUser = base;
    nullUser.userName = nullptr;

    // This reference is held through all the cases below, so the instance stays alive and its
    // count shows whether a lookup found it.
    IUnknown* first = getComponentInstance("UnknownTestInstance", &base);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(getRefCount(first), 1);

    const struct {
        const char* name;
        const ServerInfo* info;
        bool same;
    } cases[] = {
        { "equal server", &base, true },
        { "differs only in auxText2", &otherAux2, true },
        { "other port", &otherPort, false },
        { "no server", nullptr, false },
    };
    for (const auto& c : cases) {
        IUnknown* object = getComponentInstance("UnknownTestInstance", c.info);
        ASSERT_NE(object, nullptr) << c.name;
        EXPECT_EQ(object == first, c.same) << c.name;
        // A lookup that finds the first object raises its count from 1 to 2, and the release below
        // brings it back to 1 for the next case. Any other server leaves it at 1.
        EXPECT_EQ(getRefCount(first), c.same ? 2 : 1) << c.name;
        object->release();
    }
    // A null user name and an empty one name the same server.
    IUnknown* byEmpty = getComponentInstance("UnknownTestInstance", &emptyUser);
    // Both lookups are made before either is released. Had the first object been given back
    // already, the second lookup could not have found it.
    IUnknown* byNull = getComponentInstance("UnknownTestInstance", &nullUser);
    EXPECT_EQ(byEmpty, byNull);
    EXPECT_NE(byEmpty, first);
    byEmpty->release();
    byNull->release();

    // An object made without a server is never handed out for one, and the reverse.
    IUnknown* serverless = getComponentInstance("UnknownTestInstance", nullptr);
    IUnknown* serverlessAgain = getComponentInstance("UnknownTestInstance", nullptr);
    EXPECT_EQ(serverless, serverlessAgain);
    EXPECT_NE(serverless, first);
    serverless->release();
    serverlessAgain->release();

    // Once destroyed it is off the list: the next request makes a new object.
    while (first->release() > 0) {
    }
    // The creator's counter proves that a new object was made. The address would not, since the
    // allocator may hand out the same memory again.
    int createdBefore = s_createdByCreator;
    IUnknown* fresh = getComponentInstance("UnknownTestInstance", &base);
    EXPECT_EQ(s_createdByCreator.load(), createdBefore + 1);
    EXPECT_EQ(getRefCount(fresh), 1);
    fresh->release();
}

TEST(UnknownTest, UnknownClassWithoutLibraryGivesNullSilently)
{
    PrintCapture capture;
    EXPECT_EQ(createComponentObject("UnknownTestNoSuchClass", nullptr), nullptr);
    EXPECT_EQ(getComponentInstance("UnknownTestNoSuchClass", nullptr), nullptr);
    // A library that cannot be found gives no message. LongClassNamesAreCut shows the other case:
    // a library that is found but lacks the entry point does report.
    EXPECT_FALSE(capture.contains("getDynamicCreator")) << capture.text();
}

TEST(UnknownTest, LibraryOfTheProgramFolderCreatesByName)
{
    ServerInfo info;
    // The probe library returns the port as its major version, and -1 when there is no server,
    // which shows that the server info reaches a creator inside a library.
    info.port = 8554;
    IUnknown* object = createComponentObject("ComponentProbe", &info);
    ASSERT_NE(object, nullptr);
    Orvik::Infra::CModuleVersion version = object->getVersion();
    EXPECT_STREQ(version.m_name, "ComponentProbe");
    EXPECT_EQ(version.m_major, 8554);
    EXPECT_EQ(object->release(), 0);

    IUnknown* shared = getComponentInstance("ComponentProbe", nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->getVersion().m_major, -1);
    // This lookup takes a second reference, which is why two releases follow, giving 1 and then 0.
    EXPECT_EQ(getComponentInstance("ComponentProbe", nullptr), shared);
    EXPECT_EQ(shared->release(), 1);
    EXPECT_EQ(shared->release(), 0);
}

// "lib<class>.so" and "create<class>Object" are cut to 31 characters.
TEST(UnknownTest, LongClassNamesAreCut)
{
    // The first name has 26 characters: "lib" and ".so" make 32, one too many, so the last letter
    // of the file name is lost. The second has 20: its file name fits with 26, but "create" and
    // "Object" make 32 and the final "t" is dropped.
    const struct {
        const char* className;
        const char* message;
    } cases[] = {
        // The file exists only under the cut name "lib<class>.s".
        { "ProbeTwentySixCharactersXy", "getDynamicCreator get proc 'createProbeTwentySixCharactersX' failed!\n" },
        // The library exports the whole entry-point name; the lookup asks for the cut one.
        { "ProbeTwentyCharsLong", "getDynamicCreator get proc 'createProbeTwentyCharsLongObjec' failed!\n" },
    };
    for (const auto& c : cases) {
        PrintCapture capture;
        EXPECT_EQ(createComponentObject(c.className, nullptr), nullptr) << c.className;
        // The message names the entry point that was asked for, so it proves both that the library
        // was opened under its cut name and where the second name was cut.
        EXPECT_TRUE(capture.contains(c.message)) << c.className << ": " << capture.text();
    }
}

// Only the program folder counts: not the working folder, not LD_LIBRARY_PATH,
// and a class name cannot lead out of the folder.
TEST(UnknownTest, LibrariesOutsideTheProgramFolderAreNotLoaded)
{
    std::string stray = programFolder() + "/stray";
    // The library must really be there, or the null result below would prove nothing about where
    // the lookup searches.
    ASSERT_EQ(access((stray + "/libStrayProbe.so").c_str(), R_OK), 0);
    std::string escape = programFolder() + "/libP";
    // With this folder in place "libP/../libComponentProbe.so" is a path that leads to an existing
    // library. At 28 characters it is not cut either, so only a refusal of the name itself can
    // make that lookup fail.
    mkdir(escape.c_str(), 0700);
    // The dynamic loader reads LD_LIBRARY_PATH when a program starts, so the variable has to be
    // set before the new process begins.
    setenv("LD_LIBRARY_PATH", stray.c_str(), 1);
    Orvik::Test::runInFreshProcess([&] {
        // Changing the folder inside the fresh process leaves the working folder of the other
        // tests alone.
        ASSERT_EQ(chdir(stray.c_str()), 0);
        PrintCapture capture;
        EXPECT_EQ(createComponentObject("StrayProbe", nullptr), nullptr);
        EXPECT_EQ(createComponentObject("P/../libComponentProbe", nullptr), nullptr);
        EXPECT_FALSE(capture.contains("getDynamicCreator")) << capture.text();
        // A library of the program folder still loads under the same conditions, so the nulls
        // above do not come from a lookup that finds nothing at all.
        IUnknown* object = createComponentObject("ComponentProbe", nullptr);
        ASSERT_NE(object, nullptr);
        object->release();
    });
    unsetenv("LD_LIBRARY_PATH");
    rmdir(escape.c_str());
}

// A failed load is not remembered: the library is looked for again next time.
TEST(UnknownTest, FailedLoadIsTriedAgain)
{
    Orvik::Test::runInFreshProcess([] {
        std::string target = programFolder() + "/libLateProbe.so";
        // A copy left by an earlier run that broke off would let the first lookup succeed.
        unlink(target.c_str());
        EXPECT_EQ(createComponentObject("LateProbe", nullptr), nullptr);
        ASSERT_TRUE(copyFile(programFolder() + "/late/libLateProbe.so", target));
        IUnknown* object = createComponentObject("LateProbe", nullptr);
        // Removed before the assertion, which would leave the function on failure and keep the
        // file in the program folder. On Linux a loaded library stays usable after its file is
        // unlinked.
        unlink(target.c_str());
        ASSERT_NE(object, nullptr);
        EXPECT_STREQ(object->getVersion().m_name, "LateProbe");
        object->release();
    });
}

// The last release of a shared instance and a lookup of the same instance may
// meet: the lookup must never hand out an object whose count already reached
// 0, which its releasing thread goes on to destroy.
TEST(UnknownTest, LookupNeverRevivesAnInstanceBeingDestroyed)
{
    Orvik::Test::runInFreshProcess([] {
        registerComponentCreator("UnknownTestRace", &firstCreator);
        const int createdBefore = s_createdByCreator;
        const int destroyedBefore = s_destroyedByCreator;
        std::vector<std::thread> threads;
        // All threads ask for the same instance and drop it at once, so its count keeps falling to
        // 0 while others look it up. How many objects get made differs from run to run.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([] {
                for (int i = 0; i < 20000; ++i) {
                    IUnknown* object = getComponentInstance("UnknownTestRace", nullptr);
                    ASSERT_NE(object, nullptr);
                    object->release();
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Read after all threads are joined, when no reference is left. Each object made must have
        // been destroyed exactly once; one handed out again at count 0 could be destroyed twice
        // and upset the balance.
        EXPECT_EQ(s_destroyedByCreator - destroyedBefore, s_createdByCreator - createdBefore);
    });
}
