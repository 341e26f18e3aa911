// Test support: drives a separator as the TCP transport does (GetBuffer,
// write, separate) and consumes its records as the RTP-to-frame code does,
// a decoder per channel: packet frames of the user-buffer mode are held
// until the RTP marker of their channel, every held frame is checked to be
// unchanged, and the channel's packets are given back through BufferInfo.
// Packets of the copying modes are held and checked the same way.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/protocol/VXSeparator.h"

namespace Orvik {
namespace StreamSvr {
namespace Rig {

enum class Mode { copying, userBuffer, vx };

inline const char* modeName(Mode mode)
{
    return mode == Mode::copying ? "copying" : mode == Mode::userBuffer ? "userBuffer" : "vx";
}

inline std::unique_ptr<IStreamSeparator> makeSeparator(Mode mode)
{
    if (mode == Mode::vx) {
        return std::unique_ptr<IStreamSeparator>(new CVXSeparator);
    }
    std::unique_ptr<IStreamSeparator> separator(new CRtspSeparator);
    separator->setUserBufferMode(mode == Mode::userBuffer ? 1 : 0);
    return separator;
}

struct Cut {
    int channel;
    std::string bytes;
    bool operator==(const Cut& other) const { return channel == other.channel && bytes == other.bytes; }
};

class Feeder {
public:
    explicit Feeder(Mode mode) : m_separator(makeSeparator(mode)) {}
    explicit Feeder(std::unique_ptr<IStreamSeparator> separator) : m_separator(std::move(separator)) {}

    // Feeds the bytes in reads of nextRead() bytes (at most what GetBuffer
    // offers); -1 when the separator refuses the stream or offers no room.
    int feed(const std::string& data, const std::function<size_t()>& nextRead)
    {
        size_t at = 0;
        while (at < data.size()) {
            int room = 0;
            uint8_t* buffer = m_separator->GetBuffer(room);
            if (buffer == nullptr || room <= 0) {
                return -1;
            }
            size_t n = std::min({nextRead(), data.size() - at, static_cast<size_t>(room)});
            memcpy(buffer, data.data() + at, n);
            at += n;
            if (separateAndConsume(static_cast<int>(n)) < 0) {
                return -1;
            }
        }
        return 0;
    }

    // One pass; its records are consumed.
    int separateAndConsume(int n)
    {
        int result = m_separator->separate(n);
        if (result < 0) {
            return result;
        }
        int count = 0;
        SeparatedPacket* packets = m_separator->getPackets(count);
        for (int i = 0; i < count; ++i) {
            consume(packets[i]);
        }
        return result;
    }

    IStreamSeparator& separator() { return *m_separator; }
    std::vector<Cut> cuts;
    // Held frames whose bytes changed before their frame was complete.
    int changedFrames = 0;
    // After this many user-buffer packets the consumer asks to leave the
    // mode while it still holds the packets of an unfinished frame.
    int leaveAt = -1;

private:
    struct Held {
        CMediaFrame frame;
        std::string bytes;
    };

    void consume(const SeparatedPacket& packet)
    {
        const CMediaFrame& frame = packet.frame;
        std::string bytes(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
        cuts.push_back(Cut{packet.channel, bytes});
        if (packet.channel < 0) {
            return;
        }
        m_held[packet.channel].push_back(Held{frame, bytes});
        const BufferInfo* info = frame.getBufferInfo();
        bool external = frame.getMemoryType() == CMediaFrame::memoryExternal && info != nullptr;
        if (external && ++m_externalPackets == leaveAt) {
            *info->consumerState = CRtspSeparator::consumerLeave;
        }
        bool marker = bytes.size() >= 6 && (static_cast<uint8_t>(bytes[5]) & 0x80) != 0;
        if (!marker) {
            return;
        }
        for (auto& channel : m_held) {
            for (Held& held : channel.second) {
                std::string now(reinterpret_cast<const char*>(held.frame.getBuffer()), held.frame.size());
                if (now != held.bytes) {
                    ++changedFrames;
                    held.bytes = now;
                }
            }
        }
        m_held.erase(packet.channel);
        if (external) {
            *info->releasePos = info->position;
            *info->consumerState = CRtspSeparator::consumerReleased;
        }
    }

    std::unique_ptr<IStreamSeparator> m_separator;
    std::map<int, std::vector<Held>> m_held;
    int m_externalPackets = 0;
};

// The standard interleave header in front of a payload.
inline std::string interleaved(int channel, const std::string& payload)
{
    std::string out = "$";
    out += static_cast<char>(channel);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
    return out + payload;
}

// The private 6-byte header in front of a payload.
inline std::string privateInterleaved(int channel, const std::string& payload)
{
    std::string out = "$";
    out += static_cast<char>(channel);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    return out + payload;
}

} // namespace Rig
} // namespace StreamSvr
} // namespace Orvik
