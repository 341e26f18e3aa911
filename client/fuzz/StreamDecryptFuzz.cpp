// Picture decryption on any downloaded bytes and any page key. The first
// byte is the key's length, the next two pick the output's room; the key
// and the download follow. What comes out is the payload of the first frame
// the splitter accepts, its encrypted blocks decrypted: encrypted again it
// gives the frame's bytes back. Nothing is written past the output or on a
// failure, and the picture server's own call agrees.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include <QByteArray>

#include "client/CryptoServer.h"
#include "client/StreamDecrypt.h"
#include "platform/framesplit/FrameSplit.h"

namespace {

// What failed goes to the log before the abort.
#define check(holds) \
    do { \
        if (!(holds)) { \
            std::fprintf(stderr, "failed: %s\n", #holds); \
            abort(); \
        } \
    } while (false)

QByteArray encrypt(const QByteArray& key, const uint8_t* plain, uint32_t length)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> aes(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(static_cast<int>(length) + 16, '\0');
    int written = 0;
    int last = 0;
    check(aes != nullptr &&
          EVP_EncryptInit_ex(aes.get(), EVP_aes_128_ecb(), nullptr,
                             reinterpret_cast<const unsigned char*>(key.constData()), nullptr) == 1 &&
          EVP_CIPHER_CTX_set_padding(aes.get(), 0) == 1 &&
          EVP_EncryptUpdate(aes.get(), reinterpret_cast<unsigned char*>(out.data()), &written, plain,
                            static_cast<int>(length)) == 1 &&
          EVP_EncryptFinal_ex(aes.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) == 1);
    out.resize(written + last);
    return out;
}

// The first frame the splitter accepts in the data, copied out.
bool firstFrame(const uint8_t* data, uint32_t length, FrameSplitInfo& info, QByteArray& payload, QByteArray& frame)
{
    // A buffer as large as the decryption's own: a smaller one skips a
    // frame whose length it cannot hold, where this one waits for its bytes.
    FrameSplitHandle parser = FrameSplit_Create(StreamDecrypt::kMaxPicture);
    check(parser != nullptr);
    bool found = FrameSplit_Input(parser, data, length) == 0 && FrameSplit_NextFrame(parser, &info) == 0;
    if (found) {
        payload = QByteArray(reinterpret_cast<const char*>(info.payload), static_cast<int>(info.payloadLength));
        frame = QByteArray(reinterpret_cast<const char*>(info.frame), static_cast<int>(info.frameLength));
    }
    FrameSplit_Close(parser);
    return found;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    check(FrameSplit_Startup() == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const size_t keyLength = std::min<size_t>(data[0], size - 3);
    const int room = data[1] | data[2] << 8;
    const QByteArray key(reinterpret_cast<const char*>(data + 3), static_cast<int>(keyLength));
    const uint8_t* download = data + 3 + keyLength;
    const int length = static_cast<int>(size - 3 - keyLength);

    FrameSplitInfo info;
    QByteArray payload;
    QByteArray frame;
    const bool framed = firstFrame(download, static_cast<uint32_t>(length), info, payload, frame);

    StreamDecrypt decrypt;
    check(decrypt.Init(key.constData(), key.size()) == 0);
    const QByteArray aesKey = decrypt.KeyText();
    check(aesKey.size() == 16);
    // Exactly the room asked for, so that a write past it shows.
    const std::vector<uint8_t> pattern(static_cast<size_t>(room), 0xA5);
    std::unique_ptr<uint8_t[]> output(new uint8_t[room > 0 ? room : 1]);
    if (!pattern.empty()) {
        std::memcpy(output.get(), pattern.data(), pattern.size());
    }
    const int count = decrypt.Decrypt(download, length, output.get(), room);
    decrypt.Close();

    if (count < 0) {
        check(count == -1);
        check(pattern.empty() || std::memcmp(output.get(), pattern.data(), pattern.size()) == 0);
        // Only a frame too large for the room, or none, fails.
        check(!framed || static_cast<uint32_t>(room) < info.payloadLength);
    } else {
        check(framed && count == payload.size() && count <= room);
        const uint32_t encrypted = info.encryptKind == FRAMESPLIT_ENCRYPT_AES ? info.encryptLength : 0;
        check(encrypted <= static_cast<uint32_t>(count) && encrypted % 16 == 0);
        check(std::memcmp(output.get() + encrypted, payload.constData() + encrypted, count - encrypted) == 0);
        check(encrypt(aesKey, output.get(), encrypted) == payload.left(static_cast<int>(encrypted)));
    }

    if (framed) {
        // The whole frame, decrypted in place; the bytes around the
        // payload stay as they were.
        StreamDecrypt whole;
        check(whole.Init(key.constData(), key.size()) == 0);
        FrameSplitInfo copied = info;
        copied.frame = reinterpret_cast<const uint8_t*>(frame.constData());
        copied.payload = copied.frame + (info.payload - info.frame);
        std::vector<uint8_t> out(frame.size());
        const int frameCount = whole.DecryptFrame(copied, out.data(), static_cast<int>(out.size()));
        whole.Close();
        check(frameCount == payload.size());
        const size_t at = static_cast<size_t>(info.payload - info.frame);
        const uint32_t encrypted = info.encryptKind == FRAMESPLIT_ENCRYPT_AES ? info.encryptLength : 0;
        check(std::memcmp(out.data(), frame.constData(), at) == 0);
        check(std::memcmp(out.data() + at + encrypted, frame.constData() + at + encrypted,
                          frame.size() - at - encrypted) == 0);
        if (count >= 0) {
            check(std::memcmp(out.data() + at, output.get(), encrypted) == 0);
        }
    }

    // The server's call: a whole download always has room for its payload.
    static CryptoServer server;
    QByteArray picture;
    const QByteArray bytes(reinterpret_cast<const char*>(download), length);
    const int served = server.DecryptPicture(key, bytes, picture);
    check(served == (framed ? payload.size() : -1));
    check(picture.size() == (served > 0 ? served : 0));
    if (count >= 0 && served > 0) {
        check(std::memcmp(picture.constData(), output.get(), count) == 0);
    }
    return 0;
}
