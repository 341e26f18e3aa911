// Constrained sending: at most a configured bandwidth's worth of bytes per
// budget period.
#pragma once

#include <cstdint>

#include "naa/SimpleFactory.h"

namespace Orvik {
namespace NetAutoAdaptor {

// One stream channel calls it with its mutex held; no lock of its own.
class CConstrain {
public:
    class CFactory : public ISimpleFactory {
    public:
        CFactory();
        ~CFactory() override;
        virtual CConstrain* create();
    };
    // Registers the factory under "CConstrain" on the first call.
    static void registerFactory();

    virtual ~CConstrain() = default;
    // Kilobits (1024 bits) per second and the period in milliseconds.
    virtual void init(int32_t bandwidthKbps, int32_t periodMs);
    // Cuts size to what the period still allows; always false.
    virtual bool check(int32_t& size, uint64_t& nowMs);
    // op 0 counts bytes as sent, op 1 gives them back.
    virtual void adjust(int32_t bytes, int32_t op);

    int32_t quota() const { return m_quota; }
    int32_t used() const { return m_used; }

private:
    int32_t m_periodMs = 500;
    // Negative: no limit.
    int32_t m_quota = -1;
    int32_t m_used = 0;
    uint64_t m_periodStart = 0;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
