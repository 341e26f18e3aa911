// Reading back what the MP4 writer produced: pieces caught from the output
// function and the boxes of an index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "streampackage/StreamPackageAPI.h"

namespace Orvik {
namespace StreamPackage {
namespace Rig {

struct Piece {
    uint64_t offset;
    uint32_t length;
    std::string data; // empty when the sink dropped it
};

// Keeps every piece up to keepLimit bytes (larger ones only by place and
// length) and, optionally, the file they make.
class CPieceSink {
public:
    explicit CPieceSink(uint32_t keepLimit = 0xFFFFFFFFu, bool buildImage = true)
        : m_keepLimit(keepLimit), m_buildImage(buildImage)
    {
    }
    static void output(SG_OUTPUT_INFO* info, void* user)
    {
        CPieceSink* sink = static_cast<CPieceSink*>(user);
        Piece piece {info->offset, info->length, {}};
        if (info->length <= sink->m_keepLimit) {
            piece.data.assign(reinterpret_cast<const char*>(info->data), info->length);
            if (sink->m_buildImage) {
                if (sink->m_image.size() < info->offset + info->length) {
                    sink->m_image.resize(info->offset + info->length);
                }
                sink->m_image.replace(info->offset, info->length, piece.data);
            }
        }
        sink->m_pieces.push_back(std::move(piece));
    }
    SG_CREATE_PARAM param()
    {
        SG_CREATE_PARAM param {};
        param.size = sizeof(param);
        param.user = this;
        param.output = output;
        return param;
    }
    const std::vector<Piece>& pieces() const { return m_pieces; }
    const std::string& image() const { return m_image; }

private:
    uint32_t m_keepLimit;
    bool m_buildImage;
    std::vector<Piece> m_pieces;
    std::string m_image;
};

inline uint64_t readBE(const std::string& data, size_t at, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes && at + i < data.size(); ++i) {
        value = value << 8 | static_cast<uint8_t>(data[at + i]);
    }
    return value;
}

// The payload of the first box of this type at any depth inside data (boxes
// nested in sample entries included, found by their type bytes).
inline std::string findBox(const std::string& data, const std::string& type)
{
    for (size_t at = data.find(type); at != std::string::npos; at = data.find(type, at + 1)) {
        if (at < 4) {
            continue;
        }
        uint64_t size = readBE(data, at - 4, 4);
        if (size >= 8 && at - 4 + size <= data.size()) {
            return data.substr(at + 4, size - 8);
        }
    }
    return std::string();
}

// Every payload of boxes of this type, in order.
inline std::vector<std::string> findBoxes(const std::string& data, const std::string& type)
{
    std::vector<std::string> boxes;
    for (size_t at = data.find(type); at != std::string::npos; at = data.find(type, at + 1)) {
        uint64_t size = at >= 4 ? readBE(data, at - 4, 4) : 0;
        if (size >= 8 && at - 4 + size <= data.size()) {
            boxes.push_back(data.substr(at + 4, size - 8));
            at += size - 9;
        }
    }
    return boxes;
}

// The boxes that follow each other in payload, by type and payload.
inline std::vector<std::pair<std::string, std::string>> childBoxes(const std::string& payload)
{
    std::vector<std::pair<std::string, std::string>> boxes;
    size_t at = 0;
    while (at + 8 <= payload.size()) {
        uint64_t size = readBE(payload, at, 4);
        if (size < 8 || at + size > payload.size()) {
            break;
        }
        boxes.emplace_back(payload.substr(at + 4, 4), payload.substr(at + 8, size - 8));
        at += size;
    }
    return boxes;
}

// The payload of the first child of this type, empty when none.
inline std::string childBox(const std::string& payload, const std::string& type)
{
    for (const auto& box : childBoxes(payload)) {
        if (box.first == type) {
            return box.second;
        }
    }
    return std::string();
}

// The entries of a table box (stsz: after the sample size; stco, co64, stss:
// after the count).
inline std::vector<uint64_t> tableEntries(const std::string& payload, const std::string& type)
{
    size_t countAt = type == "stsz" ? 8 : 4;
    int width = type == "co64" ? 8 : 4;
    uint64_t count = readBE(payload, countAt, 4);
    std::vector<uint64_t> entries;
    for (uint64_t i = 0; i < count && countAt + 4 + (i + 1) * width <= payload.size(); ++i) {
        entries.push_back(readBE(payload, countAt + 4 + i * width, width));
    }
    return entries;
}

} // namespace Rig
} // namespace StreamPackage
} // namespace Orvik
