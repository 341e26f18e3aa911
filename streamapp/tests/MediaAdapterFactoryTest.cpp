// The media adapter factory: the adapter kind a URL gets, the encryption
// creator component it goes through, and deleting only its own adapters.
#include "streamapp/mediaadapter/MediaAdapterFactory.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/tests/TestSupport.h"
#include "streamapp/mediaadapter/ClientEncryptCreater.h"
#include "streamapp/mediaadapter/MikeyAdapter.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/transport/mediaadapter/OnvifFilePlaybackMediaAdapter.h"

namespace Orvik {
namespace StreamApp {
namespace {

using StreamSvr::COnvifFilePlaybackMediaAdapter;
using StreamSvr::IMediaAdapter;

// Each row pairs a URL and a kind with the adapter expected. The same encrypt=1 URL gives a
// CMikeyAdapter for kind 1 and null for kind 0, while the playback URL works the other way round.
// Kind 2 gets nothing even though its URL carries both markers.
TEST(MediaAdapterFactory, TheUrlAndKindChooseTheAdapter)
{
    // Must run before the loop: the encrypt=1 row of kind 1 gets its adapter through this
    // component, and would get null without it.
    initStreamAppVXEncryptClientComponent();
    enum Made { none, mikey, playback };
    const struct {
        const char* url;
        int kind;
        Made made;
    } cases[] = {
        { "rtsp://127.0.0.1/live?encrypt=1", 1, mikey },
        { "rtsp://127.0.0.1/live?encrypt=1", 0, none },
        { "rtsp://127.0.0.1/live?encrypt=0", 1, none },
        { "rtsp://127.0.0.1/cam/playback?token=abc", 0, playback },
        { "rtsp://127.0.0.1/cam/playback?token=abc", 1, none },
        { "rtsp://127.0.0.1/cam/realmonitor?token=abc", 0, none },
        { "rtsp://127.0.0.1/cam/playback?token=abc&encrypt=1", 2, none },
        { nullptr, 1, none },
    };
    for (const auto& c : cases) {
        // The null row needs a substitute text, because building a std::string from a null pointer
        // is undefined.
        SCOPED_TRACE(std::string(c.url != nullptr ? c.url : "null") + " kind " + std::to_string(c.kind));
        IMediaAdapter* adapter = CMediaAdapterFactory::instance()->createMediaAdapter(c.url, c.kind);
        // dynamic_cast of null yields null, so a row marked none passes both checks when the
        // factory returns null.
        EXPECT_EQ(c.made == mikey, dynamic_cast<CMikeyAdapter*>(adapter) != nullptr);
        EXPECT_EQ(c.made == playback, dynamic_cast<COnvifFilePlaybackMediaAdapter*>(adapter) != nullptr);
        if (adapter != nullptr) {
            CMediaAdapterFactory::instance()->destoryMediaAdapter(adapter);
        }
    }
}

TEST(MediaAdapterFactory, OnlyItsOwnAdaptersAreDeleted)
{
    Orvik::Test::CStreamLogCapture log;
    // This object is on the stack and was not made by the factory, so a delete on it would be
    // invalid; the factory has to refuse it and log instead.
    COnvifFilePlaybackMediaAdapter foreign;
    CMediaAdapterFactory::instance()->destoryMediaAdapter(&foreign);
    EXPECT_TRUE(log.contains("can't find this adapter")) << log.text();
    // Drops the first call's text, so the next check sees only what the null call logs.
    log.clear();
    CMediaAdapterFactory::instance()->destoryMediaAdapter(nullptr);
    EXPECT_TRUE(log.contains("Invalid parameter")) << log.text();
}

TEST(MediaAdapterFactory, WithoutTheEncryptionComponentThereIsNoMikeyAdapter)
{
    // Other tests here register the component in their own process, so this one needs a process
    // where that has not happened.
    Orvik::Test::runInFreshProcess([] {
        Orvik::Test::CStreamLogCapture log;
        EXPECT_EQ(nullptr, CMediaAdapterFactory::instance()->createMediaAdapter("rtsp://h/live?encrypt=1", 1));
        EXPECT_TRUE(log.contains("createComponentObject<IClientEncryptCreater> fail")) << log.text();
    });
}

// An interface implementation that leaves creation to the interface.
class CBareCreater : public IClientEncryptCreater {
public:
    // Fits heap objects only; the test below keeps its instance on the stack and must not call
    // this.
    void destroy() override { delete this; }
    Infra::CModuleVersion getVersion() const override { return Infra::CModuleVersion("bare", 0, 0, 0, "0", ""); }
};

TEST(ClientEncryptCreater, TheLocalComponentMakesMikeyAdapters)
{
    initStreamAppVXEncryptClientComponent();
    // The repeated call checks that registering twice still leaves a creator that can be made.
    initStreamAppVXEncryptClientComponent();
    Component::TComPtr<IClientEncryptCreater> creater = Component::createComponentObject<IClientEncryptCreater>(
        Component::localClassId, Component::emptyServerInfo);
    // Asserts rather than expects, since the lines below dereference the pointer.
    ASSERT_NE(nullptr, creater.get());
    Infra::CModuleVersion version = creater->getVersion();
    EXPECT_STREQ("CClientEncryptCreater", version.m_name);
    EXPECT_EQ(1, version.m_major);
    IMediaAdapter* adapter = creater->createAdapter();
    EXPECT_NE(nullptr, dynamic_cast<CMikeyAdapter*>(adapter));
    // This adapter came straight from the creator, not through the factory, so the test deletes it
    // itself.
    delete adapter;

    CBareCreater bare;
    // Clears any earlier error, so the code checked below must come from createAdapter.
    Infra::setLastError(0);
    // The qualified name calls the interface's own body without virtual dispatch.
    EXPECT_EQ(nullptr, bare.IClientEncryptCreater::createAdapter());
    EXPECT_EQ(Component::errorNotSupported, Infra::getLastError());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
