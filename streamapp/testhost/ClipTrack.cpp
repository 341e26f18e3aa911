/*
 * Turns one audio or video track of a media file into a list of timed packets in memory, by
 * running ffprobe and ffmpeg. The probe's JSON gives the codec, the track's parameters and each
 * packet's times and flags; a framecrc run gives the packet sizes, and a data run gives the packet
 * bytes joined end to end. load then walks the three results in step: each framecrc line takes the
 * next probe entry and the next size bytes of the data.
 */
#include "streamapp/testhost/ClipTrack.h"

#include <cmath>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>

#include "streamapp/config/JsonRead.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/testhost/Program.h"
#include "streamsvr/media/streamparser/VxavCodes.h"

namespace Orvik {
namespace TestHost {

namespace {

using StreamApp::JsonRead::member;

const char* logModule = "ClipTrack";

struct CodecEntry {
    const char* name;
    uint8_t codec;
    const char* annexBFilter;
};

// Names are spelled as ffprobe's codec_name gives them. A null filter means the packets are copied
// unchanged even when annexB is asked for; a codec that is not listed makes load fail.
const CodecEntry codecTable[] = {
    {"h264", StreamSvr::vxavVideoH264, "h264_mp4toannexb"},
    {"hevc", StreamSvr::vxavVideoH265, "hevc_mp4toannexb"},
    {"mjpeg", StreamSvr::vxavVideoMjpeg, nullptr},
    {"mpeg4", StreamSvr::vxavVideoMpeg4, nullptr},
    {"aac", StreamSvr::vxavAudioAac, nullptr},
    {"pcm_alaw", StreamSvr::vxavAudioG711A, nullptr},
    {"pcm_mulaw", StreamSvr::vxavAudioG711U, nullptr},
    {"pcm_s16le", StreamSvr::vxavAudioPcm16, nullptr},
    {"mp2", StreamSvr::vxavAudioMpa, nullptr},
};

// Takes seconds as decimal text and rounds to the nearest millisecond: "0.066667" gives 66.667 and
// so 67, where truncation would give 66. Text that atof cannot read counts as 0.
int64_t millisecondsOf(const Json::Value& text)
{
    double seconds = atof(StreamApp::JsonRead::asText(text, "time").c_str());
    return static_cast<int64_t>(std::llround(seconds * 1000.0));
}

// Divides as double before rounding, so "30000/1001" (29.97) gives 30 and not 29. Text such as
// "0/0" fails the denominator check and gives 0, which load replaces by 25.
int rateOf(const std::string& fraction)
{
    int numerator = 0;
    int denominator = 0;
    if (sscanf(fraction.c_str(), "%d/%d", &numerator, &denominator) == 2 && denominator > 0) {
        return static_cast<int>(std::lround(static_cast<double>(numerator) / denominator));
    }
    return 0;
}

} // namespace

bool CClipTrack::load(const std::string& path, Kind kind, bool annexB)
{
    m_kind = kind;
    // Must be empty before the walk below, which takes an empty list as the sign that it is at the
    // first packet and sets firstDts there.
    m_packets.clear();
    // The same specifier goes to ffprobe and, behind "0:", to ffmpeg's -map, so that both programs
    // pick the same track.
    std::string selector = kind == kindVideo ? "v:0" : "a:0";
    std::string probe;
    if (!runProgram({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                     "stream=codec_name,width,height,avg_frame_rate,sample_rate,channels:packet=pts_time,dts_time,"
                     "duration_time,flags",
                     "-of", "json", path},
                    probe)) {
        RTSP_LOG(this, logModule, Error, "cannot probe %s\n", path.c_str());
        return false;
    }
    Json::Value info;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(probe.data(), probe.data() + probe.size(), &info, &errors)) {
        return false;
    }
    const Json::Value& stream = StreamApp::JsonRead::element(member(info, "streams"), 0);
    const Json::Value& packets = member(info, "packets");
    m_codecName = StreamApp::JsonRead::readText(stream, "codec_name");
    const CodecEntry* entry = nullptr;
    for (const CodecEntry& c : codecTable) {
        if (m_codecName == c.name) {
            entry = &c;
        }
    }
    if (entry == nullptr || StreamApp::JsonRead::arraySize(packets) == 0) {
        RTSP_LOG(this, logModule, Error, "%s has no %s track of a known codec (%s)\n", path.c_str(),
                 kind == kindVideo ? "video" : "audio", m_codecName.c_str());
        return false;
    }
    m_codec = entry->codec;
    m_width = StreamApp::JsonRead::readInt(stream, "width");
    m_height = StreamApp::JsonRead::readInt(stream, "height");
    int rate = rateOf(StreamApp::JsonRead::readText(stream, "avg_frame_rate"));
    m_frameRate = rate > 0 ? rate : 25;
    // ffprobe writes the sample rate as a JSON string but the channel count as a number, hence the
    // two ways of reading.
    m_sampleRate = atoi(StreamApp::JsonRead::readText(stream, "sample_rate").c_str());
    m_channels = StreamApp::JsonRead::readInt(stream, "channels");

    std::vector<std::string> copy = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:" + selector, "-c", "copy"};
    // Added before the list is copied for the two runs, since the filter changes the packet sizes:
    // with it in one run only, sizes and bytes would disagree.
    if (annexB && entry->annexBFilter != nullptr) {
        copy.insert(copy.end(), {"-bsf:v", entry->annexBFilter});
    }
    // The packet sizes from the frame checksums, the bytes from the raw data
    // muxer: the same demuxing and filtering both times.
    std::vector<std::string> sizesArgs = copy;
    sizesArgs.insert(sizesArgs.end(), {"-f", "framecrc", "-"});
    std::vector<std::string> dataArgs = copy;
    dataArgs.insert(dataArgs.end(), {"-f", "data", "-"});
    std::string sizesText;
    std::string data;
    if (!runProgram(sizesArgs, sizesText) || !runProgram(dataArgs, data)) {
        RTSP_LOG(this, logModule, Error, "cannot read the packets of %s\n", path.c_str());
        return false;
    }
    std::istringstream lines(sizesText);
    std::string line;
    size_t offset = 0;
    unsigned index = 0;
    int64_t firstDts = 0;
    while (std::getline(lines, line)) {
        // framecrc output starts with '#' header lines that describe the streams.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        long long stream = 0, dts = 0, pts = 0, duration = 0, size = 0;
        // Only the first five fields of a line are read; the checksum after them is ignored. The
        // size is checked against the bytes left before they are cut out: at offset 900 of 1000
        // bytes, a size of 200 reaches 1100 and ends the load.
        if (sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %lld", &stream, &dts, &pts, &duration, &size) != 5 ||
            size < 0 || offset + static_cast<size_t>(size) > data.size() || index >= packets.size()) {
            RTSP_LOG(this, logModule, Error, "packet list of %s does not match its data\n", path.c_str());
            return false;
        }
        const Json::Value& described = packets[index++];
        ClipPacket packet;
        packet.bytes = data.substr(offset, static_cast<size_t>(size));
        offset += static_cast<size_t>(size);
        packet.dtsMs = millisecondsOf(member(described, "dts_time"));
        packet.ptsMs = millisecondsOf(member(described, "pts_time"));
        packet.key = StreamApp::JsonRead::readText(described, "flags").find('K') == 0;
        if (m_packets.empty()) {
            firstDts = packet.dtsMs;
        }
        // Both times move by the first decode time, so the gap between them survives. A first
        // packet with dts -80 and pts 0 becomes dts 0 and pts 80.
        packet.dtsMs -= firstDts;
        packet.ptsMs -= firstDts;
        // Overwritten for each packet, so the last one's end remains: a last packet at 960 ms
        // lasting 0.040 s gives 1000. At least 1 ms is added, so a single packet whose duration
        // rounds to 0 still takes time.
        m_durationMs = packet.dtsMs + std::max<int64_t>(1, millisecondsOf(member(described, "duration_time")));
        m_packets.push_back(std::move(packet));
    }
    // Bytes left over mean that the listed sizes add up to less than the data.
    if (m_packets.empty() || offset != data.size()) {
        RTSP_LOG(this, logModule, Error, "packet list of %s does not match its data\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace TestHost
} // namespace Orvik
