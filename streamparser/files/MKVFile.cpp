/*
 * Walks a Matroska file once from front to back, reports each frame to the callback and can
 * rebuild a frame later from its offset. ParseFile finds the EBML header and enters the Segment,
 * whose children lead to ReadTracks for codec data and to IndexCluster for frames. Both indexFrame
 * and ReadFrame send raw block bytes through assemble, which turns them into a playable elementary
 * stream. The output buffer, parameter sets, track data and frame table are shared between those
 * two paths, so they are used under m_lock.
 */
#include "streamparser/files/MKVFile.h"

#include <cstring>
#include <new>

#include "base/Infra3/Print.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"

namespace Orvik {
namespace StreamParser {

namespace {

const uint8_t startCode[4] = { 0, 0, 0, 1 };

enum : uint8_t { nalSlice = 1, nalPartitionA = 2, nalIdr = 5, nalSps = 7 };

// payload + size, or end when the element claims more than that.
int64_t boundedEnd(int64_t payload, uint64_t size, int64_t end)
{
    // Compares the size with the room left instead of adding first, since payload plus a huge size
    // could overflow. With payload 100 and end 500, size 50 gives 150 and size 1000 gives 500.
    return payload >= end || size > static_cast<uint64_t>(end - payload) ? end : payload + static_cast<int64_t>(size);
}

// What the NAL units of one H.264 frame say, read while their 4-byte
// lengths become start codes in place.
struct H264Layout {
    // Offset of the first slice's start code; the frame's length without one.
    uint32_t sliceAt;
    // Stays 0 until a slice has been met.
    uint8_t sliceType;
    bool spsBeforeSlice;
};

// Each 4-byte length is as long as the start code replacing it, so the frame keeps its size. A
// unit of length 2 at offset 0 puts the next length at 6; if the byte at 10 is 0x65, its type is 5
// (IDR) and sliceAt becomes 6. Must run once on freshly read bytes: a second pass would take a
// start code for a length of 1.
H264Layout toStartCodes(uint8_t* bytes, uint32_t length)
{
    H264Layout layout { length, 0, false };
    uint64_t at = 0;
    while (at + 4 <= length) {
        const uint32_t nalLength = ReadBE32(bytes + at);
        memcpy(bytes + at, startCode, sizeof(startCode));
        // Once a slice is found the layout is fixed, but the loop goes on, as later units need
        // their start codes too. The length test keeps a bare length field at the very end from
        // being asked for a type byte.
        if (at + 4 < length && layout.sliceType == 0) {
            const uint8_t type = bytes[at + 4] & 0x1F;
            if (type == nalSlice || type == nalPartitionA || type == nalIdr) {
                layout.sliceAt = static_cast<uint32_t>(at);
                layout.sliceType = type;
            } else if (type == nalSps) {
                layout.spsBeforeSlice = true;
            }
        }
        // In 64 bits, a length near 4 GiB ends the loop instead of wrapping back into the frame.
        at += uint64_t(nalLength) + 4;
    }
    return layout;
}

// An empty piece writes nothing, whatever its pointer.
bool append(CSPBuffer& buffer, const uint8_t* bytes, uint32_t length)
{
    return length == 0 || buffer.Write(bytes, length, false) == 0;
}

// The coding type of the frame's first VOP; 0 is an I frame.
int vopCodingType(const uint8_t* bytes, uint32_t length)
{
    // The two top bits behind 00 00 01 B6 are the type: 0x10 gives 0 (I), 0x50 gives 1 (P).
    // Without a VOP the answer is -1, which assemble treats as no key frame.
    for (uint32_t i = 0; i + 4 < length; ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB6) {
            return bytes[i + 4] >> 6;
        }
    }
    return -1;
}

} // namespace

CMKVFile::CMKVFile()
{
    m_parameterSets.Reserve(10240);
    m_output.Reserve(clusterPiece);
}

CMKVFile::~CMKVFile()
{
    CSPAutoMutexLock guard(&m_lock);
    if (m_frameFile) {
        m_frameFile->Close();
    }
}

// Position adds up the lengths the elements claim, and SP_OK needs the sum to meet the file's
// length exactly: a Segment claiming to end at 1000 in a file of 800 bytes gives 9, as do bytes
// left behind the Segment. The file info is reported in that case too. 8 means that no EBML header
// was found, or that Stop came during the search.
int32_t CMKVFile::ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback)
{
    if (file == nullptr || !*file) {
        return SP_ERR_ARGUMENT;
    }
    m_progress = 0;
    m_callback = callback;
    m_indexFile = file->get();
    m_fileLength = m_indexFile->GetLength();
    CSPSmartPtr<IFileManipulate> frameFile
        = CreateFileManipulate(m_indexFile->GetFileName(), IFileManipulate::modeRead);
    if (!frameFile->IsOpen()) {
        Infra::printError("mkv: cannot open %s for frame reads\n", m_indexFile->GetFileName());
        return SP_ERR_FILE_OPEN;
    }
    {
        CSPAutoMutexLock guard(&m_lock);
        m_frameFile = frameFile;
    }
    // The header search, ParseEbmlHeader and ParseSeekHead read up to searchBytes without
    // reserving room themselves; they rely on this call.
    if (!reserveRead(searchBytes)) {
        return SP_ERR_MEMORY;
    }
    int64_t position = FindEbmlHeader();
    if (position < 0) {
        return 8;
    }
    position += ParseEbmlHeader(position);
    position += ParseSegment(position);
    SP_FILE_INFO info;
    GetFileInfo(&info);
    if (m_callback != nullptr) {
        m_callback->OnFileInfo(&info);
    }
    m_progress = 100;
    return position == m_fileLength ? SP_OK : 9;
}

int32_t CMKVFile::ParseRange(CSPSmartPtr<IFileManipulate>*, IIndexCallBack*, int64_t, int64_t) { return SP_OK; }

int32_t CMKVFile::GetProgress(int32_t* progress)
{
    if (progress == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *progress = m_progress;
    return SP_OK;
}

int32_t CMKVFile::Stop()
{
    m_stop = true;
    return SP_OK;
}

// Answers the bytes read, 0 on any failure. Asked for 100 bytes at 950 of a 1000-byte file, it
// reads 50.
int64_t CMKVFile::readAt(int64_t position, uint8_t* buffer, int64_t length)
{
    // Never asked past the end: the file reports a short read as an error.
    if (position < 0 || position >= m_fileLength) {
        return 0;
    }
    if (length > m_fileLength - position) {
        length = m_fileLength - position;
    }
    if (!m_indexFile->Seek(position, 0)) {
        return 0;
    }
    const int64_t n = m_indexFile->Read(buffer, length);
    return n > 0 ? n : 0;
}

// Reads no further than the parent's end, so a header that would cross it is refused instead of
// being completed with a neighbour's bytes.
bool CMKVFile::readElement(int64_t position, int64_t end, EBML_ELEMENT* element)
{
    uint8_t header[headerBytes];
    const int64_t room = end - position;
    if (room <= 0) {
        return false;
    }
    const int64_t n = readAt(position, header, room < headerBytes ? room : int64_t(headerBytes));
    return ReadEbmlElement(header, static_cast<uint64_t>(n), element);
}

// Growing drops the old contents, so nothing may still point into m_read. A larger buffer is kept
// for later reads.
bool CMKVFile::reserveRead(uint64_t length)
{
    if (length <= m_readCapacity) {
        return true;
    }
    m_read.reset(new (std::nothrow) uint8_t[length]);
    m_readCapacity = m_read != nullptr ? length : 0;
    return m_read != nullptr;
}

// Finds where an element of unknown size stops by hopping over its children, header by header,
// until a top-level ID turns up. A child that is itself of unknown size, or a header that cannot
// be read, leaves no way to go on, and the parent's end is answered.
int64_t CMKVFile::openEnd(int64_t payload, int64_t end)
{
    int64_t at = payload;
    while (at < end) {
        EBML_ELEMENT element;
        if (!readElement(at, end, &element)) {
            return end;
        }
        if (IsMkvTopLevelId(element.id)) {
            return at;
        }
        const int64_t next = boundedEnd(at + element.header_length, element.size, end);
        if (element.unknown_size || next == end) {
            return end;
        }
        at = next;
    }
    return end;
}

int64_t CMKVFile::FindEbmlHeader()
{
    // The window runs on across reads, so an ID split between two is seen.
    uint32_t window = 0;
    int64_t seen = 0;
    for (int64_t position = 0;;) {
        if (m_stop) {
            return -1;
        }
        const int64_t n = readAt(position, m_read.get(), searchBytes);
        if (n <= 0) {
            return -1;
        }
        for (int64_t i = 0; i < n; ++i) {
            window = window << 8 | m_read[static_cast<size_t>(i)];
            if (++seen < 4) {
                continue;
            }
            if (window == MKV_ID_EBML) {
                // i is at the ID's last byte, so its first lies three before. For an ID split
                // between reads i is below 3, and the result falls in the read before.
                return position + i - 3;
            }
            // A Segment before any header: the rest of this read is passed over.
            if (window == MKV_ID_SEGMENT) {
                window = 0;
                seen = 0;
                break;
            }
        }
        position += n;
    }
}

// Answers how many bytes the header claims, not cut at the file's end, so that ParseFile notices a
// false size. What Parse makes of the payload does not decide whether the walk goes on.
int64_t CMKVFile::ParseEbmlHeader(int64_t position)
{
    EBML_ELEMENT element;
    if (!readElement(position, m_fileLength, &element)) {
        return 0;
    }
    const int64_t payload = position + element.header_length;
    const int64_t end
        = element.unknown_size ? openEnd(payload, m_fileLength) : boundedEnd(payload, element.size, INT64_MAX);
    const int64_t room = end - payload;
    const int64_t n = readAt(payload, m_read.get(), room < searchBytes ? room : int64_t(searchBytes));
    m_ebmlHeader.Parse(m_read.get(), static_cast<uint64_t>(n));
    return end - position;
}

int64_t CMKVFile::ParseSegment(int64_t position)
{
    EBML_ELEMENT element;
    if (!readElement(position, m_fileLength, &element) || element.id != MKV_ID_SEGMENT) {
        return 0;
    }
    const int64_t payload = position + element.header_length;
    // Of unknown size when written to a pipe: it runs to the file's end.
    const int64_t end = element.unknown_size ? m_fileLength : boundedEnd(payload, element.size, INT64_MAX);
    ParseSegmentChildren(payload, end < m_fileLength ? end : m_fileLength);
    // The children were walked within the file, but the claimed end is what counts here; ParseFile
    // compares it with the file's length.
    return end - position;
}

int64_t CMKVFile::ParseSegmentChildren(int64_t start, int64_t end)
{
    // Seek positions count from the Segment's payload, so this must be set before a SeekHead is
    // read.
    m_segmentStart = start;
    int64_t at = start;
    // Stop ends the walks too: ignored there, closing a handle would wait for the whole file's index.
    while (at < end && !m_stop) {
        EBML_ELEMENT element;
        if (!readElement(at, end, &element)) {
            break;
        }
        const int64_t payload = at + element.header_length;
        int64_t next = end;
        if (element.id == MKV_ID_CLUSTER) {
            next = IndexCluster(at, element, end);
        } else {
            next = element.unknown_size ? openEnd(payload, end) : boundedEnd(payload, element.size, end);
            // Tracks and SeekHead met after the tracks were read are passed
            // over, so the walk never returns to an earlier place.
            if (element.id == MKV_ID_SEEK_HEAD && !m_tracksRead) {
                ParseSeekHead(at, element, next);
            } else if (element.id == MKV_ID_TRACKS && !m_tracksRead) {
                ReadTracks(at);
            }
        }
        if (next <= at) {
            break;
        }
        at = next;
    }
    return at - start;
}

// Fetches the Tracks ahead of time when they lie further on. Otherwise Clusters in between would
// be indexed without track data, and their frames reported without a body. With the Segment
// payload at 52, a seek position of 161 means file offset 213.
void CMKVFile::ParseSeekHead(int64_t position, const EBML_ELEMENT& element, int64_t end)
{
    const int64_t payload = position + element.header_length;
    const int64_t room = end - payload;
    const int64_t n = readAt(payload, m_read.get(), room < searchBytes ? room : int64_t(searchBytes));
    ParseSeekEntries(&m_seekEntries, m_read.get(), static_cast<uint64_t>(n));
    const int32_t found = FindSeekPosition(m_seekEntries, MKV_ID_TRACKS);
    if (found < 0) {
        return;
    }
    // The walk itself goes on after the SeekHead: a jump to the Tracks
    // would pass over any Cluster lying between.
    const int64_t tracks = m_segmentStart + found;
    EBML_ELEMENT target;
    // Only a place behind this SeekHead is followed, and only if a Tracks ID really stands there,
    // since the position is merely the file's claim.
    if (tracks >= end && readElement(tracks, m_fileLength, &target) && target.id == MKV_ID_TRACKS) {
        ReadTracks(tracks);
    }
}

// Reads from the Tracks ID itself, not from the payload, because ParseTracks expects the ID first
// and codec_private_offset counts from there. The lock is needed as ReadFrame uses the tracks and
// codec data from another thread.
void CMKVFile::ReadTracks(int64_t position)
{
    EBML_ELEMENT element;
    if (!readElement(position, m_fileLength, &element) || element.id != MKV_ID_TRACKS) {
        return;
    }
    const int64_t payload = position + element.header_length;
    const int64_t end
        = element.unknown_size ? openEnd(payload, m_fileLength) : boundedEnd(payload, element.size, m_fileLength);
    int64_t total = end - position;
    if (total > elementLimit) {
        total = elementLimit;
    }
    if (!reserveRead(static_cast<uint64_t>(total))) {
        return;
    }
    const int64_t n = readAt(position, m_read.get(), total);
    CSPAutoMutexLock guard(&m_lock);
    if (m_tracks.ParseTracks(m_read.get(), static_cast<uint64_t>(n)) == SP_ERR_STREAM_TYPE) {
        return;
    }
    // Set once the bytes proved to be a Tracks element; until then a later one still gets its
    // turn.
    m_tracksRead = true;
    try {
        for (const MKV_TRACK_INFO& track : m_tracks.tracks()) {
            std::vector<uint8_t>& bytes = m_codecPrivate[track.track_number];
            const uint64_t from = static_cast<uint64_t>(track.codec_private_offset);
            const uint64_t length = track.codec_private_length;
            // Codec data reaching beyond the bytes read, for example behind the elementLimit cut,
            // is left empty rather than taken in part.
            if (length > 0 && from + length <= static_cast<uint64_t>(n)) {
                bytes.assign(m_read.get() + from, m_read.get() + from + length);
            } else {
                bytes.clear();
            }
        }
    } catch (const std::bad_alloc&) {
        Infra::printError("mkv: no memory for the codec data\n");
    }
}

// Reads the payload in pieces and indexes the children lying whole in each. The next piece starts
// at the first child not taken, so a child cut by a piece's end is read again from its start. If
// 900 of 1000 bytes are taken, the next read begins 900 further on. When nothing is taken, the
// read is repeated at the same place, large enough for that one child.
int64_t CMKVFile::IndexCluster(int64_t position, const EBML_ELEMENT& element, int64_t end)
{
    m_progress = m_fileLength > 0 ? static_cast<int32_t>(position * 100 / m_fileLength) : 100;
    const int64_t payload = position + element.header_length;
    const bool open = element.unknown_size;
    const int64_t clusterEnd = open ? end : boundedEnd(payload, element.size, end);
    int64_t at = payload;
    int64_t want = clusterPiece;
    while (at < clusterEnd && !m_stop) {
        const int64_t ask = want < clusterEnd - at ? want : clusterEnd - at;
        if (!reserveRead(static_cast<uint64_t>(ask))) {
            Infra::printError("mkv: no memory for %lld cluster bytes\n", static_cast<long long>(ask));
            break;
        }
        const int64_t n = readAt(at, m_read.get(), ask);
        if (n <= 0) {
            break;
        }
        const uint64_t base = static_cast<uint64_t>(at - payload);
        const uint64_t taken = m_cluster.Parse(m_read.get(), static_cast<uint64_t>(n), base, open);
        for (const MKV_BLOCK_INFO& block : m_cluster.blocks()) {
            // frame_offset counts from the Cluster's payload. With the payload at 5000 and this
            // piece at 6000, base is 1000, and a frame_offset of 1200 means 200 in the buffer and
            // 6200 in the file.
            indexFrame(
                block, m_read.get() + (block.frame_offset - base), payload + static_cast<int64_t>(block.frame_offset));
        }
        if (m_cluster.ended()) {
            // The top-level element that ended the open Cluster starts here, so the Segment walk
            // takes it up next.
            return at + static_cast<int64_t>(taken);
        }
        if (taken > 0) {
            at += static_cast<int64_t>(taken);
            want = clusterPiece;
            if (n < ask) {
                break;
            }
            continue;
        }
        // The next child is larger than the piece: read it whole, unless
        // the file ends inside it or it cannot be read at all.
        EBML_ELEMENT child;
        if (n < ask || !ReadEbmlElement(m_read.get(), static_cast<uint64_t>(n), &child)) {
            break;
        }
        const int64_t room = clusterEnd - at;
        if (!child.unknown_size && child.size > static_cast<uint64_t>(room - child.header_length)) {
            break;
        }
        const int64_t extent = child.unknown_size ? room : child.header_length + static_cast<int64_t>(child.size);
        if (extent > elementLimit) {
            Infra::printWarn("mkv: passing over a cluster element of %lld bytes\n", static_cast<long long>(extent));
            // Without a size there is no telling where the next child starts, so the Cluster is
            // given up; with one, the walk steps over the child.
            if (child.unknown_size) {
                break;
            }
            at += extent;
            want = clusterPiece;
            continue;
        }
        want = extent;
    }
    // After an early break too, a Cluster of known size is passed as a whole, and the Segment walk
    // continues behind it.
    return open ? clusterEnd : boundedEnd(payload, element.size, INT64_MAX);
}

// Reports a block even if its track is unknown or its codec is not handled; the entry then has
// null pointers and length 0. Video and audio are numbered separately, each from its own counter.
// The bytes may be rewritten in place. The copy handed out is dropped when the next frame is
// indexed.
void CMKVFile::indexFrame(const MKV_BLOCK_INFO& block, uint8_t* bytes, int64_t offset)
{
    const MKV_TRACK_INFO track = m_tracks.GetTrack(block.track_number);
    SP_INDEX_ENTRY entry;
    memset(&entry, 0, sizeof(entry));
    entry.index.body_offset = offset;
    entry.index.frame_offset = offset;
    SP_FRAME_INFO& frame = entry.frame;
    frame.frame_type = track.track_type;
    frame.encode_type = track.encode_type;
    frame.stream_type = SP_STREAM_MKV;
    {
        CSPAutoMutexLock guard(&m_lock);
        if (track.track_type == CMKVTrackObject::typeVideo) {
            frame.sequence = static_cast<int32_t>(++m_videoFrames);
            m_frameRate = frameRate;
            frame.frame_rate = frameRate;
            frame.width = static_cast<int32_t>(track.width);
            frame.height = static_cast<int32_t>(track.height);
        } else if (track.track_type == CMKVTrackObject::typeAudio) {
            frame.sequence = static_cast<int32_t>(++m_audioFrames);
            frame.sample_rate = static_cast<int32_t>(track.sample_rate);
            frame.bits_per_sample = track.bits_per_sample;
            frame.channels = track.channels;
        }
        m_indexCopies.Clear();
        if (track.track_type != 0 && assemble(track, bytes, block.frame_length, &frame)) {
            uint8_t* copy = m_indexCopies.AddCopy(m_output.data(), static_cast<int>(m_output.used()));
            if (copy != nullptr) {
                frame.body = copy;
                frame.frame = copy;
                frame.body_length = static_cast<int32_t>(m_output.used());
                frame.frame_length = frame.body_length;
            }
        }
        if (track.track_type == CMKVTrackObject::typeVideo) {
            if (frame.frame_sub_type == SP_VIDEO_I && frame.body != nullptr
                && (track.encode_type == SP_VIDEO_H264_ES || track.encode_type == SP_VIDEO_MPEG4)) {
                ++m_keyFrames;
            }
            if (static_cast<uint32_t>(frame.body_length) > m_largestFrame) {
                m_largestFrame = static_cast<uint32_t>(frame.body_length);
            }
        }
        try {
            // The raw length is kept, not the assembled one, because ReadFrame reads the raw bytes
            // and assembles them again: an AAC frame of 200 bytes is reported as 207.
            m_frames[offset] = FrameEntry { block.track_number, block.frame_length };
        } catch (const std::bad_alloc&) {
            Infra::printError("mkv: no memory for the frame table\n");
        }
    }
    // Called after the lock is released, so that a callback using ReadFrame does not wait for a
    // lock its own thread holds.
    if (m_callback != nullptr) {
        m_callback->OnIndex(&entry.index, &entry.frame);
    }
}

// Builds the finished frame in m_output and sets the frame kind for video. The caller must hold
// m_lock and copy the output before the next call, which clears it. False means an unhandled codec
// or a failed write.
bool CMKVFile::assemble(const MKV_TRACK_INFO& track, uint8_t* bytes, uint32_t length, SP_FRAME_INFO* frame)
{
    m_output.Clear();
    bool written = true;
    switch (track.encode_type) {
    case SP_VIDEO_H264_ES: {
        const H264Layout layout = toStartCodes(bytes, length);
        // The first slice decides: an IDR picture is a key frame. Without
        // any slice, an SPS still makes one.
        // Every frame is recorded: keyed by the first unit, frames led by an SEI or an IDR slice would be lost.
        const bool key = layout.sliceType == nalIdr || (layout.sliceType == 0 && layout.spsBeforeSlice);
        frame->frame_sub_type = key ? SP_VIDEO_I : SP_VIDEO_P;
        bool sets = false;
        // A key frame carrying its own SPS needs no second one. Otherwise a frame of SEI and IDR
        // slice comes out as SEI, SPS, PPS, IDR slice, so decoding can start at it.
        if (key && !layout.spsBeforeSlice) {
            ReadCodecPrivate(track);
            sets = m_parameterSets.used() > 0;
        }
        // The sets go right before the slice, behind any SEI of the frame.
        written = append(m_output, bytes, layout.sliceAt)
            && (!sets || append(m_output, m_parameterSets.data(), m_parameterSets.used()))
            && append(m_output, bytes + layout.sliceAt, length - layout.sliceAt);
        break;
    }
    case SP_VIDEO_MPEG4: {
        const bool key = vopCodingType(bytes, length) == 0;
        frame->frame_sub_type = key ? SP_VIDEO_I : SP_VIDEO_P;
        if (key) {
            ReadCodecPrivate(track);
            written = append(m_output, m_parameterSets.data(), m_parameterSets.used());
        }
        written = written && append(m_output, bytes, length);
        break;
    }
    case SP_AUDIO_AAC: {
        ReadCodecPrivate(track);
        uint8_t header[7];
        FillAdtsHeader(length, header);
        written = append(m_output, header, sizeof(header)) && append(m_output, bytes, length);
        break;
    }
    case SP_AUDIO_G711A:
    case SP_AUDIO_PCM8:
    case SP_AUDIO_MP3:
        written = append(m_output, bytes, length);
        break;
    default:
        return false;
    }
    if (!written || m_output.data() == nullptr) {
        Infra::printError("mkv: no memory to assemble a frame of %u bytes\n", length);
        m_output.Clear();
        return false;
    }
    return true;
}

// Fills m_parameterSets for video or m_aac for AAC from the bytes ReadTracks kept. Missing or
// malformed video data leaves the sets empty, and the frame is then written without them.
void CMKVFile::ReadCodecPrivate(const MKV_TRACK_INFO& track)
{
    m_parameterSets.Clear();
    auto found = m_codecPrivate.find(track.track_number);
    if (found == m_codecPrivate.end() || found->second.empty()) {
        return;
    }
    const uint8_t* data = found->second.data();
    const size_t length = found->second.size();
    switch (track.encode_type) {
    case SP_VIDEO_H264_ES: {
        // avcC: the first SPS and the first PPS.
        if (length < 8 || (data[5] & 0x1F) == 0) {
            return;
        }
        const size_t sps = ReadBE16(data + 6);
        // Makes sure that the PPS count and its length field are there. With an SPS of 20 bytes
        // the count is at 28, the length at 29 and the PPS at 31; a PPS of 4 bytes then needs 35
        // in all.
        if (8 + sps + 3 > length || data[8 + sps] == 0) {
            return;
        }
        const size_t pps = ReadBE16(data + 9 + sps);
        if (11 + sps + pps > length) {
            return;
        }
        m_parameterSets.Write(startCode, sizeof(startCode), false);
        m_parameterSets.Write(data + 8, static_cast<uint32_t>(sps), false);
        m_parameterSets.Write(startCode, sizeof(startCode), false);
        m_parameterSets.Write(data + 11 + sps, static_cast<uint32_t>(pps), false);
        break;
    }
    case SP_VIDEO_MPEG4:
        m_parameterSets.Write(data, static_cast<uint32_t>(length), false);
        break;
    case SP_AUDIO_AAC:
        if (length >= 2) {
            // Five bits of object type, four of frequency index, four of channels, across the byte
            // boundary: 0x12 0x10 gives type 2, index 4 and 2 channels.
            m_aac.objectType = data[0] >> 3;
            m_aac.frequencyIndex = static_cast<uint8_t>((data[0] & 7) << 1 | data[1] >> 7);
            m_aac.channelConfig = (data[1] >> 3) & 15;
        }
        break;
    default:
        break;
    }
}

// Uses the values ReadCodecPrivate last stored in m_aac, so that has to run first for the same
// track. length is the raw frame's, without the 7 header bytes.
void CMKVFile::FillAdtsHeader(uint32_t length, uint8_t* header) const
{
    // Profile 1 (Low Complexity) whatever the object type says.
    WriteAdtsHeader(1, m_aac.frequencyIndex, m_aac.channelConfig, length, header);
}

void CMKVFile::GetFileInfo(SP_FILE_INFO* info) const
{
    memset(info, 0, sizeof(*info));
    info->file_length = static_cast<uint32_t>(m_fileLength);
    // Whole units only: 60 video frames at a rate of 25 give 2. Audio frames do not enter the
    // duration.
    info->duration = m_frameRate != 0 ? static_cast<int32_t>(m_videoFrames / m_frameRate) : 0;
    info->total_frames = static_cast<int32_t>(m_videoFrames + m_audioFrames);
    info->video_frames = static_cast<int32_t>(m_videoFrames);
    info->audio_frames = static_cast<int32_t>(m_audioFrames);
    info->key_frames = static_cast<int32_t>(m_keyFrames);
    info->max_frame_length = static_cast<int32_t>(m_largestFrame);
}

// Looks the frame up by its exact offset as reported to the callback; another offset gives
// SP_ERR_EMPTY. The raw bytes are read anew and assembled as during indexing. The result lasts
// until the next call, which clears m_readCopies.
int32_t CMKVFile::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    CSPAutoMutexLock guard(&m_lock);
    m_readCopies.Clear();
    frame->body = nullptr;
    frame->frame = nullptr;
    auto found = m_frames.find(index->frame_offset);
    if (found == m_frames.end()) {
        return SP_ERR_EMPTY;
    }
    if (!m_frameFile) {
        return SP_ERR_FILE_READ;
    }
    const uint32_t length = found->second.rawLength;
    try {
        m_raw.resize(length);
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    // A short read hands out nothing: the buffer's older bytes are stale.
    if (!m_frameFile->Seek(index->frame_offset, 0)
        || (length > 0 && m_frameFile->Read(m_raw.data(), length) != static_cast<int64_t>(length))) {
        Infra::printError("mkv: frame at %lld cannot be read back\n", static_cast<long long>(index->frame_offset));
        return SP_ERR_FILE_READ;
    }
    const MKV_TRACK_INFO track = m_tracks.GetTrack(found->second.track);
    // assemble sets the frame kind in this copy; the caller's record changes in its pointers and
    // lengths only.
    SP_FRAME_INFO assembled = *frame;
    if (!assemble(track, m_raw.data(), length, &assembled)) {
        // A codec the reader does not know is no error here: the answer is SP_OK with null
        // pointers.
        return track.encode_type == SP_ENCODE_NONE ? SP_OK : SP_ERR_MEMORY;
    }
    uint8_t* copy = m_readCopies.AddCopy(m_output.data(), static_cast<int>(m_output.used()));
    if (copy == nullptr && m_output.used() > 0) {
        return SP_ERR_MEMORY;
    }
    frame->body = copy;
    frame->frame = copy;
    frame->body_length = static_cast<int32_t>(m_output.used());
    frame->frame_length = frame->body_length;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
