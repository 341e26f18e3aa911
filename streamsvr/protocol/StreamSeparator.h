// Stream separators: cut the byte stream of an RTSP connection into RTSP
// text messages and interleaved packets. The transport asks where to read
// (GetBuffer), reads, and hands the count to separate, which cuts every
// complete record of the window; getPackets gives the records of that pass.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Memory/Packet.h"
#include "base/Memory/SharedPtr.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

// One record: a text message (channel -1) or an interleaved packet.
struct SeparatedPacket {
    CMediaFrame frame;
    int32_t channel = -1;
    int32_t length = 0;
};

// Entered only from the owning transport's receive handler, under the
// transport's lock; no lock of its own.
class IStreamSeparator {
public:
    enum {
        windowSize = 32768,
        // The largest frame or packet a peer may announce on the media road.
        maxFrameSize = 16 * 1024 * 1024,
    };

    // Receive state, shared so that a successor separator can take it over.
    struct SeparatorStatus {
        SeparatorStatus();

        uint8_t* m_buf;
        Memory::CPacket m_buf_packet;
        // Unread bytes in the window (copying modes); the write position
        // (user-buffer mode).
        int32_t m_recv_len;
        std::vector<SeparatedPacket> m_packets;
        int32_t m_packet_max;
        int32_t m_packet_num;
        // A packet whose bytes are still arriving (copying modes).
        SeparatedPacket m_pending;
        // Bytes of a dropped packet still to be skipped (copying mode).
        int32_t m_skip_len;
        int32_t m_buf_len;
        int32_t m_read_pos;
        int32_t m_release_pos;
        // User-buffer mode: the release word of each channel's frames; it
        // mirrors m_release_pos until that channel's consumer writes it.
        std::array<int32_t, 256> m_channel_release;
    };
    typedef Memory::TSharedPtr<SeparatorStatus> StatusPtr;

    IStreamSeparator();
    virtual ~IStreamSeparator();
    IStreamSeparator(const IStreamSeparator&) = delete;
    IStreamSeparator& operator=(const IStreamSeparator&) = delete;

    // Consumes the n bytes just written at the last GetBuffer pointer; the
    // number of records of the pass, or -1 on a broken stream.
    virtual int separate(int n) = 0;
    virtual uint8_t* GetBuffer(int& length);
    virtual void setUserBufferMode(int on);

    // Valid until the next separate.
    SeparatedPacket* getPackets(int& count);
    // Takes over the given status; only the bytes not yet cut stay unread.
    int setStatus(const StatusPtr& status);
    StatusPtr getStatus() const { return m_status; }

protected:
    enum CutResult { cutDone, cutIncomplete, cutNoHeaderEnd, cutBroken, cutNoMessage };

    // Cuts the text message at data (u bytes) and stores it as the next
    // record of the pass; total gets its length. cutNoMessage when no message
    // starts there, cutNoHeaderEnd when its header has not ended yet,
    // cutIncomplete when the bytes are too few to tell or the body has not
    // come whole, cutBroken for a refused length or a failed allocation.
    // countGrowth: a growth of the record array is an error line with the
    // record count (user-buffer mode).
    CutResult cutMessage(const uint8_t* data, int u, int& total, bool countGrowth = false);
    // 1 when data starts with a message prefix, 0 when not, -1 when the u
    // bytes are too few to tell.
    static int isMessage(const uint8_t* data, int u);
    // Moves record in as the next record of the pass, growing the array; a
    // growth logs the new size, or with countGrowth the record count as an
    // error.
    void storeRecord(SeparatedPacket& record, bool countGrowth = false);
    // Drops the frames of the previous pass.
    void releasePackets();
    // Moves the unread bytes at data to the window start.
    void compact(const uint8_t* data, int u);
    // Bytes to skip at data (u bytes) up to a possible record start; the
    // last 16 bytes are left for the next look.
    static int skipLength(const uint8_t* data, int u);

    StatusPtr m_status;
};

// A short, escaped excerpt of received bytes for a log line, with the value
// of any Authorization header masked.
std::string logExcerpt(const uint8_t* data, int len);

} // namespace StreamSvr
} // namespace Orvik
