// tshark's MIKEY dissector reads our I_MESSAGE and R_MESSAGE, carried as the
// "key-mgmt" attribute of the SDP in an RTSP capture written here.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Utils/Base64.h"
#include "base/tests/TempDir.h"
#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"
#include "streamsvr/protocol/mikey/message/MikeyMessage.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKEMAC.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadV.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Most significant byte first by default, as the network headers need; `little` serves the pcap
// structures. For 0x0800 and width 2 the shifts are 8, then 0, giving 08 00; with `little` they
// are 0, then 8, giving 00 08.
void put(Bytes& out, uint64_t value, int width, bool little = false)
{
    for (int i = 0; i < width; ++i) {
        int shift = little ? 8 * i : 8 * (width - 1 - i);
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// One Ethernet/IPv4/TCP frame between 127.0.0.1 ports; checksums are left
// zero (tshark does not check them by default).
Bytes frame(uint16_t sourcePort, uint16_t destinationPort, const std::string& payload)
{
    // Both MAC addresses stay zero, so the EtherType 0x0800 (IPv4) lands at offset 12.
    Bytes out(12, 0);
    put(out, 0x0800, 2);
    // Version 4, five header words, then the total length in the low 16 bits: 20 bytes of IP, 20
    // of TCP and the payload. The OR holds only while that sum fits 16 bits; beyond it, the length
    // would spill into the service byte.
    put(out, 0x45000000u | (40 + payload.size()), 4);
    put(out, 0x00004000u, 4);
    // TTL 64, protocol 6 (TCP), checksum zero.
    put(out, 0x40060000u, 4);
    put(out, 0x7F000001u, 4);
    put(out, 0x7F000001u, 4);
    put(out, sourcePort, 2);
    put(out, destinationPort, 2);
    put(out, 1, 4);
    put(out, 1, 4);
    // Data offset of five words, so no options, flags PSH and ACK, and the largest window.
    put(out, 0x5018FFFFu, 4);
    put(out, 0, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string rtsp(const std::string& startLine, CMikeyMessage& message)
{
    std::string text(Utils::base64EncodedSize(static_cast<size_t>(message.length())), '\0');
    int32_t length = Utils::encodeBase64(&text[0], message.rawMessageData(), message.length());
    // The encoder's count includes the terminating NUL, which must not end up inside the SDP line.
    // The 321-byte offer gives 428 characters.
    text.resize(static_cast<size_t>(length - 1));
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=live\r\nt=0 0\r\na=key-mgmt:mikey " + text
        + "\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    // The body is built first because Content-Length needs its final size.
    return startLine + "\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size())
        + "\r\n\r\n" + sdp;
}

void writeCapture(const std::string& path, const std::vector<Bytes>& frames)
{
    Bytes out;
    // The magic number's byte order tells the reader that the whole capture is little-endian.
    // Version 2.4, zero zone and accuracy, the snapshot length and link type 1 (Ethernet) follow.
    put(out, 0xA1B2C3D4u, 4, true);
    put(out, 2, 2, true);
    put(out, 4, 2, true);
    put(out, 0, 8, true);
    put(out, 65535, 4, true);
    put(out, 1, 4, true);
    for (size_t i = 0; i < frames.size(); ++i) {
        put(out, 1700000000 + i, 4, true);
        put(out, 0, 4, true);
        // Captured length and original length are equal: no frame is cut short.
        put(out, frames[i].size(), 4, true);
        put(out, frames[i].size(), 4, true);
        out.insert(out.end(), frames[i].begin(), frames[i].end());
    }
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(out.data(), 1, out.size(), file);
    fclose(file);
}

// Returns one string per frame that holds MIKEY, its fields parted by tabs and repeated values
// joined by commas. If tshark cannot run, the result is empty and the caller's comparison fails.
std::vector<std::string> tshark(const std::string& path, const std::string& fields)
{
    std::vector<std::string> lines;
    std::string command
        = "tshark -n -r " + path + " -Y mikey -T fields -E occurrence=a -E aggregator=, " + fields + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    char line[8192];
    while (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        // Strips the line ending only: trailing tabs stand for empty last columns and must
        // survive.
        text.erase(text.find_last_not_of("\r\n") + 1);
        lines.push_back(text);
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return lines;
}

TEST(MikeyPeers, TsharkDecodesOurMessages)
{
    const std::string psk = "peer-key";
    CKeyAgreementPSK initiator(reinterpret_cast<const uint8_t*>(psk.data()), static_cast<int>(psk.size()));
    initiator.generateTgk(192);
    uint8_t policy = initiator.addDefaultSrtpPolicy(MIKEY_PROTO_SRTP);
    initiator.addCryptoSession(0xA1B2C3D4, 0, policy);
    initiator.addCryptoSession(0, 0, policy);
    std::unique_ptr<CMikeyMessage> offer = initiator.createMessage();
    // HDR 10 + 2 x 9, T 10, one SP of 44, RAND 18 and KEMAC 221 make 321.
    ASSERT_EQ(offer->length(), 321);

    CKeyAgreementPSK responder(reinterpret_cast<const uint8_t*>(psk.data()), static_cast<int>(psk.size()));
    std::unique_ptr<CMikeyMessage> received = CMikeyMessage::parseMessage(offer->rawMessageData(), offer->length());
    // The two calls report in opposite senses: authenticate() returns false on success, setOffer()
    // returns true.
    ASSERT_FALSE(received->authenticate(&responder));
    ASSERT_TRUE(received->setOffer(&responder));
    std::unique_ptr<CMikeyMessage> answer = received->buildResponderMessage(&responder);
    ASSERT_NE(answer, nullptr);

    // A folder of its own: another run of the suite writes its capture too.
    Orvik::Test::CTempDir folder("mikey-peers");
    std::string path = folder.path("mikey-rtsp.pcap");
    // Port 554 on one side of each frame lets tshark choose its RTSP dissector. The order of the
    // frames is the order of the expected lines.
    writeCapture(path,
        { frame(554, 40000, rtsp("RTSP/1.0 200 OK", *offer)),
            frame(40000, 554, rtsp("ANNOUNCE rtsp://127.0.0.1/live RTSP/1.0", *answer)) });
    // The order of the -e options fixes the columns, so a change here must be matched in `common`
    // and `expected`.
    std::vector<std::string> lines = tshark(path,
        "-e mikey.type -e mikey.v.set -e mikey.csb_id -e mikey.cs_count -e mikey.srtp_id.ssrc "
        "-e mikey.t.ts_type -e mikey.sp.param_len -e mikey.rand.data -e mikey.kemac.encr_alg "
        "-e mikey.kemac.key_data_len -e mikey.kemac.mac_alg -e mikey.kemac.mac -e mikey.v.auth_alg "
        "-e mikey.v.ver_data");
    const auto* kemac = dynamic_cast<const CMikeyPayloadKEMAC*>(offer->findPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE));
    const auto* v = dynamic_cast<const CMikeyPayloadV*>(answer->findPayload(MIKEYPAYLOAD_V_PAYLOAD_TYPE));
    ASSERT_NE(kemac, nullptr);
    ASSERT_NE(v, nullptr);
    char csbId[16];
    snprintf(csbId, sizeof(csbId), "0x%08x", initiator.csbId());
    // type, V, CSB ID, #CS, SSRCs, T type, SP parameter length, RAND, KEMAC
    // encryption, data length, MAC algorithm and MAC, V algorithm and MAC.
    const std::string common = std::string(csbId) + "\t2\t0xa1b2c3d4,0x00000000\t0\t39\t";
    // Absent payloads leave empty columns: the offer has no V, hence its two closing tabs, and the
    // answer has neither RAND nor KEMAC, hence five tabs before its V algorithm. The key data
    // length 196 is the 192-byte TGK plus a 4-byte header.
    const std::vector<std::string> expected = {
        "0\t1\t" + common + hex(initiator.rand().data(), 16) + "\t1\t196\t1\t" + hex(kemac->macData(), 20) + "\t\t",
        "1\t0\t" + common + "\t\t\t\t\t1\t" + hex(v->verData(), 20),
    };
    EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
