/*
 * Runs conversions, each held in a context that ties a stream parser to one converter and one
 * output. open builds the context, inputData parses bytes and convertQueued passes the resulting
 * frames to the converter, close flushes the parser and ends the container, and release frees
 * everything. Converters come in three families that are driven differently: muxers return bytes
 * which deliver sends on, while MP4 and the other packaged converters write by themselves.
 * Contexts have no lock here, so calls on one must not overlap; the key-check constant is shared
 * by all contexts and has its own mutex.
 */
#include "streamconvertor/StreamConvManager.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/Utils/Md5.h"
#include "streamconvertor/StreamConvError.h"
#include "streamconvertor/converters/ConvToPS.h"
#include "streamconvertor/converters/ConvToTS.h"
#include "streamconvertor/converters/MP4StreamConv.h"
#include "streamconvertor/converters/ASFStreamConv.h"
#include "streamconvertor/converters/AVIStreamConv.h"
#include "streamconvertor/converters/FLVStreamConv.h"
#include "streamconvertor/converters/RtpStreamConv.h"
#include "streamconvertor/converters/VAVStreamConv.h"
#include "streamconvertor/converters/VXPSStreamConv.h"
#include "streamconvertor/converters/WAVStreamConv.h"
#include "streamparser/core/FrameCheck.h"

namespace Orvik {
namespace StreamConvertor {

using StreamParser::SP_FRAME_INFO;

namespace {

// A macro rather than a function, so that __FILE__ and __LINE__ name the place that logs.
#define CONV_LOG(level, ...)                                                                                           \
    CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "StreamConvertor", level, __VA_ARGS__)

const int32_t parserSizeHint = 0x100000;

// One row per conversion type that has a converter, as the table of types
// lists them.
struct ConverterRow {
    int type;
    IStreamConv* (*make)(int type);
};

// The type is passed on because one class serves several of them, for example CConvToPS for 1, 4,
// 5 and 16. Null means out of memory, which open treats like a type without a converter.
template <typename T>
IStreamConv* make(int type)
{
    return new (std::nothrow) T(type);
}

IStreamConv* makeTs(int) { return new (std::nothrow) CConvToTS(); }

// The package type is fixed per table row, so the five MP4 and MOV rows share one class and the
// function's own argument is not needed.
template <int32_t packageType>
IStreamConv* makeMp4(int)
{
    return new (std::nothrow) CMP4StreamConv(packageType);
}

// Rows are found by their type field and not by position, so their order is free, but a type must
// appear once: the first match wins.
const ConverterRow converterRows[] = {
    { 0, makeTs },
    { 1, make<CConvToPS> },
    { 2, make<CRtpStreamConv> },
    { 3, makeMp4<StreamPackage::SG_PACKAGE_MP4> },
    { 4, make<CConvToPS> },
    { 5, make<CConvToPS> },
    { 6, make<CFLVStreamConv> },
    { 7, make<CASFStreamConv> },
    { 8, make<CASFStreamConv> },
    { 9, make<CFLVStreamConv> },
    { 10, makeMp4<StreamPackage::SG_PACKAGE_MP4_NOSEEK> },
    { 11, make<CVAVStreamConv> },
    { 12, make<CVAVStreamConv> },
    { 13, make<CAVIStreamConv> },
    { 14, make<CAVIStreamConv> },
    { 15, makeTs },
    { 16, make<CConvToPS> },
    { 17, makeMp4<StreamPackage::SG_PACKAGE_MOV> },
    { 18, makeMp4<StreamPackage::SG_PACKAGE_MP4_64> },
    { 19, makeMp4<StreamPackage::SG_PACKAGE_MOV_64> },
    { 20, make<CWAVStreamConv> },
    { 21, make<CVXPSStreamConv> },
    { 22, make<CVXPSStreamConv> },
};

// The static_cast rests on the reported type alone, so no converter other than CMP4StreamConv may
// report that value.
CMP4StreamConv* mp4Of(ConversionContext* context)
{
    if (context->converter == nullptr || context->converter->getConvType() != CMP4StreamConv::convType) {
        return nullptr;
    }
    return static_cast<CMP4StreamConv*>(context->converter.get());
}

// MP4 is ruled out first, so that a converter is handled as MP4 or as packaged and never as both;
// the two have different open and finish steps. Muxers fail the cast and give null.
CPackagedStreamConv* packagedOf(ConversionContext* context)
{
    if (context->converter == nullptr || mp4Of(context) != nullptr) {
        return nullptr;
    }
    return dynamic_cast<CPackagedStreamConv*>(context->converter.get());
}

CMuxStreamConv* muxOf(ConversionContext* context)
{
    return context->converter == nullptr ? nullptr : dynamic_cast<CMuxStreamConv*>(context->converter.get());
}

// The muxers' first output room; it grows for larger frames.
const size_t muxOutputStart = 0x100000;

// One frame's bytes of a muxer to the function or the file.
void deliver(ConversionContext& context)
{
    const uint8_t* data = context.output.data();
    const uint32_t length = static_cast<uint32_t>(context.output.size());
    // Kind 1 with offset 0 means that the bytes follow whatever came before, since a muxer's
    // output is purely sequential. A function takes precedence over a file. A failed write is
    // reported through the error callback and does not stop the conversion.
    if (context.outputFn != nullptr) {
        context.outputFn(data, length, 0, 1, context.outputUser);
    } else if (context.file != nullptr && !context.file->write(data, length, 0, 1) && context.errorFn != nullptr) {
        context.errorFn(streamConvertErrorWrite, context.errorUser);
    }
}

enum RtpRecord { rtpNone, rtpWriter, rtpParser };

// Exactly one of the two member pointers is set, and record tells which. Callers have to test
// record before they use a pointer, as the other one is null.
struct RtpOption {
    const char* setName;
    const char* getName;
    RtpRecord record;
    uint32_t StreamPackage::SG_RTP_PARAM::*writerField;
    int32_t SP_RTP_PARAM::*parserField;
};

typedef StreamPackage::SG_RTP_PARAM SgRtp;

// The names for setting and getting differ in two rows: what is set as
// "package_rtp_all_output_flag" is read as "packet_rtp_all_output_flag", and
// "parser_rtp_frame_rate" is read as "parser_rtp_framerate". Both spellings are part of what
// callers pass in.
const RtpOption rtpOptions[] = {
    { "package_rtp_max_packet_length", "package_rtp_max_packet_length", rtpWriter, &SgRtp::maxPacketSize, nullptr },
    { "package_rtp_sequence_number", "package_rtp_sequence_number", rtpWriter, &SgRtp::sequence, nullptr },
    { "package_rtp_timestamp", "package_rtp_timestamp", rtpWriter, &SgRtp::timestamp, nullptr },
    { "package_rtp_ssrc", "package_rtp_ssrc", rtpWriter, &SgRtp::ssrc, nullptr },
    { "package_rtp_audio_sample", "package_rtp_audio_sample", rtpWriter, &SgRtp::audioClockRate, nullptr },
    { "package_rtp_payload_type", "package_rtp_payload_type", rtpWriter, &SgRtp::payloadType, nullptr },
    { "package_rtp_all_output_flag", "packet_rtp_all_output_flag", rtpWriter, &SgRtp::outputMode, nullptr },
    { "package_rtp_audio_payload_type", "package_rtp_audio_payload_type", rtpWriter, &SgRtp::audioPayloadType,
        nullptr },
    { "parser_rtp_encode_type", "parser_rtp_encode_type", rtpParser, nullptr, &SP_RTP_PARAM::rtp_encode_type },
    { "parser_rtp_payload_type", "parser_rtp_payload_type", rtpParser, nullptr, &SP_RTP_PARAM::rtp_payload_type },
    { "parser_rtp_audio_sample_rate", "parser_rtp_audio_sample_rate", rtpParser, nullptr,
        &SP_RTP_PARAM::rtp_audio_sample },
    { "parser_rtp_audio_channels", "parser_rtp_audio_channels", rtpParser, nullptr, &SP_RTP_PARAM::rtp_audio_channels },
    { "parser_rtp_channel_count", "parser_rtp_channel_count", rtpParser, nullptr, &SP_RTP_PARAM::rtp_channel_count },
    { "parser_rtp_channel_id", "parser_rtp_channel_id", rtpParser, nullptr, &SP_RTP_PARAM::rtp_channel_id },
    { "parser_rtp_discard_flag", "parser_rtp_discard_flag", rtpParser, nullptr, &SP_RTP_PARAM::rtp_discard_flag },
    { "parser_rtp_audio_payload_type", "parser_rtp_audio_payload_type", rtpParser, nullptr,
        &SP_RTP_PARAM::rtp_audio_payload_type },
    { "parser_rtp_audio_encode_type", "parser_rtp_audio_encode_type", rtpParser, nullptr,
        &SP_RTP_PARAM::rtp_audio_encode_type },
    { "parser_rtp_deinter_lace", "parser_rtp_deinter_lace", rtpParser, nullptr, &SP_RTP_PARAM::rtp_deinter_lace },
    { "parser_rtp_frame_rate", "parser_rtp_framerate", rtpParser, nullptr, &SP_RTP_PARAM::rtp_frame_rate },
};

// Null for a name the table does not have; the callers then leave the record or the value
// unchanged instead of failing.
const RtpOption* rtpOptionOf(const char* name, bool set)
{
    for (const RtpOption& option : rtpOptions) {
        if (strcmp(name, set ? option.setName : option.getName) == 0) {
            return &option;
        }
    }
    return nullptr;
}

// Fetches the whole record, with its size field filled in beforehand. The setters change one field
// of it and write all of it back, so the other settings keep their present values. False for a
// null writer or a refused read.
bool readWriterParam(StreamPackage::SG_HANDLE writer, SgRtp& param)
{
    memset(&param, 0, sizeof(param));
    param.size = sizeof(param);
    uint32_t size = sizeof(param);
    return writer != nullptr && StreamPackage::SG_GetRtpParam(writer, 0, &param, &size) == 0;
}

bool readParserParam(SP_HANDLE parser, SP_RTP_PARAM& param)
{
    memset(&param, 0, sizeof(param));
    param.size = sizeof(param);
    int32_t size = sizeof(param);
    return parser != 0 && SP_GetRtpParam(parser, 0, &param, &size) == 0;
}

// One constant serves the whole process. The flag, not the content of bytes, tells whether a
// constant is present; both are read and written under the mutex.
struct KeyCheckConstant {
    std::mutex mutex;
    bool set = false;
    std::array<uint8_t, 4> bytes {};
};

KeyCheckConstant& keyCheckConstant()
{
    static KeyCheckConstant constant;
    return constant;
}

} // namespace

// The local static is constructed on first use, and the language makes that safe when several
// threads arrive at once.
CStreamConvManager* CStreamConvManager::instance()
{
    static CStreamConvManager manager;
    return &manager;
}

std::unique_ptr<IStreamConv> CStreamConvManager::createConverter(int type)
{
    for (const ConverterRow& row : converterRows) {
        if (row.type == type) {
            return std::unique_ptr<IStreamConv>(row.make(type));
        }
    }
    return nullptr;
}

int CStreamConvManager::openFile(int type, const char* path, ConversionContext** context, int preHeaderLength)
{
    if (path == nullptr) {
        return streamConvertErrorParam;
    }
    return open(0, type, path, nullptr, nullptr, context, preHeaderLength);
}

int CStreamConvManager::openCallback(
    int type, StreamConvOutputFunc function, void* user, ConversionContext** context, int preHeaderLength)
{
    if (function == nullptr) {
        return streamConvertErrorParam;
    }
    return open(0, type, nullptr, function, user, context, preHeaderLength);
}

// The only entry that sets the sequential flag, which goes to the packaged converters, and the
// only one that passes on a source type. It has no pre-header length and uses 0.
int CStreamConvManager::openStream(
    int sourceType, int type, StreamConvOutputFunc function, void* user, ConversionContext** context)
{
    if (function == nullptr) {
        return streamConvertErrorParam;
    }
    const int result = open(sourceType, type, nullptr, function, user, context, 0, true);
    // A stream conversion without a converter is a bad argument.
    return result == streamConvertErrorNoConverter ? streamConvertErrorParam : result;
}

int CStreamConvManager::open(int sourceType, int type, const char* path, StreamConvOutputFunc function, void* user,
    ConversionContext** context, int preHeaderLength, bool sequential)
{
    if (context == nullptr) {
        return streamConvertErrorParam;
    }
    std::unique_ptr<ConversionContext> made(new (std::nothrow) ConversionContext());
    if (made == nullptr) {
        return streamConvertErrorMemory;
    }
    // Only source type 20 reaches the parser as a type; for every other value the general parser
    // is created and the number is not used.
    made->parser
        = sourceType == 20 ? SP_CreateStreamParserByType(20, parserSizeHint) : SP_CreateStreamParser(parserSizeHint);
    if (made->parser == 0) {
        CONV_LOG(CStreamLogPrinter::levelError, "no stream parser handle\n");
        return streamConvertErrorParam;
    }
    made->converter = createConverter(type);
    if (made->converter == nullptr) {
        CONV_LOG(CStreamLogPrinter::levelError, "no converter for conversion type %d\n", type);
        // The parser handle is closed by release, so the failure paths from here on hand the
        // context to it instead of letting the smart pointer delete it. The caller's context
        // pointer is written only on success.
        release(made.release());
        return streamConvertErrorNoConverter;
    }
    made->convertType = type;
    made->outputFn = function;
    made->outputUser = user;
    // Muxers need no container to be opened, so they return early with either the caller's
    // function or a file of their own. Without a function a path is required, and a null one
    // counts as a file that cannot be opened.
    if (muxOf(made.get()) != nullptr) {
        // The muxers return their bytes: to the function, else to this file.
        made->output.reserve(muxOutputStart);
        if (function == nullptr) {
            std::unique_ptr<CConvFile> file(new (std::nothrow) CConvFile());
            if (file == nullptr || path == nullptr || !file->open(path)) {
                release(made.release());
                return streamConvertErrorOpenFile;
            }
            made->file = std::move(file);
        }
        *context = made.release();
        return streamConvertOk;
    }
    CMP4StreamConv* mp4 = mp4Of(made.get());
    CPackagedStreamConv* packaged = packagedOf(made.get());
    // The function is handed over before open, so the converter knows where its output goes before
    // it starts the container. For a file conversion the function is null and the path decides.
    if (mp4 != nullptr) {
        mp4->setCallback(function, user);
    } else if (packaged != nullptr) {
        packaged->setCallback(function, user, sequential);
    }
    // The pre-header length matters to MP4 only. A converter that belongs to none of the three
    // families ends up as not opened.
    bool opened
        = mp4 != nullptr ? mp4->open(path, preHeaderLength) == 0 : packaged != nullptr && packaged->open(path) == 0;
    if (!opened) {
        release(made.release());
        return streamConvertErrorOpenFile;
    }
    *context = made.release();
    return streamConvertOk;
}

// Compares a checksum carried by the frame with one computed from the key set. The 38 bytes summed
// are the key's MD5 as 32 uppercase hex digits, the 4 bytes of the shared constant and 2 bytes
// from the frame. 0 means the frame may be converted, which includes frames that carry no checksum
// and contexts that have no key.
int CStreamConvManager::checkKey(ConversionContext& context, const SP_FRAME_INFO& frame)
{
    if (frame.extb3_value == 0 || context.key.empty()) {
        return 0;
    }
    uint8_t text[38];
    {
        KeyCheckConstant& constant = keyCheckConstant();
        // The lock covers only the flag and the copy of the constant, so neither the MD5 nor the
        // caller's error function runs while it is held.
        std::lock_guard<std::mutex> lock(constant.mutex);
        if (!constant.set) {
            // The flag keeps this to one warning per context; otherwise every frame with a
            // checksum would log it.
            if (!context.keyCheckUnsetLogged) {
                context.keyCheckUnsetLogged = true;
                CONV_LOG(CStreamLogPrinter::levelWarn,
                    "no key-check constant is configured (setStreamKeyCheck): keys are not checked\n");
            }
            return 0;
        }
        memcpy(text + 32, constant.bytes.data(), 4);
    }
    uint8_t digest[16];
    Utils::Md5Context md5;
    Utils::md5Start(md5);
    Utils::md5Add(md5, context.key.data(), context.key.size());
    Utils::md5Finish(md5, digest);
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        // The high half of each byte goes first: a digest byte 0x3F becomes the characters '3' and
        // 'F'. The CRC runs over the characters, so lowercase digits would give another sum.
        text[2 * i] = static_cast<uint8_t>(hex[digest[i] >> 4]);
        text[2 * i + 1] = static_cast<uint8_t>(hex[digest[i] & 15]);
    }
    text[36] = frame.extb3_byte[0];
    text[37] = frame.extb3_byte[1];
    if (StreamParser::CalcCRC32(text, sizeof(text)) == frame.extb3_value) {
        return 0;
    }
    if (context.errorFn != nullptr) {
        context.errorFn(streamConvertErrorKeyMismatch, context.errorUser);
    }
    return streamConvertErrorKeyMismatch;
}

int CStreamConvManager::inputData(ConversionContext* context, const uint8_t* data, uint32_t length)
{
    // The parser takes a signed 32-bit length, so 0x7FFFFFFF is the largest accepted and
    // 0x80000000 is refused here rather than turning negative in the cast.
    if (context == nullptr || data == nullptr || length == 0
        || length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        return streamConvertErrorParam;
    }
    if (context->converter == nullptr) {
        return streamConvertErrorNotOpen;
    }
    // The parser works on a copy that stays in the context until the next input, so the caller may
    // reuse its buffer as soon as this returns.
    context->input.assign(data, data + length);
    const int result = SP_ParseData(context->parser, context->input.data(), static_cast<int32_t>(length)) == 0
        ? streamConvertOk
        : streamConvertErrorParam;
    // Frames already queued are converted even if the parser refused these bytes. The refusal
    // takes precedence in the answer: with a refused parse (4) and a key mismatch (14) the caller
    // gets 4.
    const int converted = convertQueued(context);
    return result != streamConvertOk ? result : converted;
}

int CStreamConvManager::convertQueued(ConversionContext* context)
{
    int result = streamConvertOk;
    // Every queued frame is taken now: its pointers do not outlive the next parse.
    SP_FRAME_INFO frame;
    for (;;) {
        // Zeroed on every pass, so that a field the parser leaves alone does not carry over from
        // the previous frame.
        memset(&frame, 0, sizeof(frame));
        if (SP_GetOneFrame(context->parser, &frame) != 0) {
            break;
        }
        // Frames with any other status are dropped without changing the result.
        if (frame.parse_status != StreamParser::SP_STATUS_OK
            && frame.parse_status != StreamParser::SP_STATUS_NO_HEADER) {
            continue;
        }
        // Checked before conversion, so that a frame under the wrong key leaves nothing in the
        // output. The loop goes on with the next frame, and the mismatch is still returned at the
        // end.
        const int check = checkKey(*context, frame);
        if (check != 0) {
            result = result == streamConvertOk ? check : result;
            continue;
        }
        if (CMuxStreamConv* mux = muxOf(context)) {
            // The buffer is shared by all frames of the context, so it is emptied first; otherwise
            // the previous frame's bytes would be delivered again. A frame that yields no bytes is
            // accepted but not delivered.
            context->output.clear();
            if (mux->pack(context->output, &frame) == 0 && !context->output.empty()) {
                deliver(*context);
            }
            continue;
        }
        uint32_t outputLength = 0x100000;
        // No output room is passed, because these converters write through the packager to the
        // target chosen at open.
        context->converter->convert(nullptr, &outputLength, &frame);
    }
    return result;
}

int CStreamConvManager::close(ConversionContext* context)
{
    if (context == nullptr) {
        return streamConvertErrorHandle;
    }
    // The parser holds the last frame of formats whose frames end where the
    // next begins (a raw H.264 stream's last picture): it belongs to the file.
    if (context->parser != 0 && context->converter != nullptr) {
        SP_ParseEnd(context->parser);
        convertQueued(context);
    }
    // This has to follow the flush above, since the last frame must be in the container before it
    // is ended. The context stays usable for getFileCount and getSeekData until release. Muxers
    // match neither branch, as their bytes were already delivered.
    if (CMP4StreamConv* mp4 = mp4Of(context)) {
        mp4->finish();
    } else if (CPackagedStreamConv* packaged = packagedOf(context)) {
        packaged->finish();
    }
    return streamConvertOk;
}

// Does not finish the container, so close has to come first if the target is to be complete. The
// parser is closed before the context goes, because the context holds the bytes it was given. The
// pointer is invalid afterwards and the caller has to clear its own copy.
int CStreamConvManager::release(ConversionContext* context)
{
    if (context == nullptr) {
        return streamConvertErrorHandle;
    }
    if (context->parser != 0) {
        SP_Close(context->parser);
    }
    delete context;
    return streamConvertOk;
}

// The result is the MP4 converter's own answer, or 0 for other types. The error for a null context
// is 1, also a positive number, so callers that test for a positive result must check the context
// themselves.
int CStreamConvManager::getSeekData(ConversionContext* context, StreamPackage::SG_OUTPUT_INFO* output)
{
    if (context == nullptr) {
        return streamConvertErrorHandle;
    }
    CMP4StreamConv* mp4 = mp4Of(context);
    return mp4 != nullptr ? mp4->getOutput(output) : 0;
}

// A null context gives the error code 1, which cannot be told from a count of one; callers must
// hold a context. Other names and types other than MP4 give 0.
int CStreamConvManager::getFileCount(ConversionContext* context, const char* name)
{
    if (context == nullptr) {
        return streamConvertErrorHandle;
    }
    CMP4StreamConv* mp4 = mp4Of(context);
    return mp4 != nullptr && name != nullptr && strcmp(name, "filecount") == 0 ? mp4->fileCount() : 0;
}

int CStreamConvManager::setDecryptKey(ConversionContext* context, int kind, const uint8_t* key, uint32_t length)
{
    if (context == nullptr) {
        return streamConvertErrorHandle;
    }
    if (key == nullptr || length == 0 || length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        return streamConvertErrorParam;
    }
    if (context->parser != 0) {
        SP_SetDecryptKey(context->parser, kind, key, static_cast<int32_t>(length));
    }
    if (context->converter != nullptr) {
        // The key has two uses: the parser receives it for decryption, and this copy is what
        // checkKey hashes. A later key replaces both, starting with the frames converted after
        // this call.
        context->key.assign(key, key + length);
    }
    return streamConvertOk;
}

int CStreamConvManager::setErrorCallback(StreamConvErrorFunc function, void* user, ConversionContext* context)
{
    if (context == nullptr) {
        return streamConvertErrorHandle;
    }
    context->errorFn = function;
    context->errorUser = user;
    // The context's copy serves deliver and checkKey. The MP4 converter reports errors of its own
    // and therefore needs the function as well.
    if (CMP4StreamConv* mp4 = mp4Of(context)) {
        mp4->setErrorCallback(function, user);
    }
    return streamConvertOk;
}

int CStreamConvManager::setConvertMode(ConversionContext* context, uint32_t low, uint32_t high)
{
    if (context == nullptr) {
        return streamConvertErrorHandle;
    }
    if (CMP4StreamConv* mp4 = mp4Of(context)) {
        mp4->setConvertMode(low, high);
    }
    return streamConvertOk;
}

// The type the converter reports selects the record: 2 changes the packager's RTP settings, 12
// those of the parser, and any other type accepts the call without effect. A known name that
// belongs to the other record is ignored in the same way.
int CStreamConvManager::setRtpParam(ConversionContext* context, const char* name, uint32_t value)
{
    if (context == nullptr || name == nullptr) {
        return streamConvertErrorHandle;
    }
    if (context->converter == nullptr) {
        return streamConvertErrorParam;
    }
    const RtpOption* option = rtpOptionOf(name, true);
    const int reported = context->converter->getConvType();
    if (reported == 2) {
        SgRtp param;
        StreamPackage::SG_HANDLE writer = packagedOf(context)->writer();
        if (!readWriterParam(writer, param)) {
            return streamConvertErrorParam;
        }
        // The record test also keeps a null member pointer from being used: a "parser_" option has
        // no writerField.
        if (option != nullptr && option->record == rtpWriter) {
            param.*(option->writerField) = value;
        }
        return StreamPackage::SG_SetRtpParam(writer, 0, &param, sizeof(param)) == 0 ? streamConvertOk
                                                                                    : streamConvertErrorParam;
    }
    if (reported == 12) {
        SP_RTP_PARAM param;
        if (!readParserParam(context->parser, param)) {
            return streamConvertErrorParam;
        }
        if (option != nullptr && option->record == rtpParser) {
            param.*(option->parserField) = static_cast<int32_t>(value);
        }
        return SP_SetRtpParam(context->parser, 0, &param, sizeof(param)) == 0 ? streamConvertOk
                                                                              : streamConvertErrorParam;
    }
    return streamConvertOk;
}

// The value is written only when the name fits the record in use. In the other cases the answer is
// still success and the value is untouched, so the caller should set it to a default first.
int CStreamConvManager::getRtpParam(ConversionContext* context, const char* name, int64_t* value)
{
    if (context == nullptr || name == nullptr || value == nullptr) {
        return streamConvertErrorHandle;
    }
    if (context->converter == nullptr) {
        return streamConvertErrorParam;
    }
    const RtpOption* option = rtpOptionOf(name, false);
    const int reported = context->converter->getConvType();
    if (reported == 2) {
        SgRtp param;
        if (!readWriterParam(packagedOf(context)->writer(), param)) {
            return streamConvertErrorParam;
        }
        if (option != nullptr && option->record == rtpWriter) {
            *value = param.*(option->writerField);
        }
    } else if (reported == 12) {
        SP_RTP_PARAM param;
        if (!readParserParam(context->parser, param)) {
            return streamConvertErrorParam;
        }
        if (option != nullptr && option->record == rtpParser) {
            *value = param.*(option->parserField);
        }
    }
    return streamConvertOk;
}

int CStreamConvManager::setRtpBlock(ConversionContext* context, const char* name, const uint8_t* data, uint32_t length)
{
    if (context == nullptr || name == nullptr || data == nullptr) {
        return streamConvertErrorHandle;
    }
    if (context->converter == nullptr) {
        return streamConvertErrorParam;
    }
    if (context->converter->getConvType() != 2) {
        return streamConvertOk;
    }
    const bool prefix = strcmp(name, "package_rtp_custom_data") == 0;
    if (!prefix && strcmp(name, "package_rtp_extension_data") != 0) {
        return streamConvertOk;
    }
    SgRtp param;
    StreamPackage::SG_HANDLE writer = packagedOf(context)->writer();
    if (!readWriterParam(writer, param)) {
        return streamConvertErrorParam;
    }
    // The record holds only a pointer and a length, so the bytes are kept in the context, where
    // getRtpBlock can still reach them through the record later. Assigning may move the buffer the
    // present record points to, so the new pointer has to be set right after it. The record is
    // read first, so a failed read leaves the old block intact.
    std::vector<uint8_t>& kept = prefix ? context->rtpPrefix : context->rtpExtension;
    kept.assign(data, data + length);
    if (prefix) {
        param.prefix = kept.data();
        param.prefixLength = length;
    } else {
        param.extension = kept.data();
        param.extensionLength = length;
    }
    return StreamPackage::SG_SetRtpParam(writer, 0, &param, sizeof(param)) == 0 ? streamConvertOk
                                                                                : streamConvertErrorParam;
}

int CStreamConvManager::getRtpBlock(ConversionContext* context, const char* name, uint8_t* data, uint32_t* length)
{
    if (context == nullptr || name == nullptr || data == nullptr || length == nullptr) {
        return streamConvertErrorHandle;
    }
    if (context->converter == nullptr) {
        return streamConvertErrorParam;
    }
    if (context->converter->getConvType() != 2) {
        return streamConvertOk;
    }
    const bool prefix = strcmp(name, "package_rtp_custom_data") == 0;
    if (!prefix && strcmp(name, "package_rtp_extension_data") != 0) {
        return streamConvertOk;
    }
    SgRtp param;
    if (!readWriterParam(packagedOf(context)->writer(), param)) {
        return streamConvertErrorParam;
    }
    const uint8_t* block = prefix ? param.prefix : param.extension;
    const uint32_t blockLength = prefix ? param.prefixLength : param.extensionLength;
    // The length is room on the way in and size on the way out. A block of 12 bytes with room for
    // 8 copies nothing and answers success with length 0, the same as for an empty block.
    if (*length < blockLength) {
        *length = 0;
        return streamConvertOk;
    }
    if (blockLength > 0 && block != nullptr) {
        memcpy(data, block, blockLength);
    }
    *length = blockLength;
    return streamConvertOk;
}

bool CStreamConvManager::setKeyCheckConstant(const uint8_t* constant, uint32_t length)
{
    // Length 4 sets the constant and length 0 removes it, in which case the pointer may be null.
    // Any other length is refused and leaves the stored constant as it was. The change applies to
    // open conversions too, from the next frame they check.
    if (length != 0 && (length != 4 || constant == nullptr)) {
        CONV_LOG(CStreamLogPrinter::levelError, "a key-check constant has 4 bytes, not %u\n", length);
        return false;
    }
    KeyCheckConstant& stored = keyCheckConstant();
    std::lock_guard<std::mutex> lock(stored.mutex);
    stored.set = length == 4;
    if (stored.set) {
        memcpy(stored.bytes.data(), constant, 4);
    }
    return true;
}

} // namespace StreamConvertor
} // namespace Orvik
