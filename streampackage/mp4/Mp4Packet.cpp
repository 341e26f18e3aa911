/*
 * Builds an MP4 or MOV file as a series of writes at given offsets. Init makes the boxes, Start
 * writes the head, the reserved area and the media header, and InputFrame then appends samples
 * while the index grows in memory inside m_moov. Flush places that index and goes back to write
 * the final media size, so the calls must come in that order. m_offset, the append position, ties
 * the steps together: it moves by the length Output reports and gives the samples their chunk
 * offsets. GetOutput renders the index so far without writing to the file.
 */
#include "streampackage/mp4/Mp4Packet.h"

#include <atomic>
#include <cstring>
#include <new>

#include "base/Infra3/StreamLogPrinter.h"
#include "streampackage/core/AvcConvert.h"
#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

namespace {

#define MP4_LOG(level, ...) CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "StreamPackage", level, __VA_ARGS__)

// The largest offset a 32-bit file can point at, and its largest size.
const uint64_t limit32 = 0xFFFFFFFFull;

// A function-local static is initialised on first use, and it is atomic because writers read it
// without a common lock.
std::atomic<uint64_t>& fileLimitValue()
{
    static std::atomic<uint64_t> limit(limit32);
    return limit;
}

int flavourOf(int32_t type)
{
    switch (type) {
    case SG_PACKAGE_MOV:
        return flavourMov;
    case SG_PACKAGE_MP4_NOSEEK:
        return flavourMp4NoSeek;
    case SG_PACKAGE_MP4_64:
        return flavourMp464;
    case SG_PACKAGE_MOV_64:
        return flavourMov64;
    default:
        return flavourMp4;
    }
}

const int32_t maxSoundStart = 1000;

// writeSample asks this for sound and data samples too, so their subType also decides the key
// argument given to Reserve.
bool isKeyFrame(int32_t subType)
{
    return subType == 0 || subType == 18 || subType == 20;
}

} // namespace

void CMp4Packet::setFileLimit(uint64_t bytes)
{
    // The limit can be lowered but not raised: 8 GiB given here is stored as 4 GiB - 1.
    fileLimitValue() = bytes < limit32 ? bytes : limit32;
}

uint64_t CMp4Packet::fileLimit()
{
    return fileLimitValue();
}

CMp4Packet::CMp4Packet(int32_t type, const SG_CREATE_PARAM* param) : CPackage(type, param), m_flavour(flavourOf(type))
{
    m_sampleBuffer = static_cast<uint8_t*>(m_allocator.Allocate(sampleBufferSize));
}

CMp4Packet::~CMp4Packet()
{
    deleteBoxes();
    m_allocator.Release(m_sampleBuffer, sampleBufferSize);
    m_allocator.Release(m_stopIndex, m_stopIndexSize);
    m_allocator.Release(m_snapshotIndex, m_snapshotIndexSize);
}

void CMp4Packet::deleteBoxes()
{
    delete m_ftyp;
    delete m_free;
    delete m_moov;
    delete m_mdat;
    m_ftyp = nullptr;
    m_free = nullptr;
    m_moov = nullptr;
    m_mdat = nullptr;
}

int32_t CMp4Packet::Init()
{
    // Dropping old boxes first lets Init be called again. An allocation that fails leaves a null
    // pointer and Init still returns 0; the null tests in the later calls turn it into an error.
    deleteBoxes();
    m_ftyp = new (std::nothrow) CBox_ftyp(m_flavour);
    m_free = new (std::nothrow) CBox_free(m_flavour);
    m_moov = new (std::nothrow) CBox_moov(m_flavour, m_allocator);
    m_mdat = new (std::nothrow) CBox_mdat(m_flavour);
    return 0;
}

int32_t CMp4Packet::Finish()
{
    deleteBoxes();
    m_video = false;
    m_audio = false;
    return 0;
}

uint32_t CMp4Packet::writeBox(CBox& box, uint64_t offset)
{
    // The box header carries the size, so it is recomputed before the write. The box must fit the
    // sample buffer, whose previous content is lost.
    box.UpdateSize();
    uint32_t length = box.Write(m_sampleBuffer);
    return Output(m_sampleBuffer, length, offset);
}

int32_t CMp4Packet::Start(const SG_START_PARAM* param, uint32_t)
{
    CSGAutoMutexLock lock(m_mutex);
    if (m_ftyp == nullptr || m_free == nullptr || m_sampleBuffer == nullptr
        || (m_mdat == nullptr && m_flavour != flavourMp4NoSeek)) {
        return SG_ERR_ARGUMENT;
    }
    // The reserved box passes through the sample buffer with its own 8-byte header, so its payload
    // may be 3145720 bytes at most.
    if (param != nullptr && param->preHeaderLength > sampleBufferSize - 8) {
        MP4_LOG(CStreamLogPrinter::levelError, "reserved index area of %u bytes is larger than %u\n",
                param->preHeaderLength, sampleBufferSize - 8);
        return SG_ERR_ARGUMENT;
    }
    m_offset += writeBox(*m_ftyp, m_offset);
    if (param != nullptr) {
        m_free->Setup(static_cast<int>(param->preHeaderLength), nullptr);
    }
    // Flush needs this position to rewrite the reserved area once the index size is known.
    m_freeOffset = m_offset;
    m_offset += writeBox(*m_free, m_offset);
    if (m_flavour != flavourMp4NoSeek) {
        m_mdatOffset = m_offset;
        // The size in this header is provisional until Flush rewrites it in place. Its length, 8
        // or 16 bytes, depends on the flavour alone, so the rewrite does not reach into the
        // samples.
        m_offset += writeBox(*m_mdat, m_offset);
    }
    return 0;
}

int32_t CMp4Packet::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
{
    if (frame == nullptr || frame->body == nullptr || frame->bodyLength == 0 || m_sampleBuffer == nullptr) {
        return SG_ERR_ARGUMENT;
    }
    CSGAutoMutexLock lock(m_mutex);
    if (m_mdat == nullptr || m_moov == nullptr) {
        return SG_ERR_ARGUMENT;
    }
    switch (frame->frameType) {
    case 1:
        return inputVideo(*frame);
    case 2:
        return inputAudio(*frame);
    case 3:
        return inputData(*frame);
    default:
        return SG_ERR_ARGUMENT;
    }
}

int32_t CMp4Packet::writeSample(int kind, Mp4SampleInfo& sample)
{
    uint32_t header = m_flavour == flavourMp4NoSeek ? 8 : 0;
    // Checked before boxes may shorten the sample, so it holds for what is written.
    if (!fits(header + sample.length)) {
        MP4_LOG(CStreamLogPrinter::levelWarn, "sample of %u bytes at %llu would pass 4 GiB, the file is full\n",
                sample.length, static_cast<unsigned long long>(m_offset));
        return SG_ERR_FILE_LIMIT;
    }
    // Both refusals come before any table or offset changes, so a refused sample leaves index and
    // file in step.
    if (!m_moov->Reserve(kind, isKeyFrame(sample.subType))) {
        MP4_LOG(CStreamLogPrinter::levelError, "sample tables cannot grow, sample of %u bytes refused\n",
                sample.length);
        return SG_ERR_MEMORY;
    }
    // The chunk offset points past the sample's own header: at m_offset 1000 it is 1008 for
    // mp4noseek and 1000 for the others.
    sample.chunkOffset = m_offset + header;
    m_moov->AddSample(kind, sample);
    m_mdat->AddSample(sample.length);
    // Data and length are read after AddSample, since the boxes may have moved the one and lowered
    // the other.
    const uint8_t* piece = sample.data;
    uint32_t length = sample.length;
    if (header != 0) {
        // The sample starts at least 8 bytes into the sample buffer.
        uint8_t* at = const_cast<uint8_t*>(sample.data) - header;
        WriteBE32(at, 8 + sample.length);
        memcpy(at + 4, "mdat", 4);
        piece = at;
        length += header;
    }
    m_offset += Output(piece, length, m_offset);
    return 0;
}

bool CMp4Packet::fits(uint64_t bytes) const
{
    // The index goes at the end unless it fits the reserved area: the file
    // keeps room for it (a file system of 4 GiB files could not take it).
    return is64BitFlavour(m_flavour) || m_offset + bytes + m_moov->GetSize() + indexEntryRoom <= fileLimit();
}

// Returns 0 both for a written picture and for one that is skipped on purpose: a picture before
// the first key frame, one of another codec than the track's, or one that converts to nothing.
int32_t CMp4Packet::inputVideo(const SG_FRAME_INFO& frame)
{
    int32_t codec = frame.encodeType;
    if (codec < 1 || codec > 4) {
        return SG_ERR_CODEC;
    }
    if (m_video && isKeyFrame(frame.subType) && codec == m_videoEncodeType) {
        // The next file must begin with a key frame: this one is refused
        // while the pictures up to the next one might not fit, judged by
        // twice the most bytes a run from one key frame to the next took.
        m_largestRun = m_offset - m_keyOffset > m_largestRun ? m_offset - m_keyOffset : m_largestRun;
        // With the last key frame at 1000000 and this one due at 6000000, the run took 5000000
        // bytes, sound included, so room for this frame plus 10000000 more is asked for.
        if (!fits(frame.bodyLength + 2 * m_largestRun)) {
            MP4_LOG(CStreamLogPrinter::levelInfo, "key frame at %llu refused: the file is full\n",
                    static_cast<unsigned long long>(m_offset));
            return SG_ERR_FILE_LIMIT;
        }
        m_keyOffset = m_offset;
    }
    if (!m_video) {
        m_keyOffset = m_offset;
        if (!isKeyFrame(frame.subType)) {
            return 0;
        }
        // A frame rate of 0 is replaced by 25 before the track is set up.
        Mp4VideoSetup setup {frame.body, frame.bodyLength, frame.width, frame.height,
                             frame.frameRate != 0 ? frame.frameRate : 25, static_cast<uint32_t>(codec)};
        m_moov->Setup(trackVideo, &setup);
        m_video = true;
        m_videoEncodeType = codec;
        m_videoTimestamp = frame.timestamp;
    }
    if (codec != m_videoEncodeType) {
        return 0;
    }
    // Types 2 and 4 are rewritten with length prefixes on the way into the sample buffer; types 1
    // and 3 are copied as they are.
    if (codec != 2 && codec != 4) {
        return copySample(trackVideo, frame);
    }
    bool whole = true;
    uint32_t length = ConvertToLengthPrefixed(frame.body, frame.bodyLength, sampleStart(), sampleRoom(), &whole);
    // A frame is written whole or not at all.
    if (!whole) {
        MP4_LOG(CStreamLogPrinter::levelError, "H.264 frame of %u bytes does not fit the sample buffer\n",
                frame.bodyLength);
        return SG_ERR_ARGUMENT;
    }
    if (length == 0) {
        return 0;
    }
    Mp4SampleInfo sample {sampleStart(), length, frame.subType, frame.timestamp, 0};
    return writeSample(trackVideo, sample);
}

int32_t CMp4Packet::copySample(int kind, const SG_FRAME_INFO& frame)
{
    if (frame.bodyLength > sampleRoom()) {
        MP4_LOG(CStreamLogPrinter::levelError, "frame of type %d and %u bytes is larger than the sample buffer\n",
                frame.frameType, frame.bodyLength);
        return SG_ERR_ARGUMENT;
    }
    memcpy(sampleStart(), frame.body, frame.bodyLength);
    Mp4SampleInfo sample {sampleStart(), frame.bodyLength, frame.subType, frame.timestamp, 0};
    return writeSample(kind, sample);
}

int32_t CMp4Packet::inputAudio(const SG_FRAME_INFO& frame)
{
    if (frame.encodeType != 26 && frame.encodeType != 31) {
        return SG_ERR_CODEC;
    }
    // Sound before the first picture is dropped, because the start time below is measured against
    // that picture.
    if (!m_video) {
        return 0;
    }
    if (!m_audio) {
        // The first sound's time against the first picture's places the
        // sound track; clocks further apart than a second are not taken to agree.
        int32_t startMs = static_cast<int32_t>(frame.timestamp - m_videoTimestamp);
        // The difference was taken in 32 bits and read as signed, so it survives a wrap of the
        // clock: picture at 4294967290 and sound at 34 give 40 ms. A difference of 1500 ms becomes
        // 0.
        startMs = startMs >= -maxSoundStart && startMs <= maxSoundStart ? startMs : 0;
        Mp4AudioSetup setup {static_cast<uint32_t>(frame.encodeType), frame.channels, frame.bitsPerSample,
                             frame.sampleRate, startMs};
        m_moov->Setup(trackAudio, &setup);
        m_audio = true;
        m_audioEncodeType = frame.encodeType;
    }
    if (frame.encodeType != m_audioEncodeType) {
        return 0;
    }
    return copySample(trackAudio, frame);
}

int32_t CMp4Packet::inputData(const SG_FRAME_INFO& frame)
{
    if (!m_video) {
        return 0;
    }
    if (!m_data) {
        // The frames are indexed by a track of their own, timed in
        // milliseconds: readers report a timescale of 0 as an error.
        Mp4DataSetup setup {1000};
        m_moov->Setup(trackData, &setup);
        m_data = true;
    }
    return copySample(trackData, frame);
}

bool CMp4Packet::ensureIndexBuffer(uint8_t*& buffer, uint32_t& allocated, uint32_t size)
{
    if (buffer != nullptr && allocated >= size) {
        return true;
    }
    // The old content is not kept, as callers render the whole index anew. After a failure the
    // pointer is null and the size 0, so a later call simply tries again.
    m_allocator.Release(buffer, allocated);
    buffer = static_cast<uint8_t*>(m_allocator.Allocate(size));
    allocated = buffer != nullptr ? size : 0;
    return buffer != nullptr;
}

int32_t CMp4Packet::Flush(uint32_t, uint32_t)
{
    CSGAutoMutexLock lock(m_mutex);
    if (m_moov == nullptr || m_free == nullptr || m_mdat == nullptr || m_sampleBuffer == nullptr) {
        return SG_ERR_ARGUMENT;
    }
    // Both sizes must be current before they are compared to decide where the index goes.
    m_moov->UpdateSize();
    m_free->UpdateSize();
    uint32_t moovSize = m_moov->GetSize();
    uint32_t freeSize = m_free->GetSize();
    bool haveIndex = ensureIndexBuffer(m_stopIndex, m_stopIndexSize, moovSize);
    // The 8 bytes keep room for the header of the shrunken free box. With freeSize 100008 and an
    // index of 60000 bytes, shrunk is 40000: the free box takes 40008 bytes and the index ends
    // exactly where the reserved area ended.
    if (freeSize >= 8 && moovSize <= freeSize - 8) {
        uint32_t shrunk = freeSize - moovSize - 8;
        m_free->Setup(static_cast<int>(shrunk), nullptr);
        writeBox(*m_free, m_freeOffset);
        m_indexOffset = m_freeOffset + 8 + shrunk;
    } else {
        m_indexOffset = m_offset;
    }
    if (!haveIndex) {
        MP4_LOG(CStreamLogPrinter::levelError, "no buffer of %u bytes for the index\n", moovSize);
        return SG_ERR_MEMORY;
    }
    uint32_t length = m_moov->Write(m_stopIndex);
    uint32_t written = Output(m_stopIndex, length, m_indexOffset);
    // The append position moves just for an index at the end; one inside the reserved area adds
    // nothing to the file's length.
    if (m_indexOffset == m_offset) {
        m_offset += written;
    }
    if (m_flavour != flavourMp4NoSeek) {
        m_mdat->UpdateSize();
        uint32_t header = m_mdat->Write(m_sampleBuffer);
        Output(m_sampleBuffer, header, m_mdatOffset);
    }
    return 0;
}

int32_t CMp4Packet::GetOutput(SG_OUTPUT_INFO* output)
{
    CSGAutoMutexLock lock(m_mutex);
    if (m_moov == nullptr || output == nullptr) {
        return 0;
    }
    m_moov->UpdateSize();
    uint32_t size = m_moov->GetSize();
    // An index above 3145728 bytes gives no snapshot, and the caller sees the same 0 as before
    // Init.
    if (size > sampleBufferSize) {
        return 0;
    }
    if (!ensureIndexBuffer(m_snapshotIndex, m_snapshotIndexSize, size)) {
        return SG_ERR_ARGUMENT;
    }
    m_moov->Write(m_snapshotIndex);
    // The caller gets a pointer into this object's buffer: the next GetOutput overwrites it, and
    // frees it if the index has outgrown it. Flush uses a separate buffer and leaves it alone.
    output->data = m_snapshotIndex;
    output->length = size;
    output->kind = 0;
    // Holds the low 32 bits alone: an offset of 4294967300 reads as 4 here, and the 64-bit field
    // beside it has the full value.
    output->offset32 = static_cast<uint32_t>(m_offset);
    output->offset = m_offset;
    return static_cast<int32_t>(size);
}

} // namespace StreamPackage
} // namespace Orvik
