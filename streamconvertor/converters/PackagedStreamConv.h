// What the converters that write through a packager writer share: the
// writer of their package type, its output into the target file or the
// caller's function, the common video mapping, and the audio transcoders
// their containers need. The seven converters (RTP, private PS, WAV, AVI,
// VXAV, ASF, FLV) each say what they hand on. One thread at a time.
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
    ~CPackagedStreamConv() override;
    CPackagedStreamConv(const CPackagedStreamConv&) = delete;
    CPackagedStreamConv& operator=(const CPackagedStreamConv&) = delete;

    int convert(uint8_t* output, uint32_t* outputLength, const StreamParser::SP_FRAME_INFO* frame) override;
    int getConvType() const override { return m_convType; }

    // With a path the target file, else the function of setCallback only.
    virtual int open(const char* path);
    // sequential: the function cannot place the pieces at their offsets;
    // writers that rewrite their headers are started to write them once.
    void setCallback(StreamConvOutputFunc function, void* user, bool sequential = false);
    // Writes what the container keeps for its end (where the conversion has
    // one) and closes the target file.
    void finish();
    StreamPackage::SG_HANDLE writer() const { return m_writer; }

protected:
    // ownAllocation: the writer's large buffers come from plain malloc; else
    // from the packager's default.
    CPackagedStreamConv(int convType, int32_t packageType, bool ownAllocation);

    // What a converter adds to the common video mapping; false: not handed on.
    virtual bool mapVideo(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out);
    // The audio record; false: the frame is dropped. The default copies.
    virtual bool mapAudio(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out);
    // Frames neither video nor audio; false (the default): not handed on.
    virtual bool mapOther(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out);
    // What convert answers for the writer's result; the default 0.
    virtual int resultOf(int32_t writerResult) const;
    // Whether finish stops the writer: the conversions with an end to write.
    virtual bool stopsAtFinish() const { return true; }
    // The offset handed to the caller's function and used for the file.
    virtual int64_t offsetOf(const StreamPackage::SG_OUTPUT_INFO& info) const;
    // Whether the container places sound by its samples from the first
    // picture on (AVI, ASF, FLV): the first sound is then put at its own
    // time, and the frames carry their milliseconds for the writers that
    // time sound by them.
    virtual bool placesSoundFromFirstPicture() const { return false; }

    // Audio as 16-bit mono PCM at `rate` into out (WAV, ASF, FLV): the
    // transcoder made once and set for every frame's rate; false when
    // nothing came out.
    bool toPcm(const StreamParser::SP_FRAME_INFO& frame, int32_t rate, StreamPackage::SG_FRAME_INFO& out);

    bool sequential() const { return m_sequential; }

private:
    static void onOutput(StreamPackage::SG_OUTPUT_INFO* info, void* user);
    // The first sound after the first picture, at its own time against the
    // picture's: what began before the picture cut off, silence ahead of it
    // when it begins after. false: nothing of it is left to hand on. Sound
    // the container cannot cut by samples goes as it is.
    bool alignFirstSound(int32_t stamp, StreamPackage::SG_FRAME_INFO& out);

    int m_convType;
    int32_t m_packageType;
    StreamPackage::SG_HANDLE m_writer = nullptr;
    CConvFile m_file;
    StreamConvOutputFunc m_output = nullptr;
    void* m_outputUser = nullptr;
    bool m_finished = false;
    bool m_sequential = false;
    std::unique_ptr<CPcmTranscoder> m_pcm;
    bool m_pcmFailed = false;
    std::vector<uint8_t> m_audio;
    CMillisecondClock m_clock;
    bool m_pictureSeen = false;
    int32_t m_pictureStamp = 0;
    bool m_soundBegun = false;
    std::vector<uint8_t> m_silence;
};

// The common video mapping: sub types 0, 18 and 20 become 0, 1 and 19 become
// 1, others are copied; codec, size, rate and interlace copied.
void mapCommonVideo(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out);

} // namespace StreamConvertor
} // namespace Orvik
