#include "streamsvr/transport/NAAFramePool.h"

namespace Orvik {
namespace StreamSvr {

CTransportStrategy::FramePtr CNAAFramePool::wrap(const CMediaFrame& frame, int channel)
{
    size_t count = m_wrappers.size();
    for (size_t i = 0; i < count; ++i) {
        size_t at = (m_next + i) % count;
        Memory::TSharedPtr<CNAAMediaFrameImpl>& wrapper = m_wrappers[at];
        // The count is read with acquire: what the last holder did with the
        // wrapper is done.
        if (wrapper.use_count() == 1) {
            m_next = at + 1;
            wrapper->assign(frame);
            wrapper->setChannel(channel);
            return CTransportStrategy::FramePtr(wrapper);
        }
    }
    Memory::TSharedPtr<CNAAMediaFrameImpl> wrapper(new CNAAMediaFrameImpl(frame));
    wrapper->setChannel(channel);
    if (count < capacity) {
        m_wrappers.push_back(wrapper);
        m_next = 0;
    }
    return CTransportStrategy::FramePtr(wrapper);
}

} // namespace StreamSvr
} // namespace Orvik
