/*
 * Builds the whole test host as one set of components and lets their lifetimes do the registering
 * and unregistering. The device description is read first, and its serial number, port and
 * certificate names configure the parts made after it. The public methods only forward to those
 * parts, so references they return are valid as long as the host.
 */
#include "streamapp/testhost/TestHost.h"

#include "streamapp/config/JsonRead.h"
#include "streamapp/testhost/ConfigManager.h"
#include "streamapp/testhost/Device.h"
#include "streamapp/testhost/HostServices.h"
#include "streamapp/testhost/JsonFile.h"
#include "streamapp/testhost/MediaStreams.h"
#include "streamapp/testhost/SslServer.h"
#include "streamapp/testhost/StreamPackaging.h"
#include "streamapp/testhost/UserManager.h"
#include "streamapp/testhost/WebServer.h"
#include "platform/console/Console.h"

namespace Orvik {
namespace TestHost {

namespace {

Json::Value deviceDescription(const std::string& root)
{
    Json::Value description;
    readJsonFile(root + "/device.json", description);
    return description;
}

// The realm goes into each Digest hash, so a client must compute its response with this same text.
// Serial number "ABC1" gives "Login to ABC1".
std::string digestRealm(const CTestDevice& device)
{
    return "Login to " + StreamApp::JsonRead::readText(device.description(), "SerialNo");
}

} // namespace

// Members are built in the order of their declaration and destroyed in reverse, so that order
// matters. The device must precede everything that reads its description, and the accounts must
// precede userComponents, which keeps a reference to them.
struct CTestHost::Components {
    explicit Components(const std::string& root)
        : config(root), device(deviceDescription(root), root), deviceComponents(device),
          accounts(root + "/users.json", digestRealm(device)), userComponents(accounts),
          streams(device, root + "/records"), services(root),
          web(StreamApp::JsonRead::readInt(device.description(), "WebPort")),
          ssl(root, StreamApp::JsonRead::readText(device.description(), "SslCertFile"),
              StreamApp::JsonRead::readText(device.description(), "SslKeyFile"))
    {
        Manager::initConsoleComponent();
    }
    CConfigManagerFactory config;
    CTestDevice device;
    CDeviceComponents deviceComponents;
    CUserAccounts accounts;
    CUserComponents userComponents;
    CStreamComponents streams;
    CHostServices services;
    CWebServerFactory web;
    CSslServerFactory ssl;
    CStreamPackagingComponents packaging;
};

CTestHost::CTestHost(const std::string& root) : m_root(root), m_components(new Components(root)) {}

CTestHost::~CTestHost() = default;

CConfigManager& CTestHost::configManager() { return *m_components->config.manager(); }

const CTestDevice& CTestHost::device() const { return m_components->device; }

int CTestHost::webPort() const { return m_components->web.server().port(); }

void CTestHost::setTlsConsumer(const TlsConsumer& consumer) { m_components->ssl.setConsumer(consumer); }

} // namespace TestHost
} // namespace Orvik
