// The single-instance check alone, for the tests that start many copies at
// once: an instance that serves the user runs until it is killed; a later
// start ends at once.
#include "client/SingleApplication.h"

int main(int argc, char** argv)
{
    SingleApplication application(argc, argv);
    return application.isRunning() ? 0 : SingleApplication::exec();
}
