// Runs one RTP assembler (PAYLOAD_MODE below cutterModes) over packets cut
// from the input, each behind a 2-byte length (AAC: in the AU-header layout
// the first byte picks), or one cutter over the input
// as a frame and the packets back through the codec's assembler.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/media/streamparser/RtpAssemblers.h"
#include "streamsvr/media/streamparser/RtpCutters.h"
#include "streamsvr/media/streamparser/RtpPacketList.h"

using StreamSvrFuzz::check;
using namespace Orvik::StreamSvr;

namespace {

// The order matters: values before modeCutH264 go to fuzzAssembler and the rest to fuzzCutter, so
// a new assembler belongs above modeCutH264.
enum Mode {
    modeH264,
    modeH265,
    modeMpeg4,
    modeJpeg,
    modeMpa,
    modeAac,
    modeAssist,
    modePlain,
    modeCutH264,
    modeCutJpeg
};

// The AU-header layouts that descriptions give.
const RtpAacFormat aacFormats[]
    = { { 44100, 2 }, { 48000, 1, 6, 2, 2 }, { 16000, 1, 16, 0, 0 }, { 8000, 2, 13, 0, 0 } };

// Each unit's pieces are its ADTS frame; the units one after the other are
// the nodes' output.
int assembleAac(RtpPacketNode* first, int count, int layout)
{
    std::vector<RtpAacUnit> units;
    int result = rtpAssembleAac(first, count, aacFormats[layout], &units);
    // Without a ready frame the units are not looked at; the answer goes back to assembled(),
    // which checks its range.
    if (result != rtpFrameReady) {
        return result;
    }
    check(!units.empty());
    std::string joined;
    for (const RtpAacUnit& unit : units) {
        size_t before = joined.size();
        for (const RtpPiece& piece : unit.pieces) {
            joined.append(reinterpret_cast<const char*>(piece.data), static_cast<size_t>(piece.length));
        }
        check(joined.size() - before == static_cast<size_t>(unit.size));
        // Taken anew for each unit and after its pieces are appended, since appending may move the
        // string's storage.
        const uint8_t* adts = reinterpret_cast<const uint8_t*>(joined.data() + before);
        // The ADTS frame length has 13 bits: the low two of byte 3, all of byte 4 and the top
        // three of byte 5. Bytes 0x80, 0x2E, 0x5F give 0 + 368 + 2 = 370.
        int frameLength = (adts[3] & 3) << 11 | adts[4] << 3 | adts[5] >> 5;
        // A header of seven bytes and at least one byte of payload make eight the smallest unit.
        check(unit.size >= 8 && adts[0] == 0xFF && frameLength == unit.size);
    }
    std::string output(static_cast<size_t>(rtpOutputSize(first, count)), '\0');
    rtpWriteOutput(first, count, reinterpret_cast<uint8_t*>(&output[0]));
    check(output == joined);
    return result;
}

// What the assemblers report in info, mpa and subKind is dropped; the answer and the state left in
// the nodes are what the callers check.
int assemble(int mode, RtpPacketNode* first, int count, int aacLayout)
{
    RtpCodecInfo info = {};
    RtpMpaInfo mpa = {};
    uint8_t subKind = 0;
    switch (mode) {
    case modeH264:
        return rtpAssembleH264(first, count, info, false);
    case modeH265:
        return rtpAssembleH265(first, count, info);
    case modeMpeg4:
        return rtpAssembleMpeg4(first, count, info);
    case modeJpeg:
        return rtpAssembleJpeg(first, count, info);
    case modeMpa:
        return rtpAssembleMpa(first, count, mpa);
    case modeAac:
        return assembleAac(first, count, aacLayout);
    case modeAssist:
        return rtpAssembleAssistFrame(first, count, subKind);
    default:
        return rtpAssemblePlain(first, count);
    }
}

// The frame the nodes give; checks the answer's range and the size.
std::string assembled(int mode, CRtpPacketList& list, int count, int& result, int aacLayout = 0)
{
    // Must run before the size is asked for, as the assembler settles what the nodes put out. Size
    // and output are then read whatever the answer was, so a refused frame has to leave the nodes
    // consistent too.
    result = assemble(mode, list.first(), count, aacLayout);
    check(result >= rtpFrameUnsupported && result <= rtpFrameParameters);
    std::string frame(static_cast<size_t>(rtpOutputSize(list.first(), count)), '\0');
    check(rtpWriteOutput(list.first(), count, reinterpret_cast<uint8_t*>(&frame[0])) == static_cast<int>(frame.size()));
    return frame;
}

void fuzzAssembler(int mode, const uint8_t* data, size_t size)
{
    CRtpPacketList list;
    // Each packet copied, so that reads past one show.
    std::vector<std::vector<uint8_t>> packets;
    // Stays null until a packet is accepted, which makes the first one go to the list's first
    // node.
    RtpPacketNode* node = nullptr;
    int count = 0;
    for (size_t at = 0; at + 2 <= size && count < 64;) {
        // The length is cut to below 2048 and then to the bytes left: 0x09 0x05 is 2309, which
        // becomes 261, or 100 if only 100 bytes follow. The loop condition keeps the subtraction
        // from going below zero.
        size_t length = std::min(static_cast<size_t>(data[at] << 8 | data[at + 1]) % 2048, size - at - 2);
        // Growing the outer vector moves the inner ones, but their buffers stay where they are, so
        // pointers handed to earlier nodes still hold.
        packets.emplace_back(data + at + 2, data + at + 2 + length);
        at += 2 + length;
        RtpPacketNode* next = node == nullptr ? list.first() : list.nextOf(node);
        // After a refused packet the node stays, and the next packet tries the same place. So
        // count is the number of filled nodes in a row from the first.
        if (next->takePacket(packets.back().data(), static_cast<int>(length), true)) {
            node = next;
            ++count;
        }
    }
    if (count > 0) {
        int result = 0;
        // The first byte, part of the first length, also picks the AAC layout.
        int aacLayout = data[0] % static_cast<int>(sizeof(aacFormats) / sizeof(aacFormats[0]));
        assembled(mode, list, count, result, aacLayout);
    }
}

// Sends a frame through the cutter and back through the matching assembler. A frame the packer
// refuses ends the run without a check.
void fuzzCutter(int mode, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> frame(data, data + size);
    CFrame2Rtp packer;
    int encodeType = mode == modeCutH264 ? encodeTypeH264 : encodeTypeJpeg;
    if (packer.PutFrame(frame.data(), static_cast<int>(size), encodeType, 0, 'P') != 0) {
        return;
    }
    std::vector<std::vector<uint8_t>> packets;
    for (int i = packer.GetPacketCount(); i > 0; --i) {
        std::vector<uint8_t> packet(static_cast<size_t>(packer.GetPacketSize()));
        check(packer.GetPacket(packet.data()) == static_cast<int>(packet.size()));
        packets.push_back(packet);
        packer.NextPacket();
    }
    CRtpPacketList list;
    RtpPacketNode* node = nullptr;
    for (const std::vector<uint8_t>& packet : packets) {
        node = node == nullptr ? list.first() : list.nextOf(node);
        // Unlike in fuzzAssembler, a refusal is an error here, because the packets are the
        // cutter's own. The packet count therefore equals the node count below.
        check(node->takePacket(packet.data(), static_cast<int>(packet.size()), true));
        check(node->payloadLength <= rtpMaxPayload);
    }
    int count = static_cast<int>(packets.size());
    int result = 0;
    std::string back = assembled(mode == modeCutH264 ? modeH264 : modeJpeg, list, count, result);
    // For JPEG only the ready answer is asked for; the bytes are not compared with the input.
    if (mode == modeCutJpeg) {
        check(result == rtpFrameReady);
        return;
    }
    // Units of the types a stream carries come back as they were sent.
    std::vector<std::string> sent;
    std::vector<std::string> received;
    // Collects the non-empty NAL units and tells whether all of them have types 1 to 23. It goes
    // on collecting after an odd type.
    auto unitsOf = [](const uint8_t* bytes, int length, std::vector<std::string>& units) {
        int at = 0;
        const uint8_t* unit = nullptr;
        int unitLength = 0;
        bool plain = true;
        while (rtpNextNalUnit(bytes, length, at, unit, unitLength)) {
            if (unitLength > 0) {
                // The type is the low five bits: 0x67 gives 7 and passes, 0x7C gives 28, which RTP
                // uses for fragments, and clears the flag.
                plain = plain && (unit[0] & 0x1F) >= 1 && (unit[0] & 0x1F) <= 23;
                units.emplace_back(reinterpret_cast<const char*>(unit), static_cast<size_t>(unitLength));
            }
        }
        return plain;
    };
    // Frames with other types, and negative answers, are left out of the comparison.
    if (unitsOf(frame.data(), static_cast<int>(size), sent) && result >= 0) {
        unitsOf(reinterpret_cast<const uint8_t*>(back.data()), static_cast<int>(back.size()), received);
        // Comparing unit lists instead of raw bytes lets start codes differ in length, while the
        // order, number and content of the units must match.
        check(sent == received);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static's initializer runs once, on the first input, and does the work of an
    // LLVMFuzzerInitialize.
    static bool quiet = (StreamSvrFuzz::quietLogs(), true);
    (void)quiet;
    if (PAYLOAD_MODE >= modeCutH264) {
        fuzzCutter(PAYLOAD_MODE, data, size);
    } else {
        fuzzAssembler(PAYLOAD_MODE, data, size);
    }
    return 0;
}
