/*
 * Ties the conversion to the WAV writer, with the packager's default allocation for its buffers.
 */
#include "streamconvertor/converters/WAVStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

CWAVStreamConv::CWAVStreamConv(int convType)
    : CPackagedStreamConv(convType, StreamPackage::SG_PACKAGE_WAV, false)
{
}

} // namespace StreamConvertor
} // namespace Orvik
