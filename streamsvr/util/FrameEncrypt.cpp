/*
 * Encrypts and decrypts VXAV frames with AES-128 in two ways. encryptFrame and decryptFrame treat
 * all that follows the header and extensions, filled up with zeros to whole blocks; the header
 * stays readable, and its total length tells where the real data ends. The V2 pair treats one
 * region of the payload, describes it in an extension record, and therefore has to renew lengths
 * and checks in finishRegionFrame. All four start with readLayout, assign the input to the output
 * when the frame is not to be treated, and otherwise build a local frame that reaches the output
 * only on success, so a failure (-1) leaves the output alone.
 */
#include "streamsvr/util/FrameEncrypt.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <openssl/evp.h>

#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/util/FrameState.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// A region record fills its 8 bytes with the tag (1), the algorithm (1), the offset (2) and the
// length (4). The extension limit comes from the header, which keeps the length of the area in a
// single byte.
enum {
    blockSize = 16,
    recordSize = 8,
    maxExtensionLength = 255,
    regionTag = 0x95,
};

// Header offsets.
enum {
    kindAt = 4,
    totalLengthAt = 12,
    extensionLengthAt = 22,
    checksumAt = 23,
};

// Reading byte by byte works at any address and on any host: the bytes 34 12 give 0x1234.
uint16_t getLe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// The upper half is widened to unsigned before the shift; as an int, a half of 0x8000 or more
// would be shifted into the sign bit.
uint32_t getLe32(const uint8_t* at) { return getLe16(at) | static_cast<uint32_t>(getLe16(at + 2)) << 16; }

void putLe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// AES-128-ECB without padding over whole blocks: the same bytes as the block
// function applied to each block in turn. One thread at a time.
class CBlockCipher {
public:
    // key must point to 16 bytes. A null key is refused here because EVP would accept it as one to
    // be set later. Padding is off so that whole blocks come out at the length they went in; with
    // it on, decryption would hold the last block back.
    CBlockCipher(const uint8_t* key, bool encrypt)
        : m_ctx(EVP_CIPHER_CTX_new())
    {
        m_ready = m_ctx != nullptr && key != nullptr
            && EVP_CipherInit_ex(m_ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1
            && EVP_CIPHER_CTX_set_padding(m_ctx.get(), 0) == 1;
    }

    bool ready() const { return m_ready; }

    // output may be input.
    bool process(const uint8_t* input, uint8_t* output, size_t blocks)
    {
        // EVP takes the length as an int, so long input goes in chunks of at most 134217727
        // blocks, which is 2147483632 bytes and just below INT_MAX.
        const size_t chunkBlocks = INT_MAX / blockSize;
        for (size_t done = 0; done < blocks;) {
            int length = static_cast<int>(std::min(blocks - done, chunkBlocks) * blockSize);
            int written = 0;
            size_t at = done * blockSize;
            if (EVP_CipherUpdate(m_ctx.get(), output + at, &written, input + at, length) != 1 || written != length) {
                STREAMSVR_LOG(this, Error, "AES of %d bytes failed\n", length);
                return false;
            }
            done += static_cast<size_t>(length) / blockSize;
        }
        return true;
    }

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_ctx;
    bool m_ready = false;
};

// A frame's bytes and what its header says, the header and extension area
// checked to lie inside the frame.
struct FrameLayout {
    // Points into the frame that was read and is valid no longer than that frame's buffer.
    const uint8_t* bytes;
    size_t size;
    size_t headerLength;
    // What the header claims, not checked against size by readLayout; totalLengthFits or the
    // caller has to do that before using it.
    uint32_t totalLength;
    uint8_t kind;
};

bool readLayout(const CMediaFrame& frame, FrameLayout& layout)
{
    layout.bytes = frame.getBuffer();
    layout.size = frame.size();
    // The order of the tests matters: four bytes must be there before the magic is compared, and
    // the fixed header before its extension length byte is read.
    if (layout.bytes == nullptr || layout.size < 4 || memcmp(layout.bytes, "VXAV", 4) != 0) {
        STREAMSVR_LOG(nullptr, Error, "invalid VX frame.\n");
        return false;
    }
    if (layout.size < vxavHeaderSize || layout.size < size_t { vxavHeaderSize } + layout.bytes[extensionLengthAt]) {
        STREAMSVR_LOG(
            nullptr, Error, "VX frame of %d bytes is shorter than its header\n", static_cast<int>(layout.size));
        return false;
    }
    layout.headerLength = vxavHeaderSize + layout.bytes[extensionLengthAt];
    layout.totalLength = getLe32(layout.bytes + totalLengthAt);
    layout.kind = layout.bytes[kindAt];
    return true;
}

// Version 2 copies payload and trailer by the header's total length.
bool totalLengthFits(const FrameLayout& layout)
{
    // The lower bound keeps the callers' subtraction of header and trailer from wrapping below
    // zero, the upper bound keeps their copies inside the input.
    if (layout.totalLength < layout.headerLength + vxavTrailerSize || layout.totalLength > layout.size) {
        STREAMSVR_LOG(nullptr, Error, "Frame Length err, frame len :%d!\n", static_cast<int>(layout.totalLength));
        return false;
    }
    return true;
}

// The kinds that encryptFrame and decryptFrame treat without force. Both sides must use the same
// set, or an encrypted frame would be passed on as if it were clear.
bool isKeyKind(uint8_t kind) { return kind == vxavKindI || kind == vxavKindPicture; }

// A new frame of exactly this many bytes.
bool makeFrame(CMediaFrame& frame, size_t length)
{
    frame = CMediaFrame(length, CMediaFrame::memoryPacket);
    if (!frame.valid() || !frame.resize(length)) {
        STREAMSVR_LOG(nullptr, Error, "Get packet fail.\n");
        return false;
    }
    return true;
}

// The encrypting functions let getHandleLostFrameFlag() decide about the sequence number and
// timestamps 1 to 5; decryptFrameV2 leaves them out.
void copyFrameInfo(const CMediaFrame& from, CMediaFrame& to, bool sequenceAndTimes)
{
    to.setType(from.getType());
    to.setLevel(from.getLevel());
    to.setTimestamp(from.getTimestamp(0), 0);
    if (sequenceAndTimes) {
        to.setSequence(from.getSequence());
        for (int index = 1; index <= 5; ++index) {
            to.setTimestamp(from.getTimestamp(index), index);
        }
    }
}

// Length of a record by its tag as the region search knows them; 0 for any
// other tag, which ends the search.
uint32_t knownRecordLength(uint8_t tag)
{
    // The search steps from record to record by these lengths alone, so a wrong one would make it
    // read the next tag from the middle of a record.
    switch (tag) {
    case 0x80:
    case 0x81:
    case 0x83:
    case 0x84:
    case 0x94:
    case 0x96:
        return 4;
    case 0x82:
    case 0x88:
    case 0x8C:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x95:
    case 0x9A:
    case 0x9B:
        return 8;
    default:
        return 0;
    }
}

// The last steps of both version-2 directions on the new frame, whose
// extension area and payload are in place: header and trailer lengths, the
// header checksum, the region through AES, and the data check over the
// payload as it now is. The data-check record must lie in the first
// checkAreaLength bytes of the area, the records the frame came with.
int finishRegionFrame(uint8_t* frame, uint32_t totalLength, uint8_t extensionLength, int checkAreaLength,
    uint16_t offset, uint32_t length, const uint8_t* key, bool encrypt)
{
    frame[extensionLengthAt] = extensionLength;
    putLe32(frame + totalLengthAt, totalLength);
    // Computed after the two writes above because both fields lie in the 23 bytes ahead of the
    // checksum.
    frame[checksumAt] = static_cast<uint8_t>(FrameCheckTable[1](frame, checksumAt));
    putLe32(frame + totalLength - 4, totalLength);

    CBlockCipher cipher(key, encrypt);
    if (!cipher.ready()) {
        STREAMSVR_LOG(nullptr, Error, encrypt ? "set encrypt key failed!\n" : "set decrypt key failed!\n");
        return -1;
    }
    uint32_t headerLength = vxavHeaderSize + extensionLength;
    uint8_t* payload = frame + headerLength;
    if (!cipher.process(payload + offset, payload + offset, length / blockSize)) {
        return -1;
    }
    // Done after the cipher has run in place, since the check value belongs to the payload in its
    // new state. Writing into the extension area this late does not disturb the header checksum,
    // which is taken over the first 23 bytes.
    int check = findFrameExtension(frame + vxavHeaderSize, checkAreaLength, vxavTagDataCheck);
    if (check < 0) {
        STREAMSVR_LOG(
            nullptr, Error, encrypt ? "Locate 0x88 fail,locate :%d!\n" : "Locate 0x88 fail, locate :%d!\n", check);
        return -1;
    }
    uint8_t* record = frame + vxavHeaderSize + check;
    putLe32(record + 1, FrameCheckTable[2](payload, totalLength - headerLength - vxavTrailerSize));
    record[7] = 0;
    return 0;
}

} // namespace

int encryptFrame(const CMediaFrame& input, CMediaFrame& output, const uint8_t* key, int force)
{
    FrameLayout layout;
    if (!readLayout(input, layout)) {
        return -1;
    }
    // Assist frames stay in clear even under force.
    if ((force == 0 && !isKeyKind(layout.kind)) || layout.kind == vxavKindAssist) {
        output = input;
        return 0;
    }
    CBlockCipher cipher(key, true);
    if (!cipher.ready()) {
        STREAMSVR_LOG(nullptr, Error, "set encrypt key failed!\n");
        return -1;
    }
    // Counted from the real frame size, so the trailer is encrypted as well. A body of 100 bytes
    // has 6 whole blocks and a rest of 4, and comes out as 7 blocks or 112 bytes. The total length
    // in the copied header keeps its old value, which decryptFrame relies on.
    size_t body = layout.size - layout.headerLength;
    size_t whole = body / blockSize;
    size_t rest = body % blockSize;
    CMediaFrame encrypted;
    if (!makeFrame(encrypted, layout.headerLength + (whole + (rest != 0 ? 1 : 0)) * blockSize)) {
        return -1;
    }
    uint8_t* out = encrypted.getBuffer();
    memcpy(out, layout.bytes, layout.headerLength);
    const uint8_t* in = layout.bytes + layout.headerLength;
    out += layout.headerLength;
    if (!cipher.process(in, out, whole)) {
        return -1;
    }
    if (rest != 0) {
        // The devices complete the last block with zeros and send all of it.
        uint8_t last[blockSize] = {};
        memcpy(last, in + whole * blockSize, rest);
        if (!cipher.process(last, out + whole * blockSize, 1)) {
            return -1;
        }
    }
    copyFrameInfo(input, encrypted, getHandleLostFrameFlag());
    output = std::move(encrypted);
    return 0;
}

int decryptFrame(const CMediaFrame& input, CMediaFrame& output, const uint8_t* key, int force)
{
    FrameLayout layout;
    if (!readLayout(input, layout)) {
        return -1;
    }
    if (force == 0 && !isKeyKind(layout.kind)) {
        output = input;
        return 0;
    }
    size_t body = layout.size - layout.headerLength;
    // encryptFrame produces whole blocks only, so any other length cannot be decrypted.
    if (body % blockSize != 0) {
        STREAMSVR_LOG(nullptr, Error, "failed to encode with AES raw_size is %d \n", static_cast<int>(body));
        return -1;
    }
    size_t blocks = body / blockSize;
    size_t length = layout.headerLength;
    if (blocks > 0) {
        // The padding is stripped by the total length, which must end within
        // the last block: it may not make the frame longer than it is.
        size_t lastStart = layout.headerLength + (blocks - 1) * blockSize;
        // With a header length of 40 and 112 bytes of body, the last block starts at 136 and the
        // frame ends at 152, so total lengths from 137 to 152 are accepted. The 100 bytes of the
        // example in encryptFrame give 140, which drops the 12 zeros.
        if (layout.totalLength <= lastStart || layout.totalLength > layout.size) {
            STREAMSVR_LOG(nullptr, Error, "total length %u does not end in the last of %d blocks\n", layout.totalLength,
                static_cast<int>(blocks));
            return -1;
        }
        length = layout.totalLength;
    }
    CBlockCipher cipher(key, false);
    if (!cipher.ready()) {
        STREAMSVR_LOG(nullptr, Error, "set decrypt key failed!\n");
        return -1;
    }
    CMediaFrame decrypted;
    if (!makeFrame(decrypted, length)) {
        return -1;
    }
    uint8_t* out = decrypted.getBuffer();
    memcpy(out, layout.bytes, layout.headerLength);
    if (blocks > 0) {
        const uint8_t* in = layout.bytes + layout.headerLength;
        out += layout.headerLength;
        uint8_t last[blockSize];
        // The last block is decrypted into a local buffer because the new frame ends at the total
        // length, up to 15 bytes before the block does. In the example, 4 of its 16 bytes are then
        // copied.
        if (!cipher.process(in, out, blocks - 1) || !cipher.process(in + (blocks - 1) * blockSize, last, 1)) {
            return -1;
        }
        memcpy(out + (blocks - 1) * blockSize, last, length - (layout.headerLength + (blocks - 1) * blockSize));
    }
    output = std::move(decrypted);
    return 0;
}

int encryptFrameV2(const CMediaFrame& input, CMediaFrame& output, const FrameEncryptConfig& config)
{
    FrameLayout layout;
    if (!readLayout(input, layout)) {
        return -1;
    }
    int type = input.getType();
    // Goes by the type set on the frame object, while encryptFrame goes by the kind byte in the
    // header.
    bool keyFrame = type == 'I' || type == 'J' || type == 1;
    bool selected = false;
    switch (config.mode) {
    case 0:
        break;
    case 1:
        selected = keyFrame;
        break;
    case 2:
    case 3:
        selected = keyFrame || type == 'A';
        break;
    default:
        // An unknown mode selects nothing, so the frame is passed on in clear with result 0.
        STREAMSVR_LOG(nullptr, Error, "User Config Error, please check!\n");
        break;
    }
    if (!selected) {
        output = input;
        return 0;
    }
    if (!totalLengthFits(layout)) {
        return -1;
    }
    uint32_t payloadLength = static_cast<uint32_t>(layout.totalLength - layout.headerLength - vxavTrailerSize);
    // A payload too short for the configured region is no error; the frame goes on unchanged and
    // without a region record.
    if (static_cast<uint64_t>(config.offset) + config.length > payloadLength) {
        output = input;
        return 0;
    }
    size_t extensionLength = layout.headerLength - vxavHeaderSize + recordSize;
    // Existing extensions may take up to 247 bytes, as the new record adds 8 and the sum must fit
    // the header's length byte.
    if (extensionLength > maxExtensionLength) {
        STREAMSVR_LOG(nullptr, Error, "no room for the region record behind %d bytes of extensions\n",
            static_cast<int>(extensionLength - recordSize));
        return -1;
    }
    uint32_t totalLength = layout.totalLength + recordSize;
    CMediaFrame encrypted;
    if (!makeFrame(encrypted, totalLength)) {
        return -1;
    }
    uint8_t* out = encrypted.getBuffer();
    memcpy(out, layout.bytes, layout.headerLength);
    // Rounded down to whole blocks: of a configured 100 bytes, 96 are encrypted and the last 4
    // stay in clear. The record states the rounded length.
    uint32_t regionLength = config.length / blockSize * blockSize;
    uint8_t* record = out + layout.headerLength;
    record[0] = regionTag;
    record[1] = config.algorithm;
    record[2] = static_cast<uint8_t>(config.offset);
    record[3] = static_cast<uint8_t>(config.offset >> 8);
    putLe32(record + 4, regionLength);
    // The record goes behind the existing extensions, which moves payload and trailer up by 8
    // bytes. Bytes of the input beyond its total length are dropped.
    memcpy(record + recordSize, layout.bytes + layout.headerLength, layout.totalLength - layout.headerLength);
    int oldExtensionLength = static_cast<int>(extensionLength) - recordSize;
    if (finishRegionFrame(out, totalLength, static_cast<uint8_t>(extensionLength), oldExtensionLength, config.offset,
            regionLength, config.key, true)
        != 0) {
        return -1;
    }
    copyFrameInfo(input, encrypted, getHandleLostFrameFlag());
    output = std::move(encrypted);
    return 0;
}

// Takes nothing but the key from config; where the region lies is read from the frame's own
// record. A frame in which no such record is found is passed on unchanged.
int decryptFrameV2(const CMediaFrame& input, CMediaFrame& output, const FrameEncryptConfig& config)
{
    FrameLayout layout;
    if (!readLayout(input, layout)) {
        return -1;
    }
    const uint8_t* area = layout.bytes + vxavHeaderSize;
    int extensionLength = static_cast<int>(layout.headerLength) - vxavHeaderSize;
    int at = findFrameExtension(area, extensionLength, regionTag);
    if (at < 0) {
        output = input;
        return 0;
    }
    if (!totalLengthFits(layout)) {
        return -1;
    }
    // These reads stay inside the area because findFrameExtension returns only a record that fits
    // completely. The offset counts from the start of the payload, so it remains right after the
    // record is removed.
    uint16_t offset = getLe16(area + at + 2);
    uint32_t length = getLe32(area + at + 4);
    uint32_t payloadLength = static_cast<uint32_t>(layout.totalLength - layout.headerLength - vxavTrailerSize);
    // Added in 64 bits, since in 32 bits an offset of 16 and a length of 0xFFFFFFF0 would give 0
    // and pass.
    if (static_cast<uint64_t>(offset) + length > payloadLength) {
        STREAMSVR_LOG(nullptr, Error, "Encrypt length is bigger than raw size, enc len :%d, offset :%d, raw size :%d\n",
            static_cast<int>(length), offset, static_cast<int>(payloadLength));
        return -1;
    }
    uint32_t totalLength = layout.totalLength - recordSize;
    CMediaFrame decrypted;
    if (!makeFrame(decrypted, totalLength)) {
        return -1;
    }
    uint8_t* out = decrypted.getBuffer();
    size_t before = vxavHeaderSize + static_cast<size_t>(at);
    memcpy(out, layout.bytes, before);
    // Closes the gap of the removed record: later extensions, payload and trailer all move down by
    // 8 bytes.
    memcpy(out + before, layout.bytes + before + recordSize, layout.totalLength - before - recordSize);
    int newExtensionLength = extensionLength - recordSize;
    if (finishRegionFrame(out, totalLength, static_cast<uint8_t>(newExtensionLength), newExtensionLength, offset,
            length / blockSize * blockSize, config.key, false)
        != 0) {
        return -1;
    }
    copyFrameInfo(input, decrypted, false);
    output = std::move(decrypted);
    return 0;
}

// Returns the offset of the first record with this tag, or -1, also for a null or empty area. With
// a 4-byte record 0x80 in front, a 0x95 record is found at 4 if the area has at least 12 bytes;
// with 11 the result is -1. An unknown tag on the way ends the search even if the wanted record
// follows, because its length is not known.
int findFrameExtension(const uint8_t* area, int length, uint8_t tag)
{
    for (int at = 0; area != nullptr && at < length;) {
        int recordLength = static_cast<int>(knownRecordLength(area[at]));
        if (recordLength == 0) {
            STREAMSVR_LOG(nullptr, Error, "we do not recognize extend flag, may be need update, Flag=%2x\n", area[at]);
            return -1;
        }
        if (area[at] == tag) {
            if (at + recordLength > length) {
                STREAMSVR_LOG(
                    nullptr, Error, "extend flag %2x at %d runs past the %d bytes of extensions\n", tag, at, length);
                return -1;
            }
            return at;
        }
        at += recordLength;
    }
    return -1;
}

} // namespace StreamSvr
} // namespace Orvik
