/*
 * Maps a stream type number to the functions that create its stream parser and its file reader.
 * The constant table pairs each type with two function pointers, instances of makeStream and
 * makeFile, with null where a side has no creator. CreateStreamAnalyzer and CreateFileAnalyzer
 * find the row through FindFormat and call the pointer, so an object comes into being at that call
 * and not with the table. The functions here keep no state between calls.
 */
#include "streamparser/files/IfvFile.h"
#include "streamparser/files/MKVFile.h"
#include "streamparser/files/ASFFile.h"
#include "streamparser/files/MP4File.h"
#include "streamparser/formats/avi.h"
#include "streamparser/formats/dali.h"
#include "streamparser/formats/dvr.h"
#include "streamparser/formats/flv.h"
#include "streamparser/formats/h3c.h"
#include "streamparser/formats/hengyi.h"
#include "streamparser/formats/hikprivate.h"
#include "streamparser/formats/hikps.h"
#include "streamparser/formats/ifv.h"
#include "streamparser/formats/huanghe.h"
#include "streamparser/formats/kaer.h"
#include "streamparser/formats/langchi.h"
#include "streamparser/formats/liyuan.h"
#include "streamparser/formats/lvff.h"
#include "streamparser/formats/mdvrx.h"
#include "streamparser/formats/ps.h"
#include "streamparser/formats/pu8000.h"
#include "streamparser/formats/raw_h264.h"
#include "streamparser/formats/raw_h265.h"
#include "streamparser/formats/raw_mpeg2.h"
#include "streamparser/formats/raw_mpeg4.h"
#include "streamparser/formats/raw_svac.h"
#include "streamparser/formats/registry.h"
#include "streamparser/formats/rm.h"
#include "streamparser/formats/rtp.h"
#include "streamparser/formats/sanli.h"
#include "streamparser/formats/star.h"
#include "streamparser/formats/tdwy.h"
#include "streamparser/formats/ts.h"
#include "streamparser/formats/vob.h"
#include "streamparser/formats/vxav.h"
#include "streamparser/formats/vxold.h"
#include "streamparser/formats/vxps.h"
#include "streamparser/formats/wav.h"
#include "streamparser/formats/zwsj.h"

namespace Orvik {
namespace StreamParser {

namespace {

// A constructor whose memory runs out throws: the factories answer null instead.
template <class Made>
Made* construct()
{
    // The nothrow form covers just the storage of the object itself. A member that allocates while
    // it is being constructed can still throw bad_alloc, which the handler turns into the same
    // null. Other exceptions pass through to the caller.
    try {
        return new (std::nothrow) Made;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The table needs functions of one signature, so this wrapper returns the base pointer in place of
// Demux*. The class must derive from IStreamAnalzyer and have a default constructor; a null from
// construct stays null in the conversion.
template <class Demux>
IStreamAnalzyer* makeStream()
{
    return construct<Demux>();
}

// The same wrapper for file readers, converting to IFileAnalzyer*.
template <class Reader>
IFileAnalzyer* makeFile()
{
    return construct<Reader>();
}

// Code order; what a type is supported as is the support table's
// (FrameInfo.h), which also lists types no row serves and leaves out 194.
const SP_FORMAT_ROW formats[] = {
    { SP_STREAM_MPEG4, makeStream<CRawMPEG4Stream>, makeFile<CRawMPEG4File> },
    { SP_STREAM_PS, makeStream<CPSStream>, nullptr },
    { SP_STREAM_VXAV, makeStream<CVXAVStream>, makeFile<CVXAVFile> },
    { SP_STREAM_ASF, nullptr, makeFile<CASFFile> },
    { SP_STREAM_TS, makeStream<CTSStream>, nullptr },
    { SP_STREAM_AVI, makeStream<CAVIStream>, makeFile<CAVIFile> },
    { SP_STREAM_MP4, nullptr, makeFile<CMP4File> },
    { SP_STREAM_WAV, makeStream<CWavStream>, makeFile<CWavFile> },
    { SP_STREAM_FLV, makeStream<CFlvStream>, makeFile<CFLVFile> },
    { SP_STREAM_MKV, nullptr, makeFile<CMKVFile> },
    { SP_STREAM_RTP, makeStream<CRTPStream>, nullptr },
    { SP_STREAM_RAW_MPEG4, makeStream<CRawMPEG4Stream>, makeFile<CRawMPEG4File> },
    { SP_STREAM_RAW_H264, makeStream<CRawH264Stream>, makeFile<CRawH264File> },
    { SP_STREAM_RAW_H265, makeStream<CRawH265Stream>, makeFile<CRawH265File> },
    { SP_STREAM_RAW_MPEG2, makeStream<CRawMPEG2Stream>, makeFile<CRawMPEG2File> },
    { SP_STREAM_RAW_SVAC, makeStream<CRawSvacStream>, makeFile<CRawSvacFile> },
    { SP_STREAM_VOB, makeStream<CVOBStream>, nullptr },
    { SP_STREAM_RM, makeStream<CRMStream>, nullptr },
    { SP_STREAM_VXPS, makeStream<CVXPSStream>, makeFile<CVXPSFile> },
    { SP_STREAM_HENGYI, makeStream<CHengYiStream>, makeFile<CHengYiFile> },
    { SP_STREAM_HUANGHE, makeStream<CHuangHeStream>, makeFile<CHuangHeFile> },
    { SP_STREAM_LANGCHI, makeStream<CLangChiStream>, makeFile<CLangChiFile> },
    { SP_STREAM_TDWY, makeStream<CTdwyStream>, makeFile<CTdwyFile> },
    { SP_STREAM_DALI, makeStream<CDaliStream>, makeFile<CDaliFile> },
    { SP_STREAM_LVFF, makeStream<CLvffStream>, makeFile<CLvffFile> },
    { SP_STREAM_H3C, makeStream<CH3cStream>, nullptr },
    { SP_STREAM_MDVRX, makeStream<CMdvrxStream>, makeFile<CMdvrxFile> },
    { SP_STREAM_PU8000, makeStream<CPu8000Stream>, makeFile<CPu8000File> },
    { SP_STREAM_DVR, makeStream<CDvrStream>, makeFile<CDvrFile> },
    { SP_STREAM_IFV, makeStream<CIfvStream>, makeFile<CIfvFile> },
    { SP_STREAM_ZWSJ, makeStream<CZwsjStream>, makeFile<CZwsjFile> },
    { SP_STREAM_SANLI, makeStream<CSanliStream>, makeFile<CSanliFile> },
    { SP_STREAM_HIK_PRIVATE, makeStream<CHikPrivateStream>, makeFile<CHikPrivateFile> },
    { SP_STREAM_HIK_PS, makeStream<CHikPsStream>, nullptr },
    { SP_STREAM_STAR, makeStream<CStarStream>, makeFile<CStarFile> },
    { SP_STREAM_LIYUAN, makeStream<CLiyuanStream>, nullptr },
    { SP_STREAM_KAER, makeStream<CKaerStream>, makeFile<CKaerFile> },
    { SP_STREAM_VXOLD, makeStream<CVXOldStream>, makeFile<CVXOldFile> },
};

} // namespace

// Writes the number of rows through count, which must not be null. The rows are static, so the
// pointer stays valid and must not be freed.
const SP_FORMAT_ROW* FormatRows(size_t* count)
{
    *count = sizeof(formats) / sizeof(formats[0]);
    return formats;
}

const SP_FORMAT_ROW* FindFormat(int32_t type)
{
    // A linear search that returns the first match, so a second row with the same type would not
    // be reached. Two types may share their classes, as SP_STREAM_MPEG4 and SP_STREAM_RAW_MPEG4
    // do.
    for (const SP_FORMAT_ROW& row : formats) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

IStreamAnalzyer* CreateStreamAnalyzer(int32_t type)
{
    const SP_FORMAT_ROW* row = FindFormat(type);
    // Null stands for three cases the caller cannot tell apart here: no row, a row without a
    // stream parser such as SP_STREAM_MP4, and memory running out. FindFormat can be used to
    // separate the first two from the last.
    return row != nullptr && row->createStream != nullptr ? row->createStream() : nullptr;
}

IFileAnalzyer* CreateFileAnalyzer(int32_t type)
{
    const SP_FORMAT_ROW* row = FindFormat(type);
    // The mirror case: SP_STREAM_RTP, for example, has a row but no file reader, so it gives null
    // here.
    return row != nullptr && row->createFile != nullptr ? row->createFile() : nullptr;
}

} // namespace StreamParser
} // namespace Orvik
