// The registry of frame sinks by handle. Any thread registers and
// unregisters; decode threads deliver. The registry mutex guards the map,
// each sink's slot its callback.
#pragma once

#include <memory>

#include "platform/vxplay/CallbackSlot.h"
#include "platform/vxplay/VxPlay.h"

namespace Orvik {
namespace VxPlay {

class CFrameSink {
public:
    CFrameSink(PLAY_HWND handle, int width, int height, PLAY_FrameSinkCallBack function, void* user);

    PLAY_HWND handle() const { return m_handle; }
    // 0 x 0: the video's own size.
    void size(int& width, int& height);
    void setSize(int width, int height);
    void deliver(long port, const unsigned char* bgra, int width, int height, int stride);
    // Waits for a delivery in flight (unless on its thread); none follows.
    void close();

private:
    PLAY_HWND m_handle;
    std::mutex m_sizeMutex;
    int m_width;
    int m_height;
    CCallbackSlot<PLAY_FrameSinkCallBack> m_slot;
};

// Null when no sink has the handle.
std::shared_ptr<CFrameSink> findFrameSink(PLAY_HWND handle);
int registerFrameSink(PLAY_HWND handle, int width, int height, PLAY_FrameSinkCallBack function, void* user);
int unregisterFrameSink(PLAY_HWND handle);

} // namespace VxPlay
} // namespace Orvik
