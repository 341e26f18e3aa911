// A device as the private transports know it, served by our reply server:
// its description announces the private packetisation and carries its MIKEY
// offer made with its pre-shared key; after PLAY it sends VXAV frames
// encrypted with the traffic key of its SSRC, as packet type 0 or 9 carries
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "base/tests/TestSupport.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/protocol/mikey/Mikey.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace StreamApp {
namespace DeviceTest {

// The bytes a device sends for a frame: packet type 0 the frame behind the
// 6-byte interleave header, packet type 9 one RTP packet of the whole frame
// behind the 4-byte one.
inline std::string devicePacket(int packetType, const std::string& frame, uint16_t sequence)
{
    std::string payload = packetType == 0 ? frame : StreamSvr::RtpTest::rtpPacket(frame, sequence, 3600u * sequence);
    size_t length = payload.size();
    std::string header("$\0", 2);
    if (packetType == 0) {
        header += static_cast<char>(length >> 24);
        header += static_cast<char>(length >> 16);
    }
    return header + static_cast<char>(length >> 8) + static_cast<char>(length) + payload;
}

// The device's offer, key and frames; made in a test's body (its checks are
// assertions). The test reads the frames, the reply server's thread sends them.
class CDeviceStandIn {
public:
    static constexpr uint32_t ssrc = 0x11223344;

    explicit CDeviceStandIn(const std::string& psk) { make(psk); }

    const std::string& description() const { return m_description; }
    // The plain frames, as the client delivers them.
    const std::vector<std::string>& frames() const { return m_frames; }

    // The server answers as the device: after its PLAY answer it waits until
    // answered() (the client took its adapter from that answer), then sends
    // the encrypted frames as packetType carries them.
    void serveOn(ReplyTest::CReplyServer& server, int packetType, const std::function<bool()>& answered)
    {
        server.setSsrc(ssrc);
        server.setAfterPlay([this, packetType, answered](int client) {
            Test::eventually(answered);
            for (size_t number = 0; number < m_frames.size(); ++number) {
                StreamSvr::CMediaFrame plain = StreamSvr::FrameTest::frameOf(m_frames[number]);
                StreamSvr::CMediaFrame encrypted;
                ASSERT_EQ(0, StreamSvr::encryptFrame(plain, encrypted, m_key.data(), 0));
                std::string packet = devicePacket(
                    packetType, StreamSvr::FrameTest::bytesOf(encrypted), static_cast<uint16_t>(number));
                send(client, packet.data(), packet.size(), MSG_NOSIGNAL);
            }
        });
    }

private:
    // Assertions return from a void function only.
    void make(const std::string& psk)
    {
        StreamSvr::CMikey mikey;
        ASSERT_EQ(0, mikey.setMikeyConfig(0, psk.data(), static_cast<int32_t>(psk.size())));
        mikey.addSender(ssrc);
        char offer[2048];
        int32_t capacity = sizeof(offer);
        ASSERT_EQ(0, mikey.initiatorCreateMessage(offer, &capacity));
        StreamSvr::CSdpParser writer;
        writer.setOrigin("-", 1, 1, "IN", "IP4", "127.0.0.1");
        writer.setSessionName("device");
        writer.addTime(0, 0);
        writer.addSessionAttribute("packetization-supported", "VX");
        writer.addSessionAttribute("key-mgmt", (std::string("mikey ") + offer).c_str());
        writer.addMedia("video", 0, 1, "RTP/AVP", "96", 0);
        writer.addMediaAttribute(0, "rtpmap", "96 H264/90000");
        writer.addMediaAttribute(0, "control", "trackID=0");
        m_description = writer.getSdpString();
        int32_t keyLength = static_cast<int32_t>(m_key.size());
        ASSERT_EQ(0, mikey.generateTEK(ssrc, m_key.data(), &keyLength));

        StreamSvr::CVxavFrameBuilder builder;
        builder.setEncodeType(StreamSvr::vxavVideoH264);
        for (int number = 0; number < 20; ++number) {
            builder.setFrameType(number % 10 == 0 ? 'I' : 'P');
            builder.setSequence(static_cast<uint32_t>(number));
            builder.setTimestamp(static_cast<uint16_t>(40 * number));
            m_frames.push_back(VxavTest::vxavFrame(builder, std::string(1001 + number, static_cast<char>('a' + number))));
        }
    }

    std::string m_description;
    std::vector<uint8_t> m_key = std::vector<uint8_t>(16);
    std::vector<std::string> m_frames;
};

} // namespace DeviceTest
} // namespace StreamApp
} // namespace Orvik
