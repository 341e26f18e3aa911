// The converters of the VXAV (types 11, 12), FLV (6, 9), private program
// stream (21, 22), RTP (2), ASF (7, 8), AVI (13, 14) and WAV (20) conversions: frames into their writer, audio
// changed where the container needs another form, the output into the
// target file or the caller's function. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamconvertor/StreamConv.h"
#include "streamconvertor/audio/AudioToMpeg2.h"
#include "streamconvertor/audio/PcmTranscoder.h"
#include "streamconvertor/converters/ConvFile.h"
#include "streamconvertor/converters/MillisecondClock.h"
#include "streampackage/StreamPackageAPI.h"

namespace Orvik {
namespace StreamConvertor {

class CPackagedStreamConv : public IStreamConv {
public:
    // The writer's package type for a conversion type; -1 for other types.
    static int packageTypeOf(int convType);

    explicit CPackagedStreamConv(int convType);
    ~CPackagedStreamConv() override;
    CPackagedStreamConv(const CPackagedStreamConv&) = delete;
    CPackagedStreamConv& operator=(const CPackagedStreamConv&) = delete;

    int convert(uint8_t* output, uint32_t* outputLength, const StreamParser::SP_FRAME_INFO* frame) override;
    int getConvType() const override { return m_convType; }

    // With a path the target file, else the function of setCallback only.
    int open(const char* path);
    // sequential: the function cannot place the pieces at their offsets;
    // writers that rewrite their headers are started to write them once.
    void setCallback(StreamConvOutputFunc function, void* user, bool sequential = false);
    void finish();
    StreamPackage::SG_HANDLE writer() const { return m_writer; }

private:
    static void onOutput(StreamPackage::SG_OUTPUT_INFO* info, void* user);
    void convertAudio(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out);

    int m_convType;
    int m_packageType;
    StreamPackage::SG_HANDLE m_writer = nullptr;
    CConvFile m_file;
    StreamConvOutputFunc m_output = nullptr;
    void* m_outputUser = nullptr;
    bool m_finished = false;
    bool m_sequential = false;
    // FLV, ASF and WAV: PCM at the container's rates; private PS: MPEG
    // audio at 16 kHz.
    std::unique_ptr<CPcmTranscoder> m_pcm;
    bool m_pcmFailed = false;
    std::unique_ptr<CAudioToMpeg2> m_mpeg;
    bool m_mpegFailed = false;
    // Private PS: the writer times the sound by the frames' milliseconds.
    CMillisecondClock m_clock;
    std::vector<uint8_t> m_audio;
};

} // namespace StreamConvertor
} // namespace Orvik
