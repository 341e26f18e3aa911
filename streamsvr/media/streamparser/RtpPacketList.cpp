/*
 * Keeps the packets of a frame as a linked list of reusable nodes, each describing its output as a
 * header, a prefix, fragments and data, written in that order. Cutters and assemblers fill the
 * nodes, then rtpOutputSize tells how large a buffer rtpWriteOutput needs for the same nodes. The
 * list grows by whole blocks when its end is passed.
 */
#include "streamsvr/media/streamparser/RtpPacketList.h"

#include <cstring>
#include <new>

namespace Orvik {
namespace StreamSvr {

// Leaves the received payload and the link to the next node alone, so an assembler can clear the
// output and still read the packet.
void RtpPacketNode::clearOutput()
{
    headerLength = 0;
    prefixLength = 0;
    fragments.clear();
    data = nullptr;
    dataLength = 0;
}

void RtpPacketNode::setPrefix(const uint8_t* bytes, int length)
{
    memcpy(prefix, bytes, static_cast<size_t>(length));
    prefixLength = length;
}

void RtpPacketNode::addFragment(const uint8_t* bytes, int length)
{
    // Grows in steps of four. Clearing a vector keeps its capacity, so a reused node seldom
    // allocates again.
    if (fragments.size() == fragments.capacity()) {
        fragments.reserve(fragments.size() + 4);
    }
    fragments.push_back(RtpPiece { bytes, length });
}

int RtpPacketNode::outputSize() const
{
    int size = headerLength + prefixLength + dataLength;
    for (const RtpPiece& piece : fragments) {
        size += piece.length;
    }
    return size;
}

int RtpPacketNode::writeOutput(uint8_t* destination) const
{
    uint8_t* at = destination;
    auto put = [&at](const uint8_t* bytes, int length) {
        // Empty parts are skipped because their pointer may be null, as data is after clearOutput.
        if (length > 0) {
            memcpy(at, bytes, static_cast<size_t>(length));
            at += length;
        }
    };
    put(header, headerLength);
    put(prefix, prefixLength);
    for (const RtpPiece& piece : fragments) {
        put(piece.data, piece.length);
    }
    put(data, dataLength);
    return static_cast<int>(at - destination);
}

bool RtpPacketNode::takePacket(const uint8_t* packet, int length, bool keepExtension)
{
    clearOutput();
    payload = nullptr;
    payloadLength = 0;
    if (length <= 12) {
        return false;
    }
    int headerSize = 12 + 4 * (packet[0] & 0x0F);
    bool extension = (packet[0] & 0x10) != 0;
    if (extension) {
        if (headerSize + 4 > length) {
            return false;
        }
        // The extension's length field counts 32-bit words after its own 4-byte head, so a value
        // of 5 means 24 bytes. One too large for the header buffer is not kept, but the packet's
        // payload is still taken.
        int extensionSize = 4 + 4 * (packet[headerSize + 2] << 8 | packet[headerSize + 3]);
        if (keepExtension && headerSize + extensionSize <= length && extensionSize <= headerCapacity) {
            memcpy(header, packet + 12, static_cast<size_t>(extensionSize));
            headerLength = extensionSize;
        }
        headerSize += extensionSize;
    }
    // The last byte of a padded packet counts the padding, itself included. A packet of 100 bytes
    // with a 12-byte header and 4 of padding has a payload of 84.
    int padding = (packet[0] & 0x20) != 0 ? packet[length - 1] : 0;
    if (headerSize + padding >= length) {
        // An extension may have been copied by now, and a refused packet must not leave it in the
        // output.
        headerLength = 0;
        return false;
    }
    payload = packet + headerSize;
    payloadLength = length - headerSize - padding;
    return true;
}

CRtpPacketList::CRtpPacketList()
    : m_first(nullptr)
{
    // A temporary node in front of the list lets nextOf allocate the first block as it does any
    // later one. If that fails, m_first stays null and the first request for a node fails.
    RtpPacketNode anchor = {};
    m_first = nextOf(&anchor);
}

RtpPacketNode* CRtpPacketList::nextOf(RtpPacketNode* node)
{
    if (node->next != nullptr) {
        return node->next;
    }
    std::unique_ptr<RtpPacketNode[]> block(new (std::nothrow) RtpPacketNode[blockSize]());
    if (!block) {
        return nullptr;
    }
    // The last node's link stays null, which is what makes nextOf add another block there. Blocks
    // never move once allocated, so pointers to nodes hold while the list grows.
    for (int i = 0; i + 1 < blockSize; ++i) {
        block[i].next = &block[i + 1];
    }
    node->next = block.get();
    m_blocks.push_back(std::move(block));
    return node->next;
}

int rtpOutputSize(const RtpPacketNode* first, int count)
{
    int size = 0;
    // The count bounds the walk, since nodes behind the frame's last packet may still describe an
    // earlier frame.
    for (const RtpPacketNode* node = first; node != nullptr && count > 0; node = node->next, --count) {
        size += node->outputSize();
    }
    return size;
}

int rtpWriteOutput(const RtpPacketNode* first, int count, uint8_t* destination)
{
    int written = 0;
    for (const RtpPacketNode* node = first; node != nullptr && count > 0; node = node->next, --count) {
        written += node->writeOutput(destination + written);
    }
    return written;
}

} // namespace StreamSvr
} // namespace Orvik
