/*
 * Opens an AVI conversion: a sequential one ignores the path and starts the writer itself, any
 * other goes to the base class.
 */
#include "streamconvertor/converters/AVIStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

CAVIStreamConv::CAVIStreamConv(int convType)
    : CPackagedStreamConv(convType, StreamPackage::SG_PACKAGE_AVI, false)
{
}

int CAVIStreamConv::open(const char* path)
{
    if (!sequential()) {
        return CPackagedStreamConv::open(path);
    }
    // No writer means nothing to start, so opening fails.
    if (writer() == nullptr) {
        return -1;
    }
    StreamPackage::SG_START_PARAM start {};
    start.size = sizeof(start);
    start.sequentialOutput = 1;
    StreamPackage::SG_Start(writer(), &start);
    return 0;
}

} // namespace StreamConvertor
} // namespace Orvik
