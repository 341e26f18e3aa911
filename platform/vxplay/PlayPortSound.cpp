// CPlayPort's sound: connecting and dropping the port's audio output and
// its volume.

#include "platform/vxplay/PlayPort.h"

#include <memory>

#include "platform/vxplay/AudioOut.h"

namespace Orvik {
namespace VxPlay {

int CPlayPort::playSound()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        if (m_audio != nullptr) {
            return fail(PLAY_NOERROR);
        }
    }
    // Connecting may take a moment: not under the port's lock.
    auto out = std::make_shared<CAudioOut>(m_number);
    if (!out->open()) {
        return fail(PLAY_ERR_AUDIO);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    out->setVolume(m_volume);
    m_audio = std::move(out);
    return fail(PLAY_NOERROR);
}

int CPlayPort::stopSound()
{
    std::shared_ptr<CAudioOut> out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        out = std::move(m_audio);
        m_audio.reset();
    }
    // Its writer ends here, unless the decode thread still holds it for a frame.
    out.reset();
    return PLAY_NOERROR;
}

int CPlayPort::setVolume(uint16_t volume)
{
    std::shared_ptr<CAudioOut> out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        out = m_audio;
    }
    if (out == nullptr && !audioServerReachable()) {
        return fail(PLAY_ERR_AUDIO);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_volume = volume;
    if (m_audio != nullptr) {
        m_audio->setVolume(volume);
    }
    return fail(PLAY_NOERROR);
}

bool CPlayPort::volume(uint16_t& volume)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return false;
    }
    volume = m_volume;
    return true;
}

} // namespace VxPlay
} // namespace Orvik
