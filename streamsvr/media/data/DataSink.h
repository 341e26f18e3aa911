// The receiver half of a media session: takes every media packet of the
// session's tracks, converts it into each packet type a caller attached and
// hands the results to the caller's data procedures; keeps the reception
// statistics of RTP tracks for the receiver reports.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/Infra3/Function.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/media/transformat/Transformat.h"
#include "streamsvr/protocol/RtcpParser.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

class IMediaAdapter;

// putPacket on the transport's reactor thread, getTrackInfo and
// getReceiverInfo on the RTCP timer's thread, the rest on the session's
// thread. m_lock guards the tables and statistics and is held while the data
// procedures run, so a procedure must not call back into the same sink.
class CDataSink {
public:
    // (media index, frame).
    typedef Infra::TFunction2<void, int, CMediaFrame&> DataProc;
    enum { trackCount = 8 };

    CDataSink();

    // The first call only; later ones answer 0 and change nothing.
    int init(int srcPacketType, const SdpInfo* sdp, const TransformatCreateProc& createProc, bool needRtcp);
    int attach(int dstPacketType, const DataProc& proc);
    int detach(int dstPacketType);
    int putPacket(int mediaIndex, CMediaFrame& frame);
    // A: lost since the last read (reset here), B: lost in total; the highest
    // sequence number and the sender's SSRC.
    int getTrackInfo(int mediaIndex, TrackInfo& out);
    // The fields of a reception report block (RFC 3550); starts the next
    // report interval.
    int getReceiverInfo(int mediaIndex, CRtcpParser::ReceiverInfo& out);
    // -1 until an RTP packet of the track was seen.
    int getSenderSsrc(int mediaIndex, uint32_t& ssrc);
    // Option 0: the sum-verify switch of transformats created afterwards.
    int setOption(int option, const int32_t* value, int length);
    int setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter);
    // Tears the sink down and deletes it.
    void stop();

private:
    // RFC 3550 A.1 and A.3, without probation.
    // Counting each jump of the sequence less one as lost counted a reordered packet as lost and never took it back.
    struct Reception {
        bool seen = false;
        uint32_t ssrc = 0;
        uint16_t maxSequence = 0;
        uint32_t cycles = 0;
        uint32_t baseSequence = 0;
        uint32_t received = 0;
        uint32_t expectedPrior = 0;
        uint32_t receivedPrior = 0;
        int64_t lostAtRead = 0;

        void update(uint16_t sequence, uint32_t source);
        uint32_t extendedMax() const { return cycles + maxSequence; }
        int64_t lost() const;
    };
    struct Entry {
        ITransformat* transformat;
        DataProc proc;
    };

    ~CDataSink();
    CDataSink(const CDataSink&) = delete;
    CDataSink& operator=(const CDataSink&) = delete;

    // 0 with the transformat (null: frames pass unchanged), or -1.
    int createTransformat(int src, int dst, ITransformat*& out);
    void countLoss(int mediaIndex, const CMediaFrame& frame);
    static bool validTrack(int mediaIndex) { return mediaIndex >= 0 && mediaIndex < trackCount; }

    int32_t m_src_packet_type;
    SdpInfo m_sdp;
    std::mutex m_lock;
    TransformatCreateProc m_create_proc;
    bool m_need_rtcp;
    bool m_initialized;
    int32_t m_sum_verify;
    std::list<std::pair<int, DataProc>> m_pending;
    std::map<int, Entry> m_procs;
    Reception m_reception[trackCount];
    std::shared_ptr<IMediaAdapter> m_adapter;
};

} // namespace StreamSvr
} // namespace Orvik
