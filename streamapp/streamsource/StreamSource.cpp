/*
 * Turns the first frames of a stream into an SDP session description, then checks and joins the
 * frames that follow. initVideoInfo and initAudioInfo parse frames into m_mediaInfo and
 * m_audioTable; addVideoMedia, addAudioMedia and addBackChannelMedia read those records and append
 * a media line to m_sdp, so parsing has to come first. checkEncodeChange compares later frames
 * with the same records, and assembleFrame keeps its half-joined frame in m_mediaInfo.assembly.
 * Debug copies run beside this: their settings are statics shared by the whole process under
 * s_dumpLock, while the open dump file belongs to one source.
 */
#include "streamapp/streamsource/StreamSource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "base/Utils/Base64.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/MediaTables.h"
#include "streamsvr/media/streamparser/VxavCodes.h"

// Needs a this pointer, so it works only in non-static members. Static methods and the free
// helpers take an owner argument and log through OWNER_LOG instead.
#define SOURCE_LOG(severity, format, ...) RTSP_LOG(this, "StreamSource", severity, format, ##__VA_ARGS__)
#define OWNER_LOG(owner, severity, format, ...) RTSP_LOG(owner, "StreamSource", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

// Offsets in the frame-information header of a media frame.
enum { markKind = 0, markFirst = 1, markLast = 2, markWholeSize = 24 };

// The fixed part of the private header; headerLengthOf adds the variable part on top.
const int vxavHeaderSize = 24;
// Compared with a strict less-than in fitsBase64, so an encoded size of 1023 passes and 1024 is
// refused.
const size_t maxBase64Size = 1024;
const size_t fmtpSize = 2048;

// Guards the three settings below. It is not recursive, so no function holding it may call
// SetWriteConfig, SetWriteOption or debugContent.
std::mutex s_dumpLock;
std::string s_content;
std::string s_direct;
uint8_t s_option = 0;

std::string base64Of(const uint8_t* bytes, size_t size)
{
    // The string is sized for the encoder first and cut to the real text afterwards. One is taken
    // off the returned count, and a count of zero or less gives an empty string.
    std::string text(Utils::base64EncodedSize(size), '\0');
    int32_t written = Utils::encodeBase64(&text[0], bytes, static_cast<int32_t>(size));
    text.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
    return text;
}

// Lets the fmtp makers refuse an oversized parameter set before anything is encoded.
bool fitsBase64(size_t size) { return Utils::base64EncodedSize(size) < maxBase64Size; }

const uint8_t startCode[4] = { 0, 0, 0, 1 };

// The parameter sets of key info laid out as 00 00 00 01 unit ... each.
std::vector<std::string> unitsOf(const std::string& keyInfo)
{
    // Splits at each four-byte start code and leaves the codes out. For example 00 00 00 01 67 42
    // 00 1F 00 00 00 01 68 CE gives two units, 67 42 00 1F and 68 CE. A three-byte 00 00 01 does
    // not split and stays inside its unit.
    std::vector<std::string> units;
    const std::string code(reinterpret_cast<const char*>(startCode), 4);
    // Key info that is empty or does not begin with a start code gives no units, which the callers
    // treat as malformed.
    if (keyInfo.compare(0, 4, code) != 0) {
        return units;
    }
    size_t at = 4;
    for (;;) {
        size_t next = keyInfo.find(code, at);
        // The last unit runs to the end of the string. A start code with nothing behind it yields
        // an empty unit, so callers check lengths as well as the number of units.
        units.push_back(keyInfo.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) {
            return units;
        }
        at = next + 4;
    }
}

// Writes the layout that unitsOf reads back. The length must not be negative, because the cast to
// size_t would turn it into a huge count.
void appendUnit(std::string& keyInfo, const uint8_t* unit, int length)
{
    keyInfo.append(reinterpret_cast<const char*>(startCode), 4);
    keyInfo.append(reinterpret_cast<const char*>(unit), static_cast<size_t>(length));
}

// The header length of a private frame, -1 when the frame is shorter.
int headerLengthOf(const StreamSvr::CMediaFrame& frame, const void* owner)
{
    // This check has to come before byte 22 is read, since a shorter frame may not hold that byte.
    if (!frame.valid() || frame.size() < static_cast<size_t>(vxavHeaderSize)) {
        OWNER_LOG(owner, Error, "header_len:%d > media_frame.size:%d\n", vxavHeaderSize,
            frame.valid() ? static_cast<int>(frame.size()) : 0);
        return -1;
    }
    // Byte 22 counts the header bytes beyond the fixed 24. A value of 16 gives a header of 40
    // bytes, so a frame of 39 bytes is refused below and one of exactly 40 has an empty payload.
    int length = vxavHeaderSize + frame.getBuffer()[22];
    if (static_cast<size_t>(length) > frame.size()) {
        OWNER_LOG(owner, Error, "header_len:%d > media_frame.size:%d\n", length, static_cast<int>(frame.size()));
        return -1;
    }
    return length;
}

} // namespace

CStreamSource::CStreamSource()
{
    initSessionSdp();
}

CStreamSource::~CStreamSource()
{
    // The dump file is owned by this object, and this closes it when copies were still running at
    // the end.
    if (m_dump != nullptr) {
        fclose(m_dump);
    }
}

bool CStreamSource::SetWriteConfig(const char* content, const char* direct)
{
    std::lock_guard<std::mutex> guard(s_dumpLock);
    // Both strings are checked before either is stored, so the settings never pair a new id with
    // an old folder. The longest accepted length is 255. The on/off option is left as it was.
    if (content == nullptr || direct == nullptr || strlen(content) >= 256 || strlen(direct) >= 256) {
        s_content.clear();
        s_direct.clear();
        return false;
    }
    s_content = content;
    s_direct = direct;
    RTSP_LOG(nullptr, "StreamSource", Info, "SetWriteConfig sm_content=[%s], sm_direct=[%s] \n", content, direct);
    return true;
}

void CStreamSource::SetWriteOption(uint8_t option)
{
    std::lock_guard<std::mutex> guard(s_dumpLock);
    s_option = option;
    RTSP_LOG(nullptr, "StreamSource", Info, "SetWriteOption sm_option=%d \n", option);
}

// Hands out copies made under the lock, so the caller can go on using them while another thread
// changes the settings. The lock is free again on return, which lets writeDebugFrame call
// SetWriteOption without blocking itself. When copies are off the two outputs are left untouched.
bool CStreamSource::debugContent(std::string& content, std::string& direct)
{
    std::lock_guard<std::mutex> guard(s_dumpLock);
    if (s_option != 1) {
        return false;
    }
    content = s_content;
    direct = s_direct;
    return true;
}

bool CStreamSource::makeDirs(const char* path)
{
    if (path == nullptr || path[0] == '\0' || strlen(path) > 4095) {
        return false;
    }
    std::string text(path);
    // Tries each prefix that ends at a separator, and the whole path when at reaches the size.
    // "/a/b" checks "/a" and then "/a/b". Starting at 1 keeps a leading slash from producing an
    // empty folder name.
    for (size_t at = 1; at <= text.size(); ++at) {
        if (at < text.size() && text[at] != '/' && text[at] != '\\') {
            continue;
        }
        std::string folder = text.substr(0, at);
        struct stat info;
        if (stat(folder.c_str(), &info) == 0) {
            // Something that exists but is not a folder blocks the path, so nothing below it is
            // tried. Folders made for earlier prefixes stay.
            if (!S_ISDIR(info.st_mode)) {
                return false;
            }
            continue;
        }
        // EEXIST is accepted because another thread or process can create the folder between the
        // stat and this call. Mode 0700 gives access to the owner alone.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

void CStreamSource::writeDebugFrame(const StreamSvr::CMediaFrame& frame, bool matches, const std::string& fileName,
    const char* openFailure)
{
    std::string content;
    std::string direct;
    // Switching copies off does not close any file at once; each source closes its own here, on
    // its next frame, or in the destructor.
    if (!debugContent(content, direct)) {
        if (m_dump != nullptr) {
            fclose(m_dump);
            m_dump = nullptr;
        }
        return;
    }
    if (m_dump == nullptr) {
        // The match and the folder matter only while no file is open. Once it is, frames go on
        // being appended even if the settings come to name another source or folder, until copies
        // are switched off.
        if (!matches || !makeDirs(direct.c_str())) {
            return;
        }
        std::string path = direct + "/" + fileName;
        // Always a file of our own, made now and readable by us only: never one
        // someone left there, nor a link in its place.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        m_dump = fd >= 0 ? fdopen(fd, "ab") : nullptr;
        if (m_dump == nullptr) {
            // When fdopen fails the descriptor still belongs to this function and would leak
            // without the close. After a successful fdopen it belongs to m_dump, and fclose
            // releases it.
            if (fd >= 0) {
                close(fd);
            }
            SOURCE_LOG(Error, "%s, path = %s \n", openFailure, path.c_str());
            // The option is process-wide, so one failed open ends the copies of every source. That
            // includes the case where the file already exists, because O_EXCL makes open fail
            // then.
            SetWriteOption(0);
            return;
        }
    }
    if (!frame.valid() || frame.size() == 0) {
        return;
    }
    // Flushing after each frame hands the data to the system at once and brings a full disk to
    // light here rather than at fclose. The file stays open after a failure; the next call finds
    // the option off and closes it.
    if (fwrite(frame.getBuffer(), 1, frame.size(), m_dump) != frame.size() || fflush(m_dump) != 0) {
        SOURCE_LOG(Error, "write debug file fail \n");
        SetWriteOption(0);
    }
}

int CStreamSource::initSessionSdp()
{
    // Starting from a fresh parser drops any media lines of an earlier description, so a rebuild
    // must call this before adding media again.
    m_sdp = StreamSvr::CSdpParser();
    m_sdp.setSessionName("Media Server");
    m_sdp.addSessionAttribute("control", "*");
    m_sdp.addSessionAttribute("packetization-supported", "VX");
    m_sdp.addSessionAttribute("rtppayload-supported", "VX");
    return 0;
}

int CStreamSource::makeH264Fmtp(const std::string& keyInfo, std::string& fmtp, const void* owner)
{
    // Expects the SPS first and the PPS second, the order in which initVideoInfo appends them.
    std::vector<std::string> units = unitsOf(keyInfo);
    if (units.size() < 2) {
        return -1;
    }
    const std::string& sps = units[0];
    // The rest behind the second start code is the PPS.
    std::string pps = keyInfo.substr(4 + sps.size() + 4);
    // The profile-level-id is taken from bytes 1 to 3 of the SPS, so at least four bytes are
    // needed. An SPS starting 67 42 00 1F gives 42001F.
    if (sps.size() <= 3) {
        return -1;
    }
    // Both sets are checked before either is encoded, and on failure fmtp keeps its former value.
    if (!fitsBase64(sps.size()) || !fitsBase64(pps.size())) {
        OWNER_LOG(owner, Error, "encode h264 key info failed for sps(%d: %d), pps(%d: %d)\n",
            static_cast<int>(sps.size()), static_cast<int>(Utils::base64EncodedSize(sps.size())),
            static_cast<int>(pps.size()), static_cast<int>(Utils::base64EncodedSize(pps.size())));
        return -1;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(sps.data());
    char text[fmtpSize];
    snprintf(text, sizeof(text), "96 packetization-mode=1;profile-level-id=%02X%02X%02X;sprop-parameter-sets=%s,%s",
        bytes[1], bytes[2], bytes[3], base64Of(bytes, sps.size()).c_str(),
        base64Of(reinterpret_cast<const uint8_t*>(pps.data()), pps.size()).c_str());
    fmtp = text;
    return 0;
}

int CStreamSource::makeH265Fmtp(const std::string& keyInfo, std::string& fmtp, const void* owner)
{
    // The units must come as SPS, PPS, VPS, matching the H.265 case of initVideoInfo; the indexes
    // 0, 1 and 2 below rest on that order.
    std::vector<std::string> units = unitsOf(keyInfo);
    // A unit that is missing gets length -1, so the log tells it apart from an empty one, whose
    // length is 0.
    int spsLength = units.size() > 0 ? static_cast<int>(units[0].size()) : -1;
    int ppsLength = units.size() > 1 ? static_cast<int>(units[1].size()) : -1;
    int vpsLength = units.size() > 2 ? static_cast<int>(units[2].size()) : -1;
    if (spsLength < 4 || ppsLength < 0 || vpsLength < 0) {
        OWNER_LOG(owner, Error, "sps_len = %d, pps_len = %d, vps_len = %d\n", spsLength, ppsLength, vpsLength);
        return -1;
    }
    if (!fitsBase64(units[0].size()) || !fitsBase64(units[1].size()) || !fitsBase64(units[2].size())) {
        OWNER_LOG(owner, Error, "encode key word failed for sps(%d: %d), pps(%d: %d), vps(%d: %d)\n", spsLength,
            static_cast<int>(Utils::base64EncodedSize(units[0].size())), ppsLength,
            static_cast<int>(Utils::base64EncodedSize(units[1].size())), vpsLength,
            static_cast<int>(Utils::base64EncodedSize(units[2].size())));
        return -1;
    }
    std::string b64[3];
    for (int i = 0; i < 3; ++i) {
        b64[i] = base64Of(reinterpret_cast<const uint8_t*>(units[i].data()), units[i].size());
    }
    char text[fmtpSize];
    // RFC 7798 names the parameter sets sprop-vps, sprop-sps and sprop-pps.
    snprintf(text, sizeof(text), "98 profile-id=1;sprop-sps=%s;sprop-pps=%s;sprop-vps=%s", b64[0].c_str(),
        b64[1].c_str(), b64[2].c_str());
    fmtp = text;
    return 0;
}

int CStreamSource::makeMpeg4Fmtp(const std::string& keyInfo, std::string& fmtp, const void*)
{
    static const uint8_t vosCode[4] = { 0, 0, 1, 0xB0 };
    // Key info must open with the start code 00 00 01 B0, and the fifth byte, printed as the
    // profile level, must be there too.
    if (keyInfo.size() < 5 || memcmp(keyInfo.data(), vosCode, 4) != 0) {
        return -1;
    }
    char text[fmtpSize];
    int written = snprintf(text, sizeof(text), "96 profile-level-id=%d;config=", static_cast<int8_t>(keyInfo[4]));
    size_t at = static_cast<size_t>(written);
    size_t bytes = std::min<size_t>(keyInfo.size(), 1024);
    // Two digits and the closing zero must still fit, so the last byte is written at offset 2045
    // or before. With a one-digit level the prefix takes 29 characters, which leaves room for 1009
    // bytes; the buffer then ends the loop before the 1024-byte cap does.
    for (size_t i = 0; i < bytes && at + 2 < sizeof(text); ++i) {
        at += static_cast<size_t>(
            snprintf(text + at, sizeof(text) - at, "%02X", static_cast<uint8_t>(keyInfo[i])));
    }
    // The length is passed on from at, which has counted each character written, so no scan for
    // the closing zero is needed.
    fmtp.assign(text, at);
    return 0;
}

int CStreamSource::addVideoMedia()
{
    const VideoFrameInfo& video = m_mediaInfo.videoInfo;
    char rate[64];
    // Printed with six decimals, so a rate of 25 becomes "25.000000".
    snprintf(rate, sizeof(rate), "%f", static_cast<double>(static_cast<uint32_t>(video.frame_rate)));
    // The payload type has to agree in three places: this format, the number that starts rtpmap
    // and the number that starts fmtp. H.265 uses 98 and MJPEG 26; the other types keep 96.
    const char* format = "96";
    const char* rtpmap = nullptr;
    std::string fmtp;
    int result = 0;
    switch (video.encode_type) {
    case StreamSvr::vxavVideoMpeg4:
        rtpmap = "96 MP4V-ES/90000";
        if ((result = makeMpeg4Fmtp(m_mediaInfo.keyInfo, fmtp, this)) != 0) {
            SOURCE_LOG(Error, "MPEG4 make fmtp info fail\n");
        }
        break;
    case StreamSvr::vxavVideoH264:
    case 11:
        // hasRecord94 is looked at first, so a stream with that record is announced as H264-SVC
        // even when its encode type is 11.
        rtpmap = video.hasRecord94 ? "96 H264-SVC/90000"
                                   : (video.encode_type == 11 ? "96 SVAC/90000" : "96 H264/90000");
        if ((result = makeH264Fmtp(m_mediaInfo.keyInfo, fmtp, this)) != 0) {
            SOURCE_LOG(Error, "H264 make fmtp info fail\n");
        }
        break;
    // MJPEG needs no key info. fmtp stays empty, and the attribute is left out further down.
    case StreamSvr::vxavVideoMjpeg:
        format = "26";
        rtpmap = "26 JPEG/90000";
        break;
    case StreamSvr::vxavVideoH265:
        format = "98";
        rtpmap = "98 H265/90000";
        if ((result = makeH265Fmtp(m_mediaInfo.keyInfo, fmtp, this)) != 0) {
            SOURCE_LOG(Error, "H265 make fmtp info fail\n");
        }
        break;
    default:
        SOURCE_LOG(Error, "encode_type:%d not support by rtsp \n", video.encode_type);
        return -1;
    }
    // Leaves before m_sdp is touched, so bad key info does not leave a half-described video line
    // behind.
    if (result != 0) {
        return -1;
    }
    // Taken before addMedia, the current total is the index the new line will get, and the
    // attributes below are attached by that index. The other add methods work the same way.
    int index = m_sdp.getMediaTotal();
    if (m_sdp.addMedia("video", m_videoPort, 1, "RTP/AVP", format, mediaVideo) != 0
        || m_sdp.addMediaAttribute(index, "framerate", rate) != 0
        || m_sdp.addMediaAttribute(index, "rtpmap", rtpmap) != 0
        || (!fmtp.empty() && m_sdp.addMediaAttribute(index, "fmtp", fmtp.c_str()) != 0)
        || m_sdp.addMediaAttribute(index, "recvonly", "") != 0) {
        return -1;
    }
    return 0;
}

int CStreamSource::addAudioMedia(int audioChannel, int tableIndex)
{
    // Accepts table indexes 0 to 4 and audio channels 0 to 6. The channel is passed on as
    // audioChannel + 1, so channel 0 becomes mediaAudio0 and channel 1 becomes mediaAudio1.
    if (tableIndex < 0 || tableIndex >= maxAudioChannels || audioChannel < 0 || audioChannel + 1 > 7) {
        return -1;
    }
    const AudioChannelEntry& entry = m_audioTable.entry[tableIndex];
    int payloadType = 0;
    const char* name = getAudioRtpInfo(entry.encode_type, entry.frequency, payloadType);
    // A table entry that has not been filled from a frame still has frequency 0 and is refused
    // here, as is an encoding without an RTP name.
    if (name == nullptr || entry.frequency == 0) {
        SOURCE_LOG(Error, "get_audio_playload faile\n");
        return -1;
    }
    std::string format = std::to_string(payloadType);
    char rtpmap[64];
    snprintf(rtpmap, sizeof(rtpmap), "%s %s/%d", format.c_str(), name, entry.frequency);
    char fmtp[256] = "";
    // AAC is the one audio type described with an fmtp line, because a receiver needs the decoder
    // config and the field sizes to unpack it. For the other types fmtp stays an empty string and
    // is skipped below.
    if (entry.encode_type == StreamSvr::vxavAudioAac) {
        char config[16];
        makeAacConfigHex(entry.frequency, entry.channels, config);
        snprintf(fmtp, sizeof(fmtp),
            "%s streamtype=%d;profile-level-id=%d;mode=%s;sizelength=%d;indexlength=%d;indexdeltalength=%d;"
            "config=%s",
            format.c_str(), 5, 1, "AAC-hbr", 13, 3, 3, config);
    }
    int index = m_sdp.getMediaTotal();
    if (m_sdp.addMedia("audio", m_audioPort, 1, "RTP/AVP", format.c_str(), audioChannel + 1) != 0
        || m_sdp.addMediaAttribute(index, "rtpmap", rtpmap) != 0
        || (fmtp[0] != '\0' && m_sdp.addMediaAttribute(index, "fmtp", fmtp) != 0)
        || m_sdp.addMediaAttribute(index, "recvonly", "") != 0) {
        return -1;
    }
    return 0;
}

int CStreamSource::addBackChannelMedia()
{
    // The back channel is described with the format of the first table entry, so that entry must
    // have been filled before this call.
    const AudioChannelEntry& entry = m_audioTable.entry[0];
    int payloadType = 0;
    const char* name = getAudioRtpInfo(entry.encode_type, entry.frequency, payloadType);
    if (name == nullptr || entry.frequency == 0) {
        SOURCE_LOG(Warn, "get_audio_playload fail, freq:%u \n", static_cast<unsigned>(entry.frequency));
        return -1;
    }
    std::string format = std::to_string(payloadType);
    char rtpmap[64];
    snprintf(rtpmap, sizeof(rtpmap), "%s %s/%d", format.c_str(), name, entry.frequency);
    int index = m_sdp.getMediaTotal();
    if (m_sdp.addMedia("audio", m_audioPort, 1, "RTP/AVP", format.c_str(), mediaBackAudio) != 0
        || m_sdp.addMediaAttribute(index, "rtpmap", rtpmap) != 0
        || m_sdp.addMediaAttribute(index, "sendonly", "") != 0) {
        return -1;
    }
    return 0;
}

int CStreamSource::addAssistMedia()
{
    int index = m_sdp.getMediaTotal();
    // The port is given as 0, and payload type 100 must match the number that starts the rtpmap
    // value.
    if (m_sdp.addMedia("application", 0, 1, "RTP/AVP", "100", mediaAssist) != 0
        || m_sdp.addMediaAttribute(index, "rtpmap", "100 stream-assist-frame/90000") != 0
        || m_sdp.addMediaAttribute(index, "recvonly", "") != 0) {
        return -1;
    }
    return 0;
}

int CStreamSource::addMetadataMedia()
{
    int index = m_sdp.getMediaTotal();
    if (m_sdp.addMedia("application", 0, 1, "RTP/AVP", "107", mediaMetadata) != 0
        || m_sdp.addMediaAttribute(index, "rtpmap", "107 vnd.onvif.metadata/90000") != 0
        || m_sdp.addMediaAttribute(index, "recvonly", "") != 0) {
        return -1;
    }
    return 0;
}

int CStreamSource::initVideoInfo(const StreamSvr::CMediaFrame& frame)
{
    int headerLength = headerLengthOf(frame, this);
    if (headerLength < 0) {
        return -1;
    }
    const uint8_t* bytes = frame.getBuffer();
    int size = static_cast<int>(frame.size());
    // Everything is gathered in locals and stored in m_mediaInfo only at the end, so a frame that
    // cannot be parsed leaves the earlier description data intact.
    VideoFrameInfo video = {};
    if (FrameInfoParser::parseVideoInfo(bytes, video, this, size) != 0) {
        SOURCE_LOG(Error, "parseVideoInfo failed !\n");
        return -1;
    }
    // The payload ends before the 8-byte trailer when the frame has one.
    const uint8_t* payload = bytes + headerLength;
    int payloadLength = size - headerLength;
    std::string keyInfo;
    int result = 0;
    ParamSets units = {};
    switch (video.encode_type) {
    case StreamSvr::vxavVideoH264: {
        // Tells the parser whether the stream carries record 94, the same flag that makes
        // addVideoMedia announce H264-SVC.
        int subset = video.hasRecord94 ? 1 : 0;
        result = FrameInfoParser::getH264ParamSets(units, payload, this, payloadLength, subset);
        if (result != 0) {
            SOURCE_LOG(Error, "cann't find h264 sps and pps info!\n");
        } else {
            appendUnit(keyInfo, units.sps, units.spsLength);
            appendUnit(keyInfo, units.pps, units.ppsLength);
        }
        break;
    }
    case 11:
        result = FrameInfoParser::getSvacParamSets(payload, payloadLength, units);
        if (result != 0) {
            SOURCE_LOG(Error, "cann't find SVAC sps and pps info!\n");
        } else {
            appendUnit(keyInfo, units.sps, units.spsLength);
            appendUnit(keyInfo, units.pps, units.ppsLength);
        }
        break;
    case StreamSvr::vxavVideoH265:
        // Unlike the other cases, this one passes the whole frame with its header and full size,
        // not the payload.
        result = FrameInfoParser::getH265ParamSets(bytes, units, this, size);
        if (result != 0) {
            SOURCE_LOG(Error, "cann't find h265 sps, pps and vps info!\n");
        } else {
            appendUnit(keyInfo, units.sps, units.spsLength);
            appendUnit(keyInfo, units.pps, units.ppsLength);
            // The VPS goes last because makeH265Fmtp reads the units by position.
            appendUnit(keyInfo, units.vps, units.vpsLength);
        }
        break;
    case StreamSvr::vxavVideoMpeg4: {
        const uint8_t* vos = nullptr;
        int vosLength = 0;
        result = FrameInfoParser::getMpeg4Vos(vos, payload, payloadLength, this, vosLength);
        if (result != 0) {
            SOURCE_LOG(Error, "No VOS in I frame\n");
        } else {
            // Whole rest of the frame from the sequence header on, as far as the frame holds it.
            keyInfo.assign(reinterpret_cast<const char*>(vos), static_cast<size_t>(vosLength));
        }
        break;
    }
    // Types without parameter sets, MJPEG among them, pass with empty key info. A type that RTSP
    // cannot describe is not refused here but in addVideoMedia.
    default:
        break;
    }
    if (result != 0) {
        SOURCE_LOG(Error, " parser key info failed!\n");
        return -1;
    }
    m_mediaInfo.videoInfo = video;
    m_mediaInfo.keyInfo = keyInfo;
    m_mediaInfo.keyInfoDone = 1;
    return 0;
}

int CStreamSource::initAudioInfo(const StreamSvr::CMediaFrame& frame)
{
    // Only the length check matters here; the header length itself is not used, since
    // parseAudioInfo gets the whole frame.
    if (headerLengthOf(frame, this) < 0) {
        return -1;
    }
    AudioFrameInfo info = {};
    if (FrameInfoParser::parseAudioInfo(this, frame.getBuffer(), static_cast<int>(frame.size()), info) != 0) {
        SOURCE_LOG(Error, "parser audio info failed!\n");
        return -1;
    }
    for (const AudioFrameInfo::Channel& channel : info.channel) {
        if (channel.enable == 0) {
            continue;
        }
        int number = channel.audioChannelNO;
        auto awaited = m_awaiting.find(number);
        // Channels nobody waits for, or that an earlier frame already settled, are passed over.
        if (awaited == m_awaiting.end()) {
            SOURCE_LOG(Debug, "can`t find this channel or have been erase:[%d]\n", number);
            continue;
        }
        SOURCE_LOG(Debug, "Frame audioChannelNO=%d\n", number);
        AudioChannelEntry* entry = nullptr;
        // With an empty table the first awaited channel takes entry 0 whatever its number. Once
        // the table has entries, a channel is filled only if its number is already listed;
        // otherwise it remains in m_awaiting.
        if (m_audioTable.count == 0) {
            entry = &m_audioTable.entry[0];
            m_audioTable.count = 1;
        } else {
            for (int i = 0; i < m_audioTable.count && i < maxAudioChannels; ++i) {
                if (m_audioTable.entry[i].audioChannelNO == number) {
                    entry = &m_audioTable.entry[i];
                    break;
                }
            }
        }
        if (entry == nullptr) {
            continue;
        }
        entry->audioChannelNO = number;
        entry->enable = channel.enable;
        entry->encode_type = channel.encode_type;
        entry->frequency = channel.frequency;
        entry->channels = channel.channels;
        m_awaiting.erase(awaited);
        SOURCE_LOG(Debug, "channel init finish erase:[%d]\n", number);
        // One frame settles at most one channel, so a source waiting for two needs at least two
        // audio frames.
        break;
    }
    // The return value 0 only means the frame could be parsed. Whether all awaited channels are
    // known is told by m_audioInfoDone.
    if (m_awaiting.empty()) {
        m_audioInfoDone = 1;
    }
    return 0;
}

int CStreamSource::get_frame_level(const StreamSvr::CMediaFrame& frame)
{
    switch (frame.getType()) {
    case 'I':
    case 'J':
    case 1:
        return levelReference;
    case 'P':
    case 'B':
    case 2:
        // Predicted frames count as temporal when the stored video info has h264SubKind set, so
        // the answer depends on initVideoInfo having run.
        return m_mediaInfo.videoInfo.h264SubKind ? levelTemporal : levelPredicted;
    case 'A':
        return levelAudio;
    // An unknown type is rated like a reference frame, not like one of the lower kinds.
    default:
        return levelReference;
    }
}

int CStreamSource::checkEncodeChange(const StreamSvr::CMediaFrame& frame)
{
    // Frames not marked as a new format return at once, which spares parsing the header of each
    // one.
    if (frame.getNewFormat() == 0) {
        return 0;
    }
    const uint8_t* bytes = frame.getBuffer();
    int size = static_cast<int>(frame.size());
    // Any type other than 'A' is parsed as video below.
    if (frame.getType() == 'A') {
        AudioFrameInfo info = {};
        if (FrameInfoParser::parseAudioInfo(this, bytes, size, info) != 0) {
            // A marked frame that cannot be parsed gives the same -1 as a real change, so the
            // caller cannot tell the two apart.
            SOURCE_LOG(Error, "parser audio failed!\n");
            return -1;
        }
        for (const AudioFrameInfo::Channel& channel : info.channel) {
            if (channel.enable == 0) {
                continue;
            }
            for (int i = 0; i < m_audioTable.count && i < maxAudioChannels; ++i) {
                const AudioChannelEntry& entry = m_audioTable.entry[i];
                // Only encoding and frequency are compared; a different number of channels is not
                // reported. A channel number that the table does not list is ignored.
                if (entry.audioChannelNO == channel.audioChannelNO
                    && (entry.encode_type != channel.encode_type || entry.frequency != channel.frequency)) {
                    SOURCE_LOG(Info, " <audio encode exchange!\n");
                    return -1;
                }
            }
        }
        return 0;
    }
    VideoFrameInfo video = {};
    if (FrameInfoParser::parseVideoInfo(bytes, video, this, size) != 0) {
        SOURCE_LOG(Error, "parser video failed!\n");
        return -1;
    }
    const VideoFrameInfo& stored = m_mediaInfo.videoInfo;
    // A new frame rate alone is not a change, although the description carries the rate.
    if (video.encode_type == stored.encode_type && video.width == stored.width && video.height == stored.height) {
        return 0;
    }
    SOURCE_LOG(Info, "video encode exchange!\n");
    return -1;
}

int CStreamSource::assembleFrame(const uint8_t* header, Stream::CMediaFrame& packet)
{
    bool first = header[markFirst] != 0;
    bool last = header[markLast] != 0;
    Stream::CMediaFrame& assembly = m_mediaInfo.assembly;
    // A frame in one piece is already complete, so packet is left as it is. Any frame still being
    // joined is given up, because its remaining pieces can no longer follow.
    if (first && last) {
        assembly = Stream::CMediaFrame();
        return 1;
    }
    if (first) {
        uint32_t whole = 0;
        // Copied byte by byte because the field may not be aligned for a 32-bit read; the value is
        // taken in the machine's own byte order.
        memcpy(&whole, header + markWholeSize, sizeof(whole));
        // A frame no bigger than its piece, or beyond any frame the producers make, is no frame.
        if (whole <= packet.size() || whole > 64u * 1024 * 1024) {
            assembly = Stream::CMediaFrame();
            SOURCE_LOG(Warn, "Create packet failed!\n");
            return -1;
        }
        Stream::CMediaFrame created(whole);
        if (!created.valid()) {
            assembly = Stream::CMediaFrame();
            SOURCE_LOG(Error, "Create packet failed!\n");
            return -1;
        }
        // The frame is created at full size and then emptied. The capacity stays as the room for
        // later pieces, while putBuffer starts filling from the beginning.
        created.resize(0);
        memcpy(created.getExtBuffer(), header, Stream::CMediaFrame::headerSize);
        // The copied header already has its first mark set. Setting the last mark too makes the
        // joined frame read as a complete one.
        created.getExtBuffer()[markLast] = 1;
        created.putBuffer(packet.getBuffer(), packet.size());
        assembly = created;
        return 0;
    }
    if (!assembly.valid()) {
        // A later piece of a frame whose start was lost.
        SOURCE_LOG(Warn, "invalid packet failed!\n");
        return -1;
    }
    // Size never exceeds capacity, so the unsigned subtraction cannot wrap. For a frame of 3000
    // bytes with pieces of 1400, two pieces leave 200 free; a third of 200 fits and one of 201
    // drops the frame.
    if (packet.size() > assembly.capacity() - assembly.size()) {
        // More than the frame said it holds: drop the whole frame.
        SOURCE_LOG(Warn, "invalid packet failed!\n");
        assembly = Stream::CMediaFrame();
        return -1;
    }
    assembly.putBuffer(packet.getBuffer(), packet.size());
    if (!last) {
        return 0;
    }
    // The caller's packet must take over the joined frame before assembly is reset, so that the
    // next frame starts with nothing pending.
    packet = assembly;
    assembly = Stream::CMediaFrame();
    return 1;
}

} // namespace StreamApp
} // namespace Orvik
