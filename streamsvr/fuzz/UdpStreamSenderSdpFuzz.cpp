// Feeds fuzzed session descriptions to the quick-multicast sender's
// attachSdp with arrays of several sizes and a guard entry behind each: the
// sender writes only within the room it was given and answers a count that
// fits it; a frame then goes through whatever parser was made.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/transport/quickmulticast/UdpStreamSender.h"

using StreamSvrFuzz::check;

using Orvik::StreamApp::IUdpStreamSender;
using Orvik::StreamSvr::CMediaFrame;

namespace {

enum { guard = 0x5a5a5a5a };

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    IUdpStreamSender* sender = Orvik::StreamApp::createUdpStreamSender(2);
    for (int capacity : {0, 1, 3, 8}) {
        std::vector<int> indexes(static_cast<size_t>(capacity) + 1, guard);
        int result = sender->attachSdp(text.c_str(), indexes.data(), capacity);
        check(result <= capacity);
        check(indexes[static_cast<size_t>(capacity)] == guard);
        for (int i = 0; i < result; ++i) {
            check(indexes[static_cast<size_t>(i)] == 0 || indexes[static_cast<size_t>(i)] == 1 ||
                  indexes[static_cast<size_t>(i)] == 4);
        }
    }
    // No destination: the packets are made and then refused by the channel.
    CMediaFrame frame(size, CMediaFrame::memoryPacket);
    frame.resize(size);
    if (size > 0) {
        std::copy(data, data + size, frame.getBuffer());
    }
    frame.setType('I');
    for (int mediaIndex : {0, 1, 4}) {
        sender->sendFrame(mediaIndex, frame);
    }
    sender->destroy();
    return 0;
}
