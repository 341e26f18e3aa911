// Files written from ffmpeg clips through the SG_* API, checked by ffprobe and
// ffmpeg against the clips themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "streampackage/tests/PackageRig.h"

namespace Orvik {
namespace StreamPackage {
namespace {

using Test::commandOutput;

// "pts,dts,duration,flags" of every packet, per stream, in decode order (the
// key and discard flags).
std::map<std::string, std::vector<std::string>> packetsOf(const std::string& path)
{
    std::map<std::string, std::vector<std::string>> streams;
    std::istringstream lines(commandOutput("ffprobe -v error -show_entries packet=stream_index,pts,dts,duration,flags"
                                           " -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        size_t comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        size_t flags = line.rfind(',', line.find_last_not_of(','));
        streams[line.substr(0, comma)].push_back(line.substr(comma + 1, flags + 3 - comma - 1));
    }
    return streams;
}

// The writer tells readers that an AAC track's first 1024 samples are its
// encoder's priming (the clips' AAC is ffmpeg's, copied from ADTS, which
// does not say so): each sound packet plays 1024 samples earlier, the first
// not at all.
std::map<std::string, std::vector<std::string>> withPriming(std::map<std::string, std::vector<std::string>> streams)
{
    std::vector<std::string>& sound = streams["1"];
    for (size_t i = 0; i < sound.size(); ++i) {
        std::istringstream fields(sound[i]);
        std::string pts, dts, duration, flags;
        std::getline(fields, pts, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, duration, ',');
        std::getline(fields, flags, ',');
        sound[i] = std::to_string(std::stoll(pts) - 1024) + "," + std::to_string(std::stoll(dts) - 1024) + ","
            + duration + "," + (i == 0 ? flags.substr(0, 1) + "D" : flags);
    }
    return streams;
}

// ffmpeg's checksums of every packet, stream by stream; the sound's without
// its times and the discard note of its first (their place is what
// packetsOf compares).
std::string frameMd5(const std::string& path)
{
    std::istringstream lines(commandOutput("ffmpeg -v error -i '" + path + "' -c copy -f framemd5 - 2>&1"));
    std::string head;
    std::string video;
    std::string sound;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("1,", 0) == 0) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            std::string part;
            while (std::getline(parts, part, ',')) {
                fields.push_back(part);
            }
            sound += (fields.size() >= 6 ? "1," + fields[3] + "," + fields[4] + "," + fields[5] : line) + "\n";
        } else {
            (line.rfind("0,", 0) == 0 ? video : head) += line + "\n";
        }
    }
    return head + video + sound;
}

// Top-level box types in file order.
std::vector<std::string> topBoxes(const std::string& path)
{
    std::string data = Orvik::Test::readFile(path);
    std::vector<std::string> boxes;
    uint64_t at = 0;
    while (at + 8 <= data.size()) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data() + at);
        uint64_t size = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
        if (size == 1 && at + 16 <= data.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) {
                size = size << 8 | p[i];
            }
        }
        boxes.push_back(data.substr(at + 4, 4));
        if (size < 8) {
            break;
        }
        at += size;
    }
    if (at != data.size()) {
        boxes.push_back("<" + std::to_string(data.size() - at) + " stray bytes>");
    }
    return boxes;
}

struct PeerCase {
    const char* name;
    int type;
};

const PeerCase peerCases[] = {
    {"mp4", SG_PACKAGE_MP4},       {"mov", SG_PACKAGE_MOV},         {"mp4noseek", SG_PACKAGE_MP4_NOSEEK},
    {"mp464", SG_PACKAGE_MP4_64}, {"mov64", SG_PACKAGE_MOV_64},
};

struct ClipCase {
    const char* name;
    std::string (*clip)();
    bool configInEveryKey;
};

void PrintTo(const ClipCase& clip, std::ostream* out)
{
    *out << clip.name;
}

class Mp4PacketPeersTest : public testing::TestWithParam<ClipCase> {};

// Every type, with a reserve too small for the index (it goes to the end) and
// one it fits in: every sample keeps the source's timing, flags and bytes, and
// ffmpeg decodes the file without a complaint.
TEST_P(Mp4PacketPeersTest, EveryTypeKeepsEverySample)
{
    std::string source = GetParam().clip();
    Rig::SourceClip clip = Rig::readClip(source, GetParam().configInEveryKey);
    ASSERT_GT(clip.frames.size(), 100u);
    auto expectedPackets = packetsOf(source);
    std::string expectedMd5 = frameMd5(source);
    ASSERT_NE(expectedMd5.find("#stream#"), std::string::npos) << expectedMd5;
    Orvik::Test::CTempDir dir;
    for (const PeerCase& type : peerCases) {
        for (uint32_t reserve : {64u, 262144u}) {
            SCOPED_TRACE(std::string(type.name) + " reserve " + std::to_string(reserve));
            std::string out = dir.path(std::string("out-") + type.name + "-" + std::to_string(reserve) + ".mp4");
            ASSERT_EQ(Rig::writeClip(clip, type.type, reserve, out), 0);
            EXPECT_EQ(packetsOf(out), withPriming(expectedPackets));
            EXPECT_EQ(frameMd5(out), expectedMd5);
            EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + out + "' -f null - 2>&1"), "");
            std::vector<std::string> boxes = topBoxes(out);
            ASSERT_GE(boxes.size(), 4u);
            EXPECT_EQ(boxes[0], "ftyp");
            EXPECT_EQ(boxes[1], "free");
            if (reserve > 64) {
                EXPECT_EQ(boxes[2], "moov");
                EXPECT_EQ(boxes.back(), "mdat");
            } else {
                EXPECT_EQ(boxes[2], "mdat");
                EXPECT_EQ(boxes.back(), "moov");
            }
            if (type.type == SG_PACKAGE_MP4_NOSEEK) {
                // One media-data box per sample.
                EXPECT_EQ(static_cast<size_t>(std::count(boxes.begin(), boxes.end(), "mdat")), clip.frames.size());
            }
        }
    }
}

// Auxiliary-data frames between the pictures have a track of their own:
// ffprobe lists it as a data stream whose packets are the frames' bytes,
// and the pictures and sound stay as they were, for every type.
TEST(Mp4PacketPeersTest, AuxiliaryDataHasATrackOfItsOwn)
{
    const std::string source = Rig::h264AacClip();
    Rig::SourceClip clip = Rig::readClip(source);
    std::vector<std::string> aux;
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        if (clip.frames[i].frameType == 1 && clip.frames[i].key) {
            Rig::SourceFrame frame;
            frame.frameType = 3;
            frame.timestamp = clip.frames[i].timestamp;
            frame.body = "auxiliary data " + std::to_string(aux.size());
            aux.push_back(frame.body);
            clip.frames.insert(clip.frames.begin() + static_cast<long>(++i), frame);
        }
    }
    ASSERT_GE(aux.size(), 2u);
    const auto expectedPackets = withPriming(packetsOf(source));
    Orvik::Test::CTempDir dir;
    for (const PeerCase& type : peerCases) {
        SCOPED_TRACE(type.name);
        const std::string out = dir.path(std::string("aux-") + type.name + ".mp4");
        ASSERT_EQ(Rig::writeClip(clip, type.type, 0, out), 0);
        EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + out + "' -f null - 2>&1"), "");
        EXPECT_EQ(commandOutput("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + out + "'"),
                  "video\naudio\ndata\n");
        auto packets = packetsOf(out);
        EXPECT_EQ(packets["0"], expectedPackets.at("0"));
        EXPECT_EQ(packets["1"], expectedPackets.at("1"));
        std::vector<std::string> data;
        std::istringstream lines(commandOutput("ffprobe -v error -select_streams d:0 -show_entries packet=data"
                                               " -show_data '" + out + "'"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line == "[PACKET]") {
                data.emplace_back();
            } else if (!data.empty() && line.size() > 51 && line.find(':') == 8) {
                // The text column of ffprobe's hex dump, 16 bytes a line.
                data.back() += line.substr(51, 16);
            }
        }
        EXPECT_EQ(data, aux);
    }
}

std::string h264Clip()
{
    return Rig::h264AacClip();
}

// MPEG-4 cameras send the configuration before every key frame, or once and
// then group headers only.
INSTANTIATE_TEST_SUITE_P(Clips, Mp4PacketPeersTest,
                         testing::Values(ClipCase {"H264BFramesAac", &h264Clip, true},
                                         ClipCase {"Mpeg4Aac", &Rig::mpeg4AacClip, true},
                                         ClipCase {"Mpeg4ConfigOnceAac", &Rig::mpeg4AacClip, false},
                                         ClipCase {"MjpegAac", &Rig::mjpegAacClip, true}),
                         [](const testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace StreamPackage
} // namespace Orvik
