// The engine behind the converter components: per conversion a stream parser
// handle, a converter and the key check; raw bytes in, container out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamconvertor/StreamConv.h"
#include "streamconvertor/converters/ConvFile.h"
#include "streampackage/StreamPackageAPI.h"
#include "streamparser/StreamParserApi.h"

namespace Orvik {
namespace StreamConvertor {

// One open conversion, owned by the component that opened it and driven by
// one thread at a time; created and freed only by the manager.
struct ConversionContext {
    SP_HANDLE parser = 0;
    std::unique_ptr<IStreamConv> converter;
    StreamConvErrorFunc errorFn = nullptr;
    void* errorUser = nullptr;
    int convertType = -1;
    // Copy of the AES key, for the key check.
    std::vector<uint8_t> key;
    bool keyCheckUnsetLogged = false;
    // The caller's bytes are copied here: the parser decrypts in place.
    std::vector<uint8_t> input;
    // Stream conversions: where returned bytes go.
    StreamConvOutputFunc outputFn = nullptr;
    void* outputUser = nullptr;
    // A converter's bytes of one frame (the muxers); grows with the largest
    // frame taken.
    std::vector<uint8_t> output;
    // The muxers' target file when opened with a path.
    std::unique_ptr<CConvFile> file;
    // The RTP writer's header-extension and prefix blocks, kept for it.
    std::vector<uint8_t> rtpExtension;
    std::vector<uint8_t> rtpPrefix;
};

// Holds no per-conversion state and no lock: different contexts are
// independent across threads. The key-check constant has its own lock.
class CStreamConvManager {
public:
    static CStreamConvManager* instance();

    bool init() { return true; }
    bool uninit() { return true; }

    // Null for a type without a converter.
    std::unique_ptr<IStreamConv> createConverter(int type);
    int openFile(int type, const char* path, ConversionContext** context, int preHeaderLength);
    int openCallback(
        int type, StreamConvOutputFunc function, void* user, ConversionContext** context, int preHeaderLength);
    // A stream conversion: every converted piece goes to the function.
    // Source type 20 parses RTP packets; anything else is detected.
    int openStream(int sourceType, int type, StreamConvOutputFunc function, void* user, ConversionContext** context);
    int inputData(ConversionContext* context, const uint8_t* data, uint32_t length);
    // Ends the parse, converts the frames it gave and finishes the
    // container; the context stays.
    int close(ConversionContext* context);
    int release(ConversionContext* context);
    int getSeekData(ConversionContext* context, StreamPackage::SG_OUTPUT_INFO* output);
    int getFileCount(ConversionContext* context, const char* name);
    int setDecryptKey(ConversionContext* context, int kind, const uint8_t* key, uint32_t length);
    int setErrorCallback(StreamConvErrorFunc function, void* user, ConversionContext* context);
    int setConvertMode(ConversionContext* context, uint32_t low, uint32_t high);

    // The RTP writer's (type 2) and the RTP parser's (type 12) options by name.
    int setRtpParam(ConversionContext* context, const char* name, uint32_t value);
    int getRtpParam(ConversionContext* context, const char* name, int64_t* value);
    int setRtpBlock(ConversionContext* context, const char* name, const uint8_t* data, uint32_t length);
    // *length in: room, out: the block's length (0 when the room is too small).
    int getRtpBlock(ConversionContext* context, const char* name, uint8_t* data, uint32_t* length);

    // Empty unsets; only 0 or 4 bytes are taken.
    bool setKeyCheckConstant(const uint8_t* constant, uint32_t length);

private:
    CStreamConvManager() = default;
    // sequential: the function takes the pieces one after another and cannot
    // place them (a stream conversion).
    int open(int sourceType, int type, const char* path, StreamConvOutputFunc function, void* user,
        ConversionContext** context, int preHeaderLength, bool sequential = false);
    // Hands every frame the parser has ready to the converter; 0, or the
    // first refusal of a key check.
    int convertQueued(ConversionContext* context);
    // 0 when the frame passes; 14 (reported) when its key check does not
    // match the key set.
    int checkKey(ConversionContext& context, const StreamParser::SP_FRAME_INFO& frame);
};

} // namespace StreamConvertor
} // namespace Orvik
