/*
 * Chooses the writer's package for the shared base class: ASF2 for type 8, ASF for any other.
 */
#include "streamconvertor/converters/ASFStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

CASFStreamConv::CASFStreamConv(int convType)
    : CPackagedStreamConv(
        convType, convType == 8 ? StreamPackage::SG_PACKAGE_ASF2 : StreamPackage::SG_PACKAGE_ASF, true)
{
}

} // namespace StreamConvertor
} // namespace Orvik
