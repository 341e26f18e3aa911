// The host's stream sources ("StreamSource"): class id
// "Local.MediaFileStream" for recordings and "Local.MediaRealStream" for
// live channels. Slots a stream does not provide set the last error to "not
// supported" and answer false; factory slots they do not provide give null.
#pragma once

#include <cstdint>

#include <json/value.h>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"
#include "base/Infra3/Time.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace Stream {

class IStreamSource : public Component::IUnknown {
public:
    // Called with each packet on the stream's thread; an invalid packet marks the end.
    typedef Infra::TFunction1<void, const CMediaFrame&> FrameProc;

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStreamSource* reservedSlot2();
        virtual IStreamSource* reservedSlot3();
        // Slot 4: a recording by {"Channel", "VideoStream", "StartTime", "EndTime", "Count"}.
        virtual IStreamSource* createFileStream(const Json::Value& options, const char* protocol);
        // Slot 5: a recording by file name.
        virtual IStreamSource* createFileStreamByName(const char* fileName, const char* protocol);
        virtual IStreamSource* reservedSlot6();
        virtual IStreamSource* reservedSlot7();
        // Slot 8: a live stream of a channel and stream index.
        virtual IStreamSource* createRealStream(int channel, int stream, const char* protocol);
    };
    static const char* iid() { return "StreamSource"; }

    // Slot 5: the first start begins delivery.
    virtual bool start(const FrameProc& proc);
    // Slot 6: returns once proc is not running any more.
    virtual bool stop(const FrameProc& proc);
    virtual bool pause();
    virtual bool resume();
    virtual bool setSpeed(float speed);
    // Slot 10: seconds from the start (origin 0) or before the end (origin 2).
    virtual bool seek(int64_t position, int origin);
    virtual bool seekByTime(const Infra::CTime& time);
    virtual bool stepFrame(int first, int second);
    virtual bool getCurrentTime(Infra::CTime& time);
    virtual bool getSpeed(float& speed);
    virtual bool getLastError(int& error);
    virtual bool setOptions(const Json::Value& options);
    virtual bool seekBySeconds(double seconds, int flag);
    // Slot 18: only frames of that time range are delivered.
    virtual bool setLimit(const Infra::CTime& start, const Infra::CTime& end);
    virtual bool reservedSlot19();
    // Slot 20: 1 once the last packet of the recording was delivered.
    virtual bool getPacketType(int& status);
    // Slot 21: {"AudioEnable", "Audio": {"Channels", "Compression", "Frequency"}}.
    virtual bool getEncodeFormat(Json::Value& format);
    virtual bool reservedSlot22();
    virtual bool reservedSlot23();
    // Slot 24: the next video frame is a key frame.
    virtual bool requestIFrame();
};

} // namespace Stream
} // namespace Orvik
