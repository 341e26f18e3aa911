/*
 * Each record type returns a fixed type constant and a copy of its own address, playlist or path.
 */
#include "window/videowindowmanager/Camera.h"

std::string CRTSPCamera::getUrl()
{
    return url;
}

int32_t CRTSPCamera::getType()
{
    return TYPE_RTSP_RT;
}

std::string CCloudCamera::getUrl()
{
    return m3u8Url;
}

int32_t CCloudCamera::getType()
{
    return TYPE_CLOUD;
}

std::string CFileCamera::getUrl()
{
    return filePath;
}

int32_t CFileCamera::getType()
{
    return TYPE_FILE;
}
