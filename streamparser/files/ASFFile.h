// The file reader of ASF files: reads the Header Object for the file, video
// and audio stream properties, walks the Data Object packet by packet,
// rebuilds every video media object from its payloads into one frame and
// reports every audio payload as one frame. Frames are re-read through a
// second file object by the payload offsets kept per object. Besides the
// standard codecs it knows two other makers' payloads: "HKH4" (Hik program
// stream or Hik private frames) and "N264" (length-prefixed H.264).
// Threads: ParseFile and OnPayload run on the index thread; ReadFrame,
// GetProgress and Stop come from the caller's (ReadFrame serialised by the
// file analyzer). m_lock guards the frame reader, the payload lists, the
// offset map and the assembly state shared by indexing and ReadFrame.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/core/FileManipulate.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/SPMutex.h"
#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

class CHikPsStream;
class CHikPrivateStream;

struct ASF_HEADER_INFO {
    uint8_t file_properties[104];
    // Encoded width and height, flags, format data size, BITMAPINFOHEADER.
    uint8_t video_info[51];
    // WAVEFORMATEX without its extra bytes.
    uint8_t audio_format[18];
    int32_t video_encode_type;
    int32_t video_stream;
    int32_t audio_stream;
    CSPByteArray codec_data;
};

struct ASF_PAYLOAD_INFO {
    int64_t file_offset;
    int32_t presentation_time;
    int32_t media_object_number;
    int32_t offset_into_object;
    int32_t replicated_length;
    int32_t payload_length;
    int32_t stream_number;
    int32_t key_frame;
};

// The walk's position in a file object; a read or a skip either happens
// whole or fails, so no caller goes on with bytes it did not get, and
// nothing is asked for past the length the file had when attached. The
// position is read by GetProgress from another thread.
class CASFCursor {
public:
    void Attach(const CSPSmartPtr<IFileManipulate>& file)
    {
        m_file = file;
        m_length = m_file ? m_file->GetLength() : 0;
    }
    bool Read(uint8_t* buffer, int64_t n);
    bool Skip(int64_t n);
    bool Seek(int64_t target);
    int64_t Position() const { return m_position; }
    // A read within the length that the file did not give whole.
    bool ShortRead() const { return m_shortRead; }

private:
    CSPSmartPtr<IFileManipulate> m_file;
    int64_t m_length = 0;
    std::atomic<int64_t> m_position { 0 };
    bool m_shortRead = false;
};

class IASFDataObjectListener {
public:
    virtual int32_t OnPayload(ASF_PAYLOAD_INFO* payload) = 0;
};

// What the payload parsers are given of a packet: its bounds (no field or
// payload is read past the end) and the payload parsing information.
struct ASF_PACKET_CONTEXT {
    int64_t end;
    uint8_t property_flags;
    int32_t padding_length;
    int32_t header_length;
};

// Parse answers false for a packet whose fields do not fit in it; the
// descriptors found before that stay in the list.
class CDataPacketsParserBase {
public:
    virtual ~CDataPacketsParserBase() = default;
    virtual bool Parse(std::vector<ASF_PAYLOAD_INFO>* payloads, CASFCursor* cursor,
        const ASF_PACKET_CONTEXT& context) = 0;

protected:
    // The fields common to both kinds up to the replicated data length.
    static bool readPayloadHeader(CASFCursor* cursor, const ASF_PACKET_CONTEXT& context,
        ASF_PAYLOAD_INFO* payload, int32_t* headerLength);
    // The replicated data: presentation time from its bytes 4 to 7.
    static bool readReplicated(CASFCursor* cursor, const ASF_PACKET_CONTEXT& context, ASF_PAYLOAD_INFO* payload);
};

class CSinglePayloadParser : public CDataPacketsParserBase {
public:
    CSinglePayloadParser(int64_t packetSize, int32_t errorCorrectionLength)
        : m_packetSize(packetSize)
        , m_errorCorrectionLength(errorCorrectionLength)
    {
    }
    bool Parse(std::vector<ASF_PAYLOAD_INFO>* payloads, CASFCursor* cursor,
        const ASF_PACKET_CONTEXT& context) override;

private:
    int64_t m_packetSize;
    int32_t m_errorCorrectionLength;
};

class CMultiPayloadParser : public CDataPacketsParserBase {
public:
    bool Parse(std::vector<ASF_PAYLOAD_INFO>* payloads, CASFCursor* cursor,
        const ASF_PACKET_CONTEXT& context) override;
};

class CASFFile : public IFileAnalzyer, public IASFDataObjectListener {
public:
    // Larger frames are indexed without their bytes; a larger Header
    // Object is taken for a damaged size.
    enum { maxFrameBytes = 16 * 1024 * 1024, maxHeaderBytes = 64 * 1024 * 1024 };

    CASFFile();
    ~CASFFile() override;

    int32_t ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback) override;
    int32_t ParseRange(CSPSmartPtr<IFileManipulate>*, IIndexCallBack*, int64_t, int64_t) override { return 0; }
    int32_t GetProgress(int32_t* progress) override;
    // 7 for an offset no reported frame has, 10 when the bytes cannot be
    // read back whole, 13 without memory; frame and body are then null.
    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;
    int32_t Stop() override;
    // ParseFile also answers 10 when the file gives fewer bytes than its
    // length promised; what was indexed before stays.
    int32_t OnPayload(ASF_PAYLOAD_INFO* payload) override;

    // False for bytes that are no Header Object; children that do not fit
    // in it, and stream properties too short for what is read of them,
    // are passed over.
    static bool ParseHeader(const uint8_t* bytes, int64_t count, ASF_HEADER_INFO* header);

private:
    // 9 when no Data Object follows the header, 10 on a short read.
    int32_t walkDataObject();
    // The packet of size bytes at start, of which the file holds those up
    // to end; false when its fields do not fit in it.
    bool parsePacket(int64_t start, int64_t size, int64_t end, std::vector<ASF_PAYLOAD_INFO>* payloads);
    // Audio media objects split over payloads are joined as video ones
    // are, so that no frame is handed out in pieces.
    void onAudio(const ASF_PAYLOAD_INFO& payload);
    void emitAudio();
    // The pieces' bytes in order; 10 when the file does not give them
    // whole, 13 above the frame bound or without memory.
    int32_t readPieces(const std::vector<ASF_PAYLOAD_INFO>& pieces, std::vector<uint8_t>* bytes);
    void estimateFrameRate(const ASF_PAYLOAD_INFO& next);
    // Reports the object being collected; 13 when its bytes cannot be had.
    int32_t emitObject();
    void handOn(SP_INDEX_INFO* index, SP_FRAME_INFO* frame);
    // Reads the object's payloads into target and points the record at the
    // bytes (after codec-header handling); 13 without memory, 10 when the
    // file does not give them whole.
    int32_t readObject(int32_t object, SP_FRAME_INFO* frame, CSPDataList* target);
    // False without memory.
    bool assemble(SP_FRAME_INFO* frame, std::vector<uint8_t>* bytes);
    void convertN264(SP_FRAME_INFO* frame, CSPBuffer* buffer);
    void report(SP_INDEX_INFO* index, SP_FRAME_INFO* frame);

    std::unique_ptr<CESParser> m_parser;
    CASFCursor m_cursor;
    std::atomic<bool> m_cursorMade { false };
    IIndexCallBack* m_callback = nullptr;
    std::atomic<int64_t> m_fileLength { 0 };
    bool m_readWhileIndexing = true;
    int32_t m_audioSequence = 1;
    int32_t m_videoSequence = 1;
    int32_t m_frameRate = -1;
    uint8_t m_objectNumber = 0;
    bool m_objectSeen = false;
    int32_t m_objectIndex = 1;
    int32_t m_objectTime = 0;
    CSPSmartPtr<IFileManipulate> m_frameReader;
    CSPMutex m_lock;
    ASF_HEADER_INFO m_header;
    std::atomic<bool> m_stop { false };
    IASFDataObjectListener* m_listener = nullptr;
    CSPBuffer m_assembly;
    CSPByteArray m_parameterSets;
    CSPDataList m_indexCopies;
    CSPDataList m_readCopies;
    std::map<int32_t, std::vector<ASF_PAYLOAD_INFO>> m_payloads;
    std::map<int64_t, int32_t> m_offsets;
    // The audio object being collected (index thread), and the pieces of
    // every indexed audio frame that has more than one, by frame offset.
    std::vector<ASF_PAYLOAD_INFO> m_audioObject;
    std::map<int64_t, std::vector<ASF_PAYLOAD_INFO>> m_audioPieces;
    // Hands the index what the Hik program stream finds in an object; a
    // refusal turns reading off as one of the reader's own does.
    class CHikPsForward : public IIndexCallBack {
    public:
        explicit CHikPsForward(CASFFile* owner)
            : m_owner(owner)
        {
        }
        int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;
        int32_t OnFileInfo(SP_FILE_INFO* info) override;

    private:
        CASFFile* m_owner;
    };

    std::unique_ptr<CHikPsStream> m_hikPs;
    CHikPsForward m_hikPsForward { this };
    std::unique_ptr<CHikPrivateStream> m_hikPrivate;
    // Indexing and ReadFrame convert into buffers of their own, so that
    // neither overwrites bytes the other handed out.
    CSPBuffer m_conversion;
    CSPBuffer m_readConversion;
    // Read by ReadFrame; decided once on the index thread.
    std::atomic<int32_t> m_contentKind { 0 };
    int32_t m_keyFrames = 0;
    int32_t m_largestFrame = 0;
};

} // namespace StreamParser
} // namespace Orvik
