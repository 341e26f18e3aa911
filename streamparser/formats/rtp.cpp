/*
 * Rebuilds media frames from RTP packets, one packet for each ParseData call. SetParam first
 * creates a container for the video and one for the audio encode type; ParseData then picks the
 * container by payload type. The container checks the RTP header, collects payloads in m_buffer
 * and reports a frame through the callback when the marker bit, a new time stamp or, for audio,
 * the packet itself ends it. Records point into the container's buffer, so an ended buffer is
 * queued in m_handedOn instead of being freed while its receiver may still use it.
 */
#include "streamparser/formats/rtp.h"

#include <cstring>
#include <new>

#include "base/Infra3/FlexString.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"

namespace Orvik {
namespace StreamParser {

namespace {

// Put in front of every H.264 NAL unit, since RTP carries the units without start codes.
const uint8_t startCode[4] = { 0, 0, 0, 1 };

// NAL types of the RTP payload format: 24 packs several units into one packet, 28 carries a
// fragment of one unit.
enum { stapA = 24, fuA = 28 };

} // namespace

int AdtsRateIndex(int32_t sampleRate)
{
    // The whole table: with 11 for the rest, a 24 kHz stream would be labelled 8 kHz and play at a third of its speed.
    static const int32_t rates[13] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
        8000, 7350 };
    for (int i = 0; i < 13; ++i) {
        if (rates[i] == sampleRate) {
            return i;
        }
    }
    return 11;
}

CRTPMediaContainer::~CRTPMediaContainer() = default;

void CRTPMediaContainer::InputPacket(const uint8_t* packet, int32_t length)
{
    // The default for formats that need no unpacking: payloads are joined as they arrive.
    if (startPacket(packet, length)) {
        append(payload(packet), m_payloadLength);
    }
}

// The base version reports nothing. A container whose kind does not fit the slot it was made for
// can therefore be called without effect.
bool CRTPMediaContainer::OutputAudioFrame(int32_t, int32_t)
{
    return true;
}

bool CRTPMediaContainer::OutputFrame()
{
    return true;
}

void CRTPMediaContainer::SetChannels(int32_t)
{
}

int32_t CRTPMediaContainer::GetChannels()
{
    return 0;
}

void CRTPMediaContainer::FreeBuffer()
{
    // A frame handed on for this packet is still queued with the caller.
    if (m_newFrame && m_buffer) {
        // m_newFrame is set once a frame has ended, so a buffer released before that belongs to an
        // unfinished or dropped frame and is simply freed.
        m_handedOn.push_back(std::move(m_buffer));
    }
    m_buffer.reset();
}

bool CRTPMediaContainer::HasPending() const
{
    // An overflowed frame has had its bytes removed but still has to be ended, so it counts as
    // pending without any.
    return !m_newFrame && ((m_buffer && m_buffer->used() > 0) || m_overflow);
}

void CRTPMediaContainer::NoteSequence(uint32_t sequence)
{
    // The mask makes the step from 65535 to 0 count as 1. A stored 0 is taken as no packet seen
    // yet.
    if (m_discard && m_sequence != 0 && ((sequence - m_sequence) & 0xFFFF) != 1) {
        // Counted against the frame that lacks its marker, not the next one.
        m_gap = true;
        // Makes the packet about to be parsed look like the direct successor. With 100 stored and
        // 103 arriving, the gap is noted, 102 is stored, and ParseRtpHeader then sees a step of 1
        // and does not charge the loss to the next frame as well.
        m_sequence = (sequence - 1) & 0xFFFF;
    }
}

bool CRTPMediaContainer::ParseRtpHeader(const uint8_t* packet, int32_t length)
{
    if (packet == nullptr || length <= 11 || (packet[0] >> 6) != 2) {
        return false;
    }
    // The low four bits count 4-byte source identifiers behind the fixed 12 bytes: a count of 2
    // puts the end at 20.
    int32_t csrcEnd = 12 + 4 * (packet[0] & 0x0F);
    m_extensionLength = 0;
    if ((packet[0] & 0x10) != 0) {
        if (length < csrcEnd + 4) {
            return false;
        }
        // The extension states its length in 32-bit words without its own 4-byte header: 3 words
        // take 16 bytes.
        m_extensionLength = 4 + 4 * ReadBE16(packet + csrcEnd + 2);
    }
    // With the padding bit set, the last byte of the packet tells how many bytes at the end are
    // padding, itself included.
    m_padding = (packet[0] & 0x20) != 0 ? packet[length - 1] : 0;
    m_timestamp = ReadBE32(packet + 4);
    m_payloadOffset = csrcEnd + m_extensionLength;
    m_payloadLength = length - m_payloadOffset - m_padding;
    // Also catches header counts or padding larger than the packet, which make the difference
    // negative. Since this comes before the assignments below, a refused packet does not change
    // the stored sequence number.
    if (m_payloadLength <= 0) {
        return false;
    }
    m_previousSequence = m_sequence;
    m_sequence = ReadBE16(packet + 2);
    if (m_discard && m_previousSequence != 0 && ((m_sequence - m_previousSequence) & 0xFFFF) != 1) {
        m_gap = true;
    }
    return true;
}

bool CRTPMediaContainer::startPacket(const uint8_t* packet, int32_t length)
{
    if (!ParseRtpHeader(packet, length)) {
        // A malformed packet also discards what the current frame has collected so far.
        FreeBuffer();
        return false;
    }
    // The first packet after an ended frame opens a fresh buffer; later packets of the frame keep
    // adding to it.
    if (m_newFrame || !m_buffer) {
        FreeBuffer();
        m_buffer.reset(new (std::nothrow) CSPBuffer);
        m_newFrame = false;
        m_overflow = false;
    }
    return m_buffer != nullptr;
}

void CRTPMediaContainer::append(const uint8_t* bytes, int32_t n)
{
    if (m_overflow || !m_buffer || n <= 0) {
        return;
    }
    // A frame whose end never comes (or a picture without a size) stops
    // here: its bytes go, and the frame is dropped when it ends.
    if (m_buffer->used() + uint64_t(n) > maxFrameBytes) {
        m_buffer.reset(new (std::nothrow) CSPBuffer);
        m_overflow = true;
        return;
    }
    if (m_buffer->Write(bytes, static_cast<uint32_t>(n), false) != SP_OK) {
        // A failed write leaves a hole in the frame, so it is treated like one that grew too large
        // and is dropped at its end.
        m_overflow = true;
    }
}

bool CRTPMediaContainer::endFrame()
{
    // Dropped frames are counted too, so a receiver can see the loss as a jump in the sequence
    // numbers.
    ++m_frameCount;
    // Lost packets cost the frame just when the discard flag is set; an overflowed frame is
    // dropped in either case.
    bool keep = !(m_discard && m_gap) && !m_overflow;
    if (!keep) {
        m_gap = false;
        m_overflow = false;
        FreeBuffer();
    }
    return keep;
}

void CRTPMediaContainer::startRecord(SP_FRAME_INFO* frame, int32_t frameType)
{
    memset(frame, 0, sizeof(*frame));
    frame->frame_type = frameType;
    frame->stream_type = SP_STREAM_RTP;
    // No copy is made: the record is valid as long as the buffer, which FreeBuffer takes care to
    // keep once m_newFrame is set.
    frame->frame = m_buffer ? m_buffer->data() : nullptr;
    frame->body = frame->frame;
    frame->frame_length = m_buffer ? static_cast<int32_t>(m_buffer->used()) : 0;
    frame->body_length = frame->frame_length;
    frame->ext96_byte[1] = static_cast<uint8_t>(m_channelId);
}

bool CRTPVideoMpeg4Container::OutputFrame()
{
    if (!m_buffer) {
        return false;
    }
    if (endFrame()) {
        SP_FRAME_INFO frame;
        startRecord(&frame, SP_FRAME_VIDEO);
        m_parser.ParseFrameInfo(frame.frame, frame.frame_length, &frame);
        // Set after ParseFrameInfo, which is given the whole record, so these values stand
        // whatever it stores there.
        frame.frame_type = SP_FRAME_VIDEO;
        frame.frame_sub_type = m_parser.GetFrameSubType(frame.frame, frame.frame_length);
        frame.encode_type = m_parser.GetEncodeType();
        frame.sequence = m_frameCount;
        frame.deinterlace = m_deinterlace;
        if (m_callback != nullptr) {
            m_callback->OnFrame(&frame);
        }
    }
    // Tells startPacket to open a new buffer and FreeBuffer to queue this one, so it has to be set
    // after the callback for dropped frames as well.
    m_newFrame = true;
    return true;
}

void CRTPVideoH264Container::appendNal(const uint8_t* nal, int32_t length)
{
    int type = nal[0] & 0x1F;
    // Types 1 and 5 carry picture data; OutputFrame holds back parameter sets and other units
    // until one of these has come.
    if (type == 1 || type == 5) {
        m_hasSlice = true;
    }
    append(startCode, 4);
    append(nal, length);
}

void CRTPVideoH264Container::InputPacket(const uint8_t* packet, int32_t length)
{
    if (!startPacket(packet, length)) {
        return;
    }
    const uint8_t* data = payload(packet);
    const int32_t n = m_payloadLength;
    int type = data[0] & 0x1F;
    if (type == fuA) {
        if (n < 2) {
            return;
        }
        // Just the first fragment has the start bit. It gets the start code and a rebuilt unit
        // header: the upper three bits of the first byte and the type from the second, so 7C 85
        // gives 65. Later fragments are appended directly behind it.
        if ((data[1] & 0x80) != 0) {
            uint8_t header = static_cast<uint8_t>((data[0] & 0xE0) | (data[1] & 0x1F));
            int rebuilt = header & 0x1F;
            if (rebuilt == 1 || rebuilt == 5) {
                m_hasSlice = true;
            }
            append(startCode, 4);
            append(&header, 1);
        }
        append(data + 2, n - 2);
    } else if (type == stapA) {
        // Each aggregated unit is a NAL unit of its own behind its 16-bit size.
        // Split: taken whole, decoders would get the STAP-A header and sizes and lose the parameter sets inside.
        for (int32_t at = 1; at + 2 <= n;) {
            int32_t size = ReadBE16(data + at);
            at += 2;
            // A size of 0 or one that reaches past the payload ends the split; the units before it
            // are kept.
            if (size == 0 || size > n - at) {
                break;
            }
            appendNal(data + at, size);
            at += size;
        }
    } else {
        appendNal(data, n);
    }
}

bool CRTPVideoH264Container::OutputFrame()
{
    // Parameter sets may arrive with their own marker or time stamp. Returning without ending the
    // frame leaves them in the buffer, and they go out in front of the next picture. An overflowed
    // frame goes on so that it can be dropped.
    if (!m_hasSlice && !m_overflow) {
        return true;
    }
    // m_hasSlice can still be set after a malformed packet has freed the buffer, hence the second
    // check.
    if (endFrame() && m_buffer) {
        if (m_firstTimestamp == 0) {
            m_firstTimestamp = m_timestamp;
        }
        SP_FRAME_INFO frame;
        startRecord(&frame, SP_FRAME_VIDEO);
        m_parser.ParseFrameInfo(frame.frame, frame.frame_length, &frame);
        frame.frame_type = SP_FRAME_VIDEO;
        frame.frame_sub_type = m_parser.GetFrameSubType(frame.frame, frame.frame_length);
        frame.encode_type = m_parser.GetEncodeType();
        // Video time stamps run at 90 kHz, so dividing by 90 gives milliseconds from the first
        // frame: 3600 ticks are 40 ms. The unsigned subtraction also holds when the time stamp
        // wraps around.
        frame.timestamp = static_cast<int32_t>((m_timestamp - m_firstTimestamp) / 90);
        frame.sequence = m_frameCount;
        frame.deinterlace = m_deinterlace;
        if (m_callback != nullptr) {
            m_callback->OnFrame(&frame);
        }
    }
    // Cleared after a dropped frame too: left set, the next parameter sets go out alone, the I frame without them.
    m_hasSlice = false;
    m_newFrame = true;
    return true;
}

bool CRTPVideoJpegContainer::OutputFrame()
{
    if (m_overflow) {
        // Too large, or no picture size ever came: dropped.
        m_overflow = false;
        m_newFrame = true;
        FreeBuffer();
        return false;
    }
    if (!m_buffer) {
        return false;
    }
    const uint8_t* data = m_buffer->data();
    const int64_t n = m_buffer->used();
    int32_t width = 0;
    int32_t height = 0;
    bool found = false;
    for (int64_t at = 0; at < n;) {
        while (at < n && data[at] != 0xFF) {
            ++at;
        }
        if (at + 1 >= n) {
            break;
        }
        uint8_t marker = data[at + 1];
        // The baseline frame header: FF C0, a 16-bit length, one byte of precision, then height at
        // offset 5 and width at 7, which takes 9 bytes in all.
        if (marker == 0xC0) {
            if (at + 9 <= n) {
                height = ReadBE16(data + at + 5);
                width = ReadBE16(data + at + 7);
                found = true;
            }
            break;
        }
        // The start and end markers have no length field, so just their two bytes are passed.
        if (marker == 0xD8 || marker == 0xD9) {
            at += 2;
        } else if (at + 4 <= n) {
            // The segment length includes its own two bytes but not the marker: a length of 67
            // moves on by 69.
            at += 2 + ReadBE16(data + at + 2);
        } else {
            break;
        }
    }
    // m_newFrame stays false, so the next packets are added to the same buffer and the search is
    // repeated when the next end comes.
    if (!found) {
        return false;
    }
    SP_FRAME_INFO frame;
    startRecord(&frame, SP_FRAME_VIDEO);
    frame.frame_sub_type = SP_VIDEO_JPEG;
    frame.encode_type = SP_VIDEO_MJPEG;
    frame.width = width;
    frame.height = height;
    frame.frame_rate = m_frameRate;
    frame.deinterlace = m_deinterlace;
    if (m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
    m_newFrame = true;
    return true;
}

CRTPAudioContainer::CRTPAudioContainer(int32_t encodeType)
    : m_encodeType(encodeType)
{
    // ParseData reports audio after each packet and does not wait for a marker.
    m_perPacket = true;
}

void CRTPAudioContainer::InputPacket(const uint8_t* packet, int32_t length)
{
    if (!startPacket(packet, length)) {
        return;
    }
    const uint8_t* data = payload(packet);
    if (m_encodeType != SP_AUDIO_AAC) {
        append(data, m_payloadLength);
        return;
    }
    // RFC 3640 AAC-hbr: AU-headers-length in bits, 16-bit AU headers (13-bit
    // size, 3-bit index), then the units; each unit gets its ADTS header.
    // One unit is the common case, but senders may aggregate several.
    // Read by the headers: skipping four bytes would corrupt every frame of several units.
    const int32_t n = m_payloadLength;
    int32_t headers = n >= 2 ? ReadBE16(data) / 16 : 0;
    int32_t at = 2 + 2 * headers;
    // A length field of 32 bits means two unit headers, so the units start at 2 + 4 = 6. Without
    // headers, or with more than the payload can hold, the buffer goes, and OutputAudioFrame then
    // finds nothing to report.
    if (headers == 0 || at > n) {
        FreeBuffer();
        return;
    }
    for (int32_t unit = 0; unit < headers; ++unit) {
        // The size is in the upper 13 bits of the unit header: 0x0A00 >> 3 is 320 bytes.
        int32_t size = ReadBE16(data + 2 + 2 * unit) >> 3;
        if (size == 0 || size > n - at) {
            break;
        }
        uint8_t adts[7];
        // Uses the rate and channel count of the container, which is why ParseData sets them
        // before it passes the packet in.
        WriteAdtsHeader(1, static_cast<uint32_t>(AdtsRateIndex(m_sampleRate)), static_cast<uint32_t>(m_channels),
                        static_cast<uint32_t>(size), adts);
        append(adts, 7);
        append(data + at, size);
        at += size;
    }
}

bool CRTPAudioContainer::OutputAudioFrame(int32_t sampleRate, int32_t channels)
{
    if (!m_buffer) {
        return false;
    }
    if (endFrame()) {
        if (m_firstTimestamp == 0) {
            m_firstTimestamp = m_timestamp;
        }
        SP_FRAME_INFO frame;
        startRecord(&frame, SP_FRAME_AUDIO);
        frame.encode_type = m_encodeType;
        // Audio time stamps count at the sample rate: 1024 ticks at 16000 Hz are 64 ms. The
        // product is formed in 64 bits because ticks times 1000 can exceed 32 bits. A rate of 0
        // gives 0 instead of a division by zero.
        frame.timestamp = sampleRate > 0
            ? static_cast<int32_t>(uint64_t(m_timestamp - m_firstTimestamp) * 1000 / uint64_t(sampleRate))
            : 0;
        frame.sequence = m_frameCount;
        frame.sample_rate = sampleRate;
        frame.channels = channels;
        frame.ext96_byte[0] = static_cast<uint8_t>(m_channelCount);
        if (m_callback != nullptr) {
            m_callback->OnFrame(&frame);
        }
    }
    m_newFrame = true;
    return true;
}

bool CRTPOthersContainer::OutputFrame()
{
    if (!m_buffer) {
        return false;
    }
    if (endFrame()) {
        SP_FRAME_INFO frame;
        // Types without a container of their own go out as plain data, joined but not parsed.
        startRecord(&frame, SP_FRAME_DATA);
        frame.sequence = m_frameCount;
        if (m_callback != nullptr) {
            m_callback->OnFrame(&frame);
        }
    }
    m_newFrame = true;
    return true;
}

std::unique_ptr<CRTPMediaContainer> CRTPStream::makeContainer(int32_t encodeType)
{
    std::unique_ptr<CRTPMediaContainer> container;
    // These numeric ranges are the audio encode types; the video types are tested before them, and
    // whatever fits neither goes to the plain data container. The result is null when memory runs
    // out.
    bool audioType = (encodeType >= 7 && encodeType <= 16) || encodeType == 22
        || (encodeType >= 25 && encodeType <= 33) || encodeType == 48;
    if (encodeType == SP_VIDEO_MPEG4) {
        container.reset(new (std::nothrow) CRTPVideoMpeg4Container);
    } else if (encodeType == SP_VIDEO_H264 || encodeType == SP_VIDEO_H264_ES) {
        container.reset(new (std::nothrow) CRTPVideoH264Container);
    } else if (encodeType == SP_VIDEO_MJPEG) {
        container.reset(new (std::nothrow) CRTPVideoJpegContainer);
    } else if (audioType) {
        container.reset(new (std::nothrow) CRTPAudioContainer(encodeType));
    } else {
        container.reset(new (std::nothrow) CRTPOthersContainer);
    }
    return container;
}

int32_t CRTPStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t length = input->GetSize();
    if (length <= 11) {
        return SP_ERR_ARGUMENT;
    }
    const uint8_t* packet = input->GetData(0, length);
    if (packet == nullptr || (packet[0] >> 6) != 2) {
        return SP_ERR_ARGUMENT;
    }
    // Done before the packet is handled, so a buffer that FreeBuffer queues during this call
    // outlasts the call and the receiver can still read its frame.
    for (CRTPMediaContainer* container : { m_audio.get(), m_video.get() }) {
        if (container != nullptr) {
            container->ReleaseHandedOn();
        }
    }
    const int32_t type = packet[1] & 0x7F;
    const bool marker = (packet[1] & 0x80) != 0;
    // Video is tested first, so it gets the packets if both payload types are set to the same
    // number.
    if (type == m_payloadType) {
        if (!m_video) {
            return SP_ERR_ARGUMENT;
        }
        m_video->m_callback = callback;
        // A lost marker packet must not merge two pictures: a new time
        // stamp ends the frame before it.
        uint32_t timestamp = ReadBE32(packet + 4);
        if (m_video->HasPending() && timestamp != m_video->LastTimestamp()) {
            // The order matters: the gap is noted first so that OutputFrame can drop the old frame
            // for it, and the new packet goes in afterwards so that it starts the next one.
            m_video->NoteSequence(ReadBE16(packet + 2));
            m_video->OutputFrame();
        }
        m_video->InputPacket(packet, length);
        if (marker) {
            m_video->OutputFrame();
        }
        return SP_OK;
    }
    if (type != m_audioPayloadType || !m_audio) {
        return SP_ERR_ARGUMENT;
    }
    m_audio->m_callback = callback;
    // Refreshed for each packet, so a rate or channel count changed through SetParam takes effect
    // with the next one.
    m_audio->m_sampleRate = m_audioSample;
    m_audio->SetChannels(m_audioChannels);
    m_audio->InputPacket(packet, length);
    if (m_audio->m_perPacket || marker) {
        m_audio->OutputAudioFrame(m_audioSample, m_audioChannels);
    }
    return SP_OK;
}

bool CRTPStream::SetParam(const char* name, int64_t value)
{
    if (name == nullptr) {
        return true;
    }
    const Infra::flex_string key(name);
    const int32_t low = static_cast<int32_t>(value);
    if (key.compare("rtp_encode_type") == 0) {
        // Setting the encode type again replaces the container, and with it go the unfinished
        // frame and the options set on it. Channel, discard, deinterlace and frame rate values
        // therefore have to be set after the encode type.
        m_video.reset();
        m_encodeType = low;
        m_video = makeContainer(low);
    } else if (key.compare("rtp_audio_encode_type") == 0) {
        m_audio.reset();
        m_audioEncodeType = low;
        m_audio = makeContainer(low);
    } else if (key.compare("rtp_payload_type") == 0) {
        m_payloadType = low;
    } else if (key.compare("rtp_audio_payload_type") == 0) {
        m_audioPayloadType = low;
    } else if (key.compare("rtp_audio_sample") == 0) {
        m_audioSample = low;
    } else if (key.compare("rtp_audio_channels") == 0) {
        m_audioChannels = low;
    }
    // Only the containers there are take these: one made later starts from 0.
    bool count = key.compare("rtp_channel_count") == 0;
    bool id = key.compare("rtp_channel_id") == 0;
    bool discard = key.compare("rtp_discard_flag") == 0;
    for (CRTPMediaContainer* container : { m_audio.get(), m_video.get() }) {
        if (container == nullptr) {
            continue;
        }
        if (count) {
            container->m_channelCount = low;
        } else if (id) {
            container->m_channelId = low;
        } else if (discard) {
            container->m_discard = value != 0;
        }
    }
    if (m_video) {
        if (key.compare("rtp_deinter_lace") == 0) {
            m_video->m_deinterlace = low;
        } else if (key.compare("rtp_frame_rate") == 0) {
            m_video->m_frameRate = low;
        }
    }
    return true;
}

// Returns true in every case, also for an unknown name or a value that needs a container when none
// is there. The target is then left as it was, so the caller should give it a starting value.
bool CRTPStream::GetParam(const char* name, int64_t* value)
{
    if (name == nullptr || value == nullptr) {
        return true;
    }
    const Infra::flex_string key(name);
    // These fields belong to the stream itself and can be read without a container.
    const struct {
        const char* name;
        int32_t CRTPStream::*field;
    } streamFields[] = {
        { "rtp_payload_type", &CRTPStream::m_payloadType },
        { "rtp_encode_type", &CRTPStream::m_encodeType },
        { "rtp_audio_payload_type", &CRTPStream::m_audioPayloadType },
        { "rtp_audio_encode_type", &CRTPStream::m_audioEncodeType },
        { "rtp_audio_sample", &CRTPStream::m_audioSample },
        { "rtp_audio_channels", &CRTPStream::m_audioChannels },
    };
    for (const auto& field : streamFields) {
        if (key.compare(field.name) == 0) {
            *value = this->*(field.field);
            return true;
        }
    }
    // Audio comes first and video second, so with both present the value from the video container
    // is the one that remains.
    for (CRTPMediaContainer* container : { m_audio.get(), m_video.get() }) {
        if (container == nullptr) {
            continue;
        }
        if (key.compare("rtp_channel_count") == 0) {
            *value = container->m_channelCount;
        } else if (key.compare("rtp_channel_id") == 0) {
            *value = container->m_channelId;
        } else if (key.compare("rtp_discard_flag") == 0) {
            *value = container->m_discard ? 1 : 0;
        }
    }
    if (m_video) {
        if (key.compare("rtp_deinter_lace") == 0) {
            *value = m_video->m_deinterlace;
        } else if (key.compare("rtp_frame_rate") == 0) {
            *value = m_video->m_frameRate;
        }
    }
    return true;
}

} // namespace StreamParser
} // namespace Orvik
