/*
 * Turns RealMedia data that arrives in pieces into video and audio frame records. ParseData first
 * runs searchHeaders until the DATA chunk is found, and readStreamHeader meanwhile stores the
 * size, rate and codec values that later records carry. After that each call walks the packets by
 * their length: video payloads collect in m_assembly until a frame is complete, audio payloads are
 * reported at once. An incomplete chunk or packet is saved in the input and read again from its
 * start on the next call.
 */
#include "streamparser/formats/rm.h"

#include <cstring>
#include <string>

#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"

namespace Orvik {
namespace StreamParser {

namespace {

// Packs the characters big-endian, the order that ReadBE32 and the sliding window in searchHeaders
// produce, so the values compare directly: "DATA" is 0x44415441.
constexpr uint32_t fourCC(const char* c)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(c[0])) << 24 | static_cast<uint8_t>(c[1]) << 16
        | static_cast<uint8_t>(c[2]) << 8 | static_cast<uint8_t>(c[3]);
}

int32_t codecOf(uint32_t code)
{
    static const struct {
        const char* code;
        int32_t encode;
    } codes[] = {
        { "RV10", SP_VIDEO_RV10 }, { "RV13", SP_VIDEO_RV10 }, { "RV20", SP_VIDEO_RV20 }, { "RVTR", SP_VIDEO_RV20 },
        { "RV30", SP_VIDEO_RV30 }, { "RVT2", SP_VIDEO_RV30 }, { "RV40", SP_VIDEO_RV40 }, { "dnet", SP_AUDIO_AC3 },
        { "raac", SP_AUDIO_AAC }, { "racp", SP_AUDIO_AAC },
    };
    for (const auto& c : codes) {
        if (fourCC(c.code) == code) {
            return c.encode;
        }
    }
    // An unlisted code gives 0, and the frames are still reported with that encode type.
    return 0;
}

enum { chunkHeaderBytes = 10, dataPacketOffset = 18, videoStream = 0, audioStream = 1, keyFlag = 0x02 };

} // namespace

bool CRMStream::searchHeaders(CLogicData* input)
{
    const int size = input->GetSize();
    uint32_t window = 0xFFFFFFFF;
    for (int i = 0; i < size; ++i) {
        // The window starts as all ones, so a match needs four bytes read and the start computed
        // below as i - 3 is not negative.
        window = window << 8 | input->GetByte(i);
        const int at = i - 3;
        const bool known = window == fourCC(".RMF") || window == fourCC("PROP") || window == fourCC("MDPR")
            || window == fourCC("CONT") || window == fourCC("INDX") || window == fourCC("DATA");
        if (!known) {
            continue;
        }
        // The chunk header is a 4-byte code, a 32-bit size and a 16-bit version. Saving from the
        // start of the code lets the next call recognise the chunk again.
        if (size - at < chunkHeaderBytes) {
            input->SaveRemain(at);
            return false;
        }
        const uint8_t* head = input->GetData(at, chunkHeaderBytes);
        const uint32_t chunkSize = ReadBE32(head + 4);
        const int version = ReadBE16(head + 8);
        if (window == fourCC("DATA")) {
            m_headersDone = true;
            m_position = at + dataPacketOffset;
            return true;
        }
        // Held in 64 bits because a chunk size of 0x80000000 or more would turn negative in an
        // int.
        int64_t step = chunkSize;
        if ((window == fourCC(".RMF") && version != 1) || ((window == fourCC("PROP") || window == fourCC("MDPR")) && version != 0)) {
            // The size is not relied on for a version not handled here: just the header is passed,
            // and the search goes on through the bytes behind it.
            step = chunkHeaderBytes;
        }
        // A size below the header's own 10 bytes, such as 0, is raised to 10 so that the search
        // moves forward.
        if (step < chunkHeaderBytes) {
            step = chunkHeaderBytes;
        }
        if (int64_t(size) - at < step) {
            input->SaveRemain(at);
            return false;
        }
        if (window == fourCC("MDPR") && version == 0) {
            readStreamHeader(input->GetData(at, static_cast<int>(step)), static_cast<int>(step));
        }
        // The loop adds one more: a chunk at 0 with a size of 18 sets i to 17, and the next byte
        // read is 18.
        i = static_cast<int>(at + step - 1);
        window = 0xFFFFFFFF;
    }
    // A chunk code may be split between two inputs, so the last three bytes, the most that can
    // belong to an unfinished code, are kept.
    input->SaveRemain(size > 3 ? size - 3 : 0);
    return false;
}

void CRMStream::readStreamHeader(const uint8_t* chunk, int length)
{
    if (chunk == nullptr) {
        return;
    }
    // Behind the header, the stream number and seven 32-bit values: the
    // counted name, the counted mime type, the counted type data.
    int p = chunkHeaderBytes + 2 + 7 * 4;
    // The name's count byte lies at 10 + 2 + 28 = 40. Both it and the mime type's count byte
    // behind the name must be inside the chunk before they are read.
    if (p + 1 > length || p + 1 + chunk[p] + 1 > length) {
        return;
    }
    p += 1 + chunk[p];
    const int mimeLength = chunk[p];
    if (p + 1 + mimeLength + 4 > length) {
        return;
    }
    const std::string mime(reinterpret_cast<const char*>(chunk + p + 1), static_cast<size_t>(mimeLength));
    p += 1 + mimeLength;
    const uint32_t dataLength = ReadBE32(chunk + p);
    p += 4;
    if (dataLength > static_cast<uint32_t>(length - p)) {
        return;
    }
    const uint8_t* data = chunk + p;
    const int n = static_cast<int>(dataLength);
    // 24 bytes are needed because the last value read is the 16-bit one at offset 22.
    if (mime == "video/x-pn-realvideo" && n >= 24) {
        m_videoEncode = codecOf(ReadBE32(data + 8));
        m_width = ReadBE16(data + 12);
        m_height = ReadBE16(data + 14);
        m_frameRate = ReadBE16(data + 22);
    } else if (mime == "audio/x-pn-realaudio" && n >= 6 && ReadBE32(data) == 0x2E7261FD) {
        const int version = ReadBE16(data + 4);
        // Where sample rate, bits, channels, the codec code and the codec
        // data's count lie, by the header version.
        int rate = 0;
        int bits = 0;
        int channels = 0;
        int code = 0;
        int count = 0;
        if (version == 4) {
            rate = 48, bits = 52, channels = 54, code = 62, count = 69;
        } else if (version == 5) {
            rate = 54, bits = 58, channels = 60, code = 66, count = 74;
        }
        // Version 3 gets fixed values in place of header fields. A version other than 3, 4 or 5
        // leaves code at 0 and so keeps the values stored before.
        if (version == 3) {
            m_audioEncode = 0;
            m_sampleRate = 8000;
            m_bitsPerSample = 16;
            m_channels = 1;
        } else if (code != 0 && count + 4 <= n) {
            m_sampleRate = ReadBE16(data + rate);
            m_bitsPerSample = ReadBE16(data + bits);
            m_channels = ReadBE16(data + channels);
            m_audioEncode = codecOf(ReadBE32(data + code));
            const uint32_t extra = ReadBE32(data + count);
            if (extra <= static_cast<uint32_t>(n - count - 4)) {
                m_audioCodecData.Clear();
                m_audioCodecData.Write(data + count + 4, extra, false);
            }
        }
    }
}

int32_t CRMStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    // Drops the frame copies made during the previous call; a receiver that needs a video frame
    // for longer has to copy it.
    m_dataList.Clear();
    if (!m_headersDone && !searchHeaders(input)) {
        return SP_OK;
    }
    const int size = input->GetSize();
    // Differs from 0 just in the call that found DATA, where the packets start in the middle of
    // the input. Later inputs begin with the saved rest, at a packet start.
    int p = m_position;
    while (size - p >= packetHeaderBytes) {
        uint8_t* head = input->GetData(p, packetHeaderBytes);
        if (head == nullptr) {
            break;
        }
        const int version = ReadBE16(head);
        const int length = ReadBE16(head + 2);
        if (length < packetHeaderBytes) {
            // Its length cannot say where the next packet starts: the
            // header alone is skipped.
            SP_FRAME_INFO frame;
            memset(&frame, 0, sizeof(frame));
            frame.stream_type = SP_STREAM_RM;
            frame.parse_status = SP_STATUS_NO_HEADER;
            frame.frame = head;
            frame.body = head;
            frame.frame_length = packetHeaderBytes;
            frame.body_length = packetHeaderBytes;
            callback->OnFrame(&frame);
            p += packetHeaderBytes;
            continue;
        }
        if (size - p < length) {
            break;
        }
        uint8_t* packet = input->GetData(p, length);
        if (packet == nullptr) {
            break;
        }
        const int stream = ReadBE16(packet + 4);
        // Packets of other versions or stream numbers are passed over by their length.
        if (version == 0 && stream == videoStream) {
            videoPacket(packet + packetHeaderBytes, length - packetHeaderBytes, ReadBE32(packet + 6), packet[11]);
        } else if (version == 0 && stream == audioStream) {
            audioPacket(packet, length, ReadBE32(packet + 6));
        }
        p += length;
    }
    m_position = 0;
    return p < size ? input->SaveRemain(p) : input->SaveRemain(size);
}

void CRMStream::videoPacket(const uint8_t* payload, int length, uint32_t timestamp, uint8_t flags)
{
    if (length < 1) {
        return;
    }
    // The top two bits give the packet kind, which decides the fields in front of the data. A
    // frame goes out once a packet of kind 2 or 3 has been added.
    const int kind = payload[0] >> 6;
    int p = 1;
    if (kind <= 2) {
        ++p;
    }
    if (kind != 1) {
        int64_t values[2] = { 0, 0 };
        for (int64_t& value : values) {
            if (p + 2 > length) {
                return;
            }
            // Bit 0x40 marks a two-byte number: 45 00 is 0x500, or 1280. Without it the number
            // takes four bytes: 00 01 11 70 is 70000.
            if ((payload[p] & 0x40) != 0) {
                value = ReadBE16(payload + p) - 0x4000;
                p += 2;
            } else {
                if (p + 4 > length) {
                    return;
                }
                value = static_cast<int64_t>(ReadBE16(payload + p) & 0x3FFF) << 16 | ReadBE16(payload + p + 2);
                p += 4;
            }
        }
        // The first number is the length of the whole frame. The second is read just to get past
        // it, as is the one byte behind it.
        m_announced = values[0];
        ++p;
    }
    if (p > length) {
        return;
    }
    // Bounds the memory used when no finishing packet comes: the collected bytes are thrown away
    // together with this packet.
    if (m_assembly.used() + static_cast<uint64_t>(length - p) > maxFrameBytes) {
        m_assembly.Clear();
        return;
    }
    m_assembly.Write(payload + p, static_cast<uint32_t>(length - p), false);
    if (kind != 2 && kind != 3) {
        return;
    }
    SP_FRAME_INFO frame;
    memset(&frame, 0, sizeof(frame));
    const int32_t assembled = static_cast<int32_t>(m_assembly.used());
    // Copied because m_assembly is cleared below, before the callback sees the frame.
    frame.frame = m_dataList.AddCopy(m_assembly.data(), assembled);
    frame.body = frame.frame;
    frame.frame_length = frame.frame != nullptr ? assembled : 0;
    frame.body_length = frame.frame_length;
    // A lost packet shows up here: 5000 bytes announced but 3600 joined marks the frame as
    // damaged, yet it is still handed on.
    frame.parse_status = m_announced != assembled ? SP_STATUS_NO_HEADER : SP_STATUS_OK;
    frame.frame_type = SP_FRAME_VIDEO;
    frame.frame_sub_type = (flags & keyFlag) != 0 ? SP_VIDEO_I : SP_VIDEO_P;
    frame.width = m_width;
    frame.height = m_height;
    frame.frame_rate = m_frameRate;
    frame.encode_type = m_videoEncode;
    frame.stream_type = SP_STREAM_RM;
    frame.timestamp = static_cast<int32_t>(timestamp);
    frame.sequence = ++m_videoCount;
    FillKeyFrameInfo(&frame);
    m_assembly.Clear();
    m_announced = -1;
    if (m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
}

void CRMStream::audioPacket(uint8_t* packet, int length, uint32_t timestamp)
{
    SP_FRAME_INFO frame;
    memset(&frame, 0, sizeof(frame));
    // Not copied, unlike video: the record points into the input's own bytes, and its codec data
    // into m_audioCodecData.
    frame.frame = packet + packetHeaderBytes;
    frame.body = frame.frame;
    frame.frame_length = length - packetHeaderBytes;
    frame.body_length = frame.frame_length;
    frame.frame_type = SP_FRAME_AUDIO;
    frame.sample_rate = m_sampleRate;
    frame.bits_per_sample = m_bitsPerSample;
    frame.channels = m_channels;
    frame.encode_type = m_audioEncode;
    frame.codec_data = m_audioCodecData.data();
    frame.codec_data_length = static_cast<int32_t>(m_audioCodecData.used());
    frame.stream_type = SP_STREAM_RM;
    frame.timestamp = static_cast<int32_t>(timestamp);
    frame.sequence = ++m_audioCount;
    if (m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
}

} // namespace StreamParser
} // namespace Orvik
