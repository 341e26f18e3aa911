// The program's own windows of a login cycle: the login dialog and the
// main window. GUI thread only.
#pragma once

#include "client/ClientHost.h"

class QClientWindows : public ILoginCycleWindows {
public:
    QDialog* CreateLoginDialog(QLocalData* localData, QRuntimeData* runtime) override;
    QWidget* CreateMainFrame(QLocalData* localData, QRuntimeData* runtime) override;
};
