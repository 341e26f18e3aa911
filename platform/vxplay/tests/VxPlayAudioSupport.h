// What the sound and capture tests share: a PulseAudio daemon of their own
// (a null sink "out", a pipe source "mic") in a private folder, audio clips
// made by ffmpeg cut into VXAV audio frames, ffmpeg's decode as the oracle,
// and the alignment of a recording with it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/TempDir.h"
#include "platform/vxplay/tests/VxPlayTestSupport.h"

namespace Orvik {
namespace VxPlay {
namespace Test {

using Samples = std::vector<int16_t>;

inline Samples samplesOf(const std::string& bytes)
{
    Samples samples(bytes.size() / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    }
    return samples;
}

// The daemon, stopped by its id with the object; PULSE_SERVER points at it
// while it lives.
class CPulseServer {
public:
    CPulseServer() : m_dir("vxplay-pulse")
    {
        const std::string& dir = m_dir.root();
        m_socket = dir + "/native";
        m_daemon = std::make_unique<StreamSvr::Rig::CChildProcess>(
            std::vector<std::string>{"/usr/bin/env", "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir,
                                     "XDG_CONFIG_HOME=" + dir, "/usr/bin/pulseaudio", "--daemonize=no",
                                     "--exit-idle-time=-1", "-n", "--disable-shm=yes",
                                     "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + m_socket,
                                     "-L", "module-null-sink sink_name=out",
                                     "-L", "module-pipe-source source_name=mic file=" + dir +
                                               "/mic.fifo format=s16le rate=8000 channels=1",
                                     "-L", "module-pipe-source source_name=mic16 file=" + dir +
                                               "/mic16.fifo format=s16le rate=16000 channels=1"},
            dir + "/pulse.out", dir + "/pulse.err");
        setenv("PULSE_SERVER", ("unix:" + m_socket).c_str(), 1);
        m_ready = Orvik::Test::eventually([&] { return pactl("info").find("Server Name") != std::string::npos; },
                                          60000);
    }
    ~CPulseServer() { unsetenv("PULSE_SERVER"); }
    CPulseServer(const CPulseServer&) = delete;
    CPulseServer& operator=(const CPulseServer&) = delete;

    bool ready() const { return m_ready; }
    std::string log() const { return Orvik::Test::readFile(m_dir.path("pulse.err")); }
    std::string path(const std::string& name) const { return m_dir.path(name); }
    std::string pactl(const std::string& args) const
    {
        return Orvik::Test::commandOutput("PULSE_SERVER=unix:" + m_socket + " pactl " + args + " 2>&1");
    }
    std::string server() const { return "unix:" + m_socket; }

private:
    Orvik::Test::CTempDir m_dir;
    std::string m_socket;
    std::unique_ptr<StreamSvr::Rig::CChildProcess> m_daemon;
    bool m_ready = false;
};

// Writes the bytes into a pipe source's fifo on a thread of its own.
class CPipeWriter {
public:
    CPipeWriter(const std::string& fifo, const Bytes& bytes) : m_bytes(bytes)
    {
        m_pipe = open(fifo.c_str(), O_WRONLY);
        EXPECT_GE(m_pipe, 0) << fifo;
        m_thread = std::thread([this] {
            for (size_t at = 0; m_pipe >= 0 && at < m_bytes.size();) {
                const ssize_t written = write(m_pipe, m_bytes.data() + at, m_bytes.size() - at);
                if (written <= 0) {
                    break;
                }
                at += static_cast<size_t>(written);
            }
        });
    }
    ~CPipeWriter() { join(); }
    void join()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_pipe >= 0) {
            close(m_pipe);
            m_pipe = -1;
        }
    }

private:
    Bytes m_bytes;
    int m_pipe = -1;
    std::thread m_thread;
};

// What the null sink plays, recorded by parecord from its monitor as mono
// 16-bit samples at kRecordRate.
constexpr int kRecordRate = 44100;

class CSinkRecording {
public:
    CSinkRecording(const CPulseServer& server, const std::string& name) : m_path(server.path(name))
    {
        m_recorder = std::make_unique<StreamSvr::Rig::CChildProcess>(
            std::vector<std::string>{"/usr/bin/env", "PULSE_SERVER=" + server.server(), "/usr/bin/parecord",
                                     "--device=out.monitor", "--raw", "--format=s16le",
                                     "--rate=" + std::to_string(kRecordRate), "--channels=1", "--latency-msec=20",
                                     m_path},
            m_path + ".out", m_path + ".err");
        // Recording once the monitor has its reader.
        m_ready = Orvik::Test::eventually([&] { return !server.pactl("list short source-outputs").empty(); },
                                          60000);
    }
    bool ready() const { return m_ready; }
    size_t samples() const
    {
        const long long size = Orvik::Test::fileSize(m_path);
        return size > 0 ? static_cast<size_t>(size) / 2 : 0;
    }
    // Waits until this many samples are recorded (the recorder runs on the server's clock).
    bool waitFor(size_t count) const
    {
        return Orvik::Test::eventually([&] { return samples() >= count; }, 120000);
    }
    Samples read() const { return samplesOf(Orvik::Test::readFile(m_path)); }
    void stop() { m_recorder.reset(); }

private:
    std::string m_path;
    std::unique_ptr<StreamSvr::Rig::CChildProcess> m_recorder;
    bool m_ready = false;
};

struct AudioCodec {
    const char* name;
    std::string encoder; // ffmpeg output options of the elementary stream
    const char* extension;
    uint8_t code;     // VXAV audio codec code
    int rate;
    uint8_t rateCode; // VXAV sample-rate code
    int frameBytes;   // fixed frame size of the raw formats; 0 for ADTS
};

inline const std::vector<AudioCodec>& audioCodecs()
{
    static const std::vector<AudioCodec> codecs = {
        {"pcma", "-ar 8000 -ac 1 -f alaw", "alaw", StreamSvr::vxavAudioG711A, 8000, StreamSvr::vxavRate8000, 320},
        {"pcmu", "-ar 8000 -ac 1 -f mulaw", "ulaw", StreamSvr::vxavAudioG711U, 8000, StreamSvr::vxavRate8000, 320},
        {"pcm", "-ar 8000 -ac 1 -f s16le", "s16le", StreamSvr::vxavAudioPcm16, 8000, StreamSvr::vxavRate8000, 640},
        {"aac16k", "-ar 16000 -ac 1 -c:a aac -b:a 64k -f adts", "aac", StreamSvr::vxavAudioAac, 16000,
         StreamSvr::vxavRate16000, 0},
        {"aac48k", "-ar 48000 -ac 1 -c:a aac -b:a 128k -f adts", "aac", StreamSvr::vxavAudioAac, 48000,
         StreamSvr::vxavRate48000, 0},
    };
    return codecs;
}

// A sweep with a swell: no two stretches alike, so alignment has one answer.
inline std::string audioClip(const AudioCodec& codec, int seconds)
{
    return StreamSvr::Rig::clip("-f lavfi -i \"aevalsrc=(0.25+0.15*sin(2*PI*0.7*t))*sin(2*PI*(200+250*t)*t):s=48000:d=" +
                                    std::to_string(seconds) + "\" " + codec.encoder,
                                codec.extension);
}

// The input options that make ffmpeg read the raw clip.
inline std::string ffmpegInput(const AudioCodec& codec, const std::string& clip)
{
    std::string format;
    if (codec.frameBytes != 0) {
        format = std::string("-f ") + (codec.code == StreamSvr::vxavAudioPcm16 ? "s16le"
                                       : codec.code == StreamSvr::vxavAudioG711A ? "alaw"
                                                                                  : "mulaw") +
                 " -ar 8000 -ac 1 ";
    }
    return format + "-i '" + clip + "'";
}

// ffmpeg's decode of the clip as mono samples at this rate.
inline Samples ffmpegDecode(const AudioCodec& codec, const std::string& clip, int rate)
{
    return samplesOf(Orvik::Test::commandOutput("ffmpeg -v error " + ffmpegInput(codec, clip) + " -ac 1 -ar " +
                                                std::to_string(rate) + " -f s16le -"));
}

// The clip's frames: fixed pieces of the raw formats, ADTS frames of AAC.
inline std::vector<Bytes> audioFrames(const AudioCodec& codec, const std::string& clip)
{
    const std::string data = Orvik::Test::readFile(clip);
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at < data.size()) {
        size_t length = static_cast<size_t>(codec.frameBytes);
        if (length == 0) {
            const auto* header = reinterpret_cast<const uint8_t*>(data.data() + at);
            if (data.size() - at < 7 || header[0] != 0xFF || (header[1] & 0xF0) != 0xF0) {
                ADD_FAILURE() << "not an ADTS frame at " << at;
                break;
            }
            length = static_cast<size_t>((header[3] & 3) << 11 | header[4] << 3 | header[5] >> 5);
        }
        length = std::min(length, data.size() - at);
        frames.emplace_back(data.begin() + static_cast<ptrdiff_t>(at),
                            data.begin() + static_cast<ptrdiff_t>(at + length));
        at += length;
    }
    return frames;
}

// The frames as VXAV audio frames, numbered on from firstSequence.
inline Bytes wrapAudio(const AudioCodec& codec, const std::vector<Bytes>& frames, uint32_t firstSequence = 0)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType('A');
    builder.setEncodeType(codec.code);
    builder.setAudioFormat(1, codec.rateCode);
    Bytes stream;
    for (size_t i = 0; i < frames.size(); ++i) {
        builder.setSequence(firstSequence + static_cast<uint32_t>(i));
        builder.setTimestamp(static_cast<uint16_t>(i * 40));
        builder.setTime(kClipTime);
        uint32_t offset = 0;
        Bytes frame(builder.expand_len(static_cast<uint32_t>(frames[i].size()), offset));
        std::memcpy(frame.data() + offset, frames[i].data(), frames[i].size());
        builder.build(frame.data());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

inline double energy(const Samples& x, size_t from, size_t count)
{
    double sum = 0.0;
    for (size_t i = from; i < from + count && i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return sum;
}

// Where the reference begins in the recording: the first loud stretch gives
// a coarse place, cross-correlation over a short window the exact one
// (negative when the recording began after the first samples);
// kNoAlignment when the recording holds nothing loud.
constexpr long kNoAlignment = -1000000000L;

inline long alignment(const Samples& recording, const Samples& reference)
{
    auto onset = [](const Samples& x) -> long {
        for (size_t i = 0; i < x.size(); ++i) {
            if (std::abs(x[i]) > 1500) {
                return static_cast<long>(i);
            }
        }
        return -1;
    };
    const long recorded = onset(recording);
    const long expected = onset(reference);
    if (recorded < 0 || expected < 0) {
        return kNoAlignment;
    }
    const long window = kRecordRate / 2;
    const long reach = kRecordRate / 10;
    const long from = expected + kRecordRate / 5;
    double best = -1e300;
    long bestLag = kNoAlignment;
    for (long lag = recorded - expected - reach; lag <= recorded - expected + reach; ++lag) {
        if (lag + from < 0 || static_cast<size_t>(lag + from + window) > recording.size() ||
            static_cast<size_t>(from + window) > reference.size()) {
            continue;
        }
        double sum = 0.0;
        for (long i = from; i < from + window; ++i) {
            sum += static_cast<double>(reference[i]) * recording[i + lag];
        }
        if (sum > best) {
            best = sum;
            bestLag = lag;
        }
    }
    return bestLag;
}

struct Comparison {
    double snrDb = 0.0;
    double gainDb = -1000.0; // level of the recording against the reference
    double covered = 0.0;    // share of the reference's middle that was compared
};

// The stretches of sound of a recording: [begin, end) pieces between the
// gaps a stalled writer leaves inside it. A server stream that ran dry plays
// on once refilled, the sink mixing zeros meanwhile, and may drop a few
// milliseconds around the gap; the sound itself never has 64 zero samples
// in a row.
inline std::vector<std::pair<long, long>> soundStretches(const Samples& recording)
{
    std::vector<std::pair<long, long>> stretches;
    const long size = static_cast<long>(recording.size());
    long begin = 0;
    for (long at = 0; at < size;) {
        if (recording[static_cast<size_t>(at)] != 0) {
            ++at;
            continue;
        }
        long run = at;
        while (run < size && recording[static_cast<size_t>(run)] == 0) {
            ++run;
        }
        if (run - at >= 64 && at > begin && run < size) {
            stretches.push_back({begin, at});
            begin = run;
        }
        at = run;
    }
    stretches.push_back({begin, size});
    return stretches;
}

// The recording is compared block by block: a loaded server may skip or
// repeat a few milliseconds without leaving a gap of zeros, which shifts
// all the sound after it. Each block is placed where it matches best within
// kBlockReach of the last block that matched. A block that matches nowhere
// (below kBlockSnrDb), as the one a shift happens in, is compared by eighths,
// each at the lag before or at the next block's; what matches at neither is
// left out of the comparison and of the coverage. A wrong decode matches in
// no block.
constexpr long kBlock = kRecordRate / 10;
constexpr long kBlockReach = kRecordRate / 100;
constexpr double kBlockSnrDb = 20.0;

// The recording against the reference, over the middle of the reference
// (the ends hold the resamplers' edges). The first stretch of sound sits at
// lag; each later one is placed where it matches best within half a second
// past the end of the one before, and what a gap dropped is not compared.
// Inside a stretch the blocks follow the shifts as above; coverage counts
// each sample of the reference's middle once, however often it was heard.
inline Comparison compare(const Samples& recording, const Samples& reference, long lag, double gain = 1.0)
{
    Comparison result;
    const long from = kRecordRate / 5;
    const long to = static_cast<long>(reference.size()) - kRecordRate / 5;
    const long referenceSize = static_cast<long>(reference.size());
    double signal = 0.0;
    double noise = 0.0;
    double recorded = 0.0;
    std::vector<bool> heard(reference.size(), false);
    long nextReference = 0;
    bool first = true;
    // How well the recording's [begin, end) matches the reference at this
    // lag (recording index = reference index + lag).
    auto correlation = [&](long begin, long end, long at) {
        double sum = 0.0;
        for (long r = std::max(begin, at); r < end && r - at < referenceSize; ++r) {
            sum += static_cast<double>(reference[static_cast<size_t>(r - at)]) * recording[static_cast<size_t>(r)];
        }
        return sum;
    };
    // The lag within kBlockReach of `around` where [begin, end) differs
    // least from the reference (the raw correlation would lean towards the
    // louder side of the swell).
    auto place = [&](long begin, long end, long around) {
        long placed = around;
        double least = 1e300;
        for (long candidate = around - kBlockReach; candidate <= around + kBlockReach; ++candidate) {
            const long low = std::max({begin, candidate, candidate + from});
            const long high = std::min(end, candidate + to);
            if (high - low < (end - begin) / 2) {
                continue;
            }
            double sum = 0.0;
            for (long r = low; r < high; ++r) {
                const double d = recording[static_cast<size_t>(r)] -
                                 reference[static_cast<size_t>(r - candidate)] * gain;
                sum += d * d;
            }
            sum /= static_cast<double>(high - low);
            if (sum < least) {
                least = sum;
                placed = candidate;
            }
        }
        return placed;
    };
    struct Piece {
        long at = 0;
        long begin = 0; // in the reference
        long end = 0;
        double signal = 0.0;
        double noise = 0.0;
        double recorded = 0.0;
        bool matches = false;
    };
    // The recording's [begin, end) at this lag, over the reference's middle.
    auto judge = [&](long begin, long end, long at) {
        Piece piece;
        piece.at = at;
        piece.begin = std::max({from, begin - at, 0L});
        piece.end = std::min(to, end - at);
        for (long i = piece.begin; i < piece.end; ++i) {
            const double y = recording[static_cast<size_t>(i + at)];
            const double x = reference[static_cast<size_t>(i)] * gain;
            piece.signal += x * x;
            piece.noise += (y - x) * (y - x);
            piece.recorded += y * y;
        }
        piece.matches = piece.end > piece.begin && piece.signal > 0.0 &&
                        10.0 * std::log10(piece.signal / std::max(piece.noise, 1e-9)) >= kBlockSnrDb;
        return piece;
    };
    auto take = [&](const Piece& piece) {
        signal += piece.signal;
        noise += piece.noise;
        recorded += piece.recorded;
        for (long i = piece.begin; i < piece.end; ++i) {
            heard[static_cast<size_t>(i)] = true;
        }
    };
    for (const auto& stretch : soundStretches(recording)) {
        long at = lag;
        if (!first) {
            // The stretch starts at or after where the last one ended in the reference.
            const long window = std::min<long>(kRecordRate / 10, stretch.second - stretch.first);
            double best = -1e300;
            for (long start = nextReference; start <= nextReference + kRecordRate / 2; ++start) {
                if (start + window > referenceSize) {
                    break;
                }
                const double sum = correlation(stretch.first, stretch.first + window, stretch.first - start);
                if (sum > best) {
                    best = sum;
                    at = stretch.first - start;
                }
            }
        }
        first = false;
        std::vector<std::pair<long, long>> blocks;
        for (long block = stretch.first; block < stretch.second; block += kBlock) {
            // Blocks wholly outside the reference's middle are left out.
            const long blockEnd = std::min(stretch.second, block + kBlock);
            if (blockEnd - at > from - kBlockReach && block - at < to + kBlockReach) {
                blocks.push_back({block, blockEnd});
            }
        }
        for (size_t k = 0; k < blocks.size(); ++k) {
            const Piece whole = judge(blocks[k].first, blocks[k].second, place(blocks[k].first, blocks[k].second, at));
            if (whole.matches) {
                take(whole);
                at = whole.at;
                continue;
            }
            // The sound shifted inside this block: its eighths are compared
            // at the lag before and at the next block's, whichever matches.
            long after = at;
            if (k + 1 < blocks.size()) {
                const long next = place(blocks[k + 1].first, blocks[k + 1].second, at);
                if (judge(blocks[k + 1].first, blocks[k + 1].second, next).matches) {
                    after = next;
                }
            }
            const long eighth = (blocks[k].second - blocks[k].first + 7) / 8;
            for (long piece = blocks[k].first; piece < blocks[k].second; piece += eighth) {
                const long pieceEnd = std::min(blocks[k].second, piece + eighth);
                const Piece before = judge(piece, pieceEnd, at);
                const Piece later = judge(piece, pieceEnd, after);
                if (before.matches) {
                    take(before);
                } else if (later.matches) {
                    take(later);
                }
            }
        }
        nextReference = std::max(nextReference, stretch.second - at);
        lag = at;
    }
    const long compared = static_cast<long>(std::count(heard.begin(), heard.end(), true));
    result.covered = to > from ? static_cast<double>(compared) / static_cast<double>(to - from) : 0.0;
    result.snrDb = noise > 0.0 ? 10.0 * std::log10(signal / noise) : 100.0;
    result.gainDb = recorded > 0.0 && signal > 0.0 ? 10.0 * std::log10(recorded / (signal / (gain * gain))) : -1000.0;
    return result;
}

} // namespace Test
} // namespace VxPlay
} // namespace Orvik
