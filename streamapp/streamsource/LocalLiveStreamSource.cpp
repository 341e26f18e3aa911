/*
 * Feeds one channel and subtype of the local encoders to a stream receiver, together with a
 * session description that it builds from the first frames. Encoder callbacks enter through
 * on_video_proc and on_audio_proc, which work on the packet under m_lock, queue events and at most
 * one frame in a Delivery, and call the receiver after the lock is gone. m_initState decides
 * whether a frame goes into the description, to the receiver or both. Changes of the "Encode"
 * configuration switch encoders and start a new description. The order of calls is create, init,
 * start once the description is ready, then release, which stops first.
 */
#include "streamapp/streamsource/LocalLiveStreamSource.h"

#include <cstring>

#include "streamapp/config/ConfigSupplier.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/FrameClock.h"
#include "base/Infra3/Time.h"
#include "streamsvr/util/FrameState.h"

#define LIVE_LOG(severity, format, ...) RTSP_LOG(this, "LocalLiveStreamSource", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

// Offsets in the frame-information header of an encoder packet.
enum { markKind = 0, markVideoType = 18, markTemporalLayer = 22 };
// Byte 5 of a private frame header: the sub kind.
enum { subKindAt = 5, subKindMetadata = 13 };
// Bytes 8 to 11 of a private frame header: the sequence number (little-endian).
enum { privateSequenceAt = 8 };
// The frame timestamp that holds the header word at 64: the receive time.
enum { receiveTimeIndex = 5 };

// Picture frames carry either a number or a letter as their type, so both forms are accepted.
// takeVideo sends what fails this test to the metadata or the assist media.
bool isVideoFrameType(int type)
{
    return type == 1 || type == 2 || type == 'B' || type == 'I' || type == 'J' || type == 'P';
}

} // namespace

// Takes a channel counted from 1 and stores it counted from 0, so channel 1 becomes m_channel 0.
// The object is made with new and ends through release, which deletes it.
CLocalLiveStreamSource* CLocalLiveStreamSource::create(int channel, int subtype)
{
    if (channel <= 0) {
        RTSP_LOG(nullptr, "LocalLiveStreamSource", Error, "channel:%d  invalid \n", channel);
        return nullptr;
    }
    return new CLocalLiveStreamSource(channel - 1, subtype);
}

// m_channel and m_channelNo start out equal but serve different ends: m_channel selects the
// configuration and appears in logs and dump names, while m_channelNo picks the encoders and can
// be moved by SetChannelNo.
CLocalLiveStreamSource::CLocalLiveStreamSource(int channel, int subtype)
    : m_channel(channel), m_subtype(subtype), m_channelNo(channel)
{
    m_sdp.addSessionAttribute("range", "npt=now-");
    LIVE_LOG(Info, "create local live streamsource: channel:%d, subtype:%d\n", channel, subtype);
}

CLocalLiveStreamSource::~CLocalLiveStreamSource()
{
    LIVE_LOG(Info, "destroy local live streamsource: channel:%d, subtype:%d\n", m_channel, m_subtype);
}

// Changes only the number used to create encoders, again from a count starting at 1. An encoder
// that already exists is kept by prepareEncoders and fetchAudioEncoder, so the call has an effect
// only on encoders created later; make it before init.
int CLocalLiveStreamSource::SetChannelNo(int channel)
{
    if (channel < 1) {
        LIVE_LOG(Error, "ChannelNo maybe too small, ChannelNo:%d.\n", channel);
        return -1;
    }
    m_channelNo = channel - 1;
    LIVE_LOG(Info, "SetChannelNo:%d.\n", channel);
    return 0;
}

// Sets up the configuration first, then creates and starts the encoders it asks for. A failure
// after followConfig leaves the supplier attached, and stop, which release also calls, is what
// detaches it.
int CLocalLiveStreamSource::init(const EventProc& proc)
{
    if (proc.empty()) {
        LIVE_LOG(Error, "invalid proc !\n");
        return -1;
    }
    // The supplier calls onEncodeConfig under its own lock, which then takes
    // m_lock: so the supplier is set up before m_lock is taken.
    if (followConfig() != 0) {
        LIVE_LOG(Error, "init_local_encoder failed!\n");
        return -1;
    }
    // A unique_lock, because the failure path has to let go before stopAllEncoders. The mutex is
    // recursive, which lets setIFrame take it again further down while it is held here.
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    m_eventProc = proc;
    if (prepareEncoders() != 0) {
        LIVE_LOG(Error, "init_local_encoder failed!\n");
        return -1;
    }
    // An encoder that does not start gives no stream: the description would
    // never be ready and the request never answered.
    bool failed = false;
    if (m_video.encoder.get() != nullptr) {
        bool started = m_video.encoder->start(Media::EncodedPacketProc(&CLocalLiveStreamSource::on_video_proc, this));
        LIVE_LOG(Info, "m_videoInfo.videoEnc->start, ret = %d!\n", started ? 1 : 0);
        failed = !started;
        setIFrame();
    }
    for (int n = 0; n < 2; ++n) {
        if (m_audio[n].encoder.get() == nullptr) {
            continue;
        }
        // Starts slot n only when the channel table names it. The break keeps a channel listed
        // twice from starting its encoder twice.
        for (int i = 0; i < m_audioTable.count && i < maxAudioChannels; ++i) {
            if (m_audioTable.entry[i].audioChannelNO == n) {
                bool started =
                    m_audio[n].encoder->start(Media::EncodedPacketProc(&CLocalLiveStreamSource::on_audio_proc, this));
                LIVE_LOG(Info, "m_audioInfo[%d].audioEnc->start, ret = %d!\n", n, started ? 1 : 0);
                failed = failed || !started;
                break;
            }
        }
    }
    if (failed) {
        // Stopping an encoder waits for its running callback, and that callback may be waiting for
        // m_lock. Calling stopAllEncoders with the lock still held could therefore block for good.
        guard.unlock();
        LIVE_LOG(Error, "start local encoder failed!\n");
        stopAllEncoders();
        return -1;
    }
    return 0;
}

// Creates the encoder of a slot on first use and keeps it afterwards, so a repeated call just
// reports that it is there. The slot is added to the channel number: with m_channelNo 4, slot 1
// asks for encoder 5. Callers pass slot 0 or 1 and hold m_lock.
bool CLocalLiveStreamSource::fetchAudioEncoder(int slot)
{
    if (m_audio[slot].encoder.get() == nullptr) {
        m_audio[slot].encoder = Component::createComponentObject<Media::IDevAudioEnc>(
            Component::localClassId, Component::emptyServerInfo, m_channelNo + slot, m_subtype);
    }
    return m_audio[slot].encoder.get() != nullptr;
}

// Does nothing when a supplier is already held. m_lock is taken only to read and to set
// m_supplier, never across the supplier's own calls, since those may enter onEncodeConfig with the
// supplier's lock held.
int CLocalLiveStreamSource::followConfig()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_supplier != nullptr) {
            return 0;
        }
    }
    CConfigSupplier* supplier = CConfigSupplier::create();
    if (supplier == nullptr) {
        LIVE_LOG(Error, "<channel:%d, subtype:%d> create config failed!\n", m_channel, m_subtype);
        return -1;
    }
    // The observer is attached before the registration, so a configuration handed over during
    // registerConfigCallback already reaches onEncodeConfig.
    supplier->attachObserver("Encode", CConfigSupplier::ConfigObserver(&CLocalLiveStreamSource::onEncodeConfig, this));
    if (m_channel < 0 || supplier->setChannel(m_channel) < 0) {
        LIVE_LOG(Error, "<channel:%d, subtype:%d> set channel failed!\n", m_channel, m_subtype);
    }
    if (supplier->registerConfigCallback("Encode") < 0) {
        LIVE_LOG(Error, "<channel:%d, subtype:%d> init config failed!\n", m_channel, m_subtype);
        // On this path m_supplier is still null and stop would not find the object, so it is
        // detached and destroyed here.
        supplier->detachObserver("Encode");
        CConfigSupplier::destroy(supplier);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_supplier = supplier;
    return 0;
}

// Creates the encoders that the enable flags and the channel table call for, which takeConfig
// fills in from the configuration. It starts none of them; init does that. Audio channels other
// than 0 and 1 are passed over because there are two slots. Returns -1 when a wanted encoder can't
// be had or when nothing at all is enabled. Called with m_lock held.
int CLocalLiveStreamSource::prepareEncoders()
{
    if (m_videoEnable && m_video.encoder.get() == nullptr) {
        m_video.encoder = Component::createComponentObject<Media::IDevVideoEnc>(
            Component::localClassId, Component::emptyServerInfo, m_channelNo, 0, m_subtype);
        if (m_video.encoder.get() == nullptr) {
            LIVE_LOG(Error, "<channel:%d subtype:%d> videoEnc getComponentInstance failed! \n", m_channel, m_subtype);
            return -1;
        }
    }
    if (m_audioEnable) {
        for (int i = 0; i < m_audioTable.count && i < maxAudioChannels; ++i) {
            int number = m_audioTable.entry[i].audioChannelNO;
            if (number != 0 && number != 1) {
                continue;
            }
            if (!fetchAudioEncoder(number)) {
                LIVE_LOG(Error, "<channel:%d subtype:%d> audioEnc[%d--%d]getComponentInstance failed! audioChannelNO:%d\n",
                    m_channel, m_subtype, number, m_channelNo + number, number);
                return -1;
            }
        }
    }
    if (m_video.encoder.get() == nullptr && m_audio[0].encoder.get() == nullptr
        && m_audio[1].encoder.get() == nullptr) {
        LIVE_LOG(Error, "audio and video all unenable, create encoder failed: channel:%d subtype:%d\n", m_channel,
            m_subtype);
        return -1;
    }
    m_awaiting.clear();
    for (int n = 0; n < 2; ++n) {
        if (m_audio[n].encoder.get() != nullptr) {
            m_awaiting[n] = n;
        }
    }
    return 0;
}

// Sets the receiver of the frames. It is refused until the description has been tried, so callers
// wait for event 0 from passSdpStates. Frames that arrive before this call go into the description
// but are not kept.
int CLocalLiveStreamSource::start(const FrameProc& proc)
{
    if (proc.empty()) {
        LIVE_LOG(Error, "invalid proc !\n");
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_initState == stateInit || m_initState == stateIniting) {
            LIVE_LOG(Error, "<channel:%d subtype:%d> stream source has not inited!!\n", m_channel, m_subtype);
            return -1;
        }
        m_dataProc = proc;
    }
    // The frames used for the description were not delivered, so a new key frame is requested to
    // give the receiver a point where decoding can begin. It is asked for after m_dataProc is set,
    // or it could arrive with nobody to take it.
    setIFrame();
    return 0;
}

// The order matters: the configuration observer goes first, so that no later change can start an
// encoder again after stopAllEncoders. The data callback is cleared last. m_supplier is set to
// null under the lock, so a second stop skips that part.
int CLocalLiveStreamSource::stop()
{
    CConfigSupplier* supplier = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        supplier = m_supplier;
        m_supplier = nullptr;
    }
    if (supplier != nullptr) {
        // Outside m_lock: the supplier calls onEncodeConfig under its own lock.
        supplier->detachObserver("Encode");
        CConfigSupplier::destroy(supplier);
    }
    stopAllEncoders();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // An empty callback makes takeVideo and takeAudio end before they queue a frame.
    m_dataProc = SourceDataProc();
    return 0;
}

// Copies the encoder references under m_lock and stops the encoders without it. The members keep
// their references, so the encoder objects remain after the stop. Must not be called with m_lock
// held, not even by the same thread, because the recursive mutex would then stay locked during the
// stop.
void CLocalLiveStreamSource::stopAllEncoders()
{
    LIVE_LOG(Info, "CLocalLiveStreamSource::stop_all_encoder. \n");
    // An encoder's stop waits for a callback in progress, which may wait for m_lock.
    Component::TComPtr<Media::IDevVideoEnc> video;
    Component::TComPtr<Media::IDevAudioEnc> audio[2];
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        video = m_video.encoder;
        audio[0] = m_audio[0].encoder;
        audio[1] = m_audio[1].encoder;
    }
    if (video.get() != nullptr) {
        video->stop(Media::EncodedPacketProc(&CLocalLiveStreamSource::on_video_proc, this));
    }
    for (auto& encoder : audio) {
        if (encoder.get() != nullptr) {
            encoder->stop(Media::EncodedPacketProc(&CLocalLiveStreamSource::on_audio_proc, this));
        }
    }
}

// Asks the video encoder for a key frame. A source without video counts as success, so start works
// the same way for audio alone.
int CLocalLiveStreamSource::setIFrame()
{
    Component::TComPtr<Media::IDevVideoEnc> video;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        video = m_video.encoder;
    }
    if (video.get() == nullptr) {
        return 0;
    }
    if (video->setIFrame() != 1) {
        LIVE_LOG(Error, "set I frame failed! \n");
        return -1;
    }
    return 0;
}

// Ends the object's life; the pointer is invalid when this returns. The stop must come first, as
// the destructor itself stops no encoder and a later callback would run on a deleted object.
int CLocalLiveStreamSource::release()
{
    stop();
    delete this;
    return 0;
}

// The use count of the media with that index; null (logged) for none.
std::atomic<int>* CLocalLiveStreamSource::mediaUses(int mediaIndex)
{
    // The indexes are read at each call because initSdp assigns them and a configuration change
    // may take them back. Pairs are compared in this order and the first match wins.
    const std::pair<int, std::atomic<int>*> medias[] = {{m_video.mediaIndex, &m_video.uses},
                                                        {m_audio[0].mediaIndex, &m_audio[0].uses},
                                                        {m_audio[1].mediaIndex, &m_audio[1].uses},
                                                        {m_assist.mediaIndex, &m_assist.uses},
                                                        {m_metadata.mediaIndex, &m_metadata.uses}};
    for (const auto& media : medias) {
        if (mediaIndex == media.first) {
            return media.second;
        }
    }
    LIVE_LOG(Error, "<channel:%d, subtype:%d> can't find mediaIndex:%d\n", m_channel, m_subtype, mediaIndex);
    return nullptr;
}

// Counts one more user of a media. takeVideo reads the assist and metadata counts to decide
// whether such packets are worth handling. The back audio channel has no count here, so it
// succeeds with nothing to do.
int CLocalLiveStreamSource::enableOneMedia(int mediaIndex)
{
    LIVE_LOG(Info, "CLocalLiveStreamSource::enableOneMedia, mediaIndex:%d\n", mediaIndex);
    if (mediaIndex == mediaBackAudio) {
        LIVE_LOG(Info, "enableOneMedia TrackBackAudioChan \n");
        return 0;
    }
    std::atomic<int>* uses = mediaUses(mediaIndex);
    if (uses == nullptr) {
        return -1;
    }
    ++*uses;
    return 0;
}

int CLocalLiveStreamSource::disableOneMedia(int mediaIndex)
{
    LIVE_LOG(Info, "CLocalLiveStreamSource::disableOneMedia, mediaIndex:%d\n", mediaIndex);
    if (mediaIndex == mediaBackAudio) {
        LIVE_LOG(Info, "disableOneMedia TrackBackAudioChan \n");
        return 0;
    }
    std::atomic<int>* uses = mediaUses(mediaIndex);
    if (uses == nullptr) {
        return -1;
    }
    int value = uses->load();
    // A failed exchange reloads value, so the test for zero is made again on the current count.
    // Two calls at once on a count of 1 leave 0, not -1, and surplus calls change nothing.
    while (value > 0 && !uses->compare_exchange_weak(value, value - 1)) {
    }
    return 0;
}

void CLocalLiveStreamSource::sendEvent(int event, bool withSdp)
{
    if (m_eventProc.empty() || m_outbox == nullptr) {
        return;
    }
    std::shared_ptr<StreamSvr::SdpInfo> info(new StreamSvr::SdpInfo(withSdp ? m_sdp.getSdpString() : nullptr, 0));
    if (withSdp) {
        info->value = m_mediaInfo.videoInfo.h264SubKind;
    }
    m_outbox->eventProc = m_eventProc;
    m_outbox->events.push_back({ event, info });
}

// Events go out before the frame, in the order they were queued. A receiver thus hears of a
// rebuilt description (event 2) before it gets the frame that completed it. The info pointer
// belongs to this Delivery, so the receiver can rely on it only during the call.
void CLocalLiveStreamSource::Delivery::dispatch()
{
    for (auto& event : events) {
        eventProc(event.first, event.second.get());
    }
    if (!dataProc.empty()) {
        dataProc(index, frame);
    }
}

void CLocalLiveStreamSource::on_video_proc(int index, const Stream::CMediaFrame& packet)
{
    Delivery out;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The outbox is a local object, so the pointer has to be cleared before the lock is
        // released. As it is set and used only under m_lock, video and audio callbacks running at
        // once can't mix their deliveries.
        m_outbox = &out;
        takeVideo(index, packet);
        m_outbox = nullptr;
    }
    // Unlocked: the data source's locks are taken in there, and it holds
    // them while it calls into this source.
    out.dispatch();
}

void CLocalLiveStreamSource::on_audio_proc(int index, const Stream::CMediaFrame& packet)
{
    Delivery out;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_outbox = &out;
        takeAudio(index, packet);
        m_outbox = nullptr;
    }
    out.dispatch();
}

// Begins an empty description with the same range attribute that the constructor sets. m_awaiting
// is filled from the audio encoders held now, so a caller that adds or drops encoders must do so
// before this call.
void CLocalLiveStreamSource::resetSdp()
{
    initSessionSdp();
    m_sdp.addSessionAttribute("range", "npt=now-");
    m_awaiting.clear();
    for (int n = 0; n < 2; ++n) {
        if (m_audio[n].encoder.get() != nullptr) {
            m_awaiting[n] = n;
        }
    }
}

// Tells whether the debug text names this stream. For m_channel 0 and m_subtype 0,
// "cam/realmonitor?channel=1&subtype=0" matches: the channel is counted from 1, the subtype from
// 0. The subtype is searched after the channel, so the reverse order doesn't match. The word
// "encrypt" must be present exactly when m_encrypted is set.
bool CLocalLiveStreamSource::debugMatches(const std::string& content) const
{
    size_t at = content.find("cam/realmonitor?");
    if (at == std::string::npos) {
        return false;
    }
    std::string channel = "channel=" + std::to_string(m_channel + 1);
    std::string subtype = "subtype=" + std::to_string(m_subtype);
    size_t c = content.find(channel, at);
    if (c == std::string::npos) {
        return false;
    }
    // The number must end where the URL's does ("channel=1" is no "channel=10").
    size_t end = c + channel.size();
    if (end < content.size() && isdigit(static_cast<unsigned char>(content[end]))) {
        return false;
    }
    size_t s = content.find(subtype, c);
    if (s == std::string::npos) {
        return false;
    }
    end = s + subtype.size();
    if (end < content.size() && isdigit(static_cast<unsigned char>(content[end]))) {
        return false;
    }
    return (content.find("encrypt") != std::string::npos) == m_encrypted;
}

void CLocalLiveStreamSource::dumpFrame(const StreamSvr::CMediaFrame& frame)
{
    std::string content;
    std::string direct;
    bool on = debugContent(content, direct);
    char name[128];
    // The object's address is part of the name, so two sources of the same channel and subtype
    // don't write to one file.
    snprintf(name, sizeof(name), "realmonitor_%d_%d_%p.vav", m_channel + 1, m_subtype, static_cast<const void*>(this));
    writeDebugFrame(frame, on && debugMatches(content), name);
}

// Moves the description's state on with this frame and returns whether the frame may go to the
// receiver. While the first description is built the answer is false, even for the frame that
// completes it. During a rebuild frames keep flowing, unless building fails. A failed state makes
// takeVideo and takeAudio drop all later packets until a configuration change starts a rebuild.
bool CLocalLiveStreamSource::passSdpStates(StreamSvr::CMediaFrame& frame, bool video)
{
    if (m_initState == stateReady && checkEncodeChange(frame) == -1) {
        resetSdp();
        m_initState = stateRebuilding;
        // Only the side whose format changed is parsed again. After a video change the audio
        // result still counts, so the next key frame is enough to complete the description, and if
        // this frame is one, that happens just below.
        if (video) {
            m_mediaInfo.keyInfoDone = 0;
        } else {
            m_audioInfoDone = 0;
        }
        sendEvent(14, true);
        LIVE_LOG(Info, video ? "<channel:%d, subtype:%d> video encode format exchange!\n"
                             : "<channel:%d, subtype:%d> audio encode format exchange!\n",
            m_channel, m_subtype);
    }
    if (m_initState == stateInit || m_initState == stateIniting) {
        int result = initSdp(frame);
        if (result == -1) {
            m_initState = stateFailed;
            sendEvent(1, false);
        } else if (result == 1) {
            m_initState = stateReady;
            sendEvent(0, true);
            sendEvent(12, true);
        }
        return false;
    }
    if (m_initState == stateRebuilding) {
        int result = initSdp(frame);
        if (result == -1) {
            m_initState = stateFailed;
            sendEvent(1, false);
            LIVE_LOG(Error, "update sdp error !\n");
            return false;
        }
        if (result == 1) {
            m_initState = stateReady;
            sendEvent(2, true);
        }
    }
    return true;
}

// Checks the packet, drops what nobody uses, assembles it, runs it through the description and
// queues it under its media index. Runs with m_lock held and m_outbox set by on_video_proc.
void CLocalLiveStreamSource::takeVideo(int, const Stream::CMediaFrame& packet)
{
    if (m_initState == stateFailed) {
        return;
    }
    if (!packet.valid() || packet.getExtBuffer() == nullptr || packet.size() == 0) {
        LIVE_LOG(Warn, "invalid frame, igored.\n");
        return;
    }
    const uint8_t* header = packet.getExtBuffer();
    uint8_t kind = header[markKind];
    if (kind != 'V' && kind != 'X') {
        LIVE_LOG(Warn, "invalid video type:%c\n", kind);
        return;
    }
    uint8_t videoType = header[markVideoType];
    // Extra data is dropped early while neither the assist nor the metadata media has a user,
    // which spares the assembling. Picture packets of kind 'V' always go on.
    if (m_assist.uses == 0 && m_metadata.uses == 0
        && (kind == 'X' || videoType == 'G' || videoType == 'M' || videoType == 'W')) {
        return;
    }
    if (!m_videoEnable) {
        // Given by the encoder an "Encode" change is stopping, after the source
        // let go of it: the description being rebuilt has no video.
        return;
    }
    // Works on a separate frame object because the packet is const and assembleFrame takes whole
    // to change it. Any result but 1 ends the handling of this packet here.
    Stream::CMediaFrame whole(packet);
    if (assembleFrame(header, whole) != 1) {
        return;
    }
    StreamSvr::CMediaFrame frame(withOwnHeader(whole));
    if (StreamSvr::getHandleLostFrameFlag()) {
        // The time the frame came in (the header word at 64), on the frame's
        // own header: the encoder's packet may be other sources' too.
        frame.setTimestamp(static_cast<int64_t>(Infra::CTime::monotonicMilliseconds()), receiveTimeIndex);
    }
    dumpFrame(frame);
    if (!passSdpStates(frame, true)) {
        return;
    }
    // The level is read from the encoder's header kept by whole, not from the header that
    // withOwnHeader gave the frame, since the offsets used there are those of the encoder's
    // header.
    frame.setLevel(get_video_level(whole.getExtBuffer()));
    if (m_dataProc.empty()) {
        return;
    }
    int index;
    // Pictures go to the video media. Of the rest, sub kind 13 in byte 5 selects metadata and
    // anything else goes to assist; the size test keeps a frame of five bytes or fewer from being
    // read past its end.
    if (isVideoFrameType(frame.getType())) {
        index = m_video.mediaIndex;
    } else if (frame.size() > static_cast<size_t>(subKindAt) && frame.getBuffer()[subKindAt] == subKindMetadata) {
        index = m_metadata.mediaIndex;
    } else {
        index = m_assist.mediaIndex;
    }
    if (index < 0 || index >= 8) {
        LIVE_LOG(Warn, "mediaIndex(%d) is too large \n", index);
        return;
    }
    stampTime(index, frame);
    // Takes a copy of the callback under the lock, so a stop that clears m_dataProc meanwhile
    // doesn't disturb the dispatch that follows.
    m_outbox->dataProc = m_dataProc;
    m_outbox->index = index;
    m_outbox->frame = frame;
}

// The audio counterpart of takeVideo, without assembling: each packet is taken as a whole frame.
// The index test comes before the first use of m_audio[index], which has two entries.
void CLocalLiveStreamSource::takeAudio(int index, const Stream::CMediaFrame& packet)
{
    if (m_initState == stateFailed) {
        return;
    }
    if (!packet.valid() || packet.getExtBuffer() == nullptr || packet.size() == 0) {
        LIVE_LOG(Warn, "invalid frame, igored\n");
        return;
    }
    if (index < 0 || index > 1) {
        // There are two audio slots only.
        LIVE_LOG(Warn, "audio index = %d is out of the audio slots, frame dropped\n", index);
        return;
    }
    if (!m_audioEnable || (m_audio[index].encoder.get() == nullptr && m_audio[index].mediaIndex == noIndex)) {
        // Given by an encoder an "Encode" change is stopping, after the source
        // let go of it: the description being rebuilt has no such audio.
        return;
    }
    StreamSvr::CMediaFrame frame(withOwnHeader(packet));
    // Four bytes from offset 8 need at least 12 bytes of frame. Bytes 02 01 00 00 give 258. They
    // are widened to unsigned before the shift, since a top byte of 128 or more shifted by 24
    // would not fit a signed int.
    if (StreamSvr::getHandleLostFrameFlag() && frame.size() >= static_cast<size_t>(privateSequenceAt) + 4) {
        // The sender tells lost frames by gaps in the private header's sequence.
        const uint8_t* bytes = frame.getBuffer() + privateSequenceAt;
        frame.setSequence(static_cast<int>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
                                           | static_cast<uint32_t>(bytes[2]) << 16
                                           | static_cast<uint32_t>(bytes[3]) << 24));
    }
    dumpFrame(frame);
    // Other types are still written to the debug dump above, but neither describe the stream nor
    // reach the receiver.
    if (frame.getType() != 'A') {
        return;
    }
    if (!passSdpStates(frame, false)) {
        return;
    }
    frame.setLevel(levelAudio);
    if (m_dataProc.empty()) {
        return;
    }
    int slot = m_channel == 0 ? index : 0;
    int mediaIndex = m_audio[slot].mediaIndex;
    if (mediaIndex < 0 || mediaIndex >= 8) {
        LIVE_LOG(Warn, "audio index = %d is too large \n", mediaIndex);
        return;
    }
    stampTime(mediaIndex, frame);
    m_outbox->dataProc = m_dataProc;
    m_outbox->index = mediaIndex;
    m_outbox->frame = frame;
}

// Each media index has its own clock, so the times of one media don't affect another. An index
// outside 0 to 7 leaves the frame unstamped.
void CLocalLiveStreamSource::stampTime(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    if (mediaIndex >= 0 && mediaIndex < 8) {
        m_clocks[mediaIndex].stamp(frame);
    }
}

// Gives a frame the level that marks how much depends on it. With m_svc set, the temporal layer
// decides: layer 0 gives 1, layer 3 gives 4, and anything above falls back to levelPredicted.
// Without it, P and B frames are levelTemporal when the H.264 sub kind is set. Packets not of kind
// 'V' and unknown types count as levelReference. The header must reach at least to byte 22.
int CLocalLiveStreamSource::get_video_level(const uint8_t* header)
{
    if (header[markKind] != 'V') {
        return levelReference;
    }
    switch (header[markVideoType]) {
    case 'I':
    case 1:
        return levelReference;
    case 'P':
    case 'B':
        if (m_svc) {
            int layer = header[markTemporalLayer];
            return layer <= 3 ? layer + 1 : levelPredicted;
        }
        return m_mediaInfo.videoInfo.h264SubKind ? levelTemporal : levelPredicted;
    case 2:
        return levelPredicted;
    default:
        return levelReference;
    }
}

// Collects what the frame tells and builds the media sections once all enabled sides are known.
// Returns 0 while something is missing, 1 when the description is complete and -1 on failure. With
// video and audio enabled, an audio frame that comes first gives 0, and the key frame after it
// gives 1. Frames of other types add nothing.
int CLocalLiveStreamSource::initSdp(const StreamSvr::CMediaFrame& frame)
{
    int type = frame.getType();
    if (type == 1 || type == 'I' || type == 'J') {
        if (!m_videoEnable) {
            LIVE_LOG(Error, "<channel:%d subtype:%d> video enable false!\n", m_channel, m_subtype);
            return -1;
        }
        // The done flags make later frames skip the parsing. Code that wants a side described anew
        // sets its flag to 0.
        if (m_mediaInfo.keyInfoDone == 0 && initVideoInfo(frame) != 0) {
            LIVE_LOG(Error, "<channel:%d subtype:%d> init video failed!\n", m_channel, m_subtype);
            return -1;
        }
    } else if (type == 'A') {
        if (!m_audioEnable) {
            LIVE_LOG(Error, "<channel:%d subtype:%d> audio enable false!\n", m_channel, m_subtype);
            return -1;
        }
        if (m_audioInfoDone == 0 && initAudioInfo(frame) != 0) {
            LIVE_LOG(Error, "<channel:%d subtype:%d> init audio failed!\n", m_channel, m_subtype);
            return -1;
        }
    }
    bool due = false;
    if (m_videoEnable && m_audioEnable) {
        due = m_mediaInfo.keyInfoDone != 0 && m_audioInfoDone != 0;
    } else if (m_videoEnable) {
        due = m_mediaInfo.keyInfoDone != 0;
    } else if (m_audioEnable) {
        due = m_audioInfoDone != 0;
    }
    if (!due) {
        return 0;
    }
    int result = 1;
    if (m_videoEnable) {
        if (addVideoMedia() != 0) {
            LIVE_LOG(Error, "<channel:%d subtype:%d> init video sdp failed!\n", m_channel, m_subtype);
            result = -1;
        } else {
            m_video.mediaIndex = mediaVideo;
        }
    }
    if (m_audioEnable && result == 1) {
        for (int i = 0; i < m_audioTable.count && i < maxAudioChannels; ++i) {
            const AudioChannelEntry& entry = m_audioTable.entry[i];
            LIVE_LOG(Debug, "Audio>>[i--%d]enable:%d audioChannelNO:%d\n", i, entry.enable, entry.audioChannelNO);
            int c = entry.audioChannelNO;
            // c is the encoder slot and i the position in the table, and both must be below 2. An
            // entry for channel 1 at position 0 is added as slot 1 and gets media index 2, as slot
            // 0 always has index 1. Entries that don't fit are logged and left out without failing
            // the description.
            if (entry.enable != 0 && c >= 0 && c < 2 && i < 2) {
                if (addAudioMedia(c, i) != 0) {
                    LIVE_LOG(Error, "<channel:%d subtype:%d> init audio sdp failed!\n", m_channel, m_subtype);
                    result = -1;
                    break;
                }
                m_audio[c].mediaIndex = c + 1;
                LIVE_LOG(Debug, "<m_audioInfo[%d].meidaIndex:%d > \n", c, c + 1);
            } else {
                LIVE_LOG(Warn, "<channel:%d subtype:%d> init audio sdp warning !, audiochannel=%d, i=%d \n", m_channel,
                    m_subtype, entry.enable != 0 ? c : -1, i);
            }
        }
    }
    addAssistMedia();
    m_assist.mediaIndex = mediaAssist;
    addMetadataMedia();
    m_metadata.mediaIndex = mediaMetadata;
    addBackChannelMedia();
    LIVE_LOG(Info, "init sdp success.  \n");
    return result;
}

// Copies the settings of this subtype into the source. A subtype outside the configured slots uses
// slot 0. The channel count is limited to 0 up to maxAudioChannels, and is 0 with audio off, so
// loops over the table then find nothing. The table is cleared first to leave no entries from a
// longer one. The caller holds m_lock.
void CLocalLiveStreamSource::takeConfig(const CEncodeConfig& config)
{
    int slot = m_subtype >= 0 && m_subtype < CEncodeConfig::streamSlots ? m_subtype : 0;
    m_videoEnable = config.streams[slot].videoEnable;
    m_audioEnable = config.streams[slot].audioEnable;
    m_svc = config.svc;
    const CEncodeConfig::AudioChannels& audio = config.audioChannels[slot];
    int count = audio.count < 0 ? 0 : std::min<int>(audio.count, maxAudioChannels);
    LIVE_LOG(Info, "m_svcenable=%d, audio ChannelCount=%d,subtype=%d \n", m_svc ? 1 : 0, count, m_subtype);
    m_audioTable = AudioChannelTable();
    m_audioTable.count = m_audioEnable ? count : 0;
    for (int i = 0; i < m_audioTable.count; ++i) {
        m_audioTable.entry[i].audioChannelNO = audio.channels[i];
        m_audioTable.entry[i].enable = 1;
        LIVE_LOG(Debug, "[subtype-%d][%d]audioChannelNO=%d, enable:%d \n", m_subtype, i, audio.channels[i], 1);
    }
}

// Compares the new configuration with the stored one and switches just the encoders affected.
// Called under the supplier's lock, so that lock is always taken before m_lock. A configuration of
// another type or another channel is ignored.
void CLocalLiveStreamSource::onEncodeConfig(const char* name, const Memory::TSharedPtr<IConfigItems>& config)
{
    if (name == nullptr || strcmp(name, "Encode") != 0) {
        LIVE_LOG(Warn, "<channel:%d, subtype:%d> config invalid, expect:%s, actual:%s\n", m_channel, m_subtype,
            "Encode", name != nullptr ? name : "");
        return;
    }
    const CEncodeConfig* next = dynamic_cast<const CEncodeConfig*>(config.get());
    if (next == nullptr) {
        return;
    }
    int slot = m_subtype >= 0 && m_subtype < CEncodeConfig::streamSlots ? m_subtype : 0;
    LIVE_LOG(Info, "newEncode->m_channelNo=%d, m_channel=%d, video enable=%d, audio enable=%d\n", next->channel,
        m_channel, next->streams[slot].videoEnable ? 1 : 0, next->streams[slot].audioEnable ? 1 : 0);
    if (next->channel != m_channel) {
        LIVE_LOG(Info, "channel is not same, m_channelNo=%d, m_channel=%d \n", next->channel, m_channel);
        return;
    }
    // Encoders to stop once m_lock is let go: a stop waits for a callback in
    // progress, and the callback waits for m_lock.
    Component::TComPtr<Media::IDevVideoEnc> stopVideo;
    Component::TComPtr<Media::IDevAudioEnc> stopAudio[2];
    {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const CEncodeConfig* previous = dynamic_cast<const CEncodeConfig*>(m_config.get());
    // Nothing is stored yet, so there is nothing to compare. The values are only taken over, and
    // init creates and starts the encoders from them afterwards.
    if (previous == nullptr) {
        m_config = config;
        takeConfig(*next);
        LIVE_LOG(Info, "first set config .\n");
        return;
    }
    bool videoChanged = previous->streams[slot].videoEnable != next->streams[slot].videoEnable;
    bool audioChanged = previous->streams[slot].audioEnable != next->streams[slot].audioEnable;
    bool channelsChanged = false;
    if (videoChanged) {
        LIVE_LOG(Info, "<channel:%d,subtype:%d> video encode exchange, Enable=%d !\n", m_channel, m_subtype,
            next->streams[slot].videoEnable ? 1 : 0);
    }
    if (audioChanged) {
        LIVE_LOG(Info, "<channel:%d,subtype:%d> audio encode exchange!\n", m_channel, m_subtype);
    } else if (next->streams[slot].audioEnable) {
        const CEncodeConfig::AudioChannels& a = previous->audioChannels[slot];
        const CEncodeConfig::AudioChannels& b = next->audioChannels[slot];
        if (a.count != b.count) {
            channelsChanged = true;
            LIVE_LOG(Info, "<channel:%d,subtype:%d> the channelcount of audio channelinfo exchange!\n", m_channel,
                m_subtype);
        } else {
            for (int i = 0; i < a.count && i < CEncodeConfig::maxAudioChannels; ++i) {
                if (a.channels[i] != b.channels[i]) {
                    channelsChanged = true;
                }
            }
            if (channelsChanged) {
                LIVE_LOG(Info, "<channel:%d,subtype:%d> the channelinfo of audio channelinfo exchange!\n", m_channel,
                    m_subtype);
            }
        }
    }
    // previous points into the old configuration, which may be freed by this assignment. All
    // comparisons therefore have to be finished above it.
    m_config = config;
    takeConfig(*next);
    if (!videoChanged && !audioChanged && !channelsChanged) {
        LIVE_LOG(Debug, "have not change. \n");
        return;
    }
    if (m_initState == stateInit || m_initState == stateIniting) {
        LIVE_LOG(Info, "<channel:%d,subtype:%d> encode exchange in init processing sdp!\n", m_channel, m_subtype);
    }
    if (videoChanged) {
        Media::EncodedPacketProc proc(&CLocalLiveStreamSource::on_video_proc, this);
        if (!m_videoEnable) {
            // The source keeps its video encoder object when video is switched off, so switching
            // it on again starts the same one. Packets still on their way are held back by the
            // m_videoEnable test in takeVideo.
            stopVideo = m_video.encoder;
        } else {
            if (m_video.encoder.get() == nullptr) {
                m_video.encoder = Component::createComponentObject<Media::IDevVideoEnc>(
                    Component::localClassId, Component::emptyServerInfo, m_channelNo, 0, m_subtype);
            }
            bool started = m_video.encoder.get() != nullptr && m_video.encoder->start(proc);
            LIVE_LOG(Info, "video encode enable, ret = %d \n", started ? 1 : 0);
        }
        // A key frame has to be parsed again before the description can be complete with video.
        m_mediaInfo.keyInfoDone = 0;
    }
    if (audioChanged || channelsChanged) {
        m_audioInfoDone = 0;
        Media::EncodedPacketProc proc(&CLocalLiveStreamSource::on_audio_proc, this);
        // Goes through both slots: one named in the new table is started, one no longer named is
        // handed to stopAudio. Going from channels 0 and 1 to channel 0 alone starts slot 0 and
        // stops slot 1.
        for (int n = 0; n < 2; ++n) {
            bool wanted = false;
            for (int i = 0; m_audioEnable && i < m_audioTable.count; ++i) {
                wanted = wanted || m_audioTable.entry[i].audioChannelNO == n;
            }
            if (wanted) {
                bool started = fetchAudioEncoder(n) && m_audio[n].encoder->start(proc);
                LIVE_LOG(Info, "audio[%d] encode enable, ret = %d \n", n, started ? 1 : 0);
            } else if (m_audio[n].encoder.get() != nullptr) {
                stopAudio[n] = m_audio[n].encoder;
                // Dropping the encoder and the index together is what takeAudio tests to discard
                // late packets of this slot.
                m_audio[n].encoder = Component::TComPtr<Media::IDevAudioEnc>();
                m_audio[n].mediaIndex = noIndex;
            }
        }
    }
    if (!m_videoEnable) {
        m_video.mediaIndex = noIndex;
    }
    // Comes after the encoder changes because resetSdp reads which audio encoders are held. The
    // state changes under the same lock, so the next packet finds the empty description and the
    // rebuilding state together.
    resetSdp();
    m_initState = stateRebuilding;
    }
    if (stopVideo.get() != nullptr) {
        bool stopped = stopVideo->stop(Media::EncodedPacketProc(&CLocalLiveStreamSource::on_video_proc, this));
        LIVE_LOG(Info, "video encode disable, ret = %d \n", stopped ? 1 : 0);
    }
    // stopAudio holds its own reference, so the encoder is still alive here although m_audio has
    // let it go.
    for (int n = 0; n < 2; ++n) {
        if (stopAudio[n].get() != nullptr) {
            bool stopped = stopAudio[n]->stop(Media::EncodedPacketProc(&CLocalLiveStreamSource::on_audio_proc, this));
            LIVE_LOG(Info, "audio[%d] encode disable, ret = %d \n", n, stopped ? 1 : 0);
        }
    }
}

} // namespace StreamApp
} // namespace Orvik
