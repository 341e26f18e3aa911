// Feeds fuzzed frame records into every audio transcoder, as the converters
// drive them. Each record: {encode type (index into the codes the parser
// reports), rate (16 bits, Hz), bits, channels, target choice, body length
// (16 bits)} and the body. The AAC transcoder is opened at the first frame
// with its format; its output is cut into ADTS frames, each of which must lie
// inside the output and carry its own length.
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/Infra3/StreamLogPrinter.h"
#include "streamconvertor/audio/AacTranscoder.h"
#include "streamconvertor/audio/AudioToG711A.h"
#include "streamconvertor/audio/AudioToMpeg2.h"
#include "streamconvertor/audio/PcmTranscoder.h"

using namespace Orvik;
using namespace Orvik::StreamConvertor;

namespace {

void check(bool ok)
{
    // A trap ends the process in every build, where an assert would vanish under NDEBUG.
    if (!ok) {
        __builtin_trap();
    }
}

// The record bytes are taken modulo 8 and 6 to index these two tables, so a changed entry count
// needs its modulo changed too.
const int32_t encodeTypes[] = { 7, 14, 16, 22, 26, 31, 9, 0 };
const int32_t targets[] = { 8000, 16000, 5500, 11000, 22000, 44000 };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initialiser runs once per process, before the first input is decoded.
    static bool quiet = [] {
        CStreamLogPrinter::instance()->setLevel(CStreamLogPrinter::levelError + 1);
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    // Made anew for each input, so a failure depends on that input alone; within it their state
    // carries from record to record.
    CAacTranscoder aac;
    CPcmTranscoder pcm;
    CAudioToMpeg2 mpeg2;
    CAudioToG711A alaw;
    bool aacStarted = false;
    bool mpeg2Ready = false;
    bool alawReady = false;
    pcm.create();
    std::vector<uint8_t> aacOutput;
    std::vector<uint8_t> pcmOutput(CPcmTranscoder::pcmBufferSize);
    size_t at = 0;
    int records = 0;
    // A record needs its full 8-byte head, and the cap of 64 bounds the time one input can take.
    while (at + 8 <= size && records++ < 64) {
        const uint8_t* head = data + at;
        StreamParser::SP_FRAME_INFO frame {};
        frame.frame_type = StreamParser::SP_FRAME_AUDIO;
        frame.encode_type = encodeTypes[head[0] % 8];
        frame.sample_rate = head[1] | head[2] << 8;
        frame.bits_per_sample = head[3] & 0x80 ? 8 : 16;
        // Gives -1 to 14, so zero and negative channel counts are tried as well: a low nibble of 0
        // gives -1, 3 gives 2.
        frame.channels = (head[3] & 0x0F) - 1;
        const int32_t target = targets[head[4] % 6];
        // The top two bits of the last head byte scale the length by 1, 2, 4 or 8, up to 65535 * 8
        // = 524280 bytes.
        const size_t length = static_cast<size_t>(head[5] | head[6] << 8) << (head[7] >> 6);
        at += 8;
        const size_t available = size - at < length ? size - at : length;
        // A copy in its own heap block lets a memory checker see a read past the body, which would
        // otherwise land in the next record.
        std::vector<uint8_t> body(data + at, data + at + available);
        at += available;
        frame.body = body.empty() ? nullptr : body.data();
        frame.body_length = static_cast<int32_t>(body.size());

        if (!aacStarted) {
            // Set before the open and whatever its result, so later frames of other formats meet a
            // transcoder opened for the first one.
            aacStarted = true;
            aac.create();
            const AacEncoderParam param { frame.sample_rate, frame.channels, 2 * frame.sample_rate, 0 };
            aac.open(&param);
        }
        aacOutput.resize(static_cast<size_t>(aac.outputRoom(frame)));
        int32_t produced = 0;
        if (aac.encode(frame, aacOutput.data(), &produced) == 0) {
            check(produced >= 0 && static_cast<size_t>(produced) <= aacOutput.size());
            splitAdts(aacOutput.data(), produced, [&](const uint8_t* adts, int32_t adtsLength) {
                check(adts >= aacOutput.data() && adts + adtsLength <= aacOutput.data() + produced);
                // The 13-bit ADTS length spans three bytes: 0x01, 0x20, 0x60 in bytes 3 to 5 give
                // 2048 + 256 + 3 = 2307. Seven is the header alone.
                check(adtsLength >= 7
                    && adtsLength == (((adts[3] & 0x3) << 11) | (adts[4] << 3) | (adts[5] >> 5)));
            });
        }

        // Set again for every record, so rate and sample size change in mid-stream.
        if (pcm.setParam(frame.sample_rate, target, frame.bits_per_sample, 1) == 0) {
            int32_t converted = 0;
            if (pcm.convert(frame, pcmOutput.data(), static_cast<int32_t>(pcmOutput.size()), &converted) == 0) {
                check(converted >= 0 && static_cast<size_t>(converted) <= pcmOutput.size());
            }
        }

        // Set up at the first audio frame, again after a failure.
        if (!mpeg2Ready) {
            mpeg2Ready = mpeg2.init() == 1
                && mpeg2.setParam(frame.encode_type, frame.sample_rate, frame.bits_per_sample, frame.channels, 16000)
                    == 1;
        }
        if (mpeg2Ready) {
            uint8_t* out = nullptr;
            int32_t outLength = 0;
            if (mpeg2.encode(frame.body, frame.body_length, &out, &outLength) == 1) {
                // Layer II leaves in whole 288-byte frames; no bytes at all is valid while samples
                // are still being collected.
                check(outLength == 0 || (out != nullptr && outLength % 288 == 0));
            }
        }
        if (!alawReady) {
            alawReady = alaw.init() == 1
                && alaw.setParam(frame.encode_type, frame.sample_rate, frame.bits_per_sample, frame.channels, 8000)
                    == 1;
        }
        if (alawReady) {
            uint8_t* out = nullptr;
            int32_t outLength = 0;
            if (alaw.encode(frame.body, frame.body_length, &out, &outLength) == 1) {
                // Unlike the Layer II encoder, success here must come with bytes.
                check(out != nullptr && outLength > 0);
            }
        }
    }
    // Also reached when no record was read and the AAC transcoder was never opened.
    std::vector<uint8_t> tail(static_cast<size_t>(aac.flushRoom()));
    int32_t flushed = 0;
    aac.flush(tail.data(), &flushed);
    check(flushed >= 0 && static_cast<size_t>(flushed) <= tail.size());
    return 0;
}
