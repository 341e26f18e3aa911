// The list of packet nodes that the RTP cutters fill (one node per packet to
// send) and the assemblers rewrite (one node per packet received): each
// node's output is its header buffer, prefix, fragments and data in that
// order, all but the first two pointing into the frame or the packets.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Orvik {
namespace StreamSvr {

struct RtpPiece {
    const uint8_t* data;
    int32_t length;
};

struct RtpPacketNode {
    enum { headerCapacity = 1024, prefixCapacity = 16 };

    uint8_t header[headerCapacity];
    int32_t headerLength;
    uint8_t prefix[prefixCapacity];
    int32_t prefixLength;
    std::vector<RtpPiece> fragments;
    const uint8_t* data;
    int32_t dataLength;
    // The received packet's payload (after header, extension and padding).
    const uint8_t* payload;
    int32_t payloadLength;
    RtpPacketNode* next;

    // Empties the node's output; its payload stays.
    void clearOutput();
    void setPrefix(const uint8_t* bytes, int length);
    // Grows the fragment array to n + 4 entries when it is full.
    void addFragment(const uint8_t* bytes, int length);
    int outputSize() const;
    // Writes the output; answers its bytes.
    int writeOutput(uint8_t* destination) const;
    // Fills payload (and for keepExtension the header buffer with the RTP
    // header extension) from a whole RTP packet; false when the packet holds
    // no payload.
    bool takePacket(const uint8_t* packet, int length, bool keepExtension);
};

// Nodes come in blocks of 16 and are reused from frame to frame; they are
// freed with the list. Used by the one thread of its packer or reassembler.
class CRtpPacketList {
public:
    enum { blockSize = 16 };

    CRtpPacketList();
    CRtpPacketList(const CRtpPacketList&) = delete;
    CRtpPacketList& operator=(const CRtpPacketList&) = delete;

    RtpPacketNode* first() { return m_first; }
    const RtpPacketNode* first() const { return m_first; }
    // The node after this one, adding a block when there is none; null when
    // no block can be allocated.
    RtpPacketNode* nextOf(RtpPacketNode* node);

private:
    std::vector<std::unique_ptr<RtpPacketNode[]>> m_blocks;
    RtpPacketNode* m_first;
};

// Total output of count nodes from first on, and the bytes written.
int rtpOutputSize(const RtpPacketNode* first, int count);
int rtpWriteOutput(const RtpPacketNode* first, int count, uint8_t* destination);

} // namespace StreamSvr
} // namespace Orvik
