/*
 * Takes each source frame through input(), converts it with the transformat if there is one, and
 * drains all resulting frames into deliver(). That sends them to the shared media buffer once a
 * sender has attached, and to the data procedures otherwise. With a transformat, frames are
 * dropped until setParameter() has been called. Without one, frames go straight to the procedures,
 * and the setters simply answer 0.
 */
#include "streamsvr/media/transformat/TransformatChannel.h"

#include <algorithm>
#include <random>

#include "net/NetFramework/MediaBuffer.h"
#include "net/NetFramework/MediaStreamSender.h"
#include "streamsvr/media/transformat/Transformat.h"
#include "streamsvr/util/FrameState.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// The private interleave header that leads a frame's packets.
const int prefixLength = 6;

// The media buffer's send level: key frames first.
int levelOf(int frameType) { return frameType == 'I' || frameType == 'J' || frameType == 1 ? 1 : 10; }

} // namespace

CTransformatChannel* CTransformatChannel::create(ITransformat* transformat)
{
    STREAMSVR_LOG(nullptr, Debug, "create transformat channel , ITransformat=%p \n", static_cast<void*>(transformat));
    return new CTransformatChannel(transformat);
}

CTransformatChannel::CTransformatChannel(ITransformat* transformat)
    : m_transformat(transformat)
    , m_procs(procCapacity)
    , m_attach_count(0)
    , m_media_buffer(nullptr)
    , m_parameter_set(false)
{
    // These start values are handed out by getTrackInfo() when there is no transformat. All three
    // come from one draw: r = 128163 gives timestamp 128163, SSRC 62627 (the low 16 bits) and
    // sequence 627 (that modulo 1000).
    std::mt19937 random(std::random_device {}());
    for (TrackInfo& track : m_track_info) {
        uint32_t r = random();
        track.rtpTimestamp = static_cast<int32_t>(r);
        track.ssrc = r & 0xFFFF;
        track.sequence = static_cast<uint16_t>((r & 0xFFFF) % 1000);
    }
}

CTransformatChannel::~CTransformatChannel()
{
    delete m_media_buffer;
    STREAMSVR_LOG(this, Info, "destroy transformat channel , ITransformat=%p \n", static_cast<void*>(m_transformat));
}

void CTransformatChannel::destroy()
{
    STREAMSVR_LOG(this, Info, "transformat channel destroy, this:%p!\n", static_cast<void*>(this));
    // The channel owns the transformat, and its destructor does not release it, so this must
    // happen before the delete.
    if (m_transformat != nullptr) {
        m_transformat->release();
        m_transformat = nullptr;
    }
    delete this;
}

int CTransformatChannel::attach(const DataProc& proc, NetFramework::CMediaStreamSender* sender)
{
    if (sender != nullptr) {
        std::lock_guard<std::mutex> guard(m_lock);
        // A sender may join only once; a second attach returns -1 and leaves the count alone.
        if (std::find(m_senders.begin(), m_senders.end(), sender) != m_senders.end()) {
            return -1;
        }
        if (m_media_buffer == nullptr) {
            m_media_buffer = new NetFramework::CMediaBuffer();
        }
        m_media_buffer->add_sender(sender);
        m_senders.push_back(sender);
        return ++m_attach_count;
    }
    int ret = m_procs.attach(proc, ProcList<DataProc>::modeFirstFree);
    if (ret < 0) {
        STREAMSVR_LOG(this, Error, "transformat channel attach failed!\n");
        return -1;
    }
    // m_procs locks itself, so m_lock is taken only now, for the count, and is not held while the
    // list works.
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_attach_count;
    return ret;
}

int CTransformatChannel::detach(const DataProc& proc, NetFramework::CMediaStreamSender* sender)
{
    if (sender != nullptr) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = std::find(m_senders.begin(), m_senders.end(), sender);
        if (found == m_senders.end()) {
            return -1;
        }
        // The buffer stays even when its last sender leaves; only the destructor deletes it.
        // deliver() relies on this, as it uses the pointer after giving up m_lock.
        m_media_buffer->del_sender(sender);
        m_senders.erase(found);
        return --m_attach_count;
    }
    int ret = m_procs.detach(proc, true);
    if (ret < 0) {
        STREAMSVR_LOG(this, Error, "transformat channel detach failed! ret=%d \n", ret);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    --m_attach_count;
    return ret;
}

int32_t CTransformatChannel::getAttachCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_attach_count;
}

int CTransformatChannel::input(int mediaIndex, CMediaFrame& frame)
{
    // Saved before the conversion, because inputData() gets the frame by non-const reference and
    // the outputs must carry the values it arrived with.
    int type = frame.getType();
    int level = frame.getLevel();
    int64_t time = frame.getTimestamp();
    CMediaFrame out(frame);
    if (m_transformat == nullptr) {
        out.setType(type);
        out.setLevel(level);
        m_procs.invoke(mediaIndex, out);
        return 0;
    }
    if (!m_parameter_set) {
        return 0;
    }
    int ret = m_transformat->inputData(mediaIndex, frame);
    if (ret != 1) {
        return ret;
    }
    // One input can yield several outputs, or none if the parser gave nothing valid. Each gets the
    // type, level and time of the input frame; with the lost-frame flag on, also its timestamps 1
    // to 5 and its sequence.
    while (m_transformat->getOutput(mediaIndex, out) == 0) {
        out.setType(type);
        out.setLevel(level);
        out.setTimestamp(time);
        if (getHandleLostFrameFlag()) {
            for (int index = 1; index <= 5; ++index) {
                out.setTimestamp(frame.getTimestamp(index), index);
            }
            out.setSequence(frame.getSequence());
        }
        deliver(mediaIndex, out);
    }
    return ret;
}

void CTransformatChannel::deliver(int mediaIndex, CMediaFrame& out)
{
    // The lock covers just the pointer copy, so attach() and detach() are not held up while the
    // output is delivered.
    NetFramework::CMediaBuffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        buffer = m_media_buffer;
    }
    if (buffer == nullptr) {
        m_procs.invoke(mediaIndex, out);
        return;
    }
    // The media index fills the bits from 24 up and the send level the low ones: index 1 gives
    // 0x01000001 for an 'I' frame and 0x0100000A for a 'P' frame.
    int key = mediaIndex << 24 | levelOf(out.getType());
    Stream::CMediaFrame prefix = out.getPrefixPacket();
    // The prefix has to be queued before its frame, under the same key, because it leads the
    // frame's packets. A frame without one is queued alone.
    if (prefix.valid()) {
        buffer->put_packet(new CMediaFrame(prefix), prefixLength, false, key);
    }
    buffer->put_packet(new CMediaFrame(out), static_cast<int>(out.size()), true, key);
}

int CTransformatChannel::setParameter(const SdpInfo* sdp)
{
    m_parameter_set = true;
    return m_transformat != nullptr ? m_transformat->setParameter(sdp) : 0;
}

int CTransformatChannel::setTrackId(int trackId, int channel)
{
    return m_transformat != nullptr ? m_transformat->setTrackId(trackId, channel) : 0;
}

int CTransformatChannel::applyTrackParam(int trackId)
{
    return m_transformat != nullptr ? m_transformat->applyTrackParam(trackId) : 0;
}

int CTransformatChannel::setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter)
{
    return m_transformat != nullptr ? m_transformat->setMediaAdapter(adapter) : 0;
}

int CTransformatChannel::getTrackInfo(TrackInfo& out, int trackId)
{
    if (m_transformat != nullptr) {
        return m_transformat->getTrackInfo(trackId, out);
    }
    // Only the channel's own records are range checked here. Just three fields of out are written;
    // the others keep what the caller had in them.
    if (trackId < 0 || trackId >= ITransformat::trackCount) {
        STREAMSVR_LOG(this, Error, "invalid trackId:%d\n", trackId);
        return -1;
    }
    out.rtpTimestamp = m_track_info[trackId].rtpTimestamp;
    out.ssrc = m_track_info[trackId].ssrc;
    out.sequence = m_track_info[trackId].sequence;
    return 0;
}

} // namespace StreamSvr
} // namespace Orvik
