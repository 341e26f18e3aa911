#include "platform/framesplit/FrameSplit.h"

#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr uint32_t kHeaderLength = 24;
constexpr uint32_t kTrailerLength = 8;
constexpr uint8_t kEncryptedRegionTag = 0x95;
constexpr uint32_t kAesBlock = 16;

std::mutex s_startMutex;
int s_startCount = 0;

bool started()
{
    std::lock_guard<std::mutex> lock(s_startMutex);
    return s_startCount > 0;
}

uint16_t readLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t readLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Length of the extension record that begins the available bytes of the
// area, or 0 when it does not fit them.
uint32_t recordLength(const uint8_t* record, uint32_t available)
{
    const uint8_t tag = record[0];
    uint32_t length = 0;
    switch (tag) {
    case 0x82: case 0x88: case 0x8A: case 0x8C: case 0x91: case 0x92:
    case 0x93: case 0x95: case 0x9A: case 0x9B:
        length = 8;
        break;
    case 0x99: // a grid of n x m cells of 16 bytes behind an 8-byte head
        if (available < 8) {
            return 0;
        }
        length = 8 + static_cast<uint32_t>(record[1]) * record[2] * 16;
        break;
    case 0x9C: // 8-byte head, then the data length of bytes 4-5
        if (available < 8) {
            return 0;
        }
        length = 8 + readLe16(record + 4);
        break;
    case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: // byte 1 is the whole record's length
        if (available < 2 || record[1] < 2) {
            return 0;
        }
        length = record[1];
        break;
    default: // the known 4-byte records, and any other tag stepped over as 4 bytes
        length = 4;
        break;
    }
    return length <= available ? length : 0;
}

} // namespace

struct FrameSplitParser {
    FrameSplitParser(std::unique_ptr<uint8_t[]> bytes, uint32_t length) : buffer(std::move(bytes)), size(length) {}

    // Not cleared: only bytes that were fed are ever read.
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t size;
    uint32_t begin = 0; // first byte not yet split
    uint32_t end = 0;   // one past the last byte fed
    int lastError = FRAMESPLIT_OK;

    uint32_t buffered() const { return end - begin; }

    int fail(int error)
    {
        lastError = error;
        return -1;
    }

    // Drops bytes up to the next "VXAV" (keeping a partial magic at the end).
    void skipToMagic()
    {
        static const uint8_t kMagic[4] = {'V', 'X', 'A', 'V'};
        while (buffered() >= 4 && std::memcmp(&buffer[begin], kMagic, 4) != 0) {
            const void* next = std::memchr(&buffer[begin + 1], 'V', buffered() - 1);
            begin = next != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(next) - buffer.get()) : end;
        }
        if (buffered() < 4) {
            // Keep only a tail that may still become the magic.
            while (begin < end && std::memcmp(&buffer[begin], kMagic, end - begin) != 0) {
                ++begin;
            }
        }
    }

    // Reads the frame's encrypted region into info; false when the frame is
    // to be refused.
    bool readExtensions(const uint8_t* area, uint32_t areaLength, FrameSplitInfo* info) const
    {
        bool regionSeen = false;
        for (uint32_t offset = 0; offset < areaLength;) {
            const uint32_t length = recordLength(area + offset, areaLength - offset);
            if (length == 0) {
                return false;
            }
            if (area[offset] == kEncryptedRegionTag && !regionSeen) {
                regionSeen = true;
                const uint16_t regionOffset = readLe16(area + offset + 2);
                const uint32_t regionLength = readLe32(area + offset + 4);
                // Only a region at the start of the payload, in whole blocks
                // and inside the payload, can be handed on.
                if (regionOffset != 0 || regionLength % kAesBlock != 0 || regionLength > info->payloadLength) {
                    return false;
                }
                info->encryptKind = FRAMESPLIT_ENCRYPT_AES;
                info->encryptLength = regionLength;
            }
            offset += length;
        }
        return true;
    }

    int nextFrame(FrameSplitInfo* info)
    {
        for (;;) {
            skipToMagic();
            if (buffered() < kHeaderLength) {
                return fail(FRAMESPLIT_ERR_NEED_DATA);
            }
            const uint8_t* header = &buffer[begin];
            const uint32_t total = readLe32(header + 12);
            const uint32_t extension = header[22];
            if (total < kHeaderLength + extension + kTrailerLength || total > size) {
                ++begin; // not a frame header after all
                continue;
            }
            if (buffered() < total) {
                return fail(FRAMESPLIT_ERR_NEED_DATA);
            }
            const uint8_t* trailer = header + total - kTrailerLength;
            if (std::memcmp(trailer, "vxav", 4) != 0 || readLe32(trailer + 4) != total) {
                ++begin;
                continue;
            }
            begin += total;

            info->kind = header[4];
            info->subKind = header[5];
            info->channel = header[6];
            info->sequence = readLe32(header + 8);
            info->dateTime = readLe32(header + 16);
            info->timestamp = readLe16(header + 20);
            info->frame = header;
            info->frameLength = total;
            info->payload = header + kHeaderLength + extension;
            info->payloadLength = total - kHeaderLength - extension - kTrailerLength;
            if (!readExtensions(header + kHeaderLength, extension, info)) {
                std::memset(info, 0, sizeof *info);
                return fail(FRAMESPLIT_ERR_BAD_FRAME);
            }
            lastError = FRAMESPLIT_OK;
            return 0;
        }
    }
};

int FrameSplit_Startup()
{
    std::lock_guard<std::mutex> lock(s_startMutex);
    ++s_startCount;
    return 0;
}

void FrameSplit_Cleanup()
{
    std::lock_guard<std::mutex> lock(s_startMutex);
    if (s_startCount > 0) {
        --s_startCount;
    }
}

FrameSplitHandle FrameSplit_Create(uint32_t bufferSize)
{
    if (!started() || bufferSize < kFrameSplitMinBuffer || bufferSize > kFrameSplitMaxBuffer) {
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[bufferSize]);
    if (bytes == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) FrameSplitParser(std::move(bytes), bufferSize);
}

int FrameSplit_Input(FrameSplitHandle handle, const uint8_t* data, uint32_t length)
{
    if (handle == nullptr) {
        return -1;
    }
    if (data == nullptr && length > 0) {
        return handle->fail(FRAMESPLIT_ERR_ARGUMENT);
    }
    if (length > handle->size - handle->buffered()) {
        return handle->fail(FRAMESPLIT_ERR_BUFFER_FULL);
    }
    if (length > handle->size - handle->end) {
        std::memmove(handle->buffer.get(), handle->buffer.get() + handle->begin, handle->buffered());
        handle->end -= handle->begin;
        handle->begin = 0;
    }
    if (length > 0) {
        std::memcpy(handle->buffer.get() + handle->end, data, length);
        handle->end += length;
    }
    handle->lastError = FRAMESPLIT_OK;
    return 0;
}

int FrameSplit_NextFrame(FrameSplitHandle handle, FrameSplitInfo* info)
{
    if (info != nullptr) {
        std::memset(info, 0, sizeof *info);
    }
    if (handle == nullptr) {
        return -1;
    }
    if (info == nullptr) {
        return handle->fail(FRAMESPLIT_ERR_ARGUMENT);
    }
    return handle->nextFrame(info);
}

const uint8_t* FrameSplit_FindRecord(const FrameSplitInfo* info, uint8_t tag, uint32_t* length)
{
    if (info == nullptr || info->frame == nullptr || info->payload == nullptr) {
        return nullptr;
    }
    const uint8_t* area = info->frame + kHeaderLength;
    // The area was walked whole when the frame was split: every record fits.
    const uint32_t areaLength = static_cast<uint32_t>(info->payload - area);
    for (uint32_t offset = 0; offset < areaLength;) {
        const uint32_t recordSize = recordLength(area + offset, areaLength - offset);
        if (recordSize == 0) {
            return nullptr;
        }
        if (area[offset] == tag) {
            if (length != nullptr) {
                *length = recordSize;
            }
            return area + offset;
        }
        offset += recordSize;
    }
    return nullptr;
}

int FrameSplit_LastError(FrameSplitHandle handle)
{
    return handle != nullptr ? handle->lastError : FRAMESPLIT_ERR_ARGUMENT;
}

void FrameSplit_Close(FrameSplitHandle handle)
{
    delete handle;
}
