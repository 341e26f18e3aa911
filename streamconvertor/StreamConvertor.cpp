/*
 * Sets up the converter module for the process: creates the three component factories, gives four
 * error codes their texts, and hands the key-check constant to the one shared conversion manager.
 */
#include "base/Infra3/Error.h"
#include "streamconvertor/FileToFileImpl.h"
#include "streamconvertor/StreamConvManager.h"
#include "streamconvertor/StreamToFileImpl.h"
#include "streamconvertor/StreamToStreamImpl.h"

namespace Orvik {
namespace StreamConvertor {

void initStreamConvertor()
{
    // Registered at the first call, unregistered at process exit.
    static CStreamToStream::CFactory streamToStream;
    static CStreamToFile::CFactory streamToFile;
    static CFileToFile::CFactory fileToFile;
    // Unlike the static factories above, which are constructed once, these lines run on every call
    // and set the same texts again.
    Infra::setErrorText(streamConvertErrorHandle, "Can\u2019t Create Handle, seriously");
    Infra::setErrorText(streamConvertErrorOpenFile, "Can\u2019t Open File, seriously");
    Infra::setErrorText(streamConvertErrorParam, "Input Param Error, normal");
    Infra::setErrorText(streamConvertErrorPacket, "Can\u2019t Get Packet, skip");
}

bool setStreamKeyCheck(const char* constant, unsigned int length)
{
    return CStreamConvManager::instance()->setKeyCheckConstant(reinterpret_cast<const uint8_t*>(constant), length);
}

} // namespace StreamConvertor
} // namespace Orvik
