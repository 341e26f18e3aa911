// Exported base of event handlers, and a small record of a timed log entry.
#pragma once

#include <cstdint>
#include <string>

#include "vistrand/Export.h"

// A handler that an event source calls; the need-release flag tells the
// source whether it owns the handler and releases it when done.
class VISTRAND_API VXEventHandler {
public:
    VXEventHandler();
    explicit VXEventHandler(bool needRelease);
    VXEventHandler(const VXEventHandler& other);
    VXEventHandler& operator=(const VXEventHandler& other);
    virtual ~VXEventHandler();

    // One event of the source; what type and data mean belongs to the source.
    virtual int HandleEvent(int type, void* data) = 0;
    // The source is done with the handler.
    virtual void HandleClose() = 0;

    bool IsNeedRelease() const;

private:
    bool m_needRelease;
};

// When and where a log entry was made. A plain value.
class VISTRAND_API CLogTime {
public:
    CLogTime();
    CLogTime(const CLogTime& other);
    CLogTime& operator=(const CLogTime& other);
    ~CLogTime();

    int32_t m_tick;
    uint8_t m_level;
    int32_t m_line;
    std::string m_text;
    int32_t m_elapsed;
};
