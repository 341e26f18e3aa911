// Datagrams into the independent channel: each data channel reads one end of
// a datagram socket pair, its receive handler runs here as the receive
// thread would run it, and what comes out reaches the media callback. Two
// channels of four data channels each live for the whole run: one hands
// datagrams straight to the callback, the other through a media adapter
// made here (it hands each frame on 0 to 2 times, as the frame's first byte
// says). The first byte picks the channel and turns the SSRC filter (the
// next four bytes) on or off; the rest is cut into datagrams, each behind a
// byte naming its data channel and a two-byte length. Each datagram reaches
// the callback on its own data channel, whole and unchanged, unless it is
// empty, above the transport's datagram size or from another sender than
// the filter's.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/fuzz/UdpReceiveSupport.h"
#include "streamsvr/transport/TransportChannelIndepent.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

using namespace Orvik::StreamSvr;
using StreamSvrFuzz::check;

namespace {

enum { dataChannels = 4 };

struct Delivery {
    int channel;
    std::vector<uint8_t> bytes;
};

// What the media callback and the adapter were given during one datagram.
struct Record {
    std::vector<Delivery> deliveries;
    std::vector<int> indexes;

    void onMedia(int channel, CMediaFrame& frame)
    {
        const uint8_t* bytes = frame.getBuffer();
        check(frame.valid() && bytes != nullptr);
        deliveries.push_back(Delivery { channel, std::vector<uint8_t>(bytes, bytes + frame.size()) });
    }
};

// Hands each frame on as many times as its first byte says (0 to 2).
class CRepeatingAdapter : public IMediaAdapter {
public:
    explicit CRepeatingAdapter(Record& record)
        : m_record(record)
    {
    }

    int inputData(int mediaIndex, CMediaFrame& frame) override
    {
        m_record.indexes.push_back(mediaIndex);
        m_frame = frame;
        m_left = frame.size() > 0 ? frame.getBuffer()[0] % 3 : 0;
        return m_left > 0 ? outputReady : consumed;
    }

    int getOutput(int, CMediaFrame& frame) override
    {
        if (m_left == 0) {
            return -1;
        }
        --m_left;
        frame = m_frame;
        return 0;
    }

    void destroy() override { delete this; }

private:
    Record& m_record;
    CMediaFrame m_frame;
    int m_left = 0;
};

struct Channel {
    CTransportChannelIndepent* channel = nullptr;
    StreamSvrFuzz::DatagramPair pairs[dataChannels];
    CTransport* transports[dataChannels] = {};
    Record record;

    explicit Channel(bool adapted)
    {
        channel = CTransportChannelIndepent::create(0);
        check(channel != nullptr);
        if (adapted) {
            check(channel->setMediaAdapter(new CRepeatingAdapter(record)) == 0);
        }
        check(channel->setMediaCallback(CTransportChannel::MediaCallback(&Record::onMedia, &record)) == 0);
        for (int id = 0; id < dataChannels; ++id) {
            check(pairs[id].transportEnd != -1);
            check(channel->addDataChannel(pairs[id].transportEnd, id, nullptr, 0, true) == 0);
            transports[id] = channel->getDataChannel(id);
            check(transports[id] != nullptr);
        }
    }
};

Channel* channels[2];

uint32_t get32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8
        | at[3];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    channels[0] = new Channel(false);
    channels[1] = new Channel(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5) {
        return 0;
    }
    bool adapted = (data[0] & 1) != 0;
    Channel& channel = *channels[adapted ? 1 : 0];
    uint32_t filter = (data[0] & 2) != 0 ? get32(data + 1) : 0;
    for (int id = 0; id < dataChannels; ++id) {
        check(channel.channel->configDataChannel(id, CTransport::optSsrcFilter, static_cast<int>(filter)) == 0);
    }
    StreamSvrFuzz::DatagramReader reader{data, size, 5};
    int id = 0;
    const uint8_t* datagram = nullptr;
    size_t length = 0;
    while (reader.next(dataChannels, id, datagram, length)) {
        Record& record = channel.record;
        record.deliveries.clear();
        record.indexes.clear();
        check(channel.pairs[id].send(datagram, length));
        check(StreamSvrFuzz::receiveAll(channel.transports[id]) == 0);

        bool passes = length > 0 && length <= CTransportUdp::datagramSize
            && (filter == 0 || length < 12 || get32(datagram + 8) == filter);
        size_t copies = !passes ? 0 : (adapted ? datagram[0] % 3 : 1);
        check(record.deliveries.size() == copies);
        for (const Delivery& delivery : record.deliveries) {
            check(delivery.channel == id);
            check(delivery.bytes.size() == length && std::memcmp(delivery.bytes.data(), datagram, length) == 0);
        }
        check(record.indexes.size() == (adapted && passes ? 1u : 0u));
        for (int index : record.indexes) {
            check(index == id / 2);
        }
    }
    return 0;
}
