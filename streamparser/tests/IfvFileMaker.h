// Writes IFV files: four header objects, then data objects that each hold a
// table of 28-byte frame entries followed by the frames the table points
// at. The data limit names the last data object. The offsets of every
// field the tests damage are kept beside the bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace Orvik {
namespace StreamParser {
namespace IfvTest {

struct Frame {
    std::string bytes;
    bool key = false;
    // Before the time divisor: the reader gives time / divisor.
    uint32_t time = 0;
};

struct Layout {
    std::string fourcc = "H264";
    uint32_t divisor = 10;
    size_t framesPerObject = 10;
};

struct Made {
    std::string bytes;
    // Where each frame's bytes start.
    std::vector<uint32_t> offsets;
    // Where each data object starts, and where each frame's entry stands.
    std::vector<uint32_t> objects;
    std::vector<uint32_t> entries;
    static const uint32_t dataLimitAt = 60;
};

inline std::string le32(uint32_t v)
{
    return std::string { static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
        static_cast<char>(v >> 24) };
}

inline void putLe32(std::string* bytes, size_t at, uint32_t v) { bytes->replace(at, 4, le32(v)); }

// A GUID's text as it is stored: the first three groups little-endian.
inline std::string guid(const char* text)
{
    auto hex = [&](size_t at, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            out += static_cast<char>(std::stoul(std::string(text + at + 2 * i, 2), nullptr, 16));
        }
        return out;
    };
    std::string first = hex(1, 4);
    std::string second = hex(10, 2);
    std::string third = hex(15, 2);
    return std::string(first.rbegin(), first.rend()) + std::string(second.rbegin(), second.rend())
        + std::string(third.rbegin(), third.rend()) + hex(20, 2) + hex(25, 6);
}

// An object of the given length and size field, GUID at 0, size at 16.
inline std::string object(const char* id, size_t length, uint32_t size)
{
    std::string bytes = guid(id) + std::string(length - 16, '\0');
    putLe32(&bytes, 16, size);
    return bytes;
}

inline Made make(const std::vector<Frame>& frames, const Layout& layout = Layout())
{
    Made made;
    std::string& out = made.bytes;
    // Sizes larger than the bytes the reader takes: the walk goes by sizes.
    out += object("{ABD3D211-A9BA-11CF-8EE6-00C00C205365}", 80, 80);
    std::string stream = object("{86D15241-311D-11D0-A3A4-00A0C90348F6}", 56, 56);
    putLe32(&stream, 20, layout.divisor);
    stream.replace(36, 4, layout.fourcc);
    out += stream;
    out += object("{4B1ACBE3-100B-11D0-A39B-00A0C90348F6}", 52, 52);
    out += object("{4CFEDB20-75F6-11CF-9C0F-00A0C90349CB}", 28, 28);
    for (size_t first = 0; first < frames.size(); first += layout.framesPerObject) {
        const size_t count = std::min(layout.framesPerObject, frames.size() - first);
        const uint32_t start = static_cast<uint32_t>(out.size());
        uint32_t at = start + 48 + static_cast<uint32_t>(count) * 28;
        std::string table;
        std::string bodies;
        for (size_t i = first; i < first + count; ++i) {
            std::string entry = le32(at) + le32(static_cast<uint32_t>(frames[i].bytes.size())) + le32(frames[i].time)
                + std::string(8, '\0') + le32(frames[i].key ? 3 : 1) + std::string(4, '\0');
            made.entries.push_back(start + 48 + static_cast<uint32_t>(table.size()));
            made.offsets.push_back(at);
            table += entry;
            bodies += frames[i].bytes;
            at += static_cast<uint32_t>(frames[i].bytes.size());
        }
        std::string header = object("{1806D474-CADF-4509-A4BA-9AABCB96AAE8}", 48, at - start);
        putLe32(&header, 28, static_cast<uint32_t>(count));
        made.objects.push_back(start);
        out += header + table + bodies;
    }
    putLe32(&out, Made::dataLimitAt, made.objects.empty() ? 0 : made.objects.back());
    return made;
}

} // namespace IfvTest
} // namespace StreamParser
} // namespace Orvik
