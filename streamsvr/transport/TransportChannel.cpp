/*
 * Carries RTSP commands and interleaved media over one stream transport. Received data enters at
 * onData, which splits it by channel number: -1 goes to the command callback, other channels go to
 * the media callback, through the media adapter when one is set, and an invalid frame signals
 * failure. Outgoing media goes from sendMedia through the adapter to deliver, which either queues
 * it with the strategy, whose callback onSend writes it, or writes it at once in sendDirectly. The
 * socket must be set before the separator, and a callback before the separator too, because
 * setStreamSeparator is what starts receiving. destroy detaches the strategy and transport before
 * it frees anything.
 */
#include "streamsvr/transport/TransportChannel.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <sys/uio.h>

#include "base/Infra3/SimpleMutex.h"
#include "streamsvr/protocol/StreamSeparator.h"
#include "streamsvr/transport/NAAFramePool.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"
#include "streamsvr/transport/Transport.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"
#include "streamsvr/util/FrameState.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

// The state that the channel's callers, the receive thread and the strategy share. The transport's
// data callback and the strategy's frame callback are bound to this object, not to the channel, so
// both must be detached before the channel's destructor deletes it.
class CTransportChannelIntImpl {
public:
    CTransportChannelIntImpl()
        : transport(nullptr)
        , cmdSet(false)
        , mediaSet(false)
        , excSet(false)
        , adapter(nullptr)
        , strategy(nullptr)
        , bypassStrategy(0)
        , frameState(nullptr)
        , failed(false)
        , failure(0)
    {
    }
    ~CTransportChannelIntImpl() { STREAMSVR_LOG(this, Debug, "CTransportChannelIntImpl destory. \n"); }

    // The transport's data callback. For an invalid frame, channel carries the failure value
    // instead of a channel number.
    void onData(int channel, CMediaFrame& frame);
    // The strategy's frame callback: writes up to wanted bytes from the frame's current offset and
    // answers how many went, or a negative value on failure. The offset is the same on return as
    // on entry.
    int onSend(CTransportStrategy::FramePtr& frame, int wanted, bool last, const NetAutoAdaptor::UserInfo& info);
    // One frame on its channel: to the strategy, or written directly.
    int deliver(CMediaFrame& frame, int channel);
    // Returns only when the prefix and body are written whole, or with -1 on failure; it answers
    // the total number of bytes.
    int sendDirectly(CMediaFrame& frame);

    // Cleared only by destroy, under mutex; the receive and strategy threads
    // read it without.
    std::atomic<CTransport*> transport;
    // Each callback is set once, then its flag (under callbackLock, which
    // only the setters take); the receive thread reads a callback after
    // its flag, and the media callback may come while receiving runs
    // (a SETUP handled on another thread).
    std::atomic<bool> cmdSet;
    std::atomic<bool> mediaSet;
    std::mutex callbackLock;
    // Written under excLock; atomic for the log line that reads it without.
    std::atomic<bool> excSet;
    CTransportChannelInterleave::CommandCallback cmdCallback;
    CTransportChannel::MediaCallback mediaCallback;
    CTransportChannelInterleave::ExceptionCallback excCallback;
    // Set once and used in both directions: onData feeds it received media, sendMedia outgoing
    // media. Null passes frames through unchanged. The channel ends it in destroy.
    IMediaAdapter* adapter;
    // Set once and owned by the channel, which deletes it in destroy. Null means that deliver
    // writes frames directly.
    CTransportStrategy* strategy;
    // Under mutex, with sendMedia.
    CNAAFramePool wrappers;
    // Held through a whole sendMedia, including the waits of a direct write. destroy takes it to
    // remove the transport, so the pointer cannot turn null between mayCarry and the write.
    Infra::CSimpleMutex mutex;
    // Channel number to 1 (may send) or 0 (removed). A missing entry and a 0 count the same in
    // mayCarry.
    std::map<int, int> channels;
    // Channel to media index, for the media adapter; indexLock guards it
    // (the receive thread reads it without mutex).
    std::map<int, int> mediaIndexes;
    std::mutex indexLock;
    int mediaIndexOf(int channel);
    // Nonzero makes deliver write directly even though a strategy is set.
    uint8_t bypassStrategy;
    // Under stateLock, which a send holds while it feeds the state, so that
    // the state's owner may free it once setFrameState has let it go.
    // Re-entrant: the state's lost-frame report calls the session, which
    // may stop its media on this thread.
    CFrameState* frameState;
    std::recursive_mutex stateLock;
    // Guards excSet, excCallback and a failure that came before the
    // exception callback.
    std::mutex excLock;
    // Set by the first failure and not cleared again, so a failure is reported at most once;
    // failure keeps its value for a callback that is set later.
    bool failed;
    int failure;
};

// A channel without a mapping of its own follows the usual pairing of two channels per media: 0
// and 1 give index 0, 2 and 3 give index 1.
int CTransportChannelIntImpl::mediaIndexOf(int channel)
{
    std::lock_guard<std::mutex> guard(indexLock);
    auto entry = mediaIndexes.find(channel);
    return entry == mediaIndexes.end() ? channel / 2 : entry->second;
}

void CTransportChannelIntImpl::onData(int channel, CMediaFrame& frame)
{
    if (!frame.valid()) {
        // The transport's failure signal, whether or not anyone listens yet.
        if (strategy != nullptr) {
            // Comes before the check for an earlier failure, so a repeated signal pauses the
            // strategy again even though it is not reported again.
            strategy->Pause();
            strategy->resetbuffer();
        }
        // Copied under excLock but called after its release: the lock is not re-entrant, and a
        // callback that came back to setExceptionCallback would otherwise deadlock.
        CTransportChannelInterleave::ExceptionCallback callback;
        {
            std::lock_guard<std::mutex> guard(excLock);
            if (failed) {
                return;
            }
            failed = true;
            failure = channel;
            if (excSet) {
                callback = excCallback;
            }
        }
        // Empty both when no callback is set and when an empty one was set. The failure then stays
        // recorded, and receiving is stopped here because no listener can do it.
        if (!callback.empty()) {
            callback(channel);
            return;
        }
        STREAMSVR_LOG(this, Error, "CTransportChannelIntImpl::onData: exception[%d], stopReceive.\n", channel);
        CTransport* current = transport;
        if (current != nullptr) {
            current->stopRecv();
        }
        return;
    }
    // Until the media callback is set, media falls through to the log line at the end and is
    // dropped.
    if (channel != -1 && mediaSet) {
        if (adapter == nullptr) {
            mediaCallback(channel, frame);
            return;
        }
        CMediaFrame input = frame;
        if (frame.getMemoryType() == CMediaFrame::memoryExternal) {
            // The adapter may keep it longer than the separator's buffer lives.
            CMediaFrame copy(frame.size(), CMediaFrame::memoryPacket);
            copy.resize(frame.size());
            std::memcpy(copy.getBuffer(), frame.getBuffer(), frame.size());
            copy.setChannel(frame.getChannel());
            input = copy;
        }
        int mediaIndex = mediaIndexOf(channel);
        // One input may give no output yet, or several frames: the adapter is drained until it
        // answers -1, and each frame is passed on under the channel the input came on.
        if (adapter->inputData(mediaIndex, input) == IMediaAdapter::outputReady) {
            CMediaFrame out;
            while (adapter->getOutput(mediaIndex, out) != -1) {
                mediaCallback(channel, out);
            }
        }
        return;
    }
    // Commands skip the adapter and reach the callback in the transport's own frame.
    if (channel == -1 && cmdSet) {
        cmdCallback(frame);
        return;
    }
    STREAMSVR_LOG(this, Error, "CTransportChannelIntImpl>>> Data Leak. channel=%d,mask[0]=%d, mask[1]=%d, mask[2]=%d\n",
        channel, cmdSet ? 1 : 0, mediaSet ? 1 : 0, excSet ? 1 : 0);
}

// Example: a 4-byte prefix and a 1000-byte body make length 1004. A call with wanted 600 writes 4
// + 596 bytes in one gathered write as kindPiece, since 600 is not the end. Once the strategy has
// moved the offset to 600, a call with wanted 404 writes the rest of the body as kindLastPiece,
// because 600 + 404 reaches 1004.
int CTransportChannelIntImpl::onSend(
    CTransportStrategy::FramePtr& frame, int wanted, bool, const NetAutoAdaptor::UserInfo&)
{
    CTransport* current = transport;
    // After destroy has taken the transport away, a late call answers 0, meaning nothing written,
    // rather than an error.
    if (current == nullptr || !frame) {
        return 0;
    }
    auto* naaFrame = static_cast<CNAAMediaFrameImpl*>(frame.get());
    int length = naaFrame->getLength();
    int result = 0;
    // At most the prefix rest and the body, in one write; only the piece
    // that ends the frame lets waiting commands through.
    while (result < wanted) {
        int slice = naaFrame->getSliceLength();
        if (slice <= 0) {
            break;
        }
        // Adding 0 only reads the current offset.
        int offset = naaFrame->addSentLength(0);
        // The smaller of what the frame has left and what this call may still write, so the write
        // passes neither limit.
        int run = length - offset < wanted - result ? length - offset : wanted - result;
        struct iovec parts[2];
        int count = 0;
        int first = slice < run ? slice : run;
        parts[count].iov_base = const_cast<uint8_t*>(naaFrame->getData());
        parts[count++].iov_len = static_cast<size_t>(first);
        if (run > first) {
            // The slice was the prefix: the body follows from its start.
            parts[count].iov_base = naaFrame->getBody();
            parts[count++].iov_len = static_cast<size_t>(run - first);
        }
        bool ends = offset + run == length;
        int written = current->sendParts(parts, count, ends ? CTransport::kindLastPiece : CTransport::kindPiece);
        if (written < 0) {
            // Takes back what earlier rounds of this call added, so that the offset is where the
            // strategy left it. The error is answered in place of the partial count.
            naaFrame->addSentLength(-result);
            return written;
        }
        naaFrame->addSentLength(written);
        result += written;
        // A short write means the socket takes no more for now. The loop ends instead of waiting,
        // and the caller sees a result below wanted.
        if (written < run) {
            break;
        }
    }
    // Must be read before the offset is moved back below, after which the end of the frame can no
    // longer be seen.
    bool frameEnded = naaFrame->addSentLength(0) == length;
    // The strategy moves the offset itself by the result.
    naaFrame->addSentLength(-result);
    // A frame counts once, with the slice that ends it; a slice written in
    // part is a partly sent frame.
    if (CFrameState::isEnabled() && (frameEnded || result < wanted)) {
        // The pointer is read under the lock and used until the checks are done;
        // setFrameState(nullptr) waits for this, which is what lets the owner free the state
        // afterwards.
        std::lock_guard<std::recursive_mutex> guard(stateLock);
        CFrameState* state = frameState;
        FrameStatInfo record;
        if (state != nullptr && state->updateFrameInfo(&record, naaFrame->getChannel(), 0, naaFrame) == 0) {
            if (result == wanted) {
                state->checkLostPacket(&record);
            } else {
                state->checkSendComplete(&record, result, wanted);
            }
        }
    }
    return result;
}

// Example: a 4-byte prefix and a 100-byte body go out as one 104-byte write. If only 50 bytes are
// taken, the prefix is done and the body offset is 50 - 4 = 46, so the next round writes the
// remaining 54. It runs under the mutex held by sendMedia, so other media senders wait until the
// frame is complete.
int CTransportChannelIntImpl::sendDirectly(CMediaFrame& frame)
{
    CTransport* current = transport;
    Stream::CMediaFrame prefix = frame.getPrefixPacket();
    // A frame without a valid prefix counts as having a prefix of 0 bytes, and only its body is
    // written.
    int p = prefix.valid() ? static_cast<int>(prefix.size()) : 0;
    int b = static_cast<int>(frame.size());
    int sent = 0;
    while (sent < p + b) {
        // The rest of the prefix and the body in one write.
        struct iovec parts[2];
        int count = 0;
        if (sent < p) {
            parts[count].iov_base = prefix.getBuffer() + sent;
            parts[count++].iov_len = static_cast<size_t>(p - sent);
        }
        if (b > 0) {
            int offset = sent > p ? sent - p : 0;
            parts[count].iov_base = frame.getBuffer() + offset;
            parts[count++].iov_len = static_cast<size_t>(b - offset);
        }
        // Both pieces run to the end of the frame, so the kind is the last piece also when a later
        // round writes the rest.
        int written = current->sendParts(parts, count, CTransport::kindLastPiece);
        if (written < 0) {
            STREAMSVR_LOG(this, Error, "send failed\n");
            return -1;
        }
        // Waits up to 10 ms for the socket before trying again, so that a full send buffer does
        // not make the loop spin.
        if (written == 0) {
            current->waitWritable(10);
        }
        sent += written;
    }
    return p + b;
}

// Answers 0 for a frame the strategy took, the byte count for a direct write and -1 on failure, so
// callers should test only for a negative value. Called under mutex, which also guards the wrapper
// pool.
int CTransportChannelIntImpl::deliver(CMediaFrame& frame, int channel)
{
    frame.setChannel(channel);
    if (strategy != nullptr && bypassStrategy == 0) {
        CTransportStrategy::FramePtr wrapped = wrappers.wrap(frame, channel);
        // A refused frame is not sent: the refusal goes back to the sender.
        return strategy->pushFrame(wrapped) < 0 ? -1 : 0;
    }
    return sendDirectly(frame);
}

CTransportChannelInterleave::CTransportChannelInterleave()
    : CTransportChannel(kindInterleave)
    , m_impl(new CTransportChannelIntImpl)
{
}

CTransportChannelInterleave::~CTransportChannelInterleave() { delete m_impl; }

// Null when the channel object cannot be allocated. The caller ends the channel through destroy,
// which deletes it.
CTransportChannelInterleave* createTransportChannelInterleave()
{
    return new (std::nothrow) CTransportChannelInterleave;
}

// The check for an earlier socket comes before the transport is created, so a refused handle is
// left untouched with the caller, even when ownSocket is set.
int CTransportChannelInterleave::setInterleaveChannelSock(int handle, bool ownSocket)
{
    if (refuseSecondSock()) {
        return -1;
    }
    return adoptTransport(CTransport::create(CTransport::sockTypeTcp, handle, ownSocket));
}

int CTransportChannelInterleave::setInterleaveChannelSock(
    const Memory::TSharedPtr<NetFramework::CSock>& sock, bool ownSocket)
{
    if (refuseSecondSock()) {
        return -1;
    }
    return adoptTransport(CTransport::create(sock, ownSocket));
}

// True, after a log line, when a transport is already in place: a channel keeps one transport
// until destroy.
bool CTransportChannelInterleave::refuseSecondSock()
{
    if (m_impl->transport == nullptr) {
        return false;
    }
    STREAMSVR_LOG(this, Error,
        "CTransportChannelInterleave::setInterleaveChannelSock >>> interleave channel sock has been set "
        "already.\n");
    return true;
}

// The data callback is bound before the transport is published to the other methods. Receiving
// does not begin here; it waits for setStreamSeparator.
int CTransportChannelInterleave::adoptTransport(CTransport* created)
{
    if (created == nullptr) {
        STREAMSVR_LOG(this, Error,
            "CTransportChannelInterleave::setInterleaveChannelSock >>> create transport object "
            "failed.\n");
        return -1;
    }
    created->setDataProc(CTransport::DataProc(&CTransportChannelIntImpl::onData, m_impl));
    m_impl->transport = created;
    return 0;
}

int CTransportChannelInterleave::setStreamSeparator(IStreamSeparator* separator, bool owned)
{
    if (separator == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::setStreamSeparator >>> invalid parameter.\n");
        return -1;
    }
    CTransport* current = m_impl->transport;
    if (current == nullptr) {
        STREAMSVR_LOG(this, Error,
            "CTransportChannelInterleave::setStreamSeparator >>> setInterleaveChannelSock "
            "first.\n");
        return -1;
    }
    // Ownership goes to the transport as owned says. Its refusal is passed on unchanged, and
    // receiving is then not started.
    int result = current->setStreamSeparator(separator, owned);
    if (result != 0) {
        return result;
    }
    // Receiving starts only if someone can take the data. Setting a callback later does not start
    // it, so the command or media callback has to be set before this call.
    if (m_impl->cmdSet || m_impl->mediaSet) {
        current->startRecv();
    }
    return 0;
}

int CTransportChannelInterleave::setOption(const char* name, const void* value, int length)
{
    CTransport* current = m_impl->transport;
    if (current == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::setOption >>> setInterleaveChannelSock first.\n");
        return -1;
    }
    // Names are compared exactly, so callers must use these spellings as they stand, including
    // "RecvInteval".
    static const struct {
        const char* name;
        int option;
    } options[] = {
        { "RecvInteval", CTransport::optLowSpeedRecv },
        { "TransportOptRecvBuffer", CTransport::optRecvBuffer },
        { "TransportOptSndBuffer", CTransport::optSendBuffer },
        { "TransportRtpPacketOptimizing", CTransport::optCopyOptimizing },
    };
    for (const auto& entry : options) {
        if (name != nullptr && std::strcmp(name, entry.name) == 0) {
            // The 0 answered here says that the name is known; the transport's own answer is not
            // passed on.
            current->setOption(entry.option, value, length);
            return 0;
        }
    }
    STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::setOption >>> unsupport option.\n");
    return -1;
}

int CTransportChannelInterleave::setCommandCallback(const CommandCallback& callback)
{
    std::lock_guard<std::mutex> guard(m_impl->callbackLock);
    if (m_impl->cmdSet) {
        STREAMSVR_LOG(this, Error,
            "CTransportChannelInterleave::setCommandCallback >>> cmd call back has been set "
            "already.\n");
        return -1;
    }
    m_impl->cmdCallback = callback;
    // Stored after the callback: the receive thread takes no lock, and by seeing this flag it
    // knows that the callback is complete.
    m_impl->cmdSet = true;
    return 0;
}

// Takes one callback for the life of the channel; an empty one also uses up the turn. If the
// connection has already failed, the callback runs on the calling thread before this returns, with
// the value onData recorded.
int CTransportChannelInterleave::setExceptionCallback(const ExceptionCallback& callback)
{
    int failure;
    {
        std::lock_guard<std::mutex> guard(m_impl->excLock);
        if (m_impl->excSet) {
            STREAMSVR_LOG(this, Error,
                "CTransportChannelInterleave::setExceptionCallback >>> exception call back has "
                "been set already.\n");
            return -1;
        }
        m_impl->excCallback = callback;
        m_impl->excSet = true;
        if (!m_impl->failed || callback.empty()) {
            return 0;
        }
        failure = m_impl->failure;
    }
    // The connection failed before anyone listened: reported now, once.
    callback(failure);
    return 0;
}

// Enables sending on the channel, also after a removal. A negative mediaIndex drops any earlier
// mapping, so that the channel falls back to channel / 2: channel 5 then belongs to index 2.
int CTransportChannelInterleave::addInterleaveChannel(int channel, int mediaIndex)
{
    if (channel < 0) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::addInterleaveChannel >>> invalid parameter.\n");
        return -1;
    }
    m_impl->channels[channel] = 1;
    std::lock_guard<std::mutex> guard(m_impl->indexLock);
    if (mediaIndex >= 0) {
        m_impl->mediaIndexes[channel] = mediaIndex;
    } else {
        m_impl->mediaIndexes.erase(channel);
    }
    return 0;
}

int CTransportChannelInterleave::removeInterleaveChannel(int channel)
{
    if (channel < 0) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::removeInterleaveChannel >>> invalid parameter.\n");
        return -1;
    }
    // Only sending is switched off. The media index stays, so frames received on this channel
    // still reach the adapter under the same index.
    m_impl->channels[channel] = 0;
    return 0;
}

int CTransportChannelInterleave::sendCommand(CMediaFrame& frame)
{
    CTransport* current = m_impl->transport;
    if (current == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendCommand >>> setInterleaveChannelSock first. \n");
        return -1;
    }
    // Only logged: the command is still sent, though no callback is there to take an answer.
    if (!m_impl->cmdSet) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendCommand >>> cmd call back has not been set.\n");
    }
    // Sent as a command so that the transport can hold it back while a media frame is partly
    // written, instead of cutting into that frame.
    return current->send(
        reinterpret_cast<const char*>(frame.getBuffer()), static_cast<int>(frame.size()), CTransport::kindCommand);
}

// Sends part of a frame through sendDirect, without the command buffering of the other overload,
// so the caller has to handle a short write itself. offset + length must lie within the frame.
int CTransportChannelInterleave::sendCommand(CMediaFrame& frame, int length, int offset)
{
    CTransport* current = m_impl->transport;
    if (current == nullptr || frame.getBuffer() == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendCommand >>> setInterleaveChannelSock first. \n");
        return -1;
    }
    if (!m_impl->cmdSet) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendCommand >>> cmd call back has not been set.\n");
    }
    return current->sendDirect(reinterpret_cast<const char*>(frame.getBuffer()) + offset, length);
}

// Called with mutex held by both sendMedia methods; the transport it finds then stays in place
// until they are done with it.
bool CTransportChannelInterleave::mayCarry(const CMediaFrame& frame, int channel)
{
    if (!frame.valid()) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendMedia >>> frame is not valid.\n");
        return false;
    }
    if (m_impl->transport == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendMedia >>> setInterleaveChannelSock first.\n");
        return false;
    }
    if (channel < 0) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendMedia >>> invalid parameter %d.\n", channel);
        return false;
    }
    auto entry = m_impl->channels.find(channel);
    if (entry == m_impl->channels.end() || entry->second == 0) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendMedia >>> channel %d is not enabled.\n", channel);
        return false;
    }
    return true;
}

// Writes length bytes from offset as they are, past the adapter and the strategy, and answers what
// sendDirect does. offset + length must lie within the frame.
int CTransportChannelInterleave::sendMedia(CMediaFrame& frame, int channel, int length, int offset)
{
    Infra::CGuard guard(m_impl->mutex);
    if (!mayCarry(frame, channel)) {
        return -1;
    }
    CTransport* current = m_impl->transport;
    // Only the frame's own buffer is written here, so a separate prefix would be lost; such a
    // frame is refused.
    if (frame.getPrefixPacket().valid()) {
        STREAMSVR_LOG(this, Error, "media data is invalid\n");
        return -1;
    }
    return current->sendDirect(reinterpret_cast<const char*>(frame.getBuffer()) + offset, length);
}

// On success the channel owns the strategy. It also keeps it when setFrameCallback refuses: the
// pointer is already stored, and destroy will delete it. After a refusal for null or a second
// strategy, the argument stays with the caller.
int CTransportChannelInterleave::setTransStrategyProcessor(CTransportStrategy* strategy)
{
    if (strategy == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::setTransStrategyProcessor >>> invalid parameter.\n");
        return -1;
    }
    if (m_impl->strategy != nullptr) {
        STREAMSVR_LOG(this, Error,
            "CTransportChannelInterleave::setTransStrategyProcessor >>> transport strategy has "
            "been set already.\n");
        return -1;
    }
    m_impl->strategy = strategy;
    int result
        = strategy->setFrameCallback(CTransportStrategy::FrameCallback(&CTransportChannelIntImpl::onSend, m_impl));
    // Started only once the callback is in place, so that the strategy has somewhere to send its
    // first frame.
    if (result == 0) {
        strategy->Start();
    }
    return result;
}

// Set once; from then on the channel ends the adapter in destroy. A refused second adapter stays
// with the caller.
int CTransportChannelInterleave::setMediaAdapter(IMediaAdapter* adapter)
{
    if (adapter == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::setMediaAdapter >>> invalid parameter.\n");
        return -1;
    }
    if (m_impl->adapter != nullptr) {
        STREAMSVR_LOG(this, Error,
            "CTransportChannelInterleave::setMediaAdapter >>> media adaptor has been set "
            "already.\n");
        return -1;
    }
    m_impl->adapter = adapter;
    return 0;
}

int CTransportChannelInterleave::setMediaCallback(const MediaCallback& callback)
{
    std::lock_guard<std::mutex> guard(m_impl->callbackLock);
    if (m_impl->mediaSet) {
        STREAMSVR_LOG(this, Error,
            "CTransportChannelInterleave::setMediaCallback >>> media call back has been set "
            "already.\n");
        return -1;
    }
    m_impl->mediaCallback = callback;
    // The flag goes last, as in setCommandCallback; here it matters most, since receiving may
    // already be running.
    m_impl->mediaSet = true;
    return 0;
}

// Answers 0 when the frame was written, queued or kept by the adapter, and -1 on failure; byte
// counts from deliver are not passed on. The last parameter is not used.
int CTransportChannelInterleave::sendMedia(CMediaFrame& frame, int channel, int)
{
    Infra::CGuard guard(m_impl->mutex);
    if (!mayCarry(frame, channel)) {
        return -1;
    }
    int result;
    if (m_impl->adapter != nullptr) {
        int mediaIndex = m_impl->mediaIndexOf(channel);
        int adapted = m_impl->adapter->inputData(mediaIndex, frame);
        if (adapted == IMediaAdapter::failed) {
            STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendMedia >>> adapt media failed.\n");
            return -1;
        }
        // An adapter that has taken the frame but has no output ready is a success, with nothing
        // sent yet.
        result = 0;
        if (adapted == IMediaAdapter::outputReady) {
            CMediaFrame out;
            while (m_impl->adapter->getOutput(mediaIndex, out) != -1) {
                result = m_impl->deliver(out, channel);
            }
        }
    } else {
        result = m_impl->deliver(frame, channel);
    }
    if (result < 0) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::sendMedia error. ret = %d \n", result);
        return -1;
    }
    return 0;
}

// Leaves the transport in place; only destroy removes and closes it.
int CTransportChannelInterleave::stop()
{
    CTransport* current = m_impl->transport;
    if (current == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::stop failed. \n");
        return -1;
    }
    current->stopRecv();
    return 0;
}

// kind decides the type that value must point to: an int for 0 (the strategy's algorithm), a
// uint8_t for 1 (the bypass flag). Kind 0 needs a strategy already set, while kind 1 may come
// before it.
int CTransportChannelInterleave::setStrategy(int kind, const void* value)
{
    if (value == nullptr) {
        STREAMSVR_LOG(this, Error, "set config failed, invalid parameter\n");
        return -1;
    }
    switch (kind) {
    case 0:
        if (m_impl->strategy == nullptr) {
            STREAMSVR_LOG(this, Error, "CTransportChannelInterleave::setStrategy error. \n");
            return -1;
        }
        m_impl->strategy->setAlgorithm(*static_cast<const int*>(value));
        return 0;
    case 1:
        m_impl->bypassStrategy = *static_cast<const uint8_t*>(value);
        return 0;
    default:
        return -1;
    }
}

// Blocks while another thread is feeding the old state. After a call with null returns, sends no
// longer touch that state.
void CTransportChannelInterleave::setFrameState(CFrameState* state)
{
    std::lock_guard<std::recursive_mutex> guard(m_impl->stateLock);
    m_impl->frameState = state;
}

// Without an adapter it answers false and leaves timestamp as it was.
bool CTransportChannelInterleave::adaptedRtpTime(int mediaIndex, uint32_t& timestamp)
{
    return m_impl->adapter != nullptr && m_impl->adapter->sentRtpTime(mediaIndex, timestamp);
}

// Ends the channel, and the order matters: first the sources of calls are cut off (frame state,
// strategy callback, transport), then the adapter and strategy they used are freed. The caller
// must not use the channel afterwards.
void CTransportChannelInterleave::destroy()
{
    setFrameState(nullptr);
    if (m_impl->strategy != nullptr) {
        m_impl->strategy->setFrameCallback(CTransportStrategy::FrameCallback());
        m_impl->strategy->close();
    }
    // Ends the transport's sending first, so that a send in progress gives
    // up at its next write instead of holding the mutex.
    CTransport* current = m_impl->transport;
    if (current != nullptr) {
        current->stopRecv();
    }
    {
        // Waits for a sendMedia in progress. Later ones find no transport in mayCarry and are
        // refused, so they no longer reach the adapter or the strategy.
        Infra::CGuard guard(m_impl->mutex);
        current = m_impl->transport.exchange(nullptr);
    }
    if (current != nullptr) {
        current->stopRecv();
        // The transport is not deleted here: the reactor does that after close.
        current->close();
    }
    if (m_impl->adapter != nullptr) {
        m_impl->adapter->destroy();
        m_impl->adapter = nullptr;
    }
    delete m_impl->strategy;
    m_impl->strategy = nullptr;
    // The destructor also deletes m_impl, so nothing may touch a member after this line.
    delete this;
}

} // namespace StreamSvr
} // namespace Orvik
