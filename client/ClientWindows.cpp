/*
 * Allocates a new window on every call and keeps no pointer to it, so deletion is left to others.
 */
#include "client/ClientWindows.h"

#include "client/LoginDialog.h"
#include "client/MainFrame.h"

QDialog* QClientWindows::CreateLoginDialog(QLocalData* localData, QRuntimeData* runtime)
{
    return new QLoginDialog(localData, runtime);
}

QWidget* QClientWindows::CreateMainFrame(QLocalData* localData, QRuntimeData* runtime)
{
    return new QMainFrame(localData, runtime);
}
