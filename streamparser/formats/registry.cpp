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

template <class Demux>
IStreamAnalzyer* makeStream()
{
    return new (std::nothrow) Demux;
}

template <class Reader>
IFileAnalzyer* makeFile()
{
    return new (std::nothrow) Reader;
}

// Code order; support as the support table answers it (194 is served but
// reported as unsupported).
const SP_FORMAT_ROW formats[] = {
    { 0, SP_SUPPORT_NONE, nullptr, nullptr },
    { SP_STREAM_MPEG4, SP_SUPPORT_BOTH, makeStream<CRawMPEG4Stream>, makeFile<CRawMPEG4File> },
    // The old format's sub-formats: CVXOldStream makes their readers
    // itself; by type they have none.
    { 3, SP_SUPPORT_BOTH, nullptr, nullptr },
    { 4, SP_SUPPORT_BOTH, nullptr, nullptr },
    { 5, SP_SUPPORT_STREAM, nullptr, nullptr },
    { 6, SP_SUPPORT_BOTH, nullptr, nullptr },
    { SP_STREAM_PS, SP_SUPPORT_STREAM, makeStream<CPSStream>, nullptr },
    { SP_STREAM_VXAV, SP_SUPPORT_BOTH, makeStream<CVXAVStream>, makeFile<CVXAVFile> },
    { SP_STREAM_ASF, SP_SUPPORT_FILE, nullptr, makeFile<CASFFile> },
    { 10, SP_SUPPORT_FILE, nullptr, nullptr },
    { 11, SP_SUPPORT_BOTH, nullptr, nullptr },
    { SP_STREAM_TS, SP_SUPPORT_STREAM, makeStream<CTSStream>, nullptr },
    { SP_STREAM_VXAV_EXT94, SP_SUPPORT_BOTH, nullptr, nullptr },
    { SP_STREAM_AVI, SP_SUPPORT_BOTH, makeStream<CAVIStream>, makeFile<CAVIFile> },
    { SP_STREAM_MP4, SP_SUPPORT_FILE, nullptr, makeFile<CMP4File> },
    { 16, SP_SUPPORT_BOTH, nullptr, nullptr },
    { SP_STREAM_WAV, SP_SUPPORT_BOTH, makeStream<CWavStream>, makeFile<CWavFile> },
    { SP_STREAM_FLV, SP_SUPPORT_BOTH, makeStream<CFlvStream>, makeFile<CFLVFile> },
    { SP_STREAM_MKV, SP_SUPPORT_FILE, nullptr, makeFile<CMKVFile> },
    { SP_STREAM_RTP, SP_SUPPORT_STREAM, makeStream<CRTPStream>, nullptr },
    { SP_STREAM_RAW_MPEG4, SP_SUPPORT_BOTH, makeStream<CRawMPEG4Stream>, makeFile<CRawMPEG4File> },
    { SP_STREAM_RAW_H264, SP_SUPPORT_BOTH, makeStream<CRawH264Stream>, makeFile<CRawH264File> },
    { SP_STREAM_RAW_H265, SP_SUPPORT_BOTH, makeStream<CRawH265Stream>, makeFile<CRawH265File> },
    { 24, SP_SUPPORT_BOTH, nullptr, nullptr },
    { SP_STREAM_RAW_MPEG2, SP_SUPPORT_BOTH, makeStream<CRawMPEG2Stream>, makeFile<CRawMPEG2File> },
    { SP_STREAM_RAW_SVAC, SP_SUPPORT_BOTH, makeStream<CRawSvacStream>, makeFile<CRawSvacFile> },
    { 27, SP_SUPPORT_FILE, nullptr, nullptr },
    { SP_STREAM_VOB, SP_SUPPORT_STREAM, makeStream<CVOBStream>, nullptr },
    { 29, SP_SUPPORT_BOTH, nullptr, nullptr },
    { SP_STREAM_RM, SP_SUPPORT_STREAM, makeStream<CRMStream>, nullptr },
    { SP_STREAM_VXPS, SP_SUPPORT_BOTH, makeStream<CVXPSStream>, makeFile<CVXPSFile> },
    { SP_STREAM_HENGYI, SP_SUPPORT_BOTH, makeStream<CHengYiStream>, makeFile<CHengYiFile> },
    { SP_STREAM_HUANGHE, SP_SUPPORT_BOTH, makeStream<CHuangHeStream>, makeFile<CHuangHeFile> },
    { SP_STREAM_LANGCHI, SP_SUPPORT_BOTH, makeStream<CLangChiStream>, makeFile<CLangChiFile> },
    { SP_STREAM_TDWY, SP_SUPPORT_BOTH, makeStream<CTdwyStream>, makeFile<CTdwyFile> },
    { SP_STREAM_DALI, SP_SUPPORT_BOTH, makeStream<CDaliStream>, makeFile<CDaliFile> },
    { SP_STREAM_LVFF, SP_SUPPORT_BOTH, makeStream<CLvffStream>, makeFile<CLvffFile> },
    { SP_STREAM_H3C, SP_SUPPORT_STREAM, makeStream<CH3cStream>, nullptr },
    { 136, SP_SUPPORT_NONE, nullptr, nullptr },
    { SP_STREAM_MDVRX, SP_SUPPORT_BOTH, makeStream<CMdvrxStream>, makeFile<CMdvrxFile> },
    { SP_STREAM_PU8000, SP_SUPPORT_BOTH, makeStream<CPu8000Stream>, makeFile<CPu8000File> },
    { SP_STREAM_DVR, SP_SUPPORT_BOTH, makeStream<CDvrStream>, makeFile<CDvrFile> },
    { SP_STREAM_IFV, SP_SUPPORT_BOTH, makeStream<CIfvStream>, makeFile<CIfvFile> },
    { 141, SP_SUPPORT_BOTH, nullptr, nullptr },
    { SP_STREAM_ZWSJ, SP_SUPPORT_BOTH, makeStream<CZwsjStream>, makeFile<CZwsjFile> },
    { SP_STREAM_SANLI, SP_SUPPORT_BOTH, makeStream<CSanliStream>, makeFile<CSanliFile> },
    { SP_STREAM_HIK_PRIVATE, SP_SUPPORT_BOTH, makeStream<CHikPrivateStream>, makeFile<CHikPrivateFile> },
    { SP_STREAM_HIK_PS, SP_SUPPORT_STREAM, makeStream<CHikPsStream>, nullptr },
    { SP_STREAM_STAR, SP_SUPPORT_BOTH, makeStream<CStarStream>, makeFile<CStarFile> },
    { SP_STREAM_LIYUAN, SP_SUPPORT_STREAM, makeStream<CLiyuanStream>, nullptr },
    { SP_STREAM_KAER, SP_SUPPORT_BOTH, makeStream<CKaerStream>, makeFile<CKaerFile> },
    { SP_STREAM_VXOLD, SP_SUPPORT_NONE, makeStream<CVXOldStream>, makeFile<CVXOldFile> },
};

} // namespace

const SP_FORMAT_ROW* FormatRows(size_t* count)
{
    *count = sizeof(formats) / sizeof(formats[0]);
    return formats;
}

const SP_FORMAT_ROW* FindFormat(int32_t type)
{
    for (const SP_FORMAT_ROW& row : formats) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

int32_t GetSupportType(int32_t type)
{
    const SP_FORMAT_ROW* row = FindFormat(type);
    return row != nullptr ? row->support : SP_SUPPORT_NONE;
}

IStreamAnalzyer* CreateStreamAnalyzer(int32_t type)
{
    const SP_FORMAT_ROW* row = FindFormat(type);
    return row != nullptr && row->createStream != nullptr ? row->createStream() : nullptr;
}

IFileAnalzyer* CreateFileAnalyzer(int32_t type)
{
    const SP_FORMAT_ROW* row = FindFormat(type);
    return row != nullptr && row->createFile != nullptr ? row->createFile() : nullptr;
}

} // namespace StreamParser
} // namespace Orvik
