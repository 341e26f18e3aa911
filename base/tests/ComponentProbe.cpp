// A component library found by class name: built once per class name, with
// PROBE_CLASS (the class name) and PROBE_ENTRY (its exported creator). Its
// component base comes from the program that loads it.
#include "base/Component/Unknown.h"

namespace {

class CProbe : public Orvik::Component::IUnknown {
public:
    explicit CProbe(int port) : m_port(port) {}
    void destroy() override { delete this; }
    Orvik::Infra::CModuleVersion getVersion() const override
    {
        return Orvik::Infra::CModuleVersion(PROBE_CLASS, m_port, 0, 0, "$Rev: 1 $", "Jul 28 2016");
    }

private:
    int m_port;
};

} // namespace

extern "C" __attribute__((visibility("default"))) Orvik::Component::IUnknown* PROBE_ENTRY(
    const Orvik::Component::ServerInfo* serverInfo)
{
    return new CProbe(serverInfo != nullptr ? serverInfo->port : -1);
}
