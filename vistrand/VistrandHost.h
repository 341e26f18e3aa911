// What a device host that loads the library uses to run the RTSP server the
// library carries. The library keeps its own component registry and its own
// reactor (the base library is linked in privately), so the host hands its
// components over here, creates the server ("StreamApp", class id "Local")
// from here and starts the reactor the server's sockets and timers live on.
#pragma once

#include "vistrand/Export.h"

namespace Orvik {
namespace Component {
class IFactoryUnknown;
class IUnknown;
} // namespace Component
} // namespace Orvik

class VISTRAND_API VistrandHost {
public:
    // Enters the host's factory in the library's registry under the
    // interface id and the factory's class id; false for a null argument.
    static bool registerFactory(const char* iid, Orvik::Component::IFactoryUnknown* factory);
    // Takes the factory's class id of that interface out of the registry again.
    static bool unregisterFactory(const char* iid, Orvik::Component::IFactoryUnknown* factory);
    // The server's component ("StreamApp", "Local", an IStreamApp) from the
    // library's registry, with one reference for the caller; null when it
    // cannot be made.
    static Orvik::Component::IUnknown* createServer();
    // Starts the library's reactor with that many threads: 0, or -1.
    static int startReactor(int threadCount);
};
