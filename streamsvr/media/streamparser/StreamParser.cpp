/*
 * Holds the fallbacks and the factory behind the per-track converters. Apart from the silent
 * Reset, an operation that a subclass leaves alone logs an error, and those with a status answer
 * 1, neither output ready nor consumed, so it reads as a failure. New chooses the decoder or
 * encoder family by source alone and hands the destination on. createPtr wraps the result, null
 * included, in a counted holder whose last copy deletes it.
 */
#include "streamsvr/media/streamparser/StreamParser.h"

#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDec.h"
#include "streamsvr/media/streamparser/StreamEnc.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

const char* packetTypeName(int type)
{
    // The position is the type code, so the order is fixed: 7 gives "Frame Auto", while 0, -1 and
    // 9 fall back to entry 0.
    static const char* const names[] = { "Unknown",   "RTP",           "TS",         "PS",         "Private",
                                         "Raw Frame", "Private Frame", "Frame Auto", "Ts Over Rtp" };
    return type >= 1 && type <= 8 ? names[type] : names[0];
}

void CStreamParser::Print(CStreamParser& parser)
{
    parser.PrintInfo();
}

int CStreamParser::Input(CMediaFrame&)
{
    STREAMSVR_LOG(this, Error, "InputFrame Unsup!\n");
    return 1;
}

CMediaFrame CStreamParser::Output()
{
    STREAMSVR_LOG(this, Error, "OutputFrame Unsup!\n");
    return CMediaFrame();
}

void CStreamParser::Reset()
{
}

int CStreamParser::SetParam(RtpDecodeParam&)
{
    STREAMSVR_LOG(this, Error, "SetParam Unsup!\n");
    return 1;
}

int CStreamParser::SetParam(PsPackParam&)
{
    STREAMSVR_LOG(this, Error, "SetParam Unsup!\n");
    return 1;
}

int CStreamParser::SetParam(TsPackParam&)
{
    STREAMSVR_LOG(this, Error, "SetParam Unsup!\n");
    return 1;
}

int CStreamParser::SetParam(RtpPackParam&)
{
    STREAMSVR_LOG(this, Error, "SetParam Unsup!\n");
    return 1;
}

int CStreamParser::SetParam(InterleaveParam&)
{
    STREAMSVR_LOG(this, Error, "SetParam Unsup!\n");
    return 1;
}

int CStreamParser::GetParam(RtpPackParam&)
{
    STREAMSVR_LOG(this, Error, "GetParam Unsup!\n");
    return 1;
}

int CStreamParser::GetStatis(float&, float&)
{
    STREAMSVR_LOG(this, Error, "GetStatis Unsup!\n");
    return 1;
}

void CStreamParser::PrintInfo()
{
    STREAMSVR_LOG(this, Error, "PrintInfo Unsup!\n");
}

CStreamParser* CStreamParser::New(int src, int dst)
{
    switch (src) {
    case packetTypeRtp:
    case packetTypeTs:
        return CStreamDec::New(src, dst);
    case packetTypeFrameAuto:
        return CStreamEnc::New(src, dst);
    default:
        STREAMSVR_LOG(nullptr, Error, "CStreamParser::Create dst_type[%d] unsupported!\n", dst);
        return nullptr;
    }
}

// The count is allocated for a null parser too, so copying and dropping need no null test.
CStreamParserPtr::CStreamParserPtr(CStreamParser* parser) : m_parser(parser), m_count(new int(1))
{
}

CStreamParserPtr::CStreamParserPtr(const CStreamParserPtr& other) : m_parser(other.m_parser), m_count(other.m_count)
{
    ++*m_count;
}

CStreamParserPtr& CStreamParserPtr::operator=(const CStreamParserPtr& other)
{
    // Equal counts mean both already share one parser, self-assignment included, and nothing has
    // to change.
    if (m_count != other.m_count) {
        ++*other.m_count;
        drop();
        m_parser = other.m_parser;
        m_count = other.m_count;
    }
    return *this;
}

CStreamParserPtr::~CStreamParserPtr()
{
    drop();
}

void CStreamParserPtr::drop()
{
    if (--*m_count == 0) {
        delete m_parser;
        delete m_count;
    }
}

CStreamParserPtr createPtr(int src, int dst)
{
    // The holder is empty for an unsupported pair: test get() before using the arrow.
    return CStreamParserPtr(CStreamParser::New(src, dst));
}

} // namespace StreamSvr
} // namespace Orvik
