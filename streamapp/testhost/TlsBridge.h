// Joins the test host's TLS listener to the RTSP server: each handshaken
// connection becomes a plain socket pair whose one end the server takes as
// a handed-over connection, while a thread of the bridge moves the bytes
// between the TLS connection and the other end.
#pragma once

#include "streamapp/testhost/TestHost.h"

namespace Orvik {
namespace StreamApp {
class IStreamApp;
} // namespace StreamApp
namespace TestHost {

class CTlsBridge {
public:
    // From now on the host's TLS connections go to the server.
    static void serveWith(CTestHost& host, StreamApp::IStreamApp& app);
};

} // namespace TestHost
} // namespace Orvik
