// The box objects on their own: what a table box holds and writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streampackage/mp4/Mp4Box.h"
#include "streampackage/tests/Mp4Inspect.h"

namespace Orvik {
namespace StreamPackage {
namespace {

using Rig::readBE;
using Rig::tableEntries;

// The whole box as written: header and payload.
std::string written(CBox& box)
{
    box.UpdateSize();
    std::vector<uint8_t> buffer(box.GetSize());
    uint32_t length = box.Write(buffer.data());
    EXPECT_EQ(length, box.GetSize());
    return std::string(reinterpret_cast<const char*>(buffer.data()), length);
}

// stco keeps the low 32 bits of each chunk offset, co64 all 64, also past
// 4 GiB.
TEST(Mp4BoxWriterTest, ChunkOffsetTables)
{
    const uint64_t offsets[] = {0x30, 0xFFFFFFF0ull, 0x100000010ull, 0x7123456789ull};
    CBox_stco stco(flavourMp4, SGAllocator());
    CBox_co64 co64(flavourMp464, SGAllocator());
    for (uint64_t offset : offsets) {
        Mp4SampleInfo sample {nullptr, 0, 0, 0, offset};
        ASSERT_TRUE(stco.Reserve(trackVideo, false));
        stco.AddSample(trackVideo, sample);
        ASSERT_TRUE(co64.Reserve(trackVideo, false));
        co64.AddSample(trackVideo, sample);
    }
    co64.AddOffset(0x200000000ull);

    std::string stcoBox = written(stco);
    EXPECT_EQ(stcoBox.size(), 16u + 4 * 4);
    EXPECT_EQ(stcoBox.substr(4, 4), "stco");
    EXPECT_EQ(readBE(stcoBox, 8, 4), 0u) << "version and flags";
    EXPECT_EQ(tableEntries(stcoBox.substr(8), "stco"),
              (std::vector<uint64_t> {0x30, 0xFFFFFFF0ull, 0x10, 0x23456789}));

    std::string co64Box = written(co64);
    EXPECT_EQ(co64Box.size(), 16u + 5 * 8);
    EXPECT_EQ(co64Box.substr(4, 4), "co64");
    EXPECT_EQ(readBE(co64Box, 8, 4), 0u) << "version and flags";
    EXPECT_EQ(tableEntries(co64Box.substr(8), "co64"),
              (std::vector<uint64_t> {0x30, 0xFFFFFFF0ull, 0x100000010ull, 0x7123456789ull, 0x200000000ull}));
}

// The index with pictures and auxiliary data: the third track is set up by
// its record, numbered 3 and not enabled, handled as "VXAV" without a media
// header, its sample entry the 77-byte "VXAV"; the next track ID follows
// the largest in use (not the count: there is no sound track).
TEST(Mp4BoxWriterTest, AuxiliaryDataTrack)
{
    CBox_moov moov(flavourMp4, SGAllocator());
    const std::string key(64, 'j');
    Mp4VideoSetup video {reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()), 320, 240, 25, 3};
    moov.Setup(trackVideo, &video);
    moov.Setup(trackData, nullptr);
    Mp4DataSetup data {1000};
    moov.Setup(trackData, &data);
    for (int i = 0; i < 3; ++i) {
        Mp4SampleInfo sample {reinterpret_cast<const uint8_t*>(key.data()), 10u + i, 0, 0, 100u + 10 * i};
        ASSERT_TRUE(moov.Reserve(trackData, false));
        moov.AddSample(trackData, sample);
    }
    const std::string box = written(moov);
    const std::vector<std::string> tracks = Rig::findBoxes(box, "trak");
    ASSERT_EQ(tracks.size(), 2u);
    const std::string& aux = tracks[1];
    const std::string tkhd = Rig::childBox(aux, "tkhd");
    EXPECT_EQ(readBE(tkhd, 0, 4), 0u) << "version 0, flags 0";
    EXPECT_EQ(readBE(tkhd, 12, 4), 3u) << "track ID";
    const std::string mdia = Rig::childBox(aux, "mdia");
    EXPECT_EQ(readBE(Rig::childBox(mdia, "mdhd"), 12, 4), 1000u) << "timescale";
    const std::string hdlr = Rig::childBox(mdia, "hdlr");
    EXPECT_EQ(hdlr.substr(8, 4), "VXAV");
    EXPECT_EQ(hdlr.substr(24), std::string("VXAVExtHandler", 15));
    const std::string minf = Rig::childBox(mdia, "minf");
    std::vector<std::string> minfChildren;
    for (const auto& child : Rig::childBoxes(minf)) {
        minfChildren.push_back(child.first);
    }
    EXPECT_EQ(minfChildren, (std::vector<std::string> {"dinf", "stbl"}));
    const std::string stbl = Rig::childBox(minf, "stbl");
    const std::string entry = Rig::childBox(Rig::childBox(stbl, "stsd").substr(8), "VXAV");
    ASSERT_EQ(entry.size(), 77u);
    EXPECT_EQ(readBE(entry, 24, 4), 0u) << "width and height";
    EXPECT_EQ(static_cast<uint8_t>(entry[76]), 0xFF);
    EXPECT_EQ(tableEntries(Rig::childBox(stbl, "stsz"), "stsz"), (std::vector<uint64_t> {10, 11, 12}));
    EXPECT_EQ(tableEntries(Rig::childBox(stbl, "stco"), "stco"), (std::vector<uint64_t> {100, 110, 120}));
    EXPECT_TRUE(Rig::childBox(stbl, "stss").empty());
    const std::string mvhd = Rig::childBox(box.substr(8), "mvhd");
    EXPECT_EQ(readBE(mvhd, 96, 4), 4u) << "next track ID";
}

} // namespace
} // namespace StreamPackage
} // namespace Orvik
