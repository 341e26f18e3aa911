/*
 * Takes packets of one source type and passes them, converted where needed, to a callback for each
 * attached destination type. Destinations attached before init wait in a pending list, and init
 * builds their converters; later ones are built at once. putPacket then feeds each converter and,
 * when RTCP is wanted, counts sequence numbers per track for the loss reports. One mutex guards
 * this state, and callbacks run while it is held, so they must not call back into the sink's
 * locking methods. stop releases the converters and deletes the object.
 */
#include "streamsvr/media/data/DataSink.h"

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentFactory.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// Bytes before an RTP packet interleaved in a TCP stream ('$', a channel, a 16-bit length), and
// the fixed part of the RTP header.
enum { interleaveHeader = 4, rtpHeader = 12 };

// Network byte order, high byte first: 01 02 gives 258. The caller has to make sure both bytes are
// there.
uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

uint32_t get32(const uint8_t* at)
{
    // Without the casts the bytes would be shifted as int, and a first byte of 0x80 or more would
    // overflow into the sign.
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8
        | at[3];
}

// The pairs the component serves.
bool componentPair(int src, int dst)
{
    return (src == transformatRtp && dst == transformatVX) || (src == transformatVX && dst == transformatRtp)
        || (src == transformatVXInterleaved && dst == transformatRtp)
        || (src == transformatRtpVX && dst == transformatVX);
}

} // namespace

// Keeps the highest sequence number across 16-bit wraps and counts what arrived. A new source
// starts afresh, including the marks left by earlier reports, so losses of two sources are not
// mixed.
void CDataSink::Reception::update(uint16_t sequence, uint32_t source)
{
    if (!seen || source != ssrc) {
        *this = Reception();
        seen = true;
        ssrc = source;
        maxSequence = sequence;
        baseSequence = sequence;
        received = 1;
        return;
    }
    // The 16-bit difference tells forward from backward: 1 to 0x7FFF is ahead. From 65534 to 2 it
    // is 4, so 2 is newer, and being the smaller number it adds a wrap to cycles. Duplicates and
    // late packets leave the maximum alone but still count as received.
    uint16_t delta = static_cast<uint16_t>(sequence - maxSequence);
    if (delta != 0 && delta < 0x8000) {
        if (sequence < maxSequence) {
            cycles += 0x10000;
        }
        maxSequence = sequence;
    }
    ++received;
}

// Signed because duplicates can make it negative. With a base of 100, an extended maximum of 109
// and 8 packets received, 10 were expected and 2 are lost; with 12 received the result is -2.
int64_t CDataSink::Reception::lost() const
{
    if (!seen) {
        return 0;
    }
    int64_t expected = static_cast<int64_t>(extendedMax()) - baseSequence + 1;
    return expected - received;
}

CDataSink::CDataSink()
    : m_src_packet_type(0)
    , m_need_rtcp(false)
    , m_initialized(false)
    , m_sum_verify(0)
{
    STREAMSVR_LOG(this, Debug, "create data sink,m_src_packet_type=%d \n", m_src_packet_type);
}

CDataSink::~CDataSink() { STREAMSVR_LOG(this, Debug, "destroy data sink \n"); }

// A return of 0 with out null means that source and destination are the same type and no
// conversion is needed; putPacket relies on this. Pairs of componentPair are built by the
// component, others by m_create_proc. Both init and attach call this with m_lock held.
int CDataSink::createTransformat(int src, int dst, ITransformat*& out)
{
    out = nullptr;
    STREAMSVR_LOG(this, Debug, "get transformat, srcpktType=%d, dstpktType=%d \n", src, dst);
    if (src == dst) {
        return 0;
    }
    STREAMSVR_LOG(this, Debug, "transformat create proc=%d\n", m_create_proc.empty() ? 0 : 1);
    if (componentPair(src, dst)) {
        STREAMSVR_LOG(this, Debug, "createTransformat %d:%d \n", src, dst);
        initStreamSvrParseCreaterComponent();
        Component::TComPtr<IStreamParseCreater> creater = Component::createComponentObject<IStreamParseCreater>(
            Component::localClassId, Component::emptyServerInfo);
        if (creater.get() == nullptr) {
            STREAMSVR_LOG(this, Error,
                "<srcPacketType:%d, dstPacketType:%d> createComponentObject<IStreamParseCreater>  failed!\n", src, dst);
            return -1;
        }
        ITransformat* created = creater->createTransformat(src, dst);
        if (created == nullptr) {
            STREAMSVR_LOG(this, Error, "get transformat failed for src(%d), dst(%d)\n", src, dst);
            return -1;
        }
        created->setOption("setOptimizingForSumVerify", &m_sum_verify, sizeof(m_sum_verify));
        if (m_adapter) {
            created->setMediaAdapter(m_adapter);
        }
        // The converter is not yet owned by any entry here, so on failure it has to be released on
        // the spot.
        if (created->setParameter(&m_sdp) < 0) {
            STREAMSVR_LOG(this, Error, "data sink transformat  set param failed!\n");
            created->release();
            return -1;
        }
        out = created;
        return 0;
    }
    if (!m_create_proc.empty()) {
        STREAMSVR_LOG(this, Debug, "get transformat, srcpktType=%d, dstpktType=%d\n", src, dst);
        out = m_create_proc(src, dst);
    }
    // Reached with out still null when there is no create proc, or when it returned nothing.
    if (out == nullptr) {
        STREAMSVR_LOG(this, Error, "data sink get transformat failed!m_src_packet_type=%d, dstPkttype=%d\n", src, dst);
        return -1;
    }
    return 0;
}

// A second call after success returns 0 and ignores its arguments. A null sdp stands for an empty
// SdpInfo.
int CDataSink::init(int srcPacketType, const SdpInfo* sdp, const TransformatCreateProc& createProc, bool needRtcp)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_initialized) {
        STREAMSVR_LOG(this, Debug, "data sink has been initializated already. \n");
        return 0;
    }
    // These members have to be set before the loop, because createTransformat reads m_sdp and
    // m_create_proc.
    m_src_packet_type = srcPacketType;
    m_sdp = sdp != nullptr ? *sdp : SdpInfo();
    m_create_proc = createProc;
    m_need_rtcp = needRtcp;
    STREAMSVR_LOG(this, Info, "datasink init, src_type=%d, transformatCreateProc=%d\n", srcPacketType,
        createProc.empty() ? 0 : 1);
    for (const std::pair<int, DataProc>& pending : m_pending) {
        STREAMSVR_LOG(
            this, Info, "attach with src_packet_type %d and dst_packet_type %d \n", m_src_packet_type, pending.first);
        ITransformat* transformat = nullptr;
        if (createTransformat(m_src_packet_type, pending.first, transformat) < 0) {
            STREAMSVR_LOG(
                this, Error, "get_transformat %d to %d for m_stream_sink failed. \n", m_src_packet_type, pending.first);
            return -1;
        }
        m_procs[pending.first] = Entry { transformat, pending.second };
    }
    // Set last, so putPacket refuses packets until every pending destination has its entry.
    m_initialized = true;
    return 0;
}

// Before init the source type is unknown, so only the type and callback are stored. Either way a
// destination type can be attached once, and a second attempt returns -1.
int CDataSink::attach(int dstPacketType, const DataProc& proc)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_initialized) {
        if (m_procs.count(dstPacketType) != 0) {
            STREAMSVR_LOG(this, Error, "data sink has attached to this packettype:%d\n", dstPacketType);
            return -1;
        }
        STREAMSVR_LOG(
            this, Info, "attach with src_packet_type %d and dst_packet_type %d \n", m_src_packet_type, dstPacketType);
        ITransformat* transformat = nullptr;
        if (createTransformat(m_src_packet_type, dstPacketType, transformat) < 0) {
            STREAMSVR_LOG(
                this, Error, "get_transformat %d to %d for m_stream_sink failed. \n", m_src_packet_type, dstPacketType);
            return -1;
        }
        m_procs[dstPacketType] = Entry { transformat, proc };
        return 0;
    }
    for (const std::pair<int, DataProc>& pending : m_pending) {
        if (pending.first == dstPacketType) {
            STREAMSVR_LOG(this, Error, "data sink has attached to this packettype:%d\n", dstPacketType);
            return -1;
        }
    }
    m_pending.emplace_back(dstPacketType, proc);
    STREAMSVR_LOG(this, Info, "data sink not initialized, store dst_packet_type %d \n", dstPacketType);
    return 0;
}

int CDataSink::detach(int dstPacketType)
{
    std::lock_guard<std::mutex> guard(m_lock);
    STREAMSVR_LOG(this, Info, "detach packet_type %d \n", dstPacketType);
    auto entry = m_procs.find(dstPacketType);
    if (entry == m_procs.end()) {
        STREAMSVR_LOG(this, Error, "data sink has no this type %d transformat object!\n", dstPacketType);
        return -1;
    }
    // Pass-through entries have no converter. The others must be released before the erase drops
    // the pointer.
    if (entry->second.transformat != nullptr) {
        entry->second.transformat->release();
    }
    m_procs.erase(entry);
    return 0;
}

// Packets are refused before init and for an invalid track, since mediaIndex also selects the
// entry in m_reception.
int CDataSink::putPacket(int mediaIndex, CMediaFrame& frame)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialized) {
        STREAMSVR_LOG(this, Error, "data sink has not been initilized!\n");
        return -1;
    }
    if (!validTrack(mediaIndex)) {
        STREAMSVR_LOG(this, Error, "invalid media index:%d\n", mediaIndex);
        return -1;
    }
    for (auto& entry : m_procs) {
        ITransformat* transformat = entry.second.transformat;
        // Same type on both sides: the callback gets the caller's own frame object.
        if (transformat == nullptr) {
            entry.second.proc(mediaIndex, frame);
            continue;
        }
        // Any result other than 1 means there is no output to fetch for this destination, and the
        // others still get the packet.
        if (transformat->inputData(mediaIndex, frame) != 1) {
            continue;
        }
        CMediaFrame out;
        // One input may yield several frames, so output is drained until getOutput returns
        // non-zero.
        while (transformat->getOutput(mediaIndex, out) == 0) {
            entry.second.proc(mediaIndex, out);
        }
    }
    if (m_need_rtcp) {
        countLoss(mediaIndex, frame);
    }
    return 0;
}

// Reads sequence number and SSRC from the incoming frame, which is either a run of interleaved
// packets or one bare RTP packet. The two cannot be confused: '$' is 0x24 with top bits 00, while
// RTP version 2 has top bits 10.
void CDataSink::countLoss(int mediaIndex, const CMediaFrame& frame)
{
    const uint8_t* data = frame.getBuffer();
    size_t size = frame.size();
    if (data == nullptr) {
        return;
    }
    Reception& reception = m_reception[mediaIndex];
    if (size > 0 && data[0] == '$') {
        size_t at = 0;
        // at never passes size, because a packet reaching beyond the end stops the loop, so the
        // unsigned subtraction cannot wrap.
        while (size - at > interleaveHeader + rtpHeader) {
            const uint8_t* packet = data + at;
            size_t length = get16(packet + 2);
            // A packet cut off by the buffer's end ends the walk.
            if (length > size - at - interleaveHeader) {
                break;
            }
            if (length >= rtpHeader && packet[interleaveHeader] >> 6 == 2) {
                // Offsets 6 and 12 are the RTP offsets 2 and 8 moved by the four bytes in front.
                reception.update(get16(packet + 6), get32(packet + 12));
            }
            // The length leaves out its own four-byte header. Adding that moves the walk on even
            // when the length is 0.
            at += interleaveHeader + length;
        }
    } else if (size >= rtpHeader && data[0] >> 6 == 2) {
        reception.update(get16(data + 2), get32(data + 8));
    }
}

// Each call moves the mark for the next: with 5 lost at the first read and 8 at the second, the
// second gives valueA 3 and valueB 8. The mark is separate from those of getReceiverInfo, so the
// two do not disturb each other.
int CDataSink::getTrackInfo(int mediaIndex, TrackInfo& out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_need_rtcp || !validTrack(mediaIndex)) {
        STREAMSVR_LOG(this, Error, "invalid use of data sink's get track info!\n");
        return -1;
    }
    Reception& reception = m_reception[mediaIndex];
    int64_t lost = reception.lost();
    out = TrackInfo();
    out.ssrc = reception.ssrc;
    out.sequence = reception.maxSequence;
    out.valueA = static_cast<int32_t>(lost - reception.lostAtRead);
    out.valueB = static_cast<int32_t>(lost);
    reception.lostAtRead = lost;
    return 0;
}

// Builds the figures of an RTCP reception report and starts a new interval. Before any packet has
// been counted it returns 0 with an empty report.
int CDataSink::getReceiverInfo(int mediaIndex, CRtcpParser::ReceiverInfo& out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_need_rtcp || !validTrack(mediaIndex)) {
        STREAMSVR_LOG(this, Error, "invalid use of data sink's get track info!\n");
        return -1;
    }
    Reception& reception = m_reception[mediaIndex];
    out = CRtcpParser::ReceiverInfo();
    if (!reception.seen) {
        return 0;
    }
    uint32_t expected = reception.extendedMax() - reception.baseSequence + 1;
    uint32_t expectedInterval = expected - reception.expectedPrior;
    uint32_t receivedInterval = reception.received - reception.receivedPrior;
    reception.expectedPrior = expected;
    reception.receivedPrior = reception.received;
    int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
    out.sourceSsrc = reception.ssrc;
    // A fraction of 256: with 100 expected and 95 received in the interval, (5 << 8) / 100 gives
    // 12. More packets than expected, through duplicates, give 0.
    out.fractionLost = expectedInterval == 0 || lostInterval <= 0
        ? 0
        : static_cast<uint32_t>((lostInterval << 8) / expectedInterval);
    // A signed 24-bit count, clamped.
    int64_t lost = reception.lost();
    lost = lost > 0x7fffff ? 0x7fffff : (lost < -0x800000 ? -0x800000 : lost);
    // Keeps the low 24 bits in two's complement, so -2 becomes 0xfffffe.
    out.cumulativeLost = static_cast<uint32_t>(lost) & 0xffffff;
    out.highestSequence = reception.extendedMax();
    return 0;
}

// Packets are counted only when init asked for RTCP, so without it, or before the first packet,
// this returns -1 and leaves ssrc alone.
int CDataSink::getSenderSsrc(int mediaIndex, uint32_t& ssrc)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!validTrack(mediaIndex) || !m_reception[mediaIndex].seen) {
        return -1;
    }
    ssrc = m_reception[mediaIndex].ssrc;
    return 0;
}

// Only option 0 exists. Its value is handed to component converters when they are created.
int CDataSink::setOption(int option, const int32_t* value, int length)
{
    if (value == nullptr || length <= 0 || option != 0) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_sum_verify = *value;
    return 0;
}

// An adapter can be set once. Converters already in place get it here; component converters built
// later get it in createTransformat.
int CDataSink::setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_adapter) {
        STREAMSVR_LOG(this, Error, "media adapter existed\n");
        return -1;
    }
    m_adapter = adapter;
    for (auto& entry : m_procs) {
        if (entry.second.transformat != nullptr) {
            entry.second.transformat->setMediaAdapter(adapter);
        }
    }
    return 0;
}

// The object must have been created with new, and nobody may use it or wait for its lock once this
// is called. The destructor releases no converters, so they are released here.
void CDataSink::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        STREAMSVR_LOG(this, Info, "data sink proc map size: %d\n", static_cast<int>(m_procs.size()));
        for (auto& entry : m_procs) {
            if (entry.second.transformat != nullptr) {
                entry.second.transformat->release();
            }
        }
        m_procs.clear();
        STREAMSVR_LOG(this, Info, "data sink proc num: %d\n", static_cast<int>(m_procs.size()));
    }
    // Stands outside the block above so that the guard has unlocked m_lock before the mutex is
    // destroyed with the object.
    delete this;
}

} // namespace StreamSvr
} // namespace Orvik
