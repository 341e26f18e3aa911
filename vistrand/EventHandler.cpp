/*
 * Gives the handler base and the log record their special members; a default handler has the
 * need-release flag off, and the flag changes afterwards only through assignment, as no setter
 * exists.
 */
#include "vistrand/EventHandler.h"

VXEventHandler::VXEventHandler() : m_needRelease(false) {}

VXEventHandler::VXEventHandler(bool needRelease) : m_needRelease(needRelease) {}

VXEventHandler::VXEventHandler(const VXEventHandler& other) = default;

VXEventHandler& VXEventHandler::operator=(const VXEventHandler& other) = default;

VXEventHandler::~VXEventHandler() = default;

bool VXEventHandler::IsNeedRelease() const
{
    return m_needRelease;
}

CLogTime::CLogTime() : m_tick(0), m_level(0), m_line(0), m_elapsed(0) {}

CLogTime::CLogTime(const CLogTime& other) = default;

CLogTime& CLogTime::operator=(const CLogTime& other) = default;

CLogTime::~CLogTime() = default;
