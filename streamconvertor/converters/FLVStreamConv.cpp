#include "streamconvertor/converters/FLVStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

using StreamPackage::SG_FRAME_INFO;
using StreamParser::SP_FRAME_INFO;

CFLVStreamConv::CFLVStreamConv(int convType)
    : CPackagedStreamConv(
        convType, convType == 9 ? StreamPackage::SG_PACKAGE_FLV2 : StreamPackage::SG_PACKAGE_FLV, true)
{
}

bool CFLVStreamConv::mapAudio(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    const int32_t rate = frame.sample_rate <= 5500 ? 5500
        : frame.sample_rate <= 11000               ? 11000
        : frame.sample_rate <= 22000               ? 22000
                                                   : 44000;
    return toPcm(frame, rate, out);
}

} // namespace StreamConvertor
} // namespace Orvik
