// Parses fuzzed session descriptions and runs every query of the parser and
// the media helper over them, then checks that printing and parsing the
// printed text again gives the same text.
#include <cstdint>
#include <cstring>
#include <list>
#include <string>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/SdpHelper.h"
#include "streamsvr/protocol/SdpParser.h"

using StreamSvrFuzz::check;

using Orvik::StreamSvr::CSdpHelper;
using Orvik::StreamSvr::CSdpParser;
using Orvik::StreamSvr::Mpeg4Config;
using Orvik::StreamSvr::SdpConnection;
using Orvik::StreamSvr::SdpRange;
using Orvik::StreamSvr::SpropParameterSets;

namespace {

// Most answers are dropped, as the calls only have to get through. The index may be out of range,
// so each query must cope with that.
void queryMedia(const CSdpParser& parser, const CSdpHelper& helper, int index)
{
    // The empty name asks for an attribute that has no name to match.
    static const char* const names[] = {"control", "rtpmap", "fmtp", "framerate", ""};
    parser.getMediaType(index);
    const char* control = parser.getMediaControl(index);
    if (control != nullptr) {
        parser.getTrackIdByControl(control);
    }
    for (const char* name : names) {
        parser.getMediaAttribute(index, name);
    }
    parser.getMediaPort(index);
    parser.getPayloadType(index);
    std::list<SdpConnection> connections;
    parser.getMediaConnections(index, connections);
    // Size 1 has room for the terminator alone, and 64 is the whole array, so a larger size must
    // not be added without enlarging it.
    for (int size : {1, 8, 64}) {
        char name[64];
        int length = parser.getEncodingName(index, name, size);
        // A negative answer means no name. Otherwise the length leaves room for the terminator:
        // with size 8 it is at most 7, and strlen must agree.
        check(length < size && (length < 0 || strlen(name) == static_cast<size_t>(length)));
    }
    parser.getSampleRate(index);
    parser.getAudioChannels(index);
    parser.getMediaDirection(index);
    int kind = -1;
    int codec = -1;
    helper.getEncodeType(index, &kind, &codec);
    helper.getSample(index);
    helper.getAudioToneNum(index);
    helper.getMediaDirection(index);
    helper.getPayloadType(index);
    helper.getMediaNum(index);
}

} // namespace

// The log lines are still formatted, but not written.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser takes terminated text; the fuzzer's bytes are not.
    std::string text(reinterpret_cast<const char*>(data), size);
    CSdpParser parser;
    // The result is not looked at, so the queries below also run on a description that was
    // refused.
    parser.parse(text.c_str());
    CSdpHelper helper(&parser);

    int total = parser.getMediaTotal();
    // Goes one past each end: with two media the indexes are -1, 0, 1 and 2, and with none they
    // are -1 and 0.
    for (int index = -1; index <= total; ++index) {
        queryMedia(parser, helper, index);
    }
    std::list<SdpConnection> connections;
    parser.getSessionConnections(connections);
    int index = -1;
    parser.getVideoEncodeType(&index);
    parser.getAudioEncodeType(&index);
    int payloadType = -1;
    parser.getVideoFrameRate(&payloadType);
    SdpRange range;
    parser.getRange(&range);
    parser.getPacketizationSupported();
    parser.isRtpPayloadSupported();
    for (int bufferSize : {0, 7, 4096}) {
        // Filled with a non-zero character, so that the strlen check below notices a missing
        // terminator.
        std::string message(static_cast<size_t>(bufferSize), '#');
        // Goes in as the capacity and comes back as the text's length.
        int messageSize = bufferSize;
        // Size 0 is passed as a null pointer. Success there would fail the check, since no length
        // is both at least 0 and below 0.
        if (parser.getMikeyMessage(bufferSize > 0 ? &message[0] : nullptr, &messageSize) == 0) {
            check(messageSize >= 0 && messageSize < bufferSize && strlen(message.c_str()) == static_cast<size_t>(messageSize));
        }
    }
    for (int bufferSize : {1, 64, 4096}) {
        std::string buffer(static_cast<size_t>(bufferSize), '\0');
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&buffer[0]);
        SpropParameterSets sets = {};
        // Only the upper bound is checked, so a negative answer passes as well.
        check(helper.getSpropParameterSets(bytes, bufferSize, &sets) <= bufferSize);
        Mpeg4Config config = {};
        check(helper.getMpeg4Config(bytes, bufferSize, &config) <= bufferSize);
    }
    int rate = 0;
    int channels = 0;
    helper.parseAACSdp(&rate, &channels);

    // The first print is compared with the second, not with the input, because printing may put
    // the fuzzed text into another form. Once printed, the text has to stay the same.
    std::string printed = parser.getSdpString();
    CSdpParser again;
    again.parse(printed.c_str());
    check(printed == again.getSdpString());
    return 0;
}
