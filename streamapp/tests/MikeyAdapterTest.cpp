// The MIKEY adapter against a device side made here: a MIKEY initiator with
// a pre-shared key whose message travels in the SDP, SETUP replies for a
// video and a send-only audio media; the frames the device encrypts come out
// as they were, the talk audio goes out encrypted with the device's key.
#include "streamapp/mediaadapter/MikeyAdapter.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamapp/mediaadapter/ClientEncryptCreater.h"
#include "streamapp/mediaadapter/MediaAdapterFactory.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/protocol/mikey/Mikey.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace StreamApp {
namespace {

using StreamSvr::FrameTest::bytesOf;
using StreamSvr::FrameTest::frameOf;
using StreamSvr::CMediaFrame;
using StreamSvr::CMikey;
using StreamSvr::CSdpParser;

const std::string devicePsk = "psk-Of-The-Device-4711";
const uint32_t videoSsrc = 0x11223344;
const uint32_t audioSsrc = 0x55667788;
// Where the server put the media: interleaved channels 200-201 for video,
// UDP client ports 10000-10001 for audio.
const uint32_t videoChannel = 200;
const uint32_t audioPort = 10000;

// A private frame of the type with a payload of the length, not a whole
// number of AES blocks.
CMediaFrame privateFrame(int type, uint32_t payloadLength)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType(static_cast<uint8_t>(type));
    builder.setEncodeType(type == 'A' ? uint8_t { StreamSvr::vxavAudioG711A } : uint8_t { StreamSvr::vxavVideoH264 });
    uint32_t offset = 0;
    std::string bytes(builder.expand_len(payloadLength, offset), '\0');
    for (uint32_t i = 0; i < payloadLength; ++i) {
        bytes[offset + i] = static_cast<char>(7 + 31 * i);
    }
    builder.build(reinterpret_cast<uint8_t*>(&bytes[0]));
    return frameOf(bytes, type);
}

// The private interleave header of a frame of the length.
CMediaFrame headerOf(uint8_t channel, size_t length)
{
    const char bytes[] = { '$', static_cast<char>(channel), static_cast<char>(length >> 24),
        static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length) };
    return frameOf(std::string(bytes, sizeof(bytes)), 0);
}

uint32_t lengthIn(const std::string& header)
{
    const uint8_t* at = reinterpret_cast<const uint8_t*>(header.data()) + 2;
    return static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
}

// The device: its MIKEY offer in the SDP of its DESCRIBE answer, the SETUP
// replies the client read, and the traffic keys on its side.
struct Device {
    explicit Device(bool audioEncrypt = true, int extraMedia = 0)
    {
        EXPECT_EQ(0, mikey.setMikeyConfig(0, devicePsk.data(), static_cast<int32_t>(devicePsk.size())));
        mikey.addSender(videoSsrc);
        mikey.addSender(audioSsrc);
        char offer[2048];
        int32_t capacity = sizeof(offer);
        EXPECT_EQ(0, mikey.initiatorCreateMessage(offer, &capacity));
        CSdpParser writer;
        writer.setOrigin("-", 1, 1, "IN", "IP4", "127.0.0.1");
        writer.setSessionName("device");
        writer.addTime(0, 0);
        writer.addSessionAttribute("key-mgmt", (std::string("mikey ") + offer).c_str());
        if (audioEncrypt) {
            writer.addSessionAttribute("audio-encrypt", "1");
        }
        writer.addMedia("video", 0, 1, "RTP/AVP", "96", 0);
        writer.addMediaAttribute(0, "rtpmap", "96 H264/90000");
        writer.addMedia("audio", 0, 1, "RTP/AVP", "8", 1);
        writer.addMediaAttribute(1, "sendonly", "");
        writer.addMedia("application", 0, 1, "RTP/AVP", "107", 2);
        sdp = writer.getSdpString();
        for (int i = 0; i < extraMedia; ++i) {
            sdp += "m=application 0 RTP/AVP 107\r\n";
        }
        addReply(0, videoSsrc, videoChannel);
        addReply(1, audioSsrc, audioPort);
        addReply(2, 0x99, 4);
        encrypt.reset(new EncryptInfo());
        encrypt->encryptLevel = 2;
        encrypt->keyExchangeType = EncryptInfo::keyExchangePsk;
        memcpy(encrypt->psk, devicePsk.data(), devicePsk.size());
        encrypt->pskLen = static_cast<int32_t>(devicePsk.size());
        parameter.rtspInfo = &rtsp;
        parameter.sdp = sdp.c_str();
        parameter.encryptInfo = encrypt.get();
    }
    void addReply(int mediaIndex, uint32_t ssrc, uint32_t firstPort)
    {
        RtspSetupReply reply;
        reply.mediaIndex = mediaIndex;
        reply.transport.ssrc = ssrc;
        reply.transport.clientPort[0] = firstPort;
        reply.transport.clientPort[1] = firstPort + 1;
        rtsp.setupReplies.push_back(reply);
    }
    std::vector<uint8_t> key(uint32_t ssrc)
    {
        std::vector<uint8_t> tek(16);
        int32_t length = 16;
        EXPECT_EQ(0, mikey.generateTEK(ssrc, tek.data(), &length));
        return tek;
    }

    CMikey mikey;
    std::string sdp;
    RtspInfo rtsp;
    std::unique_ptr<EncryptInfo> encrypt;
    AdapterParameterInfo parameter;
};

class MikeyAdapter : public ::testing::Test {
protected:
    MikeyAdapter()
    {
        initStreamAppVXEncryptClientComponent();
        adapter = CMediaAdapterFactory::instance()->createMediaAdapter("rtsp://127.0.0.1/live?encrypt=1", 1);
    }
    ~MikeyAdapter() override
    {
        if (adapter != nullptr) {
            adapter->destroy();
        }
    }

    StreamSvr::IMediaAdapter* adapter = nullptr;
};

// Video frames the device encrypted come out as they were, behind their
// header carrying the decrypted length; talk audio goes out encrypted with
// the device's key, its header carrying the encrypted length.
TEST_F(MikeyAdapter, TheDevicesKeysDecryptVideoAndEncryptTalkAudio)
{
    Device device;
    ASSERT_NE(nullptr, adapter);
    ASSERT_EQ(0, adapter->setParameter(&device.parameter));

    std::vector<uint8_t> videoKey = device.key(videoSsrc);
    for (int type : { 'I', 'P' }) {
        SCOPED_TRACE(type);
        CMediaFrame original = privateFrame(type, 1001);
        CMediaFrame encrypted;
        ASSERT_EQ(0, StreamSvr::encryptFrame(original, encrypted, videoKey.data(), 0));
        CMediaFrame header = headerOf(0, encrypted.size());
        EXPECT_EQ(0, adapter->inputData(0, header));
        EXPECT_EQ(1, adapter->inputData(0, encrypted));
        CMediaFrame out;
        ASSERT_EQ(0, adapter->getOutput(0, out));
        EXPECT_EQ(original.size(), lengthIn(bytesOf(out)));
        ASSERT_EQ(1, adapter->getOutput(0, out));
        EXPECT_EQ(bytesOf(original), bytesOf(out));
        EXPECT_EQ(-1, adapter->getOutput(0, out));
    }

    CMediaFrame talk = privateFrame('A', 321);
    CMediaFrame header = headerOf(2, talk.size());
    EXPECT_EQ(0, adapter->inputData(1, header));
    EXPECT_EQ(1, adapter->inputData(1, talk));
    CMediaFrame sent;
    ASSERT_EQ(1, adapter->getOutput(1, sent));
    EXPECT_NE(bytesOf(talk), bytesOf(sent));
    std::string prefix = bytesOf(CMediaFrame(sent.getPrefixPacket()));
    ASSERT_EQ(6u, prefix.size());
    EXPECT_EQ(std::string("$\2", 2), prefix.substr(0, 2));
    EXPECT_EQ(sent.size(), lengthIn(prefix));
    CMediaFrame decrypted;
    ASSERT_EQ(0, StreamSvr::decryptFrame(sent, decrypted, device.key(audioSsrc).data(), 1));
    EXPECT_EQ(bytesOf(talk), bytesOf(decrypted));
}

// Our private transformat hands the talk frame's header on as its prefix:
// the encrypted frame goes out behind it, carrying the encrypted length.
TEST_F(MikeyAdapter, TalkWithItsHeaderAsPrefixKeepsItInFront)
{
    Device device;
    ASSERT_NE(nullptr, adapter);
    ASSERT_EQ(0, adapter->setParameter(&device.parameter));
    CMediaFrame talk = privateFrame('A', 321);
    CMediaFrame carried = talk;
    carried.setPrefixPacket(headerOf(10, talk.size()).getPacket());
    EXPECT_EQ(1, adapter->inputData(1, carried));
    CMediaFrame sent;
    ASSERT_EQ(1, adapter->getOutput(1, sent));
    std::string prefix = bytesOf(CMediaFrame(sent.getPrefixPacket()));
    ASSERT_EQ(6u, prefix.size());
    EXPECT_EQ(std::string("$\x0a", 2), prefix.substr(0, 2));
    EXPECT_EQ(sent.size(), lengthIn(prefix));
    EXPECT_NE(talk.size(), sent.size());
    CMediaFrame decrypted;
    ASSERT_EQ(0, StreamSvr::decryptFrame(sent, decrypted, device.key(audioSsrc).data(), 1));
    EXPECT_EQ(bytesOf(talk), bytesOf(decrypted));
}

// Audio the SDP does not ask to encrypt, the application media, and every
// frame of a session with plain data pass unchanged.
TEST_F(MikeyAdapter, FramesThatPassUnchanged)
{
    const struct {
        const char* name;
        bool audioEncrypt;
        uint8_t plain;
        int32_t keyExchange;
        int32_t level;
        // The video is decrypted where the keys are agreed.
        int firstPassing;
    } cases[] = {
        { "no audio-encrypt", false, 0, EncryptInfo::keyExchangePsk, 2, 1 },
        { "plain data", true, 1, EncryptInfo::keyExchangePsk, 2, 0 },
        { "no key exchange", true, 0, EncryptInfo::keyExchangeNone, 2, 0 },
        { "level 0", true, 0, EncryptInfo::keyExchangePsk, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device(c.audioEncrypt);
        device.encrypt->dataUnvarnished = c.plain;
        device.encrypt->keyExchangeType = c.keyExchange;
        device.encrypt->encryptLevel = c.level;
        StreamSvr::IMediaAdapter* fresh = CMediaAdapterFactory::instance()->createMediaAdapter("x?encrypt=1", 1);
        ASSERT_EQ(0, fresh->setParameter(&device.parameter));
        for (int index = c.firstPassing; index < 3; ++index) {
            CMediaFrame frame = privateFrame(index == 0 ? 'I' : 'A', 500);
            CMediaFrame out;
            EXPECT_EQ(1, fresh->inputData(index, frame));
            ASSERT_EQ(1, fresh->getOutput(index, out));
            EXPECT_EQ(bytesOf(frame), bytesOf(out)) << index;
        }
        fresh->destroy();
    }
}

// What setParameter refuses; the pre-shared key never reaches the log.
TEST_F(MikeyAdapter, RefusedParameters)
{
    const struct {
        const char* name;
        void (*change)(Device&);
        int result;
    } cases[] = {
        { "wrong key", [](Device& d) { d.encrypt->psk[0] ^= 1; }, -2 },
        { "no SDP", [](Device& d) { d.parameter.sdp = nullptr; }, -1 },
        { "no RTSP records", [](Device& d) { d.parameter.rtspInfo = nullptr; }, -1 },
        { "no encryption settings", [](Device& d) { d.parameter.encryptInfo = nullptr; }, -1 },
        { "no MIKEY message", [](Device& d) { d.parameter.sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\n"; }, -1 },
        { "key longer than its field", [](Device& d) { d.encrypt->pskLen = 1025; }, -1 },
        { "negative key length", [](Device& d) { d.encrypt->pskLen = -1; }, -1 },
        { "media index 8", [](Device& d) { d.addReply(8, 0x77, 16); }, -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device(true, 6);
        c.change(device);
        Orvik::Test::CStreamLogCapture log;
        StreamSvr::IMediaAdapter* fresh = CMediaAdapterFactory::instance()->createMediaAdapter("x?encrypt=1", 1);
        EXPECT_EQ(c.result, fresh->setParameter(&device.parameter));
        fresh->destroy();
        EXPECT_EQ(std::string::npos, log.text().find(devicePsk.substr(4))) << log.text();
    }
    EXPECT_EQ(-1, adapter->setParameter(nullptr));
}

// A recorded DESCRIBE answer played to the client again would bring back
// the keys of that session: the second session refuses the device's offer.
TEST_F(MikeyAdapter, ASecondSessionRefusesTheSameOffer)
{
    Device device;
    ASSERT_EQ(0, adapter->setParameter(&device.parameter));
    StreamSvr::IMediaAdapter* replayed = CMediaAdapterFactory::instance()->createMediaAdapter("x?encrypt=1", 1);
    EXPECT_EQ(-2, replayed->setParameter(&device.parameter));
    replayed->destroy();
    Device fresh;
    StreamSvr::IMediaAdapter* next = CMediaAdapterFactory::instance()->createMediaAdapter("x?encrypt=1", 1);
    EXPECT_EQ(0, next->setParameter(&fresh.parameter));
    next->destroy();
}

TEST_F(MikeyAdapter, TheKeyIsNeverLogged)
{
    Orvik::Test::CStreamLogCapture log;
    Device device;
    ASSERT_EQ(0, adapter->setParameter(&device.parameter));
    EXPECT_TRUE(log.contains("generate tek start"));
    EXPECT_EQ(std::string::npos, log.text().find(devicePsk.substr(4))) << log.text();
}

TEST_F(MikeyAdapter, MediaIndexEightIsRefusedByTheFrameOperations)
{
    Device device;
    ASSERT_EQ(0, adapter->setParameter(&device.parameter));
    CMediaFrame frame = privateFrame('I', 100);
    CMediaFrame out;
    for (int index : { -1, 8 }) {
        EXPECT_EQ(-1, adapter->inputData(index, frame));
        EXPECT_EQ(-1, adapter->getOutput(index, out));
    }
    EXPECT_EQ(-1, adapter->getOutput(0, out));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
