#include <QByteArray>
#include <QtGlobal>

#include "client/ClientMain.h"

int main(int argc, char** argv)
{
    // The cell decorations are top-level windows placed in global
    // coordinates, which only X11 allows (XWayland under Wayland).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    return clientMain(argc, argv);
}
