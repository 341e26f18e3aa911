#include "streamsvr/transport/NAAFramePool.h"

namespace Orvik {
namespace StreamSvr {

CTransportStrategy::FramePtr CNAAFramePool::wrap(const CMediaFrame& frame, int channel)
{
    // The first free one: the pool holds no more wrappers, and they no more
    // frames, than the sender had on their way at once.
    for (Memory::TSharedPtr<CNAAMediaFrameImpl>& wrapper : m_wrappers) {
        // The count is read with acquire: what the last holder did with the
        // wrapper is done.
        if (wrapper.use_count() == 1) {
            wrapper->assign(frame);
            wrapper->setChannel(channel);
            return CTransportStrategy::FramePtr(wrapper);
        }
    }
    Memory::TSharedPtr<CNAAMediaFrameImpl> wrapper(new CNAAMediaFrameImpl(frame));
    wrapper->setChannel(channel);
    if (m_wrappers.size() < capacity) {
        m_wrappers.push_back(wrapper);
    }
    return CTransportStrategy::FramePtr(wrapper);
}

} // namespace StreamSvr
} // namespace Orvik
