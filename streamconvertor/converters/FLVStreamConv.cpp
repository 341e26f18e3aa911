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
    // At 5500, 11000, 22000 or 44000 Hz the sound played at the FLV rates 0.23% fast: 8 s ahead in an hour.
    const int32_t rate = frame.sample_rate <= 5512 ? 5512
        : frame.sample_rate <= 11025               ? 11025
        : frame.sample_rate <= 22050               ? 22050
                                                   : 44100;
    return toPcm(frame, rate, out);
}

} // namespace StreamConvertor
} // namespace Orvik
