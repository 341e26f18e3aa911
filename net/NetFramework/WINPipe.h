// The reactor's loop-back pipes: a connected pair of stream sockets whose
// read end the reactor watches, so that a byte written to the other end wakes
// the poll. Stateless; any thread.
#pragma once

namespace Orvik {
namespace NetFramework {

class CWINPipe {
public:
    // pair[0] the read end, pair[1] the write end; -1 in both on failure.
    static bool CreatePipe(int pair[2], bool nonBlocking);
    // Bytes moved; 0 when it would block or was interrupted; -1 on failure
    // (a closed peer included).
    static int Read(int handle, char* buf, int size);
    static int Write(int handle, const char* data, int length);
    static bool ClosePipe(int handle);
};

} // namespace NetFramework
} // namespace Orvik
