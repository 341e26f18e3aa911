// MD5 digest (RFC 1321). Not synchronised: one thread uses an object at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Orvik {
namespace Utils {

// The MD5 steps over a plain context that the caller owns, for callers that
// keep the digest state in a record of their own.
struct Md5Context {
    uint32_t state[4];
    // Bytes digested so far, low word first.
    uint32_t count[2];
    uint8_t block[64];
};

void md5Start(Md5Context& context);
// Digests whole 64-byte blocks and keeps the rest in the context.
void md5Add(Md5Context& context, const uint8_t* data, size_t len);
// Pads, adds the length and writes the 16-byte digest; the context is spent.
void md5Finish(Md5Context& context, uint8_t* digest);
// The compression step over one 64-byte block.
void md5Transform(uint32_t state[4], const uint8_t* block);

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
