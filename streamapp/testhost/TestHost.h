// The test host: registers every host component the server fetches, made from
// the root folder DIR (config/, users.json, device.json, records/), and
// unregisters them when it goes. One host per process at a time.
#pragma once

#include <memory>
#include <string>

#include "streamapp/testhost/SslServer.h"

namespace Orvik {
namespace TestHost {

class CConfigManager;
class CTestDevice;

class CTestHost {
public:
    // A missing device.json gives a device without inputs.
    explicit CTestHost(const std::string& root);
    ~CTestHost();
    CTestHost(const CTestHost&) = delete;
    CTestHost& operator=(const CTestHost&) = delete;

    const std::string& root() const { return m_root; }
    CConfigManager& configManager();
    const CTestDevice& device() const;
    // The port of the web server ("WebPort" of device.json; 0 there: one the system picked).
    int webPort() const;
    // Who takes the connections of the TLS listeners made from now on; none: they are not made.
    void setTlsConsumer(const TlsConsumer& consumer);

private:
    struct Components;
    std::string m_root;
    std::unique_ptr<Components> m_components;
};

} // namespace TestHost
} // namespace Orvik
