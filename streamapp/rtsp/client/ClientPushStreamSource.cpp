/*
 * Builds the session description for a stream pushed by a client, out of the first usable frame of
 * each media. describeFrame reads the private header, and for video the parameter sets, into
 * members; the add functions then turn those members into a media section of m_description. The
 * reading must therefore come before the adding. getDescription hands out the text once video or
 * audio has been read.
 */
#include "streamapp/rtsp/client/ClientPushStreamSource.h"

#include <cstdio>
#include <cstring>

#include "base/Utils/Base64.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/MediaTables.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

#define PUSH_LOG(severity, format, ...) RTSP_LOG(this, "ClientPushStreamSource", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

// A base64 text of at most 1023 characters with its terminator.
const size_t maxBase64Size = 1024;

std::string base64Of(const std::string& bytes)
{
    std::string text(Utils::base64EncodedSize(bytes.size()), '\0');
    int32_t written = Utils::encodeBase64(
        &text[0], reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    // The encoder's count is taken to include the terminator, which is cut off: 4 bytes give 8
    // characters and a count of 9. A failed encoding gives an empty text.
    text.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
    return text;
}

} // namespace

CClientPushStreamSource::CClientPushStreamSource()
    : CForwardStreamSource("ClientPushStreamSource", "client push source")
{
    // These belong to the whole session, not to a media section; the control value * stands for
    // the session's own URL.
    m_description.setSessionName("Media Server");
    m_description.addSessionAttribute("control", "*");
}

// Returns 0 both for a media that is now described and for a frame passed over, and -1 when the
// frame is invalid or its section could not be made.
int CClientPushStreamSource::describeFrame(const StreamSvr::CMediaFrame& frame, int mediaIndex)
{
    if (!frame.valid() || mediaIndex < 0) {
        PUSH_LOG(Error, "frame maybe is invalid, mediaIndex = %d.\n", mediaIndex);
        return -1;
    }
    int type = frame.getType();
    // P frames are passed over, as the parameter sets are looked for in key frames.
    bool video = type == 'I' || type == 'J' || type == 1;
    if (!video && type != 'A') {
        PUSH_LOG(Warn, "frame type=%c.\n", type);
        return 0;
    }
    // The first usable frame of a media describes it.
    if (m_description.getTrackIdByControl(("trackID=" + std::to_string(mediaIndex)).c_str()) >= 0) {
        // A media whose frame failed before its section was added is not found here, so its next
        // frame tries again.
        return 0;
    }
    const uint8_t* bytes = frame.getBuffer();
    int size = static_cast<int>(frame.size());
    if (video) {
        if (readVideoFrame(bytes, size) != 0 || addVideoSection(mediaIndex) != 0) {
            PUSH_LOG(Error, "Init video Sdp fail.\n");
            return -1;
        }
        return 0;
    }
    if (readAudioFrame(bytes, size) != 0 || addAudioSection(mediaIndex) != 0) {
        PUSH_LOG(Error, "Init audio Sdp fail.\n");
        return -1;
    }
    return 0;
}

int CClientPushStreamSource::getDescription(StreamSvr::SdpInfo& info)
{
    Infra::CGuard guard(m_lock);
    // One kind is enough; a media that has had no usable frame yet is simply absent from the text.
    if (!m_videoReady && !m_audioReady) {
        PUSH_LOG(Error, "no media described yet\n");
        return -1;
    }
    // strncpy fills the rest with zeros, so a shorter text keeps nothing of an earlier one. A
    // description longer than the buffer is cut.
    strncpy(m_sdpInfo.sdp, m_description.getSdpString(), sizeof(m_sdpInfo.sdp) - 1);
    info = m_sdpInfo;
    return 0;
}

int CClientPushStreamSource::headerLength(const uint8_t* frame, int size)
{
    const int extensionLengthAt = 22;
    // Byte 22 holds the length of the extension records, which lie between the fixed header and
    // the payload. It is read only if the frame reaches that far.
    int length = StreamSvr::vxavHeaderSize + (size > extensionLengthAt ? frame[extensionLengthAt] : 0);
    // A size equal to the header length passes and leaves an empty payload.
    if (size < length) {
        PUSH_LOG(Error, "header_len:%d > media_frame.size:%d\n", length, size);
        return -1;
    }
    return length;
}

int CClientPushStreamSource::readVideoFrame(const uint8_t* frame, int size)
{
    int header = headerLength(frame, size);
    if (header < 0) {
        return -1;
    }
    if (FrameInfoParser::parseVideoInfo(frame, m_videoInfo, this, header) != 0) {
        PUSH_LOG(Error, "parseVideoInfo failed !\n");
        return -1;
    }
    if (readKeyInfo(frame + header, size - header) != 0) {
        PUSH_LOG(Error, " parser key info failed!\n");
        return -1;
    }
    // Set only after both the header and the parameter sets were read, so a failed first frame
    // does not let getDescription through.
    m_videoReady = true;
    return 0;
}

int CClientPushStreamSource::readKeyInfo(const uint8_t* payload, int length)
{
    // Cleared first, so that a failure below leaves no sets of an earlier frame behind.
    m_sps.clear();
    m_pps.clear();
    if (m_videoInfo.encode_type != StreamSvr::vxavVideoH264) {
        PUSH_LOG(Error, "Cannot Support this Type=%d.\n", m_videoInfo.encode_type);
        return -1;
    }
    ParamSets units;
    // The same flag selects the H264-SVC name in addVideoSection.
    int subset = m_videoInfo.hasRecord94;
    if (FrameInfoParser::getH264ParamSets(units, payload, this, length, subset) != 0) {
        PUSH_LOG(Error, "cann't find h264 sps and pps info!\n");
        return -1;
    }
    // The length is given because parameter sets are binary and may contain zero bytes. The copy
    // is needed as units ends with this function.
    m_sps.assign(reinterpret_cast<const char*>(units.sps), static_cast<size_t>(units.spsLength));
    m_pps.assign(reinterpret_cast<const char*>(units.pps), static_cast<size_t>(units.ppsLength));
    return 0;
}

int CClientPushStreamSource::addVideoSection(int mediaIndex)
{
    char rate[32];
    snprintf(rate, sizeof(rate), "%f", static_cast<double>(m_videoInfo.frame_rate));
    std::string fmtp;
    // Made before addMedia, so that unusable parameter sets leave no half-filled section in the
    // description.
    if (makeH264Fmtp(fmtp) != 0) {
        PUSH_LOG(Error, "H264 make fmtp info fail\n");
        return -1;
    }
    // The count before adding is the index of the new section: with audio already present it is 1,
    // and the attributes go to section 1.
    int section = m_description.getMediaTotal();
    // The payload type 96 must be the same here, in the rtpmap and in the fmtp, since it ties the
    // three together. 90000 is the RTP clock rate of H.264, not a property of the stream. The
    // first failure stops the chain.
    if (m_description.addMedia("video", 0, 1, "RTP/AVP", "96", mediaIndex) != 0
        || m_description.addMediaAttribute(section, "framerate", rate) != 0
        || m_description.addMediaAttribute(
               section, "rtpmap", m_videoInfo.hasRecord94 ? "96 H264-SVC/90000" : "96 H264/90000")
            != 0
        || m_description.addMediaAttribute(section, "fmtp", fmtp.c_str()) != 0
        || m_description.addMediaAttribute(section, "recvonly", "") != 0) {
        PUSH_LOG(Error, "add video media %d failed\n", mediaIndex);
        return -1;
    }
    return 0;
}

int CClientPushStreamSource::makeH264Fmtp(std::string& fmtp)
{
    // profile-level-id is the three bytes behind the SPS's NAL header.
    if (m_sps.size() <= 3) {
        return -1;
    }
    size_t spsSize = Utils::base64EncodedSize(m_sps.size());
    size_t ppsSize = Utils::base64EncodedSize(m_pps.size());
    if (spsSize >= maxBase64Size || ppsSize >= maxBase64Size) {
        PUSH_LOG(Error, "encode h264 key info failed for sps(%d: %d), pps(%d: %d)\n", static_cast<int>(m_sps.size()),
            static_cast<int>(spsSize), static_cast<int>(m_pps.size()), static_cast<int>(ppsSize));
        return -1;
    }
    const uint8_t* sps = reinterpret_cast<const uint8_t*>(m_sps.data());
    char text[2048];
    // An SPS that starts with 67 42 00 1E gives profile-level-id=42001E.
    snprintf(text, sizeof(text), "96 packetization-mode=1;profile-level-id=%02X%02X%02X;sprop-parameter-sets=%s,%s",
        sps[1], sps[2], sps[3], base64Of(m_sps).c_str(), base64Of(m_pps).c_str());
    fmtp = text;
    return 0;
}

int CClientPushStreamSource::readAudioFrame(const uint8_t* frame, int size)
{
    int header = headerLength(frame, size);
    if (header < 0) {
        return -1;
    }
    // Only the header length is passed, as the audio format is read from the header records and
    // not from the payload.
    if (FrameInfoParser::parseAudioInfo(this, frame, header, m_audioInfo) != 0) {
        PUSH_LOG(Error, "parser audio info failed!\n");
        return -1;
    }
    m_audioReady = true;
    return 0;
}

int CClientPushStreamSource::addAudioSection(int mediaIndex)
{
    const AudioFrameInfo::Channel* entry = nullptr;
    for (const AudioFrameInfo::Channel& channel : m_audioInfo.channel) {
        // The first channel that has a number and is enabled describes the track; later ones are
        // not looked at.
        if (channel.audioChannelNO != -1 && channel.enable == 1) {
            entry = &channel;
            break;
        }
    }
    if (entry == nullptr) {
        PUSH_LOG(Error, "Cannot find audio channel enable.\n");
        return -1;
    }
    int payloadType = 0;
    const char* name = getAudioRtpInfo(entry->encode_type, entry->frequency, payloadType);
    // A frequency of 0 is refused because it would become the clock rate in the rtpmap.
    if (name == nullptr || entry->frequency == 0) {
        PUSH_LOG(Error, "get_audio_playload faile\n");
        return -1;
    }
    std::string format = std::to_string(payloadType);
    char rtpmap[64];
    // Payload type 8 with the name PCMA and 8000 Hz gives 8 PCMA/8000.
    snprintf(rtpmap, sizeof(rtpmap), "%s %s/%d", format.c_str(), name, entry->frequency);
    char fmtp[256] = "";
    if (entry->encode_type == StreamSvr::vxavAudioAac) {
        char config[16];
        makeAacConfigHex(entry->frequency, entry->channels, config);
        // The 13 size bits and 3 index bits make up the 16-bit header before each AAC unit, so a
        // unit can have at most 8191 bytes. The receiver sets up its decoder from config.
        snprintf(fmtp, sizeof(fmtp),
            "%s streamtype=%d;profile-level-id=%d;mode=%s;sizelength=%d;indexlength=%d;indexdeltalength=%d;"
            "config=%s",
            format.c_str(), 5, 1, "AAC-hbr", 13, 3, 3, config);
    }
    int section = m_description.getMediaTotal();
    // An empty fmtp means a codec other than AAC, and the attribute is then left out.
    if (m_description.addMedia("audio", 0, 1, "RTP/AVP", format.c_str(), mediaIndex) != 0
        || m_description.addMediaAttribute(section, "rtpmap", rtpmap) != 0
        || (fmtp[0] != '\0' && m_description.addMediaAttribute(section, "fmtp", fmtp) != 0)
        || m_description.addMediaAttribute(section, "recvonly", "") != 0) {
        PUSH_LOG(Error, "add audio media %d failed\n", mediaIndex);
        return -1;
    }
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
