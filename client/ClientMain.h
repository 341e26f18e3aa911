// Start-up of the client program: one instance per user, translations and
// font, settings, then login cycles until a page asks for no other.
#pragma once

// How long a start with the argument "restart" waits for the running
// instance to end before it serves the user in its place; after that it ends.
const int kRestartWaitMs = 10000;

// Returns 0, also when another instance already serves the user.
int clientMain(int argc, char** argv, int restartWaitMs = kRestartWaitMs);
