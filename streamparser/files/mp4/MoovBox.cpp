#include "streamparser/files/mp4/MoovBox.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "streamparser/core/SPFunctions.h"
#include "streamparser/files/mp4/Mp4Log.h"

namespace Orvik {
namespace StreamParser {

namespace {

// Sample flags: sample_is_non_sync_sample.
const uint32_t nonSyncFlag = 0x00010000u;

bool hasTag(const uint8_t* bytes, int64_t length, const char* type)
{
    return length >= 8 && memcmp(bytes + 4, type, 4) == 0;
}

// The range of the child box of this type found in [from, end), bounded by
// end; false when there is none or it is shorter than its header.
bool childBox(const uint8_t* bytes, int64_t from, int64_t end, const char* type, int64_t* at, int64_t* length)
{
    *at = FindBox(bytes, from, end, type);
    if (*at < 0) {
        return false;
    }
    const int64_t declared = ReadBE32(bytes + *at);
    *length = declared < end - *at ? declared : end - *at;
    return *length >= 8;
}

} // namespace

int64_t CTrackBox::Parse(const uint8_t* bytes, int64_t length)
{
    if (length < 8) {
        MP4_LOG(printWarn, "trak box too short %lld\n", static_cast<long long>(length));
        return 0;
    }
    if (!hasTag(bytes, length, "trak")) {
        MP4_LOG(printWarn, "trak box has a error tag! %x\n", ReadBE32(bytes + 4));
        return 0;
    }
    const int64_t declared = ReadBE32(bytes);
    const int64_t end = declared >= 8 && declared < length ? declared : length;
    int64_t at = 0;
    int64_t size = 0;
    if (!childBox(bytes, 8, end, "tkhd", &at, &size)) {
        MP4_LOG(printWarn, "No tkhd Box! \n");
    } else if (size < 92) {
        MP4_LOG(printWarn, "Tkhd has no enough data! \n");
    } else {
        m_trackId = ReadBE32(bytes + at + (bytes[at + 8] == 1 ? 28 : 20));
    }
    if (!childBox(bytes, 8, end, "mdia", &at, &size)) {
        MP4_LOG(printWarn, "No mdia Box! \n");
        return 0;
    }
    // The sample-table walk runs on to the end of the trak.
    if (!parseMdia(bytes + at, end - at)) {
        return 0;
    }
    return end;
}

bool CTrackBox::parseMdia(const uint8_t* bytes, int64_t length)
{
    if (!hasTag(bytes, length, "mdia")) {
        MP4_LOG(printWarn, "mdia box has a error tag\n");
        return false;
    }
    int64_t mdhd = 0;
    int64_t size = 0;
    if (!childBox(bytes, 8, length, "mdhd", &mdhd, &size)) {
        MP4_LOG(printWarn, "No mdhd Box! \n");
        return false;
    }
    if (!parseMdhd(bytes + mdhd, length - mdhd)) {
        return false;
    }
    int64_t hdlr = 0;
    if (!childBox(bytes, mdhd + 8, length, "hdlr", &hdlr, &size)) {
        MP4_LOG(printWarn, "No hdlr Box! \n");
        return false;
    }
    if (size < 32) {
        MP4_LOG(printWarn, "Hdlr has no enough data! \n");
        return false;
    }
    const uint8_t* handler = bytes + hdlr + 16;
    m_trackType = memcmp(handler, "vide", 4) == 0 ? MP4_TRACK_VIDEO
        : memcmp(handler, "soun", 4) == 0         ? MP4_TRACK_AUDIO
        : memcmp(handler, "hint", 4) == 0         ? MP4_TRACK_HINT
                                                  : MP4_TRACK_UNKNOWN;
    int64_t minf = 0;
    if (!childBox(bytes, hdlr + 8, length, "minf", &minf, &size)) {
        MP4_LOG(printWarn, "No minf Box!\n");
        return false;
    }
    int64_t stbl = 0;
    if (!childBox(bytes, minf + 8, length, "stbl", &stbl, &size)) {
        MP4_LOG(printWarn, "No stbl Box!\n");
        return false;
    }
    walkSampleTable(bytes + stbl + 8, length - stbl - 8);
    return true;
}

bool CTrackBox::parseMdhd(const uint8_t* bytes, int64_t length)
{
    // Version 1 holds 64-bit times and duration.
    const bool wide = length > 8 && bytes[8] == 1;
    if (length < (wide ? 44 : 35)) {
        MP4_LOG(printWarn, "Mdhd has no enough data! \n");
        return false;
    }
    if (wide) {
        m_creationTime = ReadBE64(bytes + 12);
        m_timeScale = ReadBE32(bytes + 28);
        m_duration = ReadBE64(bytes + 32);
    } else {
        m_creationTime = ReadBE32(bytes + 12);
        m_timeScale = ReadBE32(bytes + 20);
        m_duration = ReadBE32(bytes + 24);
    }
    return true;
}

void CTrackBox::walkSampleTable(const uint8_t* bytes, int64_t length)
{
    int64_t pos = 0;
    while (length - pos >= 8) {
        const uint8_t* box = bytes + pos;
        const int64_t size = ReadBE32(box);
        if (size < 8) {
            break;
        }
        const int64_t left = length - pos;
        int64_t used = size;
        auto make = [](auto& reader) {
            reader.reset(new (std::nothrow) typename std::remove_reference<decltype(*reader)>::type);
            return reader != nullptr;
        };
        if (memcmp(box + 4, "stsd", 4) == 0) {
            if (!make(m_stsd)) {
                break;
            }
            used = m_stsd->Parse(box, left, m_trackType);
        } else if (memcmp(box + 4, "stts", 4) == 0) {
            if (!make(m_stts)) {
                break;
            }
            used = m_stts->Parse(box, left);
        } else if (memcmp(box + 4, "stss", 4) == 0) {
            if (!make(m_stss)) {
                break;
            }
            used = m_stss->Parse(box, left);
        } else if (memcmp(box + 4, "stsc", 4) == 0) {
            if (!make(m_stsc)) {
                break;
            }
            used = m_stsc->Parse(box, left);
            if (m_stsc->m_lsEntry.empty()) {
                m_stsc.reset();
            }
        } else if (memcmp(box + 4, "stsz", 4) == 0) {
            if (!make(m_stsz)) {
                break;
            }
            used = m_stsz->Parse(box, left);
        } else if (memcmp(box + 4, "stco", 4) == 0 || memcmp(box + 4, "co64", 4) == 0) {
            if (!make(m_stco)) {
                break;
            }
            used = m_stco->Parse(box, left, box[4] == 'c');
        }
        if (used < 8) {
            break;
        }
        pos += used;
    }
}

void CTrackBox::Finish(int64_t fileLength)
{
    m_frames.clear();
    m_current = 1;
    m_samples = 0;
    if (!hasTables()) {
        return;
    }
    try {
        walkSamples(fileLength);
    } catch (const std::bad_alloc&) {
        // No frame table: the samples the tables describe cannot be had.
        m_frames = std::vector<MP4_SAMPLE>();
    }
}

void CTrackBox::walkSamples(int64_t fileLength)
{
    uint64_t count = m_stts->m_totalSamples < m_stsz->m_sampleCount ? m_stts->m_totalSamples : m_stsz->m_sampleCount;
    // Uncompressed audio counts every sample on its own (one duration unit,
    // one constant size): chunks are cut into frames of up to 1024 samples.
    // A frame per sample would index an hour of 8 kHz A-law as 29 million one-byte frames (over 9 GB of entries).
    const bool pcm = m_trackType == MP4_TRACK_AUDIO && m_stts->m_lsEntry.size() == 1
        && m_stts->m_lsEntry[0].duration == 1 && m_stsz->m_constantSize != 0;
    // Frames of uncompressed audio are not samples: only those made count.
    if (!pcm) {
        m_samples = static_cast<int64_t>(count < maxFrames ? count : uint64_t(maxFrames));
    }
    const bool keyKnown = m_stss != nullptr;
    std::vector<uint32_t> syncs;
    if (m_stss != nullptr) {
        syncs = m_stss->m_lsEntry;
    }
    size_t nextSync = 0;
    uint64_t decodeTime = 0;
    uint64_t sample = 1;
    while (sample <= count && m_frames.size() < maxFrames) {
        const int64_t chunk = m_stco->GetCurItem();
        if (chunk < 0 || (fileLength > 0 && chunk >= fileLength)) {
            break;
        }
        const int64_t perChunkRead = m_stsc != nullptr ? m_stsc->GetCurItem() : 1;
        uint64_t inChunk = perChunkRead > 0 ? static_cast<uint64_t>(perChunkRead) : 0;
        if (inChunk > count - sample + 1) {
            inChunk = count - sample + 1;
        }
        int64_t position = chunk;
        while (inChunk > 0 && m_frames.size() < maxFrames) {
            MP4_SAMPLE frame = { position, 0, 0, decodeTime, false, keyKnown };
            if (pcm) {
                const uint64_t piece = inChunk < 1024 ? inChunk : 1024;
                frame.size = static_cast<uint32_t>(piece * m_stsz->m_constantSize);
                frame.duration = static_cast<uint32_t>(piece);
                frame.key = true;
                sample += piece;
                inChunk -= piece;
            } else {
                const int64_t size = m_stsz->GetCurItem();
                const int64_t duration = m_stts->GetCurItem();
                if (size < 0 || duration < 0) {
                    return;
                }
                frame.size = static_cast<uint32_t>(size);
                frame.duration = static_cast<uint32_t>(duration);
                while (nextSync < syncs.size() && syncs[nextSync] < sample) {
                    ++nextSync;
                }
                frame.key = nextSync < syncs.size() && syncs[nextSync] == sample;
                ++sample;
                --inChunk;
            }
            if (fileLength > 0 && position >= fileLength) {
                return;
            }
            m_frames.push_back(frame);
            position += frame.size;
            decodeTime += frame.duration;
        }
    }
    m_fragmentTime = decodeTime;
}

void CTrackBox::AddSamples(const std::vector<MP4_SAMPLE>& samples)
{
    if (!hasTables()) {
        return;
    }
    for (const MP4_SAMPLE& sample : samples) {
        if (m_frames.size() >= maxFrames) {
            MP4_LOG(printWarn, "track %u: more than %d frames\n", m_trackId, static_cast<int>(maxFrames));
            return;
        }
        m_frames.push_back(sample);
    }
}

bool CTrackBox::hasTables() const
{
    return m_stsd != nullptr && m_stts != nullptr && m_stsz != nullptr && m_stco != nullptr;
}

uint32_t CTrackBox::timestampOf(uint64_t decodeTime) const
{
    return m_timeScale == 0 ? 0 : static_cast<uint32_t>(decodeTime * 1000 / m_timeScale);
}

uint64_t CTrackBox::GetNextTime() const
{
    if (m_current < 1 || m_current > FrameCount()) {
        return UINT64_MAX;
    }
    return timestampOf(m_frames[m_current - 1].decodeTime);
}

uint32_t CTrackBox::GetMaxFrameSize() const
{
    uint32_t largest = 0;
    for (const MP4_SAMPLE& frame : m_frames) {
        largest = frame.size > largest ? frame.size : largest;
    }
    if (m_trackType == MP4_TRACK_VIDEO && m_stsd != nullptr) {
        largest += m_stsd->m_codecData.used();
    } else if (m_trackType == MP4_TRACK_AUDIO) {
        largest += 7;
    }
    return largest;
}

int32_t CTrackBox::GetNextFrame(SP_INDEX_ENTRY* entry)
{
    if (!hasTables()) {
        MP4_LOG(printError, "Lost Box %p, %p, %p, %p\n", static_cast<void*>(m_stsd.get()), static_cast<void*>(m_stts.get()),
            static_cast<void*>(m_stsz.get()), static_cast<void*>(m_stco.get()));
        return -1;
    }
    if (m_current < 1 || m_current > FrameCount()) {
        return -1;
    }
    SP_FRAME_INFO& frame = entry->frame;
    frame.stream_type = SP_STREAM_MP4;
    if (m_trackType == MP4_TRACK_VIDEO) {
        frame.frame_type = SP_FRAME_VIDEO;
        frame.width = m_stsd->m_width;
        frame.height = m_stsd->m_height;
        frame.deinterlace = 2;
    } else if (m_trackType == MP4_TRACK_AUDIO) {
        frame.frame_type = SP_FRAME_AUDIO;
        frame.sample_rate = m_stsd->m_sampleRate;
        frame.bits_per_sample = m_stsd->m_bitsPerSample;
        frame.channels = m_stsd->m_channels;
    } else {
        frame.frame_type = SP_FRAME_DATA;
        return -1;
    }
    frame.encode_type = m_stsd->m_encodeType;
    const MP4_SAMPLE& sample = m_frames[m_current - 1];
    frame.timestamp = static_cast<int32_t>(timestampOf(sample.decodeTime));
    frame.frame_length = static_cast<int32_t>(sample.size);
    entry->index.body_offset = sample.offset;
    entry->index.frame_offset = sample.offset;
    frame.sequence = m_current;
    if (m_trackType == MP4_TRACK_VIDEO) {
        if (frame.encode_type == SP_VIDEO_MJPEG) {
            frame.frame_sub_type = SP_VIDEO_JPEG;
            m_frameRate = sample.duration != 0 ? static_cast<int32_t>(m_timeScale / sample.duration) : 25;
            m_frameRate = m_frameRate != 0 ? m_frameRate : 25;
        } else if (!sample.keyKnown) {
            frame.parse_status = SP_STATUS_NO_KEY_TABLE;
        } else if (sample.key) {
            frame.frame_sub_type = SP_VIDEO_I;
            // The rate over the samples up to the next key frame.
            int32_t next = m_current + 1;
            while (next <= FrameCount() && !m_frames[next - 1].key) {
                ++next;
            }
            uint64_t duration = 0;
            for (int32_t n = m_current; n < next && n <= FrameCount(); ++n) {
                duration += m_frames[n - 1].duration;
            }
            if (duration != 0) {
                const uint64_t rate = uint64_t(m_timeScale) * uint64_t(next - m_current) / duration;
                m_frameRate = rate != 0 && rate < INT32_MAX ? static_cast<int32_t>(rate) : 25;
            }
        } else {
            frame.frame_sub_type = SP_VIDEO_P;
        }
        frame.frame_rate = m_frameRate;
    }
    ++m_current;
    return 0;
}

int32_t CTrackBox::GetFrameByIndex(int32_t n, SP_INDEX_ENTRY* entry) const
{
    const int64_t described = m_samples > FrameCount() ? m_samples : FrameCount();
    if (n < 1 || n > described) {
        MP4_LOG(printWarn, "index is invailed [%d] \n", n);
        return -1;
    }
    // A sample of the tables without its frame: its chunk is missing or lies
    // past the file, or the frame table could not be had.
    if (n > FrameCount()) {
        MP4_LOG(printError, "pFrameInfo is NULL \n");
        return -2;
    }
    if (m_trackType != MP4_TRACK_VIDEO && m_trackType != MP4_TRACK_AUDIO) {
        MP4_LOG(printWarn, "TrackType is invailed [%d] \n", m_trackType);
        return -1;
    }
    const MP4_SAMPLE& sample = m_frames[n - 1];
    entry->index.body_offset = sample.offset;
    entry->index.frame_offset = sample.offset;
    entry->frame.frame_length = static_cast<int32_t>(sample.size);
    entry->frame.body_length = static_cast<int32_t>(sample.size);
    entry->frame.timestamp = static_cast<int32_t>(timestampOf(sample.decodeTime));
    if (m_trackType == MP4_TRACK_VIDEO && entry->frame.encode_type != SP_VIDEO_MJPEG) {
        entry->frame.frame_sub_type = sample.key ? SP_VIDEO_I : SP_VIDEO_P;
    }
    return 0;
}

void CTrackBox::MarkKeyFrame(int32_t n)
{
    if (n >= 1 && n <= FrameCount()) {
        m_frames[n - 1].key = true;
    }
}

int64_t CMoovBox::parseMvhd(const uint8_t* bytes, int64_t length)
{
    // Version 1 holds 64-bit times and duration.
    const bool wide = length > 8 && bytes[8] == 1;
    if (length < (wide ? 120 : 108)) {
        MP4_LOG(printWarn, "Mvhd has no enough data! \n");
        return 0;
    }
    m_version = bytes[8];
    if (wide) {
        m_creationTime = ReadBE64(bytes + 12);
        m_modificationTime = ReadBE64(bytes + 20);
        m_timeScale = ReadBE32(bytes + 28);
        m_duration = ReadBE64(bytes + 32);
        m_nextTrackId = ReadBE32(bytes + 116);
    } else {
        m_creationTime = ReadBE32(bytes + 12);
        m_modificationTime = ReadBE32(bytes + 16);
        m_timeScale = ReadBE32(bytes + 20);
        m_duration = ReadBE32(bytes + 24);
        m_nextTrackId = ReadBE32(bytes + 104);
    }
    const int64_t declared = ReadBE32(bytes);
    return declared < length ? declared : length;
}

int64_t CMoovBox::Parse(const uint8_t* bytes, int64_t length, int64_t fileLength)
{
    m_fileLength = fileLength;
    if (bytes == nullptr || length < 8 || !hasTag(bytes, length, "moov")) {
        MP4_LOG(printWarn, "moov box has a error tag! %x\n", bytes != nullptr && length >= 8 ? ReadBE32(bytes + 4) : 0);
        return 0;
    }
    int64_t at = 0;
    int64_t size = 0;
    if (!childBox(bytes, 8, length, "mvhd", &at, &size)) {
        MP4_LOG(printWarn, "No mvhd Box! \n");
        return 0;
    }
    if (parseMvhd(bytes + at, length - at) == 0) {
        return 0;
    }
    int64_t mvex = 0;
    if (childBox(bytes, at + 8, length, "mvex", &mvex, &size)) {
        m_fragmented = true;
        parseMvex(bytes + mvex, size);
    }
    int64_t from = at + 8;
    int64_t trak = FindBox(bytes, from, length, "trak");
    if (trak < 0) {
        MP4_LOG(printWarn, "No track Box! \n");
        return 0;
    }
    // The next track ID bounds no count: writers of fragmented files put
    // one there that is not above every track's.
    int64_t end = trak;
    int64_t kept = 0;
    while ((trak = FindBox(bytes, from, length, "trak")) >= 0) {
        std::unique_ptr<CTrackBox> track(new (std::nothrow) CTrackBox);
        if (track == nullptr) {
            break;
        }
        const int64_t used = track->Parse(bytes + trak, length - trak);
        from = trak + (used > 8 ? used : 8);
        end = from;
        if (used == 0) {
            continue;
        }
        track->Finish(fileLength);
        if (track->TrackType() == MP4_TRACK_VIDEO && m_video == nullptr) {
            m_video = std::move(track);
            ++kept;
        } else if (track->TrackType() == MP4_TRACK_AUDIO && m_audio == nullptr) {
            m_audio = std::move(track);
            ++kept;
        } else {
            MP4_LOG(printError, "trackType %d repeated!", track->TrackType());
        }
    }
    m_trackLimit = kept;
    return end < length ? end : length;
}

void CMoovBox::parseMvex(const uint8_t* bytes, int64_t length)
{
    int64_t from = 8;
    int64_t at = 0;
    int64_t size = 0;
    while (childBox(bytes, from, length, "trex", &at, &size)) {
        if (size >= 32) {
            m_defaults.push_back({ ReadBE32(bytes + at + 12), ReadBE32(bytes + at + 20), ReadBE32(bytes + at + 24),
                ReadBE32(bytes + at + 28) });
        }
        from = at + 8;
    }
}

CTrackBox* CMoovBox::trackById(uint32_t id) const
{
    if (m_video != nullptr && m_video->TrackId() == id) {
        return m_video.get();
    }
    if (m_audio != nullptr && m_audio->TrackId() == id) {
        return m_audio.get();
    }
    return nullptr;
}

int32_t CMoovBox::ParseMoof(const uint8_t* bytes, int64_t length, int64_t moofOffset)
{
    if (!hasTag(bytes, length, "moof")) {
        return -1;
    }
    const int64_t declared = ReadBE32(bytes);
    const int64_t end = declared < length ? declared : length;
    int64_t dataEnd = moofOffset;
    int64_t pos = 8;
    while (end - pos >= 8) {
        const int64_t size = ReadBE32(bytes + pos);
        if (size < 8 || size > end - pos) {
            break;
        }
        if (memcmp(bytes + pos + 4, "traf", 4) == 0) {
            parseTraf(bytes + pos, size, moofOffset, &dataEnd);
        }
        pos += size;
    }
    return 0;
}

int32_t CMoovBox::parseTraf(const uint8_t* bytes, int64_t length, int64_t moofOffset, int64_t* dataEnd)
{
    CTrackBox* track = nullptr;
    TrackDefaults defaults = {};
    int64_t base = *dataEnd;
    bool baseSet = false;
    std::vector<MP4_SAMPLE> samples;
    int64_t pos = 8;
    while (length - pos >= 8) {
        const uint8_t* box = bytes + pos;
        const int64_t size = ReadBE32(box);
        if (size < 8 || size > length - pos) {
            break;
        }
        if (memcmp(box + 4, "tfhd", 4) == 0 && size >= 16) {
            const uint32_t flags = ReadBE32(box + 8) & 0xFFFFFF;
            const uint32_t id = ReadBE32(box + 12);
            track = trackById(id);
            for (const TrackDefaults& d : m_defaults) {
                if (d.trackId == id) {
                    defaults = d;
                }
            }
            int64_t field = 16;
            auto take = [&](uint32_t bit, int width, uint64_t* value) {
                if ((flags & bit) != 0 && field + width <= size) {
                    *value = width == 8 ? ReadBE64(box + field) : ReadBE32(box + field);
                }
                field += (flags & bit) != 0 ? width : 0;
            };
            uint64_t value = UINT64_MAX;
            take(0x1, 8, &value);
            if (value != UINT64_MAX) {
                base = static_cast<int64_t>(value);
                baseSet = true;
            }
            value = UINT64_MAX;
            take(0x2, 4, &value);
            value = UINT64_MAX;
            take(0x8, 4, &value);
            defaults.duration = value != UINT64_MAX ? static_cast<uint32_t>(value) : defaults.duration;
            value = UINT64_MAX;
            take(0x10, 4, &value);
            defaults.size = value != UINT64_MAX ? static_cast<uint32_t>(value) : defaults.size;
            value = UINT64_MAX;
            take(0x20, 4, &value);
            defaults.flags = value != UINT64_MAX ? static_cast<uint32_t>(value) : defaults.flags;
            if (!baseSet && (flags & 0x20000) != 0) {
                base = moofOffset;
            }
            *dataEnd = base;
        } else if (memcmp(box + 4, "tfdt", 4) == 0 && size >= 16 && track != nullptr) {
            const bool wide = box[8] == 1;
            if (!wide || size >= 20) {
                track->SetFragmentTime(wide ? ReadBE64(box + 12) : ReadBE32(box + 12));
            }
        } else if (memcmp(box + 4, "trun", 4) == 0 && size >= 16 && track != nullptr) {
            const uint32_t flags = ReadBE32(box + 8) & 0xFFFFFF;
            const uint32_t count = ReadBE32(box + 12);
            int64_t field = 16;
            int64_t data = *dataEnd;
            if ((flags & 0x1) != 0) {
                if (field + 4 > size) {
                    break;
                }
                data = base + static_cast<int32_t>(ReadBE32(box + field));
                field += 4;
            }
            uint32_t firstFlags = defaults.flags;
            bool hasFirst = false;
            if ((flags & 0x4) != 0) {
                if (field + 4 > size) {
                    break;
                }
                firstFlags = ReadBE32(box + field);
                hasFirst = true;
                field += 4;
            }
            const int perSample = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0)
                + ((flags & 0x800) ? 4 : 0);
            uint64_t time = track->FragmentTime();
            // Samples without bytes are none to index.
            const bool sized = (flags & 0x200) != 0 || defaults.size != 0;
            for (uint32_t i = 0; sized && i < count; ++i) {
                if ((perSample != 0 && field + perSample > size) || samples.size() >= CTrackBox::maxFrames
                    || (m_fileLength > 0 && data >= m_fileLength)) {
                    break;
                }
                MP4_SAMPLE sample = { data, defaults.size, defaults.duration, time, false, true };
                uint32_t sampleFlags = i == 0 && hasFirst ? firstFlags : defaults.flags;
                if (flags & 0x100) {
                    sample.duration = ReadBE32(box + field);
                    field += 4;
                }
                if (flags & 0x200) {
                    sample.size = ReadBE32(box + field);
                    field += 4;
                }
                if (flags & 0x400) {
                    sampleFlags = ReadBE32(box + field);
                    field += 4;
                }
                if (flags & 0x800) {
                    field += 4;
                }
                sample.key = (sampleFlags & nonSyncFlag) == 0;
                samples.push_back(sample);
                data += sample.size;
                time += sample.duration;
            }
            track->SetFragmentTime(time);
            *dataEnd = data;
        }
        pos += size;
    }
    if (track != nullptr) {
        track->AddSamples(samples);
    }
    return 0;
}

int32_t CMoovBox::GetFileInfo(SP_FILE_INFO* info) const
{
    memset(info, 0, sizeof(*info));
    info->creation_time = static_cast<int32_t>(static_cast<uint32_t>(m_creationTime));
    info->duration = m_timeScale != 0 ? static_cast<int32_t>(m_duration / m_timeScale) : 0;
    info->video_frames = m_video != nullptr ? m_video->FrameCount() : 0;
    info->audio_frames = m_audio != nullptr ? m_audio->FrameCount() : 0;
    info->total_frames = info->video_frames + info->audio_frames;
    const uint32_t video = m_video != nullptr ? m_video->GetMaxFrameSize() : 0;
    const uint32_t audio = m_audio != nullptr ? m_audio->GetMaxFrameSize() : 0;
    info->max_frame_length = static_cast<int32_t>(video > audio ? video : audio);
    return info->total_frames > 0 ? 0 : -1;
}

int32_t CMoovBox::GetNextFrame(SP_INDEX_ENTRY* entry)
{
    CTrackBox* track = nullptr;
    const uint64_t video = m_video != nullptr ? m_video->GetNextTime() : UINT64_MAX;
    const uint64_t audio = m_audio != nullptr ? m_audio->GetNextTime() : UINT64_MAX;
    if (video == UINT64_MAX && audio == UINT64_MAX) {
        return -1;
    }
    track = video <= audio ? m_video.get() : m_audio.get();
    if (track->GetNextFrame(entry) != 0) {
        return -1;
    }
    if (entry->frame.frame_type == SP_FRAME_NONE) {
        entry->frame.parse_status = SP_STATUS_NO_TRACK;
        return -1;
    }
    const int64_t seconds = static_cast<int64_t>(m_creationTime) + entry->frame.timestamp / 1000;
    const SP_DATE_TIME time = Mp4SecondsToDateTime(seconds);
    entry->frame.year = time.year;
    entry->frame.month = time.month;
    entry->frame.day = time.day;
    entry->frame.hour = time.hour;
    entry->frame.minute = time.minute;
    entry->frame.second = time.second;
    entry->frame.millisecond = 0;
    return 0;
}

int32_t CMoovBox::GetFrameByIndex(int32_t frameType, int32_t n, SP_INDEX_ENTRY* entry) const
{
    const CTrackBox* track = frameType == SP_FRAME_VIDEO ? m_video.get()
        : frameType == SP_FRAME_AUDIO                    ? m_audio.get()
                                                         : nullptr;
    if (track == nullptr) {
        MP4_LOG(printWarn, "FrameType Invailed %d \n", frameType);
        return -1;
    }
    return track->GetFrameByIndex(n, entry);
}

void CMoovBox::MarkKeyFrame(int32_t frameType, int32_t n)
{
    if (frameType == SP_FRAME_VIDEO && m_video != nullptr) {
        m_video->MarkKeyFrame(n);
    }
}

int32_t CMoovBox::GetCodecInfo(int32_t which, const uint8_t** data, int32_t* length) const
{
    const CTrackBox* track = which == 0 ? m_video.get() : which == 1 ? m_audio.get() : nullptr;
    if (track == nullptr) {
        MP4_LOG(printWarn, "CMoovBox::GetCodecInfo type invailed %d\n", which);
        return -1;
    }
    const CStsdBox* stsd = track->Stsd();
    *data = stsd != nullptr ? stsd->m_codecData.data() : nullptr;
    *length = stsd != nullptr ? static_cast<int32_t>(stsd->m_codecData.used()) : 0;
    return 0;
}

} // namespace StreamParser
} // namespace Orvik
