// The MP4 family's converter (types 3, 10, 17, 18, 19): frames into the MP4
// writer, its output into the target file or the caller's function, a new
// numbered file at a format change in convert mode 1. Driven by the one thread
// that feeds its conversion; getOutput may come from another thread (the
// writer locks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streamconvertor/StreamConv.h"
#include "streamconvertor/audio/AacTranscoder.h"
#include "streamconvertor/converters/ConvFile.h"
#include "streampackage/StreamPackageAPI.h"

namespace Orvik {
namespace StreamConvertor {

class CMP4StreamConv : public IStreamConv {
public:
    enum { convType = 3 };

    explicit CMP4StreamConv(int packageType);
    // Destroys the writer without stopping it: an unfinished file has no index.
    ~CMP4StreamConv() override;
    CMP4StreamConv(const CMP4StreamConv&) = delete;
    CMP4StreamConv& operator=(const CMP4StreamConv&) = delete;

    int convert(uint8_t* output, uint32_t* outputLength, const StreamParser::SP_FRAME_INFO* frame) override;
    int getConvType() const override { return convType; }

    // A null path sends the output to the function of setCallback only.
    int open(const char* path, int preHeaderLength);
    void setCallback(StreamConvOutputFunc function, void* user);
    void setErrorCallback(StreamConvErrorFunc function, void* user);
    void setConvertMode(uint32_t low, uint32_t high);
    void finish();
    int32_t getOutput(StreamPackage::SG_OUTPUT_INFO* output);
    int fileCount() const { return m_fileCount; }

private:
    static void onOutput(StreamPackage::SG_OUTPUT_INFO* info, void* user);
    void write(const StreamPackage::SG_OUTPUT_INFO& info);
    void reportError(int code);
    // Stops the writer and opens the next numbered target.
    void split();
    int convertFrame(const StreamParser::SP_FRAME_INFO& frame);
    int convertVideo(const StreamParser::SP_FRAME_INFO& frame);
    void convertSound(const StreamParser::SP_FRAME_INFO& frame);
    // A copy of the last sound frame, for the next file's first picture.
    void keepSound(const StreamParser::SP_FRAME_INFO& frame);
    // The sound frame that began before a file's first picture holds the
    // sound of that picture's moment: it goes in first, its lead cut off.
    void soundAtFirstPicture();
    void noteVideoTime(const StreamParser::SP_FRAME_INFO& frame);
    // The frame's rate, else the one its timestamps gave, else 25.
    uint32_t frameRateOf(const StreamParser::SP_FRAME_INFO& frame) const;
    // Keeps a copy of the frame until the rate is known.
    void hold(const StreamParser::SP_FRAME_INFO& frame);
    void releaseHeld();
    // Audio other than AAC, re-encoded to AAC and handed on one ADTS frame at
    // a time. Sound before the file's first key frame is not encoded (but for
    // the frame soundAtFirstPicture brings): the writer drops it, and the
    // samples the encoder held of it would come out after that key frame.
    void convertAudio(const StreamParser::SP_FRAME_INFO& frame);
    // The sound frame's time against the file's first key frame, in
    // milliseconds; 0 when the two clocks are too far apart to agree.
    int32_t soundLead(const StreamParser::SP_FRAME_INFO& frame) const;
    // Puts the first sound of a file with the picture it was captured with:
    // silence ahead of it when it starts after the first key frame, its
    // samples before that key frame dropped when it starts before.
    void alignSound(const StreamParser::SP_FRAME_INFO& frame);
    // The rate and channels of an AAC frame are those of its ADTS header,
    // not those its container declares (FLV declares stereo for every AAC
    // stream).
    static void takeAacFormat(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out);
    // Hands on the ADTS frames of the AAC encoder's output.
    void inputAac(const uint8_t* data, int32_t length, const StreamParser::SP_FRAME_INFO& format);
    // Grows the AAC output to `room` bytes; false when memory runs out.
    bool reserveAacOutput(size_t room);
    // Hands the samples the encoder still holds to the writer and ends the
    // encoder: the sound of a next file starts with one of its own.
    void finishSound();
    // Stops and destroys the writer and closes the target.
    void stopWriter();
    static bool formatDiffers(const StreamParser::SP_FRAME_INFO& stored, const StreamParser::SP_FRAME_INFO& frame);

    int m_packageType;
    StreamPackage::SG_HANDLE m_writer = nullptr;
    CConvFile m_file;
    bool m_toFile = false;
    std::string m_baseName;
    std::string m_extension;
    int m_fileCount = 0;
    StreamConvOutputFunc m_output = nullptr;
    void* m_outputUser = nullptr;
    StreamConvErrorFunc m_error = nullptr;
    void* m_errorUser = nullptr;
    uint32_t m_modeLow = 0;
    uint32_t m_modeHigh = 0;
    int m_preHeaderLength = 0;
    StreamParser::SP_FRAME_INFO m_lastKeyFrame {};
    bool m_haveVideoTime = false;
    int32_t m_lastVideoTime = 0;
    uint32_t m_timedRate = 0;
    bool m_videoStarted = false;
    // The current file has its first key frame, at this timestamp.
    bool m_fileHasVideo = false;
    int32_t m_fileVideoTime = 0;
    // The writer fixes the video rate at the first key frame: a first key
    // frame without a rate waits, with what follows it, for the next video
    // frame's timestamp.
    struct HeldFrame {
        StreamParser::SP_FRAME_INFO info;
        std::vector<uint8_t> body;
    };
    std::vector<HeldFrame> m_held;
    HeldFrame m_lastSound {};
    bool m_haveLastSound = false;
    // Made at the first sound of each file that is not AAC.
    std::unique_ptr<CAacTranscoder> m_aac;
    // The format of the last frame encoded to AAC, for the frames the flush
    // at the end gives.
    StreamParser::SP_FRAME_INFO m_aacFormat {};
    // Grown to what the frame being encoded may complete.
    std::vector<uint8_t> m_aacOutput;
};

} // namespace StreamConvertor
} // namespace Orvik
