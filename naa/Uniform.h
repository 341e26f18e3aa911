// Uniform sending: a large frame goes out in slices spread over several
// ticks of the sending thread instead of in one burst.
#pragma once

#include <cstdint>

#include "naa/SimpleFactory.h"

namespace Orvik {
namespace NetAutoAdaptor {

// One stream channel calls it with its mutex held; no lock of its own.
class CUniform {
public:
    class CFactory : public ISimpleFactory {
    public:
        CFactory();
        ~CFactory() override;
        virtual CUniform* create();
    };
    // Registers the factory under "CUniform" on the first call.
    static void registerFactory();

    enum { minSlice = 1400, levels = 10 };

    CUniform();
    virtual ~CUniform() = default;
    virtual void setParam(int32_t fps, int32_t keyLevel);
    virtual void onFrame(int32_t level, int32_t length);
    virtual int32_t getSlices();
    // The next slice's bytes; true for the frame's last slice.
    virtual bool nextSlice(int32_t& size);
    // op 0 hands unsent bytes back, to go out with the next slice; op 1
    // takes bytes off.
    virtual void adjust(int32_t bytes, int32_t op);

    int32_t ticks(int level) const { return m_ticks[level - 1]; }

private:
    // The channel handlers' slot, at least 10 ms.
    static int32_t tickMs();
    void setTicks(int32_t keyBudget, int32_t normalBudget, int32_t tick);

    int32_t m_ticks[levels];
    int32_t m_slicesLeft = 0;
    int32_t m_remaining = 0;
    int32_t m_sliceSize = 0;
    // Bytes handed back since the last slice, added to the next one.
    int32_t m_carry = 0;
    int32_t m_keyLevel = 1;
    int32_t m_fps = 30;
    int32_t m_gop = 1;
    int32_t m_sinceKey = 0;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
