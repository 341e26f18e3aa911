// The test host's event manager (JSON lines appended to DIR/events.jsonl),
// audio decoder (payloads appended to DIR/audio-out.raw while a device is
// started) and second encryption scheme ("Local.NWQEncrypt": region
// decryption with the parameter record the server sets).
#pragma once

#include <memory>
#include <string>

namespace Orvik {
namespace TestHost {

class CHostServices {
public:
    explicit CHostServices(const std::string& root);
    ~CHostServices();
    CHostServices(const CHostServices&) = delete;
    CHostServices& operator=(const CHostServices&) = delete;

private:
    struct Factories;
    std::unique_ptr<Factories> m_factories;
};

} // namespace TestHost
} // namespace Orvik
