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

} // namespace
} // namespace StreamPackage
} // namespace Orvik
