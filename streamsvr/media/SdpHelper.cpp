/*
 * Answers questions about the media sections of a session description that a parser has already
 * read: format, clock rate, channels and the codec setup carried in "fmtp". getEncodeType is the
 * centre: it turns an encoding name, or a static payload type when there is no name, into a format
 * and codec code. The rate and channel lookups call it to recognise AAC and then read the AAC
 * config through parseAACSdp. The parser pointer is the only state and is not changed here, so the
 * calls need no particular order.
 */
#include "streamsvr/media/SdpHelper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/Utils/Base64.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/util/HexDigit.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// What a payload type number means when the description gives no encoding name. A type without an
// entry, such as 96, has to be named by the description itself.
struct StaticPayload {
    int payloadType;
    const char* name;
    int rate;
};

// 98 is dynamic, but the devices send H.265 with it.
const StaticPayload staticPayloads[] = {
    {0, "PCMU", 8000},   {1, "1016", 8000},   {2, "G721", 8000},   {3, "GSM", 8000},    {5, "DVI4", 8000},
    {6, "DVI4", 16000},  {7, "LPC", 8000},    {8, "PCMA", 8000},   {9, "G722", 8000},   {10, "L16", 44100},
    {11, "L16", 44100},  {14, "MPA", 90000},  {15, "G728", 8000},  {25, "CelB", 90000}, {26, "JPEG", 90000},
    {28, "nv", 90000},   {31, "H261", 90000}, {32, "MPV", 90000},  {33, "MP2T", 90000}, {98, "H265", 90000},
};

// The result points into the static table, so it stays valid for the life of the program. A
// negative type has no entry either, which lets callers pass on a failed lookup unchecked.
const StaticPayload* staticPayload(int payloadType)
{
    for (const StaticPayload& p : staticPayloads) {
        if (p.payloadType == payloadType) {
            return &p;
        }
    }
    return nullptr;
}

// The code is a VXAV codec code in audioCodecs, but a payload format in the audioFormats table of
// getEncodeType.
struct NameCode {
    const char* name;
    int code;
};

// Compared in this order with the beginning of the encoding name.
const NameCode audioCodecs[] = {
    {"G711", vxavAudioG711},         {"G729", vxavAudioG729},       {"ADPCM", vxavAudioAdpcm},
    {"G.711U", vxavAudioG711U},      {"G.711Mu", vxavAudioG711U},   {"PCMU", vxavAudioG711U},
    {"G721", vxavAudioG721},         {"PCM8_VWIS", vxavAudioPcm8Vwis}, {"MS_ADPCM", vxavAudioMsAdpcm},
    {"G.711A", vxavAudioG711A},      {"PCMA", vxavAudioG711A},      {"PCM16", vxavAudioPcm16},
    {"PCM", vxavAudioPcm16},         {"L16", vxavAudioPcm16},       {"G723.1", vxavAudioG723_1},
    {"MPEG4-GENERIC", vxavAudioAac}, {"G726-40", vxavAudioG726_40}, {"G726-32", vxavAudioG726_32},
    {"G726-24", vxavAudioG726_24},   {"G726-16", vxavAudioG726_16}, {"MPA", vxavAudioMpa},
    {"G7221", vxavAudioG7221},
};

// Only as many characters as the prefix has are compared, so anything may follow it in the text. A
// text shorter than the prefix fails at its terminating zero.
bool beginsNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The AAC sampling-frequency index of ISO/IEC 14496-3; 11 and unknown ones give 8000.
int aacSampleRate(int index)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // The bound comes from the table itself, so the two cannot drift apart. Index 4 gives 44100,
    // while 13 is past the end and gives 8000.
    return index >= 0 && index < static_cast<int>(sizeof(rates) / sizeof(rates[0])) ? rates[index] : 8000;
}

// The hex text after "config=" in an fmtp value: up to a quote, comma,
// semicolon, blank or line end, at most maxLength characters; the raw rest
// when that is empty.
std::string configText(const char* config, size_t maxLength)
{
    const char* text = config + strlen("config=");
    size_t length = strcspn(text, "\",; \r\n");
    if (length == 0) {
        length = strlen(text);
    }
    return std::string(text, std::min(length, maxLength));
}

// The bytes of the leading pairs of hex digits; a last odd digit is dropped.
std::vector<uint8_t> decodeHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    // Testing i + 1 against the size, rather than i against size() - 1, keeps an empty text from
    // wrapping the unsigned size. "12105" gives 0x12 and 0x10.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            break;
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

} // namespace

// A -1 for a missing parser or name comes before either output is written, and unsupported video
// returns 0 with mediaKind set but codec untouched, so callers should preset what they read
// afterwards. As an example, an audio section with payload type 8 and no encoding name becomes
// "PCMA" and ends as encodeTypeAudio with vxavAudioG711A.
int CSdpHelper::getEncodeType(int index, int* mediaKind, int* codec) const
{
    if (m_parser == nullptr) {
        return -1;
    }
    char name[64];
    // A missing encoding name is not yet an error, because static payload types may go without
    // one.
    if (m_parser->getEncodingName(index, name, sizeof(name)) < 0) {
        int payloadType = m_parser->getPayloadType(index);
        if (payloadType < 0) {
            STREAMSVR_LOG(this, Error, "get payload type  failed, index=%d\n", index);
            return -1;
        }
        const StaticPayload* known = staticPayload(payloadType);
        if (known == nullptr) {
            STREAMSVR_LOG(this, Error, "get payload name  failed, index=%d\n", index);
            return -1;
        }
        snprintf(name, sizeof(name), "%s", known->name);
    }
    int kind = m_parser->getMediaType(index);
    if (mediaKind != nullptr) {
        *mediaKind = kind;
    }
    int type = -1;
    int code = 0;
    switch (kind) {
    case CSdpParser::mediaVideo: {
        struct VideoFormat {
            const char* name;
            int type;
            int codec;
        };
        static const VideoFormat videoFormats[] = {
            {"H264", encodeTypeH264, vxavVideoH264},   {"H264-SVC", encodeTypeH264Svc, vxavVideoH264},
            {"MPEG4", encodeTypeMpeg4, vxavVideoMpeg4}, {"MP4V-ES", encodeTypeMpeg4, vxavVideoMpeg4},
            {"JPEG", encodeTypeJpeg, vxavVideoMjpeg},  {"MP2T", encodeTypeMp2t, vxavVideoMpeg2},
            {"H265", encodeTypeH265, vxavVideoH265},
        };
        // Zero means "no match so far" and is also the result for unsupported video, so no entry
        // of videoFormats may have the type 0.
        type = 0;
        for (const VideoFormat& format : videoFormats) {
            // The whole name has to match, unlike in the audio codec search: with a prefix test
            // the entry "H264" would also accept "H264-SVC".
            if (strcasecmp(name, format.name) == 0) {
                type = format.type;
                code = format.codec;
            }
        }
        if (type == 0) {
            STREAMSVR_LOG(this, Error, "%s:%d :Not Support Video ForMat:%s\n", __FILE__, __LINE__, name);
            return 0;
        }
        break;
    }
    case CSdpParser::mediaAudio: {
        static const NameCode audioFormats[] = {
            {"MPA", encodeTypeMpa}, {"MPEG4-GENERIC", encodeTypeAac}, {"L16", encodeTypeL16}};
        // Format and codec code are looked up separately. A name outside audioFormats stays
        // encodeTypeAudio and is told apart by its codec code alone; "L16" gets both encodeTypeL16
        // and vxavAudioPcm16.
        type = encodeTypeAudio;
        for (const NameCode& format : audioFormats) {
            if (strcasecmp(name, format.name) == 0) {
                type = format.code;
            }
        }
        // Kept when no prefix matches, as for "GSM" from static payload type 3.
        code = vxavAudioG711U;
        // The first matching prefix wins, so longer names must stand before their own beginnings.
        // If "PCM" came before "PCMA", the name "PCMA" would yield vxavAudioPcm16 instead of
        // vxavAudioG711A.
        for (const NameCode& audio : audioCodecs) {
            if (beginsNoCase(name, audio.name)) {
                code = audio.code;
                break;
            }
        }
        break;
    }
    case CSdpParser::mediaApplication:
        type = beginsNoCase(name, "stream-assist-frame") ? encodeTypeAssistFrame : encodeTypeAppData;
        break;
    default:
        break;
    }
    if (codec != nullptr) {
        *codec = code;
    }
    return type;
}

// Tries the parser's rate, then the static payload table, then for AAC the config in "fmtp", and
// last a default by media type. A negative rate means "still unknown" from step to step, so each
// source is asked only when those before it had no answer.
int CSdpHelper::getSample(int index) const
{
    if (m_parser == nullptr) {
        return 8000;
    }
    int rate = m_parser->getSampleRate(index);
    if (rate < 0) {
        rate = getStaticPayloadRate(m_parser->getPayloadType(index));
    }
    int kind = m_parser->getMediaType(index);
    if (rate < 0) {
        STREAMSVR_LOG(this, Error, "get payload type  failed, index=%d\n", index);
        int channels = 0;
        if (kind == CSdpParser::mediaAudio && getEncodeType(index, nullptr, nullptr) == encodeTypeAac &&
            parseAACSdp(&rate, &channels) != 0) {
            rate = -1;
        }
    }
    if (rate < 0) {
        STREAMSVR_LOG(this, Error, "getSample error \n");
        // Video and application data fall back to 90000, everything else to 8000.
        return kind == CSdpParser::mediaVideo || kind == CSdpParser::mediaApplication ? 90000 : 8000;
    }
    return rate;
}

// For AAC the channel field of the config takes precedence over the parser's count. When neither
// gives a value, or there is no parser, the answer is 1.
int CSdpHelper::getAudioToneNum(int index) const
{
    if (m_parser == nullptr) {
        return 1;
    }
    int channels = -1;
    // Filled by getEncodeType in the left operand of the && below, which is evaluated before the
    // right one reads it. It stays -1 when getEncodeType gives up early.
    int kind = -1;
    int rate = 0;
    // An AAC config other than the plain two bytes (such as one with an SBR
    // extension) leaves the count of the rtpmap.
    bool aac = getEncodeType(index, &kind, nullptr) == encodeTypeAac && kind == CSdpParser::mediaAudio;
    if (!aac || parseAACSdp(&rate, &channels) != 0) {
        channels = m_parser->getAudioChannels(index);
    }
    if (channels < 0) {
        STREAMSVR_LOG(this, Error, "getAudioToneNum error \n");
        return 1;
    }
    return channels;
}

int CSdpHelper::getMediaNum(int mediaKind) const
{
    int count = 0;
    for (int i = 0; i < getMediaTotal(); ++i) {
        // The comparison adds 1 or 0. The parser needs no null check here, since getMediaTotal
        // returns 0 without one and the loop body is not entered.
        count += m_parser->getMediaType(i) == mediaKind;
    }
    return count;
}

int CSdpHelper::getPayloadType(int index) const
{
    return m_parser != nullptr ? m_parser->getPayloadType(index) : -1;
}

int CSdpHelper::getMediaTotal() const
{
    return m_parser != nullptr ? m_parser->getMediaTotal() : 0;
}

int CSdpHelper::getMediaDirection(int index) const
{
    return m_parser != nullptr ? m_parser->getMediaDirection(index) : CSdpParser::directionNone;
}

// Walks the comma-separated base64 units of each video section and writes them one after another,
// each behind 00 00 00 01. "Z0LAHg==,aM4=" gives 67 42 C0 1E and 68 CE, so 14 bytes are written.
// After a return of 0 the buffer and sets may already hold earlier units and must not be used. A
// field of sets is written only when its unit turns up, and a later unit of the same type replaces
// an earlier one.
int CSdpHelper::getSpropParameterSets(uint8_t* buf, int size, SpropParameterSets* sets) const
{
    static const char key[] = "sprop-parameter-sets=";
    static const uint8_t startCode[] = {0, 0, 0, 1};
    const size_t scratchSize = 2048;
    if (m_parser == nullptr || buf == nullptr || size <= 0) {
        return 0;
    }
    int written = 0;
    std::vector<uint8_t> scratch(scratchSize + 1);
    for (int index = 0; index < getMediaTotal(); ++index) {
        const char* fmtp = m_parser->getMediaType(index) == CSdpParser::mediaVideo
                               ? m_parser->getMediaAttribute(index, "fmtp")
                               : nullptr;
        const char* found = fmtp != nullptr ? strstr(fmtp, key) : nullptr;
        if (found == nullptr) {
            continue;
        }
        // The size of the array counts its terminating zero, hence the - 1.
        const char* value = found + sizeof(key) - 1;
        std::string setsText(value, strcspn(value, ";"));
        size_t start = 0;
        // The last piece moves start to size() + 1, which ends the loop. A trailing comma leaves
        // start equal to size(), and the empty piece read then is skipped for having no bytes.
        while (start <= setsText.size()) {
            size_t end = setsText.find(',', start);
            if (end == std::string::npos) {
                end = setsText.size();
            }
            std::string piece = setsText.substr(start, end - start);
            start = end + 1;
            // Has to come before decoding, since decodeBase64 is not told how large scratch is.
            if (Utils::base64DecodedSize(piece.c_str()) > scratch.size()) {
                return 0;
            }
            int length = Utils::decodeBase64(scratch.data(), piece.c_str());
            if (length <= 0) {
                continue;
            }
            // written never exceeds size, so the subtraction cannot go negative. The test covers
            // the start code as well as the unit, before either is copied.
            if (size - written < static_cast<int>(sizeof(startCode)) + length) {
                return 0;
            }
            memcpy(buf + written, startCode, sizeof(startCode));
            uint8_t* unit = buf + written + sizeof(startCode);
            memcpy(unit, scratch.data(), static_cast<size_t>(length));
            written += static_cast<int>(sizeof(startCode)) + length;
            // The low five bits of the first byte are the NAL unit type: 0x67 gives 7, a sequence
            // parameter set, and 0x68 gives 8, a picture parameter set. Reading unit[0] is valid
            // because empty pieces were skipped above.
            int nalType = unit[0] & 0x1F;
            if (sets != nullptr && nalType == 7) {
                sets->sps = unit;
                sets->spsLength = length;
            } else if (sets != nullptr && nalType == 8) {
                sets->pps = unit;
                sets->ppsLength = length;
            }
        }
    }
    return written;
}

// The first video section with a usable "config=" decides the result. If its text decodes to
// nothing or is too long for buf, the method returns 0 without trying later sections, and config
// is left as it was.
int CSdpHelper::getMpeg4Config(uint8_t* buf, int size, Mpeg4Config* config) const
{
    if (m_parser == nullptr || buf == nullptr || size <= 0) {
        STREAMSVR_LOG(this, Error, "invlaid param! size: %d buf is %s sdpParser is %s\n", size,
                      buf != nullptr ? "Valid Param" : "NULL", m_parser != nullptr ? "Valid Param" : "NULL");
        return 0;
    }
    for (int index = 0; index < getMediaTotal(); ++index) {
        const char* fmtp = m_parser->getMediaType(index) == CSdpParser::mediaVideo
                               ? m_parser->getMediaAttribute(index, "fmtp")
                               : nullptr;
        const char* found = fmtp != nullptr ? strstr(fmtp, "config=") : nullptr;
        // A match at the very start of the value is passed over like a missing one.
        if (found == nullptr || found == fmtp) {
            continue;
        }
        // At most 1023 characters make at most 511 bytes, so the length also fits the uint16_t in
        // Mpeg4Config.
        std::vector<uint8_t> bytes = decodeHex(configText(found, 1023));
        if (bytes.empty()) {
            STREAMSVR_LOG(this, Error, "mpeg4 config size is zero!\n");
            return 0;
        }
        int length = static_cast<int>(bytes.size());
        if (size < length) {
            STREAMSVR_LOG(this, Error, "mpeg4 config attr size is short, need size:%d, actual: %d\n", length, size);
            return 0;
        }
        memcpy(buf, bytes.data(), bytes.size());
        if (config != nullptr) {
            config->config = buf;
            config->length = static_cast<uint16_t>(length);
        }
        return length;
    }
    return 0;
}

// Stops at the first MPEG4-GENERIC section that has a "config=", and an unusable config there is
// an error rather than a reason to look further. The outputs are written only on success and
// either may be null. Without a parser there are no sections, so the result is -1.
int CSdpHelper::parseAACSdp(int* sampleRate, int* channels) const
{
    for (int index = 0; index < getMediaTotal(); ++index) {
        char name[64];
        const char* fmtp = m_parser->getMediaAttribute(index, "fmtp");
        const char* found = fmtp != nullptr ? strstr(fmtp, "config=") : nullptr;
        // The name must come from the description; the static payload table is not consulted here.
        if (found == nullptr || m_parser->getEncodingName(index, name, sizeof(name)) < 0 ||
            !beginsNoCase(name, "MPEG4-GENERIC")) {
            continue;
        }
        std::string text = configText(found, 127);
        std::vector<uint8_t> bytes = decodeHex(text);
        // Four hex digits, or five with the last one dropped, make the two bytes wanted. Longer
        // configs are refused even when only their first two bytes decode.
        if (bytes.size() != 2 || (text.size() != 4 && text.size() != 5)) {
            STREAMSVR_LOG(this, Error, "parseAACSdp error,config=%s \n", text.c_str());
            return -1;
        }
        // The config packs 5 bits of object type, 4 of frequency index and 4 of channel
        // configuration, so the index straddles both bytes. For "1210" the bytes are 0x12 and
        // 0x10: the channel field is (0x10 >> 3) & 0xF = 2, and the index is (0x24 & 0xF) | 0 = 4,
        // which is 44100 Hz.
        if (channels != nullptr) {
            *channels = (bytes[1] >> 3) & 0xF;
        }
        if (sampleRate != nullptr) {
            *sampleRate = aacSampleRate(((bytes[0] << 1) & 0xF) | (bytes[1] >> 7));
        }
        return 0;
    }
    return -1;
}

// Collects the given values first and fills in defaults after the whole text is read, so "mode"
// may stand before or after the lengths. For a repeated parameter the last one counts. A bad
// number returns -1 with lengths untouched. Without a parser or "fmtp" the result is 13, 3, 3.
int CSdpHelper::getAacHeaderLengths(int index, AacHeaderLengths& lengths) const
{
    const char* fmtp = m_parser != nullptr ? m_parser->getMediaAttribute(index, "fmtp") : nullptr;
    std::string text = fmtp != nullptr ? fmtp : "";
    // Past the payload type.
    size_t at = text.find(' ');
    // Without a blank there are no parameters, and the loop below does not run.
    at = at == std::string::npos ? text.size() : at;
    struct Field {
        const char* name;
        int* value;
        int given;
    } fields[] = { { "sizelength", &lengths.sizeLength, -1 }, { "indexlength", &lengths.indexLength, -1 },
        { "indexdeltalength", &lengths.indexDeltaLength, -1 } };
    bool lowRate = false;
    // The index fields are there by default only in the modes that have them.
    bool indexed = true;
    while (at < text.size()) {
        size_t end = std::min(text.find(';', at), text.size());
        std::string parameter = text.substr(at, end - at);
        at = end + 1;
        // For a parameter of blanks only, this erase removes everything. The next one then finds
        // nothing, npos + 1 wraps to 0, and the string stays empty and is skipped for having no
        // equals sign.
        parameter.erase(0, parameter.find_first_not_of(" \t"));
        parameter.erase(parameter.find_last_not_of(" \t\r\n") + 1);
        size_t equals = parameter.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string name = parameter.substr(0, equals);
        std::string value = parameter.substr(equals + 1);
        if (strcasecmp(name.c_str(), "mode") == 0) {
            lowRate = strcasecmp(value.c_str(), "AAC-lbr") == 0;
            indexed = lowRate || strcasecmp(value.c_str(), "AAC-hbr") == 0;
        }
        for (Field& field : fields) {
            if (strcasecmp(name.c_str(), field.name) != 0) {
                continue;
            }
            bool number
                = !value.empty() && value.size() <= 2 && value.find_first_not_of("0123456789") == std::string::npos;
            // At most two digits reach atoi, so it cannot overflow; values from 17 to 99 are
            // refused next.
            field.given = number ? atoi(value.c_str()) : -1;
            if (!number || field.given > 16) {
                STREAMSVR_LOG(this, Error, "aac fmtp %s=%s invalid\n", field.name, value.c_str());
                return -1;
            }
        }
    }
    // A mode other than AAC-lbr and AAC-hbr gets 0 index bits, so its defaults are 13, 0, 0. With
    // no mode at all, indexed is still true and they are 13, 3, 3.
    int indexBits = !indexed ? 0 : lowRate ? 2 : 3;
    const int defaults[3] = { lowRate ? 6 : 13, indexBits, indexBits };
    for (size_t i = 0; i < 3; ++i) {
        *fields[i].value = fields[i].given >= 0 ? fields[i].given : defaults[i];
    }
    // Checked after the defaults are in, so only an explicit sizelength=0 ends here; lengths has
    // been written by then.
    if (lengths.sizeLength == 0) {
        STREAMSVR_LOG(this, Error, "aac fmtp sizelength=0 invalid\n");
        return -1;
    }
    return 0;
}

// The name is a string literal, so the caller neither frees nor copies it.
const char* CSdpHelper::getStaticPayloadName(int payloadType)
{
    const StaticPayload* p = staticPayload(payloadType);
    return p != nullptr ? p->name : nullptr;
}

int CSdpHelper::getStaticPayloadRate(int payloadType)
{
    const StaticPayload* p = staticPayload(payloadType);
    return p != nullptr ? p->rate : -1;
}

} // namespace StreamSvr
} // namespace Orvik
