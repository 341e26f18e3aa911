/*
 * Maps window handles to sinks, each holding a picture size and a callback. findFrameSink shares
 * ownership, so a decode thread can go on using a sink that has already left the map. A handle has
 * one sink at a time: a second registration is refused until the first is unregistered.
 * Unregistering takes the entry out first and closes the sink after, so new lookups fail before
 * the callback is cut off.
 */
#include "platform/vxplay/FrameSink.h"

#include <map>

namespace Orvik {
namespace VxPlay {

namespace {

struct SinkRegistry {
    std::mutex mutex;
    std::map<PLAY_HWND, std::shared_ptr<CFrameSink>> sinks;
};

// Never destroyed: decode threads may still look sinks up at exit.
SinkRegistry& registry()
{
    static SinkRegistry* instance = new SinkRegistry;
    return *instance;
}

} // namespace

CFrameSink::CFrameSink(PLAY_HWND handle, int width, int height, PLAY_FrameSinkCallBack function, void* user)
    : m_handle(handle), m_width(width), m_height(height)
{
    m_slot.set(function, user);
}

void CFrameSink::size(int& width, int& height)
{
    std::lock_guard<std::mutex> lock(m_sizeMutex);
    width = m_width;
    height = m_height;
}

void CFrameSink::setSize(int width, int height)
{
    std::lock_guard<std::mutex> lock(m_sizeMutex);
    m_width = width;
    m_height = height;
}

void CFrameSink::deliver(long port, const unsigned char* bgra, int width, int height, int stride)
{
    m_slot.call(m_handle, port, bgra, width, height, stride);
}

void CFrameSink::close()
{
    m_slot.set(nullptr, nullptr);
}

std::shared_ptr<CFrameSink> findFrameSink(PLAY_HWND handle)
{
    SinkRegistry& sinks = registry();
    std::lock_guard<std::mutex> lock(sinks.mutex);
    auto found = sinks.sinks.find(handle);
    return found != sinks.sinks.end() ? found->second : nullptr;
}

int registerFrameSink(PLAY_HWND handle, int width, int height, PLAY_FrameSinkCallBack function, void* user)
{
    // Zero passes for either side, as 0 x 0 asks for the video's own size.
    if (handle == nullptr || function == nullptr || width < 0 || height < 0 || width > 16384 || height > 16384) {
        return PLAY_ERR_PARAMETER;
    }
    SinkRegistry& sinks = registry();
    std::lock_guard<std::mutex> lock(sinks.mutex);
    if (sinks.sinks.count(handle) != 0) {
        return PLAY_ERR_SINK;
    }
    sinks.sinks[handle] = std::make_shared<CFrameSink>(handle, width, height, function, user);
    return PLAY_NOERROR;
}

int unregisterFrameSink(PLAY_HWND handle)
{
    // Kept outside the locked block so that the sink outlives the erase and close() runs without
    // the registry mutex. close() may wait for a delivery, whose callback may itself need the
    // registry.
    std::shared_ptr<CFrameSink> sink;
    {
        SinkRegistry& sinks = registry();
        std::lock_guard<std::mutex> lock(sinks.mutex);
        auto found = sinks.sinks.find(handle);
        if (found == sinks.sinks.end()) {
            return PLAY_ERR_SINK;
        }
        sink = found->second;
        sinks.sinks.erase(found);
    }
    sink->close();
    return PLAY_NOERROR;
}

} // namespace VxPlay
} // namespace Orvik
