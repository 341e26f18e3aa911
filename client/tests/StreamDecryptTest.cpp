/*
 * Checks the decryption of framed pictures against keys, pictures and frames made independently by
 * the PictureSupport helpers. Most cases go through decrypt(), which takes a fresh StreamDecrypt
 * through Init, Decrypt and Close and hands back the count with the whole output buffer. The
 * remaining cases call DeriveKey, DecryptFrame or Close directly, to pin down what each needs to
 * have run before it and what it leaves behind.
 */
#include "client/StreamDecrypt.h"

#include <gtest/gtest.h>

#include "client/tests/PictureSupport.h"

using namespace PictureSupport;

namespace {

const QByteArray kPageKey = "4e1b0c9a-page-key";

// The count is what Decrypt returned, or -1 when Init already failed. The output is the whole
// buffer, not just the counted part, so that bytes written past the count or on a refusal show up.
struct Result {
    int count;
    QByteArray output;
};

Result decrypt(const QByteArray& frame, int outputSize, const QByteArray& pageKey = kPageKey)
{
    StreamDecrypt decrypt;
    // The buffer is filled with 0x5a beforehand, which lets the refusal test recognise an output
    // that was never written to.
    Result result{-1, QByteArray(outputSize, '\x5a')};
    if (decrypt.Init(pageKey.constData(), pageKey.size()) == 0) {
        result.count = decrypt.Decrypt(reinterpret_cast<const uint8_t*>(frame.constData()), frame.size(),
                                       reinterpret_cast<uint8_t*>(result.output.data()), outputSize);
    }
    decrypt.Close();
    return result;
}

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on, with byte 37 wrapping round to 6. As 7 is
// odd, values repeat only after 256 bytes, so the 16-byte blocks of the short payloads here all
// differ and a swapped block is noticed.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    return bytes;
}

TEST(StreamDecrypt, KeyIsDerivedFromThePageKey)
{
    // The lengths are passed along with the bytes, and the list covers a key outside ASCII and one
    // of 300 bytes.
    const QByteArray pageKeys[] = {"", "k", kPageKey, QByteArray("\xe5\x9b\xbe\xe7\x89\x87", 6), QByteArray(300, 'x')};
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const QByteArray& pageKey : pageKeys) {
        StreamDecrypt decrypt;
        ASSERT_EQ(decrypt.DeriveKey(pageKey.constData(), pageKey.size()), 0);
        const QByteArray key = decrypt.KeyText();
        EXPECT_EQ(key, derivedKey(pageKey)) << pageKey.toStdString();
        // The padding sign '=' is not in the alphabet, so a key text that carried it would fail
        // here.
        for (char c : key) {
            EXPECT_TRUE(alphabet.contains(c)) << c;
        }
        StreamDecrypt again;
        again.DeriveKey(pageKey.constData(), pageKey.size());
        EXPECT_EQ(again.KeyText(), key);
    }
    // The constructor argument takes part in the derivation: the same page key gives another key
    // text under "XY:" than under the default.
    StreamDecrypt other("XY:");
    other.DeriveKey(kPageKey.constData(), kPageKey.size());
    EXPECT_EQ(other.KeyText(), derivedKey(kPageKey, "XY:"));
    EXPECT_NE(other.KeyText(), derivedKey(kPageKey));
}

TEST(StreamDecrypt, CloudPictureComesOutAsTheJpeg)
{
    const QByteArray jpeg = testJpeg();
    ASSERT_GT(jpeg.size(), 2048) << "ffmpeg made no picture";
    // Only the first 1024 bytes of the picture are encrypted. The next line compares them from
    // byte 36 of the frame, so that a fixture left in the clear cannot make this test pass.
    const QByteArray stored = encryptedPicture(jpeg, kPageKey, 1024);
    ASSERT_NE(stored.mid(36, 1024), jpeg.left(1024)) << "the fixture is encrypted";

    // The output has the size of the whole frame and is larger than the picture, so the length
    // must be taken from the count.
    const Result plain = decrypt(stored, stored.size());
    ASSERT_EQ(plain.count, jpeg.size());
    EXPECT_EQ(plain.output.left(plain.count), jpeg);
    EXPECT_EQ(probe(plain.output.left(plain.count)), "mjpeg,320,240");

    // With a wrong key the count is still right and only the first 1024 bytes come out garbled;
    // the rest was stored in the clear and is merely copied.
    const Result wrongKey = decrypt(stored, stored.size(), "another key");
    EXPECT_EQ(wrongKey.count, jpeg.size()) << "a wrong key cannot be told from the bytes";
    EXPECT_NE(wrongKey.output.left(1024), jpeg.left(1024));
    EXPECT_EQ(wrongKey.output.mid(1024, jpeg.size() - 1024), jpeg.mid(1024));
}

// Each 16-byte block decrypts on its own (no chaining), the rest is copied.
TEST(StreamDecrypt, EncryptedBlocksDecryptOneByOne)
{
    // 100 bytes are six whole blocks (96 bytes) and 4 bytes over, which can never be encrypted.
    const QByteArray plain = pattern(100);
    const QByteArray key = derivedKey(kPageKey);
    const struct {
        const char* name;
        uint32_t encrypted;
    } cases[] = {{"two blocks", 32}, {"every whole block", 96}, {"none", 0}};
    for (const auto& c : cases) {
        // Blocks encrypted one at a time, so chaining on our side would show.
        QByteArray payload;
        // For 32 encrypted bytes this runs at 0 and 16, and the 68 bytes left are appended in the
        // clear below. For 0 it does not run at all.
        for (uint32_t at = 0; at < c.encrypted; at += 16) {
            payload += opensslEncrypt(key, plain.mid(at, 16));
        }
        payload += plain.mid(c.encrypted);
        const Region region{0, c.encrypted};
        const Result result = decrypt(vxavFrame(payload, &region), 100);
        EXPECT_EQ(result.count, 100) << c.name;
        EXPECT_EQ(result.output, plain) << c.name;
    }
    const Result unencrypted = decrypt(vxavFrame(plain, nullptr), 100);
    EXPECT_EQ(unencrypted.count, 100);
    EXPECT_EQ(unencrypted.output, plain) << "a frame without a region comes out as its payload";
}

// A refused frame or a short output leaves the output as it was.
TEST(StreamDecrypt, RefusesWhatItCannotDecryptWhole)
{
    const QByteArray payload = pattern(64);
    // Each region breaks one rule only: 40 is two and a half blocks, 80 is five whole blocks but
    // more than the 64 bytes of payload, and 16 + 32 would fit but does not start at 0.
    const Region oddLength{0, 40};
    const Region tooLong{0, 80};
    const Region offset{16, 32};
    const QByteArray good = vxavFrame(payload, nullptr);
    const struct {
        const char* name;
        QByteArray frame;
        int outputSize;
    } cases[] = {
        {"region not in whole blocks", vxavFrame(payload, &oddLength), 64},
        {"region longer than the payload", vxavFrame(payload, &tooLong), 64},
        {"region not at the payload's start", vxavFrame(payload, &offset), 64},
        {"output smaller than the payload", good, 63},
        {"no output", good, 0},
        {"frame cut short", good.left(good.size() - 1), 64},
        {"not a frame", pattern(200), 200},
        {"nothing", QByteArray(), 64},
    };
    for (const auto& c : cases) {
        const Result result = decrypt(c.frame, c.outputSize);
        EXPECT_EQ(result.count, -1) << c.name;
        EXPECT_EQ(result.output, QByteArray(c.outputSize, '\x5a')) << c.name;
    }

    // A valid frame is refused as well when neither Init nor DeriveKey has run.
    StreamDecrypt notStarted;
    uint8_t out[64];
    EXPECT_EQ(notStarted.Decrypt(reinterpret_cast<const uint8_t*>(good.constData()), good.size(), out, sizeof out), -1);
}

TEST(StreamDecrypt, WholeFrameKeepsItsHeaderAndTrailer)
{
    const QByteArray plain = pattern(50);
    const QByteArray key = derivedKey(kPageKey);
    const Region region{0, 48};
    const QByteArray encrypted = opensslEncrypt(key, plain.left(48)) + plain.mid(48);
    const QByteArray frame = vxavFrame(encrypted, &region);

    // DecryptFrame takes a frame that is already split, so the test fills in the split by hand.
    // The payload is found from the end: 8 trailer bytes follow its 50 bytes, so it starts 58
    // bytes before the end.
    FrameSplitInfo info{};
    info.frame = reinterpret_cast<const uint8_t*>(frame.constData());
    info.frameLength = frame.size();
    info.payload = info.frame + frame.size() - 8 - plain.size();
    info.payloadLength = plain.size();
    info.encryptKind = FRAMESPLIT_ENCRYPT_AES;
    info.encryptLength = 48;

    // DeriveKey without Init is enough here, as no frame has to be split.
    StreamDecrypt decrypt;
    ASSERT_EQ(decrypt.DeriveKey(kPageKey.constData(), kPageKey.size()), 0);
    QByteArray output(frame.size(), '\0');
    // The result counts the payload (50), though the whole frame is written. Its header still
    // names the 48-byte region while the payload is now clear. The output must therefore hold the
    // whole frame, and one byte less is refused.
    EXPECT_EQ(decrypt.DecryptFrame(info, reinterpret_cast<uint8_t*>(output.data()), output.size()), plain.size());
    EXPECT_EQ(output, vxavFrame(plain, &region));
    EXPECT_EQ(decrypt.DecryptFrame(info, reinterpret_cast<uint8_t*>(output.data()), output.size() - 1), -1);
}

// The splitter's start-ups are counted: closing an object that never
// started it, or closing twice, must not end another user's start-up.
TEST(StreamDecrypt, CloseUndoesOnlyItsOwnStartUp)
{
    // This start-up belongs to the test and stands for the other user.
    ASSERT_EQ(FrameSplit_Startup(), 0);
    {
        StreamDecrypt idle;
        idle.Close();
        StreamDecrypt used;
        ASSERT_EQ(used.Init(kPageKey.constData(), kPageKey.size()), 0);
        used.Close();
        used.Close();
        EXPECT_TRUE(used.KeyText().isEmpty()) << "the key goes with Close";
    }
    FrameSplitHandle parser = FrameSplit_Create(64);
    EXPECT_NE(parser, nullptr) << "the outside start-up still holds";
    FrameSplit_Close(parser);
    FrameSplit_Cleanup();
    // Null after the one matching clean-up shows that the count is back at zero, so the used
    // object did give back its own start-up.
    EXPECT_EQ(FrameSplit_Create(64), nullptr);
}

} // namespace
