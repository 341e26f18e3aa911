// A play port on any stream input. The first byte picks the shape of the
// rest: raw bytes as they come, or records that become VXAV frames around
// fuzzed payloads (kind, codec, sequence step, encrypted region), so that the
// splitter, the decoders, the decryption and the rendering under a zoomed
// view all see them. The port must take every block, hand each on unchanged
// to the stream-data callback and stop cleanly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/vxplay/VxPlay.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool holds)
{
    if (!holds) {
        abort();
    }
}

void putLe(Bytes& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

const uint8_t kKinds[] = {0xFD, 0xFC, 0xFE, 0xFB, 0xF0, 0xF1};
const uint8_t kCodecs[] = {1, 2, 5, 9, 12, 0};

// Record: kind/codec byte, sequence step, flags (bit 0: encrypted region),
// 16-bit payload length, payload.
Bytes framesOf(const uint8_t* data, size_t size)
{
    Bytes stream;
    uint32_t sequence = 0;
    uint16_t stamp = 0;
    for (size_t at = 0; at + 5 <= size;) {
        const uint8_t kind = kKinds[(data[at] & 0x0F) % sizeof kKinds];
        const uint8_t codec = kCodecs[(data[at] >> 4) % sizeof kCodecs];
        sequence += data[at + 1] % 3;
        const bool encrypted = (data[at + 2] & 1) != 0;
        size_t length = static_cast<size_t>(data[at + 3] | data[at + 4] << 8);
        at += 5;
        length = std::min(length, size - at);
        Bytes records;
        if (kind == 0xFD || kind == 0xFB) {
            records = {0x81, 0, codec, 25, 0x80, 0, 8, 6};
        }
        if (encrypted) {
            records.push_back(0x95);
            records.push_back(1);
            putLe(records, 0, 2);
            putLe(records, static_cast<uint32_t>(length / 16 * 16), 4);
        }
        const uint32_t total = static_cast<uint32_t>(24 + records.size() + length + 8);
        Bytes frame = {'V', 'X', 'A', 'V', kind, 0, 0, 0};
        putLe(frame, sequence, 4);
        putLe(frame, total, 4);
        putLe(frame, 0x6A2C5000u, 4);
        putLe(frame, stamp, 2);
        frame.push_back(static_cast<uint8_t>(records.size()));
        frame.push_back(0);
        frame.insert(frame.end(), records.begin(), records.end());
        frame.insert(frame.end(), data + at, data + at + length);
        frame.insert(frame.end(), {'v', 'x', 'a', 'v'});
        putLe(frame, total, 4);
        stream.insert(stream.end(), frame.begin(), frame.end());
        at += length;
        stamp = static_cast<uint16_t>(stamp + 40);
    }
    return stream;
}

struct Seen {
    Bytes data;
    std::atomic<int> blocks{0};
};

void onStreamData(long, const unsigned char* data, long length, long, long, void* user)
{
    auto* seen = static_cast<Seen*>(user);
    seen->data.insert(seen->data.end(), data, data + length);
    ++seen->blocks;
}

void onPicture(PLAY_HWND, long, const unsigned char*, int width, int height, int stride, void*)
{
    check(width == 64 && height == 48 && stride == 256);
}

int sinkHandle;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    // The decoders' complaints about damaged data are expected here.
    static const int quiet = (av_log_set_level(AV_LOG_QUIET), 0);
    (void)quiet;
    static const bool registered = PLAY_RegisterFrameSink(&sinkHandle, 64, 48, onPicture, nullptr) == 1;
    check(registered);
    const Bytes stream = (data[0] & 1) != 0 ? framesOf(data + 1, size - 1) : Bytes(data + 1, data + size);
    long port = -1;
    check(PLAY_GetFreePort(&port) == 1);
    Seen seen;
    check(PLAY_OpenStream(port, nullptr, 0, 4 * 1024 * 1024) == 1);
    check(PLAY_SetStreamDataCallBack(port, onStreamData, &seen) == 1);
    check(PLAY_SetDecryptKey(port, "0123456789abcdef", 16) == 1);
    check(PLAY_Scale(port, 1.0f + (data[0] >> 4) / 4.0f, 0) == 1);
    check(PLAY_Translate(port, 0.25f, -0.5f, 0) == 1);
    check(PLAY_Play(port, &sinkHandle) == 1);
    int blocks = 0;
    // Cut where the first byte says: a piece of 1 to 128 bytes, then the rest.
    const size_t cut = std::min<size_t>(stream.size(), 1 + (data[0] >> 1) % 128);
    for (const auto& piece : {std::make_pair(size_t{0}, cut), std::make_pair(cut, stream.size())}) {
        if (piece.second > piece.first) {
            check(PLAY_InputData(port, stream.data() + piece.first, piece.second - piece.first) ==
                  static_cast<int>(piece.second - piece.first));
            ++blocks;
        }
    }
    // A last byte that is no frame: once it is handed on, everything before
    // it was decoded.
    const unsigned char marker = 0;
    check(PLAY_InputData(port, &marker, 1) == 1);
    ++blocks;
    while (seen.blocks.load() < blocks) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    check(PLAY_Stop(port) == 1);
    check(PLAY_CloseStream(port) == 1);
    check(PLAY_ReleasePort(port) == 1);
    Bytes expected = stream;
    expected.push_back(marker);
    check(seen.data == expected);
    return 0;
}
