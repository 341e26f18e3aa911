// The records the stream parser hands out: one SP_FRAME_INFO per frame, an
// SP_INDEX_INFO beside it in file indexes, one SP_FILE_INFO per indexed file,
// and the code sets their fields carry. The packager side reads the same
// records, so field order and the width of every non-pointer field are fixed;
// pointers are native (the records never go to disk with them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace StreamParser {

// frame_type
enum SP_FRAME_TYPE : int32_t {
    SP_FRAME_NONE = 0,
    SP_FRAME_VIDEO = 1,
    SP_FRAME_AUDIO = 2,
    SP_FRAME_DATA = 3,
};

// frame_sub_type of video frames; the variants count as I and P frames.
enum SP_VIDEO_SUB_TYPE : int32_t {
    SP_VIDEO_I = 0,
    SP_VIDEO_P = 1,
    SP_VIDEO_B = 2,
    SP_VIDEO_JPEG = 8,
    SP_VIDEO_I_VARIANT1 = 18,
    SP_VIDEO_P_VARIANT = 19,
    SP_VIDEO_I_VARIANT2 = 20,
};

// frame_sub_type of the attachment frames.
enum SP_DATA_SUB_TYPE : int32_t {
    SP_DATA_TEXT = 4,
    SP_DATA_JPEG = 5,
    SP_DATA_BMP = 6,
    SP_DATA_OTHER = 256,
};

enum SP_PARSE_STATUS : int32_t {
    SP_STATUS_OK = 0,
    SP_STATUS_NO_HEADER = 2,
    SP_STATUS_DATA_CHECK = 4,
    SP_STATUS_STRAY_TRAILER = 5,
    SP_STATUS_NO_TRACK = 6,
    SP_STATUS_LOST_FRAME = 7,
    SP_STATUS_PICTURE_CHECK = 8,
    SP_STATUS_ES_REJECTED = 9,
    SP_STATUS_TRAILER_MISMATCH = 11,
    SP_STATUS_NO_KEY_TABLE = 12,
};

// encode_type: video and audio codes are separate sets, read with frame_type.
enum SP_ENCODE_TYPE : int32_t {
    SP_ENCODE_NONE = 0,
    SP_VIDEO_MPEG4 = 1,
    SP_VIDEO_H264 = 2,
    SP_VIDEO_MJPEG = 3,
    SP_VIDEO_H264_ES = 4,
    SP_VIDEO_MJPEG2000 = 6,
    SP_VIDEO_MPEG2 = 9,
    SP_VIDEO_PASSED = 10,
    SP_VIDEO_SVAC = 11,
    SP_VIDEO_H265 = 12,
    SP_VIDEO_H263 = 35,
    SP_VIDEO_MP42 = 38,
    SP_VIDEO_MP43 = 39,
    SP_VIDEO_WMV1 = 40,
    SP_VIDEO_WMV2 = 41,
    SP_VIDEO_RV10 = 42,
    SP_VIDEO_RV20 = 43,
    SP_VIDEO_RV30 = 44,
    SP_VIDEO_RV40 = 45,
    SP_VIDEO_SORENSON = 46,
    SP_VIDEO_MAKER = 129,
    SP_VIDEO_HKH4 = 130,
    SP_VIDEO_N264 = 131,

    SP_AUDIO_PCM8 = 7,
    SP_AUDIO_CODE8 = 8,
    SP_AUDIO_IMA_ADPCM = 9,
    SP_AUDIO_CODE11 = 11,
    SP_AUDIO_ADPCM = 13,
    SP_AUDIO_G711A = 14,
    SP_AUDIO_AMR = 15,
    SP_AUDIO_PCM16 = 16,
    SP_AUDIO_G711U = 22,
    SP_AUDIO_CODE25 = 25,
    SP_AUDIO_AAC = 26,
    SP_AUDIO_MPA = 31,
    SP_AUDIO_MP3 = 33,
    SP_AUDIO_CODE34 = 34,
    SP_AUDIO_CODE48 = 48,
    SP_AUDIO_AC3 = 49,
};

enum SP_STREAM_TYPE : int32_t {
    SP_STREAM_UNKNOWN = 0,
    SP_STREAM_MPEG4 = 1,
    SP_STREAM_PS = 7,
    SP_STREAM_VXAV = 8,
    SP_STREAM_ASF = 9,
    SP_STREAM_TS = 12,
    // What VXAV frames with extension tag 0x94 report; never detected.
    SP_STREAM_VXAV_EXT94 = 13,
    SP_STREAM_AVI = 14,
    SP_STREAM_MP4 = 15,
    SP_STREAM_WAV = 17,
    SP_STREAM_FLV = 18,
    SP_STREAM_MKV = 19,
    SP_STREAM_RTP = 20,
    SP_STREAM_RAW_MPEG4 = 21,
    SP_STREAM_RAW_H264 = 22,
    SP_STREAM_RAW_H265 = 23,
    SP_STREAM_RAW_MPEG2 = 25,
    SP_STREAM_RAW_SVAC = 26,
    SP_STREAM_VOB = 28,
    SP_STREAM_RM = 30,
    SP_STREAM_VXPS = 31,
    SP_STREAM_HENGYI = 129,
    SP_STREAM_HUANGHE = 130,
    SP_STREAM_LANGCHI = 131,
    SP_STREAM_TDWY = 132,
    SP_STREAM_DALI = 133,
    SP_STREAM_LVFF = 134,
    SP_STREAM_H3C = 135,
    SP_STREAM_MDVRX = 137,
    SP_STREAM_PU8000 = 138,
    SP_STREAM_DVR = 139,
    SP_STREAM_IFV = 140,
    SP_STREAM_ZWSJ = 142,
    SP_STREAM_SANLI = 143,
    SP_STREAM_HIK_PRIVATE = 144,
    SP_STREAM_HIK_PS = 145,
    SP_STREAM_STAR = 146,
    SP_STREAM_LIYUAN = 147,
    SP_STREAM_KAER = 148,
    SP_STREAM_VXOLD = 194,
};

// What a stream type is supported as.
enum SP_SUPPORT : int32_t {
    SP_SUPPORT_NONE = 0,
    SP_SUPPORT_STREAM = 1,
    SP_SUPPORT_FILE = 2,
    SP_SUPPORT_BOTH = 3,
};

struct SP_FRAME_INFO {
    int32_t frame_type;
    int32_t frame_sub_type;
    int32_t encode_type;
    int32_t stream_type;
    uint8_t* body;
    int32_t body_length;
    uint8_t* frame;
    int32_t frame_length;
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t millisecond;
    int32_t timestamp;
    int32_t sequence;
    int32_t frame_rate;
    int32_t width;
    int32_t height;
    int32_t deinterlace;
    int32_t codec_variant;
    int32_t sample_rate;
    int32_t bits_per_sample;
    int32_t channels;
    int32_t parse_status;
    int32_t ext93_present;
    int32_t ext93_value[4];
    uint8_t ext94_byte[2];
    uint16_t ext92_first;
    uint16_t ext92_second;
    uint8_t ext96_byte[2];
    int32_t encrypt_type;
    int32_t encrypt_length;
    uint8_t ext85_byte[3];
    uint8_t reserved143;
    uint16_t ext8a_first;
    uint16_t ext8a_second;
    uint16_t grid_rows;
    uint16_t grid_columns;
    uint16_t grid_first;
    uint16_t grid_second;
    uint16_t grid_offset;
    uint16_t grid_length;
    uint8_t ext91_byte[3];
    uint8_t ext9a_byte;
    uint16_t ext9a_value[3];
    uint16_t encrypt_offset;
    int32_t picture_structure;
    uint8_t ext9b_byte[4];
    uint32_t ext9c_value;
    uint16_t ext9c_length;
    uint8_t ext9c_flag1;
    uint8_t ext9c_flag2;
    uint8_t* ext9c_data;
    uint8_t ext8b_byte;
    uint8_t extb0_length;
    uint16_t extb0_value;
    uint8_t* extb0_data;
    int32_t audio_bit_rate;
    uint8_t* codec_data;
    int32_t codec_data_length;
    uint8_t b_frame_count;
    uint8_t extb1_length;
    uint8_t reserved214[2];
    char* extb1_text;
    int32_t extb2_sequence;
    uint32_t extb3_value;
    uint8_t extb3_byte[2];
    uint8_t reserved230[26];
};

struct SP_INDEX_INFO {
    int64_t body_offset;
    int64_t frame_offset;
    uint8_t reserved[64];
};

struct SP_FILE_INFO {
    uint32_t file_length;
    int32_t creation_time;
    int32_t duration;
    int32_t total_frames;
    int32_t video_frames;
    int32_t audio_frames;
    int32_t key_frames;
    int32_t max_frame_length;
    uint8_t reserved[96];
};

// One entry of an index array.
struct SP_INDEX_ENTRY {
    SP_INDEX_INFO index;
    SP_FRAME_INFO frame;
};

static_assert(sizeof(SP_INDEX_INFO) == 80, "SP_INDEX_INFO is 80 bytes");
static_assert(sizeof(SP_FILE_INFO) == 128, "SP_FILE_INFO is 128 bytes");
static_assert(offsetof(SP_INDEX_ENTRY, frame) == 80, "the frame record follows the index record");
// Fields between two pointers keep their places relative to each other.
static_assert(offsetof(SP_FRAME_INFO, stream_type) == 12, "frame record layout");
static_assert(offsetof(SP_FRAME_INFO, extb3_byte) - offsetof(SP_FRAME_INFO, extb2_sequence) == 8, "frame record layout");
static_assert(offsetof(SP_FRAME_INFO, encrypt_offset) - offsetof(SP_FRAME_INFO, year) == 170 - 32,
    "frame record layout");
static_assert(sizeof(void*) != 4 || sizeof(SP_FRAME_INFO) == 256, "256 bytes with 32-bit pointers");

struct SP_SUPPORT_PAIR {
    int32_t code;
    int32_t support;
};

enum { SP_SUPPORT_TABLE_SIZE = 256 };

namespace Detail {

struct SupportTable {
    SP_SUPPORT_PAIR pairs[SP_SUPPORT_TABLE_SIZE];
};

constexpr SupportTable makeSupportTable()
{
    // Code order 0, 1, 3 to 31, 129 to 147; 194 is served but not listed.
    constexpr SP_SUPPORT_PAIR rows[] = {
        { 0, 0 }, { 1, 3 }, { 3, 3 }, { 4, 3 }, { 5, 1 }, { 6, 3 }, { 7, 1 }, { 8, 3 }, { 9, 2 }, { 10, 2 },
        { 11, 3 }, { 12, 1 }, { 13, 3 }, { 14, 3 }, { 15, 2 }, { 16, 3 }, { 17, 3 }, { 18, 3 }, { 19, 2 },
        { 20, 1 }, { 21, 3 }, { 22, 3 }, { 23, 3 }, { 24, 3 }, { 25, 3 }, { 26, 3 }, { 27, 2 }, { 28, 1 },
        { 29, 3 }, { 30, 1 }, { 31, 3 }, { 129, 3 }, { 130, 3 }, { 131, 3 }, { 132, 3 }, { 133, 3 }, { 134, 3 },
        { 135, 1 }, { 136, 0 }, { 137, 3 }, { 138, 3 }, { 139, 3 }, { 140, 3 }, { 141, 3 }, { 142, 3 },
        { 143, 3 }, { 144, 3 }, { 145, 1 }, { 146, 3 }, { 147, 1 }, { 148, 3 },
    };
    SupportTable table {};
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        table.pairs[i] = rows[i];
    }
    return table;
}

} // namespace Detail

// 256 pairs {code, support}: the listed codes, then zero pairs.
inline constexpr Detail::SupportTable SP_SUPPORT_TABLE = Detail::makeSupportTable();

// The support of the first pair with this code; 0 when none has it.
constexpr int32_t LookupSupportType(int32_t code)
{
    for (const SP_SUPPORT_PAIR& pair : SP_SUPPORT_TABLE.pairs) {
        if (pair.code == code) {
            return pair.support;
        }
    }
    return SP_SUPPORT_NONE;
}

static_assert(LookupSupportType(SP_STREAM_VXAV) == SP_SUPPORT_BOTH, "support table");

} // namespace StreamParser
} // namespace Orvik
