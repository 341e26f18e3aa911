// Bare SVAC byte streams, cut as H.264 ones are.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/es/SvacESParser.h"
#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

// As H.264, with SVAC's NAL unit types (slices 1 to 4) and headers.
class CRawSvacStream : public CRawH264Stream {
public:
    int32_t GetStreamType() override { return SP_STREAM_RAW_SVAC; }

protected:
    int nalType(uint8_t header) const override { return SvacNalType(header); }
    bool isSlice(int type) const override { return type >= 1 && type <= 4; }
    int encodeType() const override { return SP_VIDEO_SVAC; }
    int parseSps(const uint8_t* data, int32_t length, ES_SEQ_INFO* info) override
    {
        return m_svac.ParseSps(data, length, info);
    }
    int parseSlice(const uint8_t* data, int32_t length, ES_SLICE_INFO* info) override
    {
        return m_svac.ParseSliceHeader(data, length, info);
    }

private:
    CSvacESParser m_svac;
};

// Files of the format are its stream written to disk.
using CRawSvacFile = CBlockFile<CRawSvacStream>;

} // namespace StreamParser
} // namespace Orvik
