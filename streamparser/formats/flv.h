// FLV read as a stream (type 18): the optional file header, then tags of
// 11 header bytes, their data and a 4-byte previous-tag-size field. Every
// audio or video tag becomes one SP_FRAME_INFO; H.264 comes out with
// 00 00 00 01 start codes and the sequence header's parameter sets in front
// of key frames, AAC behind a 7-byte ADTS header. Tags that carry no frame
// (script data, the H.264 and AAC sequence headers, the end of sequence)
// give no record. The stream demultiplexer is driven by one thread at a
// time, its handle's; the file reader re-reads frames on the caller's
// thread while the index thread may still be parsing: state_lock guards
// the parameter sets and the AAC configuration the two share.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/SPMutex.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

// The AudioSpecificConfig fields an ADTS header is built from.
struct FLV_AAC_CONFIG {
    int32_t object_type;
    int32_t frequency_index;
    int32_t channel_config;
};

class CFlvStream : public CStreamParseBase, public CFrameHelper {
public:
    enum { tagHeaderBytes = 11, previousSizeBytes = 4, adtsHeaderBytes = 7 };
    enum { tagAudio = 8, tagVideo = 9, tagScript = 18 };

    CFlvStream();
    ~CFlvStream() override;

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_FLV; }

    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;

    // A file reader's demultiplexer keeps every sequence header it meets
    // (the stream's keeps the latest only), so that a frame read again is
    // rebuilt from the one it was parsed with.
    void KeepHistory() { m_keepHistory = true; }
    // The parameter sets in force at the tag at this stream offset, each
    // behind 00 00 00 01, SPS first; nothing before the first sequence
    // header.
    int WriteParameterSets(int64_t offset, CSPBuffer* out);
    // False before the first AAC sequence header.
    bool GetAacConfig(int64_t offset, FLV_AAC_CONFIG* config);
    // A 7-byte ADTS header for a raw frame of payload bytes.
    static void BuildAdtsHeader(const FLV_AAC_CONFIG& config, uint32_t payload, uint8_t* out);
    // Each 4-byte length of the units in data becomes 00 00 00 01; false
    // when a unit runs past the data.
    static bool AppendAvcUnits(const uint8_t* data, int64_t length, CSPBuffer* out);

private:
    // True when the bytes at position start are a tag header.
    static bool readTagHeader(CLogicData* input, int start, int* type, uint32_t* dataSize);
    void parseVideoTag(const uint8_t* data, uint32_t size, int64_t offset, SP_FRAME_INFO* frame);
    void parseAudioTag(uint8_t* tag, uint32_t size, int64_t offset, SP_FRAME_INFO* frame);
    void parseAvcConfig(const uint8_t* record, int64_t length, int64_t offset);
    void keepAvcConfig(const uint8_t* record, int64_t length, int64_t offset);
    void storeAacConfig(const uint8_t* config, int64_t offset);
    void assembleAvcFrame(const uint8_t* payload, int64_t length, SP_FRAME_INFO* frame);
    void useParser(int codec);

    std::unique_ptr<CESParser> m_parser;
    int m_parserCodec = -1;
    CSPBuffer m_assembly;
    // Own the bytes handed out; emptied at the start of each pass.
    CSPDataList m_frames;
    // Each sequence header by the stream offset of its tag, in stream
    // order; the parameter sets behind their start codes.
    struct CParameterSets {
        int64_t from;
        std::vector<uint8_t> bytes;
    };
    struct CAacConfigAt {
        int64_t from;
        FLV_AAC_CONFIG config;
    };
    CSPMutex m_stateLock;
    bool m_keepHistory = false;
    std::vector<CParameterSets> m_parameterSets;
    std::vector<CAacConfigAt> m_aacConfigs;
    // Bytes at the start of the next pass already walked over (the input
    // always keeps at least one byte), and the stream offset that pass
    // starts at unless the input was emptied in between.
    int m_skip = 0;
    int64_t m_resumeBase = -1;
};

// The file reader: indexing goes through a CFlvStream; ReadFrame re-reads
// a frame's tag at its offset and rebuilds it as the demultiplexer handed
// it out. ReadFrame runs on the caller's thread (serialised by the file
// analyzer), beside the index thread.
class CFLVFile : public CFileParseBase {
public:
    CFLVFile();

    // 10 when the tag cannot be read back whole, is not the entry's kind
    // of frame, its AAC configuration was never seen, or the frame rebuilt
    // is not of the record's lengths; the record's pointers are then null.
    // The lengths in the record are not changed.
    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;
    int32_t ParseRange(
        CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback, int64_t start, int64_t length) override;

private:
    // The tag at the entry's offset, header included; null on a short
    // read. Owned by the base's copies until the next read.
    const uint8_t* readTag(SP_INDEX_INFO* index, const SP_FRAME_INFO& frame, uint32_t* dataSize);
    // offset: the tag's stream offset.
    int32_t rebuild(const uint8_t* tag, uint32_t dataSize, int64_t offset, SP_FRAME_INFO* frame);

    CFlvStream* m_flv;
    // Stream offsets count from here.
    int64_t m_rangeStart = 0;
    CSPBuffer m_rebuild;
};

} // namespace StreamParser
} // namespace Orvik
