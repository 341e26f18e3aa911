// Real pictures for the surface tests: a still clip of colour bars made by
// ffmpeg, a live play port, and a feeder that hands the port the clip's
// frames again and again on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include <QCoreApplication>

#include "platform/vxplay/tests/VxPlayTestSupport.h"

namespace Orvik {
namespace VxPlay {
namespace Test {

// A still picture: every frame shows the same bars.
inline std::string barsClip(int width, int height)
{
    return Orvik::StreamSvr::Rig::clip("-f lavfi -i smptebars=size=" + std::to_string(width) + "x" +
                                           std::to_string(height) + ":rate=25 -t 1 " + h264NoBCodec().encoder,
                                       "h264");
}

inline std::atomic<int> g_decoded{0};

inline void countDecoded(long, long, PLAY_FRAME_INFO*, void*)
{
    ++g_decoded;
}

inline void startLive(long port, PLAY_HWND sink)
{
    ASSERT_EQ(PLAY_SetRealTimeParams(port, 240, 0, 600000, 0), 1);
    ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 * 1024 * 1024), 1);
    ASSERT_EQ(PLAY_SetStreamMode(port, PLAY_STREAM_LIVE), 1);
    ASSERT_EQ(PLAY_SetDecodeCallBack(port, countDecoded, nullptr), 1);
    ASSERT_EQ(PLAY_Play(port, sink), 1);
}

// Feeds the clip's frames again and again, numbered on, one every few
// milliseconds, until stopped.
class CFeeder {
public:
    CFeeder(long port, int width, int height)
        : m_units(accessUnits(barsClip(width, height), AV_CODEC_ID_H264)),
          m_thread([this, port, width, height] { run(port, width, height); })
    {
    }
    ~CFeeder()
    {
        m_stop = true;
        m_thread.join();
    }
    CFeeder(const CFeeder&) = delete;
    CFeeder& operator=(const CFeeder&) = delete;

private:
    void run(long port, int width, int height)
    {
        Orvik::StreamSvr::CVxavFrameBuilder builder = builderFor(h264NoBCodec(), width, height);
        for (uint32_t index = 0; !m_stop; ++index) {
            const Unit& unit = m_units[index % m_units.size()];
            const Bytes frame = vxavFrame(builder, unit, 1000 + index, static_cast<uint16_t>(index * 40));
            while (!m_stop && PLAY_InputData(port, frame.data(), frame.size()) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }

    const std::vector<Unit> m_units;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

inline bool eventuallyDecoded(int pictures)
{
    return Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return g_decoded >= pictures;
        },
        120000);
}

} // namespace Test
} // namespace VxPlay
} // namespace Orvik
