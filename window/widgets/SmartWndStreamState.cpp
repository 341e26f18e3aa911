/*
 * Classifies stream states as free or not, and registers their type with Qt.
 */
#include "window/widgets/SmartWndStreamState.h"

namespace SWM {

bool isFreeStreamState(SmartWnd_Stream_State state)
{
    return state == StreamIdle || state == StreamFailed || state == StreamKeyMismatch;
}

int registerStreamStateType()
{
    // Queued string-based connections look the type up by this exact name.
    return qRegisterMetaType<SmartWnd_Stream_State>("SWM::SmartWnd_Stream_State");
}

} // namespace SWM
