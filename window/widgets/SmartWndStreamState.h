// The stream state of a video cell, set by the window manager and shown by
// the cell and its decorations; it travels through queued signals.
#pragma once

#include <QMetaType>

namespace SWM {

enum SmartWnd_Stream_State {
    StreamRequesting = 0,
    StreamPlaying = 1,
    StreamFailed = 2,
    // Never set by the manager; the decorations show it as playing.
    StreamShownPlaying = 3,
    StreamOpFailed = 4,
    StreamIdle = 5,
    StreamFileFailed = 6,
    StreamKeyMismatch = 7,
};

// A free cell may take a new stream: idle, failed or refused by its key.
bool isFreeStreamState(SmartWnd_Stream_State state);

// Registers the type under its qualified name, which is how queued
// signals name it; safe to call again. Answers the type's id.
int registerStreamStateType();

} // namespace SWM

Q_DECLARE_METATYPE(SWM::SmartWnd_Stream_State)
