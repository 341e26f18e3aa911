// MD5 digest (RFC 1321). Not synchronised: one thread uses an object at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Orvik {
namespace Utils {

class CMd5 {
public:
    CMd5();
    ~CMd5();
    CMd5(const CMd5&) = delete;
    CMd5& operator=(const CMd5&) = delete;

    void init();
    // A null pointer or zero length is ignored; after final or hex the
    // object first starts a new digest.
    void update(const void* data, size_t len);
    // Finishes once (later calls give the same digest) and copies 16 bytes.
    void final(uint8_t* digest);
    // 32 lower-case hexadecimal characters, no terminator.
    void hex(char* hash);

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Utils
} // namespace Orvik
