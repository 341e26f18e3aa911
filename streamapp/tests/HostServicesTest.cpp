/*
 * Drives the test host's services through their component interfaces and checks the results from
 * outside. Event lines and played audio are read back from files under the host root, an encrypted
 * frame is decrypted and searched for its payload, and the web port is talked to over loopback
 * TCP. Each test builds its own CHostRoot before it asks for a component and keeps it until the
 * end of its body. In the web test one object supplies both callbacks, one judging the first bytes
 * of a connection and one taking over its socket, while a plain socket client plays the peer.
 */
#include "streamapp/testhost/HostServices.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "streamapp/host/AudioDec.h"
#include "streamapp/host/EventManager.h"
#include "streamapp/host/SvrEncryptCreater.h"
#include "streamapp/host/WebApp.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CHostRoot;
using HostTest::json;

TEST(HostServicesTest, EventsAreWrittenAsJsonLines)
{
    CHostRoot root;
    struct Event {
        const char* code;
        int index;
        int action;
        const char* data;
    };
    // In the raw string the "\n" of the second Url is a JSON escape, which parsing turns into a
    // real line break. The writer has to escape it again, or getline below would see that one
    // event as two lines.
    const Event events[] = {
        {"RtspSessionDisconnect", 0, 1, R"({"Device": "127.0.0.1", "UserAgent": "ua", "StreamType": "Main"})"},
        {"RtspSessionState", 2, 4, R"({"Url": "rtsp://h/x\nInjected: 1", "State": 3})"},
    };
    for (const Event& e : events) {
        // The manager is fetched again for each event, so the second notify has to add to
        // events.jsonl and keep the first line.
        Component::TComPtr<Manager::IEventManager> manager =
            Component::getComponentInstance<Manager::IEventManager>(Component::localClassId,
                                                                    Component::emptyServerInfo);
        ASSERT_NE(nullptr, manager.get());
        EXPECT_TRUE(manager->notify(e.code, e.index, e.action, 0, json(e.data)));
    }
    std::istringstream lines(Orvik::Test::readFile(root.path("events.jsonl")));
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        // Stops before a third line could index past the two entries of events.
        ASSERT_LT(n, 2u);
        Json::Value read = json(line);
        EXPECT_EQ(events[n].code, read["Code"].asString());
        EXPECT_EQ(events[n].index, read["Index"].asInt());
        EXPECT_EQ(events[n].action, read["Action"].asInt());
        // Both sides are parsed values, so key order and spacing in the file do not matter.
        EXPECT_EQ(json(events[n].data), read["Data"]);
        ++n;
    }
    EXPECT_EQ(2u, n);
}

TEST(HostServicesTest, AudioDecoderWritesWhatItPlays)
{
    CHostRoot root;
    Component::TComPtr<Media::IAudioDec> decoder =
        Component::createComponentObject<Media::IAudioDec>(Component::localClassId, Component::emptyServerInfo);
    ASSERT_NE(nullptr, decoder.get());
    Media::IAudioDecDevice* device = decoder->createDevice(nullptr, 0, Media::IAudioDec::InterruptProc());
    ASSERT_NE(nullptr, device);
    // While the first device is unreleased, a second request with the same arguments yields null.
    EXPECT_EQ(nullptr, decoder->createDevice(nullptr, 0, Media::IAudioDec::InterruptProc()));
    // The explicit length 3 keeps the zero byte inside the last payload, so a sink that treats
    // data as a C string would lose bytes. Together the payloads make 5 + 160 + 3 = 168 bytes.
    const std::string payloads[] = {"first", std::string(160, '\x55'), std::string("a\0b", 3)};
    // Play is refused before start and again after stop. Neither "before" nor "after" is added to
    // expected, so refused bytes must not reach the file either.
    EXPECT_FALSE(device->play(reinterpret_cast<const uint8_t*>("before"), 6, 1.0f));
    ASSERT_TRUE(device->start());
    std::string expected;
    for (const std::string& payload : payloads) {
        EXPECT_TRUE(device->play(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int>(payload.size()),
                                 1.0f));
        expected += payload;
    }
    EXPECT_TRUE(device->stop());
    EXPECT_FALSE(device->play(reinterpret_cast<const uint8_t*>("after"), 5, 1.0f));
    EXPECT_TRUE(decoder->releaseDevice(nullptr, 0));
    EXPECT_EQ(expected, Orvik::Test::readFile(root.path("audio-out.raw")));
}

TEST(HostServicesTest, SecondSchemeDecryptsTheRegionItsRecordNames)
{
    CHostRoot root;
    Component::TComPtr<ISvrEncryptCreater> creater = Component::createComponentObject<ISvrEncryptCreater>(
        Component::ClassID{"Local.NWQEncrypt"}, Component::emptyServerInfo);
    ASSERT_NE(nullptr, creater.get());
    NWQEncryptConfig config;
    config.settings.algorithm = 1;
    config.settings.mode = 1;
    config.settings.offset = 16;
    config.settings.length = 256;
    for (int i = 0; i < 16; ++i) {
        config.settings.key[i] = static_cast<uint8_t>(0x30 + i);
    }
    EXPECT_TRUE(creater->setEncryptParam(0, config));
    EXPECT_TRUE(creater->setEncryptParam(1, config));
    EXPECT_FALSE(creater->setEncryptParam(2, config));
    // Cleared so that the error read below comes from createLiveSource and is not left over from
    // an earlier call.
    Infra::setLastError(0);
    EXPECT_EQ(nullptr, creater->createLiveSource(0, 0, "cam/realmonitor?channel=1&subtype=0&encrypt=2"));
    EXPECT_EQ(Component::errorNotSupported, Infra::getLastError());

    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType('I');
    builder.setEncodeType(StreamSvr::vxavVideoH264);
    std::string payload(1000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        // The cast wraps modulo 256: byte 1 is 7 and byte 37 is 259 - 256 = 3. The varied bytes
        // make a chance match of the whole payload unlikely.
        payload[i] = static_cast<char>(i * 7);
    }
    StreamSvr::CMediaFrame plain = StreamSvr::FrameTest::frameOf(VxavTest::vxavFrame(builder, payload), 'I');
    StreamSvr::CMediaFrame encrypted;
    ASSERT_EQ(0, StreamSvr::encryptFrameV2(plain, encrypted, config.settings));
    ASSERT_EQ(std::string::npos, StreamSvr::FrameTest::bytesOf(encrypted).find(payload));
    std::unique_ptr<IEncryptDecoder> decoder(creater->newEncryptDecoder());
    ASSERT_NE(nullptr, decoder);
    StreamSvr::CMediaFrame decrypted;
    ASSERT_EQ(0, decoder->decryptV2(encrypted, decrypted, config));
    std::string back = StreamSvr::FrameTest::bytesOf(decrypted);
    // The frame carries other bytes around the payload, hence a search instead of a comparison.
    EXPECT_NE(std::string::npos, back.find(payload));
    NWQEncryptConfig wrongKey = config;
    // Flips a single bit, 0x30 to 0x31. The result code of the decryption is not checked: it may
    // fail or produce other bytes, as long as the payload does not appear.
    wrongKey.settings.key[0] ^= 1;
    StreamSvr::CMediaFrame garbled;
    decoder->decryptV2(encrypted, garbled, wrongKey);
    EXPECT_EQ(std::string::npos, StreamSvr::FrameTest::bytesOf(garbled).find(payload));
}

struct CRtspHandover {
    int check(const char* bytes, int length)
    {
        std::string text(bytes, static_cast<size_t>(length));
        if (text.find("\r\n\r\n") == std::string::npos) {
            // Returns -2 while the text may still become an OPTIONS request, 0 once it is complete
            // and -1 when it is something else. "OPT" gives -2 because it is shorter than 8 bytes;
            // "GET / HTTP/1.1" with its blank line gives -1.
            return text.size() < 8 || text.compare(0, 8, "OPTIONS ") == 0 ? -2 : -1;
        }
        return text.compare(0, 8, "OPTIONS ") == 0 ? 0 : -1;
    }
    int add(int fd, const char* bytes, int length)
    {
        {
            // The bytes are stored before the reply goes out, so a client that has read the answer
            // finds them in taken().
            std::lock_guard<std::mutex> guard(lock);
            handed = std::string(bytes, static_cast<size_t>(length));
        }
        const char reply[] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
        send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        // The handler owns the socket from here on; closing it also ends the client's read loop in
        // exchange.
        close(fd);
        return 0;
    }
    std::string taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string text = handed;
        // Emptied on each call, so a later case that expects "" shows that nothing new was handed
        // over.
        handed.clear();
        return text;
    }
    std::mutex lock;
    std::string handed;
};

// What the web server answers to these parts sent one after another.
std::string exchange(int port, const std::vector<std::string>& parts)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    for (const std::string& part : parts) {
        // Each part gets its own send, but TCP may join them, so the server can see them in one
        // read or several.
        send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    }
    std::string answer;
    char buffer[1024];
    ssize_t n;
    // Reads until the peer closes or an error occurs. There is no timeout, so a connection left
    // open would block here.
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

TEST(HostServicesTest, WebServerHandsRtspConnectionsOver)
{
    CHostRoot root;
    int port = root.host().webPort();
    ASSERT_GT(port, 0);
    // Before a handler is registered, everything is the web server's.
    EXPECT_EQ(0u, exchange(port, {"OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n\r\n"}).find("HTTP/1.1 404"));
    CRtspHandover handover;
    Component::TComPtr<WebApp::IWebApp> web =
        Component::getComponentInstance<WebApp::IWebApp>(Component::localClassId, Component::emptyServerInfo);
    ASSERT_NE(nullptr, web.get());
    ASSERT_TRUE(web->registerRtspHandler(WebApp::IWebApp::ConnectionAdder(&CRtspHandover::add, &handover),
                                         WebApp::IWebApp::RequestChecker(&CRtspHandover::check, &handover)));
    struct Case {
        std::vector<std::string> parts;
        const char* answer;
        const char* handed;
    };
    // The second case breaks inside the method word: the checker answers -2 until the blank line
    // arrives, and the adder must then receive the whole request, including the bytes read
    // earlier. The third is turned down with -1 and stays with the web server.
    const Case cases[] = {
        {{"OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, "RTSP/1.0 200 OK",
         "OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {{"OPT", "IONS rtsp://h/ RTSP/1.0\r\n", "CSeq: 2\r\n\r\n"}, "RTSP/1.0 200 OK",
         "OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\n\r\n"},
        {{"GET / HTTP/1.1\r\n\r\n"}, "HTTP/1.1 404", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::string answer = exchange(port, c.parts);
        EXPECT_EQ(0u, answer.find(c.answer)) << answer;
        EXPECT_EQ(c.handed, handover.taken());
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
