// Start-up of the client program: one instance per user, translations and
// font, settings, then login cycles until a page asks for no other.
#pragma once

// Returns 0, also when another instance already serves the user. With the
// first argument "restart" a start runs beside another instance.
int clientMain(int argc, char** argv);
