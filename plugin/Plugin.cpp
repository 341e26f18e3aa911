// What the browser reads of the library: its one class and the type it serves.
#include "platform/npapi/QtNPFactory.h"
#include "plugin/npScope.h"

QTNPFACTORY_BEGIN("Trivial Qt-based Plugin", "A Qt-based LiveConnected plug-in that does nothing")
QTNPCLASS(npScope)
QTNPFACTORY_END()

QTNP_REGISTRATION("npmedia/plugin", "dll", "npmedia", "TarVelle video plugin")
