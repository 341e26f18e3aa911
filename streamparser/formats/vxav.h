// The demultiplexer of the private VXAV frames: a 24-byte header, an area of
// tagged extension records, the payload and an 8-byte trailer ("vxav" and
// the total length). Every frame becomes one SP_FRAME_INFO; lost video
// frames are reported by an extra record, AES-encrypted payload regions are
// decrypted in place when the caller has set a key. Driven by one thread at
// a time, its handle's.
#pragma once

#include <cstdint>
#include <vector>

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/SPAes.h"
#include "streamparser/core/SPMutex.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

class CVXAVStream : public CStreamParseBase {
public:
    CVXAVStream();
    ~CVXAVStream() override;

    int32_t GetStreamType() override;
    // Kind 1 with an AES key of 16, 24 or 32 bytes: 0; otherwise 6.
    int32_t SetKey(int32_t type, const uint8_t* key, int32_t length) override;

    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;
    void SetFrameLength(int start, uint32_t window, int position, SP_FRAME_INFO* frame) override;
    // A damaged frame keeps the frame_length it was given.
    bool Resync(CLogicData* input, int start, SP_FRAME_INFO* frame) override;

    // Describes one whole frame named by the record's frame and
    // frame_length: kind, extension tags and payload; 6 when it is no frame.
    virtual int32_t ParseFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame);
    // Decrypts the record's encrypted region in place: whole blocks only,
    // and nothing when the region does not lie inside the payload.
    void DecryptRegion(SP_FRAME_INFO* frame);

private:
    void walkExtensions(const uint8_t* area, int length, SP_FRAME_INFO* frame);
    void applyRecord(const uint8_t* record, int size, int position, SP_FRAME_INFO* frame);
    void checkPicture(SP_FRAME_INFO* frame);

    int32_t m_lastVideoSequence = -1;
    SP_FRAME_INFO m_keyFrame;
    // The current frame's tags, forgotten at every extension walk.
    bool m_hasDataCheck = false;
    bool m_hasWholeEncrypt = false;
    bool m_hasExt94 = false;
    bool m_hasRegion = false;
    uint8_t m_dataCheck[8] = {};
    // Copies of the 0x9C, 0xB0 and 0xB1 data of the frame last walked.
    CSPDataList m_copies;
    CSPAes m_aes;
    std::vector<uint8_t> m_scratch;
};

// The file reader of VXAV recordings. A key may come while the file is
// being indexed: the index thread hands it to its demultiplexer before the
// next block, and re-read frames are decrypted by a demultiplexer of their
// own. key_lock guards the pending key and that second demultiplexer.
class CVXAVFile : public CFileParseBase {
public:
    CVXAVFile();

    int32_t SetKey(int32_t type, const uint8_t* key, int32_t length) override;
    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;

protected:
    void BeforeBlock() override;

private:
    CSPMutex m_keyLock;
    bool m_keyPending = false;
    int32_t m_keyType = -1;
    std::vector<uint8_t> m_key;
    CVXAVStream m_decryptor;
};

// The detector's test of 24 header bytes (the start word already matched).
bool IsVXAVHeader(const uint8_t* header);

} // namespace StreamParser
} // namespace Orvik
