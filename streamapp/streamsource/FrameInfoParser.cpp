/*
 * Reads stream facts out of private frames that start with "VXAV", and finds the codec
 * configuration units inside video data. The two parse methods validate the header through
 * checkHeader, then let walkRecords step over the extension records with a size table for video or
 * audio, while a lambda picks out the fields. The parameter-set getters scan for start codes
 * instead; the H.265 one takes a whole private frame and skips its header, the others scan the
 * bytes they are given from the start. Results of the getters point into the caller's buffer, so
 * they last only as long as it does. No state is kept between calls.
 */
#include "streamapp/streamsource/FrameInfoParser.h"

#include <cstring>

#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/media/streamparser/RtpCutters.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

#define INFO_LOG(object, severity, format, ...) RTSP_LOG(object, "FrameInfoParser", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

using StreamSvr::vxavHeaderSize;

// Header byte holding the total length of the extension records, which begin right after the fixed
// header. Being one byte, it limits them to 255 bytes.
enum { extensionLengthAt = 22 };

// Record sizes that the record itself gives.
enum { sizeUnknown = 0, sizeSkip84 = -1, sizeFromByte1 = -2 };

// Sizes include the tag byte. A tag missing here fails the whole walk, because without its length
// the next record cannot be found; a new tag must be listed even when its content is ignored.
int videoRecordSize(uint8_t tag)
{
    switch (tag) {
    case 0x80:
    case 0x81:
    case 0x83:
    case 0x94:
        return 4;
    case 0x82:
    case 0x88:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x95:
    case 0x9A:
    case 0x9B:
        return 8;
    case 0x84:
        return sizeSkip84;
    case 0xB1:
    case 0xB2:
    case 0xB3:
    case 0xB4:
        return sizeFromByte1;
    default:
        return sizeUnknown;
    }
}

// Kept apart from the video table because the two differ: 0x96 and 0x8C are known only here, 0x94
// and 0xB1 to 0xB4 only there.
int audioRecordSize(uint8_t tag)
{
    switch (tag) {
    case 0x80:
    case 0x81:
    case 0x83:
    case 0x96:
        return 4;
    case 0x82:
    case 0x88:
    case 0x8C:
    case 0x95:
        return 8;
    case 0x84:
        return sizeSkip84;
    default:
        return sizeUnknown;
    }
}

// What a visitor asks for after a record: walkStop ends the walk with success, walkFailed makes it
// return -1.
enum WalkStep { walkOn, walkStop, walkFailed };

// Visits the extension records of a checked header in order until visit
// stops the walk. An unknown tag, or a record reaching past length or
// giving itself no length, fails the walk with a log line under the
// caller's name.
template <typename Visit>
int walkRecords(const uint8_t* frame, int length, int (*sizeOf)(uint8_t), const char* name, const void* owner,
                Visit visit)
{
    int end = vxavHeaderSize + frame[extensionLengthAt];
    for (int at = vxavHeaderSize; at < end;) {
        const uint8_t* record = frame + at;
        int size = sizeOf(record[0]);
        if (size == sizeUnknown) {
            INFO_LOG(owner, Error, "%s error ext_type:0x%x\n", name, record[0]);
            return -1;
        }
        // The size bytes are read only when four bytes are left; otherwise size stays negative and
        // the next check refuses the record. A 0x84 record with bytes 2 and 3 of 0x01 and 0x10 is
        // 1 * 256 + 16 = 272 bytes long.
        if (size < 0 && at + 4 <= length) {
            size = size == sizeSkip84 ? record[2] * 256 + record[3] : record[1];
        }
        // A size of zero would keep the loop at the same record for ever. Checking before the
        // visit also lets visitors read every byte of a record with a fixed size of 4 or 8.
        if (size <= 0 || at + size > length) {
            INFO_LOG(owner, Error, "%s error len:%d\n", name, length);
            return -1;
        }
        WalkStep step = visit(record);
        if (step != walkOn) {
            return step == walkStop ? 0 : -1;
        }
        at += size;
    }
    return 0;
}

bool startCode3(const uint8_t* at) { return at[0] == 0 && at[1] == 0 && at[2] == 1; }

// The next unit after a three-byte start code; false when none is left.
bool nextUnit(const uint8_t* data, int length, int& at, const uint8_t*& unit, int& unitLength)
{
    if (length <= 0) {
        return false;
    }
    // Bytes before the first start code are no unit.
    while (StreamSvr::rtpNextNalUnit(data, length, at, unit, unitLength)) {
        // Empty units, as between two adjacent start codes, are skipped as well, so callers may
        // read unit[0] without a check of their own.
        if (unit != data && unitLength > 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int FrameInfoParser::checkHeader(const uint8_t* frame, int length)
{
    if (frame == nullptr) {
        INFO_LOG(nullptr, Error, "invalid param!\n");
        return -1;
    }
    // The extension length is read only if the fixed header is complete; a shorter frame counts it
    // as 0 and still fails the comparison below.
    int extLength = length >= vxavHeaderSize ? frame[extensionLengthAt] : 0;
    if (length < vxavHeaderSize + extLength) {
        INFO_LOG(nullptr, Error, "len is to short!,len=%d, frame_head->ext_data_len=%d \n", length, extLength);
        return -1;
    }
    if (memcmp(frame, "VXAV", 4) != 0) {
        INFO_LOG(nullptr, Error, "invalid vxav tag \n");
        return -1;
    }
    return 0;
}

int FrameInfoParser::parseVideoInfo(const uint8_t* frame, VideoFrameInfo& info, const void* owner, int length)
{
    memset(&info, 0, sizeof(info));
    if (checkHeader(frame, length) != 0) {
        return -1;
    }
    uint8_t kind = frame[4];
    if (kind < StreamSvr::vxavKindPicture || kind > StreamSvr::vxavKindB) {
        INFO_LOG(owner, Error, "parseVideoInfo not supported frame type:%d \n", kind);
        return -1;
    }
    int count = 0;
    int ret = walkRecords(frame, length, videoRecordSize, "parseVideoInfo", owner, [&](const uint8_t* record) {
        switch (record[0]) {
        case 0x80:
            // This record stores the size in units of 8 pixels, so it reaches 255 * 8 = 2040 at
            // most. Record 0x82 gives 16-bit little-endian pixels: 0x80, 0x07 is 1920. If both
            // occur, the later one wins.
            info.width = record[2] * 8;
            info.height = record[3] * 8;
            ++count;
            break;
        case 0x81:
            info.codecFlag = record[1];
            info.encode_type = record[2];
            info.frame_rate = record[3];
            ++count;
            break;
        case 0x82:
            info.width = record[4] | record[5] << 8;
            info.height = record[6] | record[7] << 8;
            ++count;
            break;
        case 0x94:
            info.hasRecord94 = 1;
            break;
        default:
            break;
        }
        return walkOn;
    });
    if (ret != 0) {
        return -1;
    }
    // Only records 0x80, 0x81 and 0x82 are counted. Size and codec come in different records, so a
    // header with just one of them is refused.
    if (count < 2) {
        INFO_LOG(owner, Error, "invalid count:%d\n", count);
        return -1;
    }
    // Folds several codes into one: 3 becomes 1, 4 and 8 become 2, others stay. The sub kind below
    // is tested after this, so it also applies to frames that came with 4 or 8.
    if (info.encode_type == 3) {
        info.encode_type = 1;
    } else if (info.encode_type == 4 || info.encode_type == 8) {
        info.encode_type = 2;
    }
    info.h264SubKind = info.encode_type == 2 && frame[5] == 1 ? 1 : 0;
    return 0;
}

int FrameInfoParser::parseAudioInfo(const void* owner, const uint8_t* frame, int length, AudioFrameInfo& info)
{
    memset(&info, 0, sizeof(info));
    if (checkHeader(frame, length) != 0) {
        return -1;
    }
    if (frame[4] != StreamSvr::vxavKindAudio) {
        INFO_LOG(owner, Error, "frame type:%d is not equal 0xF0(AUDIO)\n", frame[4]);
        return -1;
    }
    // At most two format records count; the channel record ends the walk.
    int formats = 0;
    // The first walk only finds which channel slot to fill, since format records may precede the
    // channel record. With 0x83 followed by 0x96 (count 2, number 1), the second walk writes the
    // format into channel[1].
    int number = -1;
    int ret = walkRecords(frame, length, audioRecordSize, "parseAudioInfo", owner, [&](const uint8_t* record) {
        if (record[0] == 0x83) {
            return ++formats < 2 ? walkOn : walkStop;
        }
        if (record[0] != 0x96) {
            return walkOn;
        }
        // The number indexes info.channel below, so it is bounded before use.
        if (record[2] > 4) {
            INFO_LOG(owner, Error, "parseAudioInfo error channel:%d\n", record[2]);
            return walkFailed;
        }
        info.channelCount = record[1];
        number = record[2];
        if (info.channelCount == 0) {
            info.channelCount = 1;
            number = 0;
        }
        return walkStop;
    });
    if (ret != 0) {
        return -1;
    }
    // No channel record was met before the walk ended: treat the sound as a single channel 0.
    if (number < 0) {
        info.channelCount = 1;
        number = 0;
    }
    AudioFrameInfo::Channel& channel = info.channel[number];
    channel.audioChannelNO = number;
    channel.enable = 1;
    // The second walk counts anew. It stops at the channel record, so formats behind that record
    // are not read, and a second format record overwrites the first.
    formats = 0;
    ret = walkRecords(frame, length, audioRecordSize, "parseAudioInfo", owner, [&](const uint8_t* record) {
        switch (record[0]) {
        case 0x96:
            return walkStop;
        case 0x95:
            INFO_LOG(owner, Error, "parseAudioInfo error ext_type:0x%x\n", record[0]);
            return walkFailed;
        case 0x83: {
            int frequency = StreamSvr::sampleRateFromCode(record[3]);
            if (frequency < 0) {
                INFO_LOG(owner, Error, "invalid audio frequency!\n");
                return walkFailed;
            }
            channel.channels = record[1];
            channel.encode_type = record[2];
            channel.frequency = frequency;
            return ++formats < 2 ? walkOn : walkStop;
        }
        default:
            return walkOn;
        }
    });
    if (ret != 0) {
        return -1;
    }
    if (formats == 0) {
        INFO_LOG(owner, Error, "no audio format record\n");
        return -1;
    }
    return 0;
}

// subset is both input and output: 1 lets a type 15 unit serve as the SPS, and finding a type 7
// unit sets it to 0. The scan ends once both sets are found; until then a later unit replaces an
// earlier one of its kind.
int FrameInfoParser::getH264ParamSets(ParamSets& units, const uint8_t* data, const void* owner, int length,
                                      int& subset)
{
    memset(&units, 0, sizeof(units));
    const uint8_t* unit = nullptr;
    int unitLength = 0;
    for (int at = 0; data != nullptr && (units.sps == nullptr || units.pps == nullptr)
         && nextUnit(data, length, at, unit, unitLength);) {
        int type = unit[0] & 0x1F;
        if (type == 7 || (type == 15 && subset == 1)) {
            units.sps = unit;
            units.spsLength = unitLength;
            if (type == 7) {
                subset = 0;
            }
        } else if (type == 8) {
            units.pps = unit;
            units.ppsLength = unitLength;
        }
    }
    if (units.sps == nullptr || units.pps == nullptr) {
        INFO_LOG(owner, Error, "cannot find sps(%p) pps(%p) in IDR frame!\n", static_cast<const void*>(units.sps),
                 static_cast<const void*>(units.pps));
        return -1;
    }
    return 0;
}

int FrameInfoParser::getH265ParamSets(const uint8_t* frame, ParamSets& units, const void* owner, int length)
{
    memset(&units, 0, sizeof(units));
    if (frame == nullptr || length <= 0) {
        INFO_LOG(owner, Error, "invalid input para P(%p), len(%d)\n", static_cast<const void*>(frame), length);
        return -1;
    }
    if (checkHeader(frame, length) != 0) {
        return -1;
    }
    int offset = vxavHeaderSize + frame[extensionLengthAt];
    const uint8_t* payload = frame + offset;
    const uint8_t* unit = nullptr;
    int unitLength = 0;
    for (int at = 0; (units.vps == nullptr || units.sps == nullptr || units.pps == nullptr)
         && nextUnit(payload, length - offset, at, unit, unitLength);) {
        // The H.265 type sits in the six bits above the lowest one of the first byte: 0x40 gives
        // 32 (VPS), 0x42 gives 33 (SPS), 0x44 gives 34 (PPS).
        switch (unit[0] >> 1 & 0x3F) {
        case 32:
            units.vps = unit;
            units.vpsLength = unitLength;
            break;
        case 33:
            units.sps = unit;
            units.spsLength = unitLength;
            break;
        case 34:
            units.pps = unit;
            units.ppsLength = unitLength;
            break;
        default:
            break;
        }
    }
    if (units.vps == nullptr || units.sps == nullptr || units.pps == nullptr) {
        INFO_LOG(owner, Error, "cannot find sps pps and vps in IDR frame!\n");
        return -1;
    }
    return 0;
}

int FrameInfoParser::getMpeg4Vos(const uint8_t*& vos, const uint8_t* data, int length, const void* owner,
                                 int& vosLength)
{
    vos = nullptr;
    vosLength = 0;
    int start = -1;
    for (int at = 0; data != nullptr && at + 4 <= length; ++at) {
        if (startCode3(data + at) && data[at + 3] == 0xB0) {
            start = at;
            break;
        }
    }
    if (start < 0) {
        INFO_LOG(owner, Error, "cannot find vos!\n");
        return -1;
    }
    // The configuration ends where the first VOP begins.
    int end = length;
    for (int at = start + 4; at + 4 <= length; ++at) {
        if (startCode3(data + at) && data[at + 3] == 0xB6) {
            end = at;
            break;
        }
    }
    // The result includes its own start code and may be 1023 bytes at most. Without a VOP it runs
    // to the end of the data. vos is set only after this check, so it stays null on failure.
    if (end - start >= 1024) {
        INFO_LOG(owner, Error, "voslen is too large! len: %d\n", end - start);
        return -1;
    }
    vos = data + start;
    vosLength = end - start;
    return 0;
}

int FrameInfoParser::getSvacParamSets(const uint8_t* data, int length, ParamSets& units)
{
    memset(&units, 0, sizeof(units));
    // Start codes are four bytes here, the first being 0x00 or 0x80, so that byte is not counted
    // into the unit before it.
    auto startCodeAt = [data, length](int at) {
        return at + 4 <= length && (data[at] == 0 || data[at] == 0x80) && startCode3(data + at + 1);
    };
    int unitStart = -1;
    // Runs up to at == length so that the end of the data closes the last unit. There is no early
    // stop: the last unit of each type wins.
    for (int at = 0; data != nullptr && at <= length; ++at) {
        bool boundary = at == length || startCodeAt(at);
        if (!boundary) {
            continue;
        }
        if (unitStart >= 0 && at > unitStart) {
            // Bits 2 to 5 of the first byte hold the type: 0x1C gives 7, 0x20 gives 8. A start
            // code at the very end leaves an empty unit, which the condition above keeps from
            // being read.
            int type = data[unitStart] >> 2 & 0x0F;
            if (type == 7) {
                units.sps = data + unitStart;
                units.spsLength = at - unitStart;
            } else if (type == 8) {
                units.pps = data + unitStart;
                units.ppsLength = at - unitStart;
            }
        }
        if (at < length) {
            unitStart = at + 4;
            // Together with the loop's own step this moves past the four start code bytes.
            at += 3;
        }
    }
    return units.sps != nullptr && units.pps != nullptr ? 0 : -1;
}

} // namespace StreamApp
} // namespace Orvik
