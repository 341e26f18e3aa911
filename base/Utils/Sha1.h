// SHA-1 digests (FIPS 180-1) for the client program; the signalling layer
// hashes its password digests with it.
#pragma once

#include <cstddef>

namespace Orvik {
namespace Utils {

// One thread at a time per object.
class CSha1 {
public:
    enum { Sha1HashSize = 20, Sha1HexLength = 40 };

    CSha1();
    ~CSha1();
    CSha1(const CSha1&) = delete;
    CSha1& operator=(const CSha1&) = delete;

    // After final or hex the next update starts a new message.
    void update(const void* data, size_t length);
    void final(unsigned char* hash, size_t length);
    // Lower-case digits; a terminating zero follows only when length > 40.
    void hex(char* str, size_t length);

    // Opaque outside the unit.
    struct Context;

private:
    Context* m_context;
};

} // namespace Utils
} // namespace Orvik
