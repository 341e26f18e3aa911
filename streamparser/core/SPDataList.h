// Byte copies whose addresses frame records hand out; an address stays
// valid until the owner empties the list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Orvik {
namespace StreamParser {

class CSPDataList {
public:
    CSPDataList() = default;
    CSPDataList(const CSPDataList&) = delete;
    CSPDataList& operator=(const CSPDataList&) = delete;

    // A new block with a copy of the bytes; null (nothing kept) for a null
    // source, length 0 or no memory.
    uint8_t* AddCopy(const uint8_t* source, int length);
    void Clear();
    size_t size() const { return m_blocks.size(); }

private:
    std::vector<std::unique_ptr<uint8_t[]>> m_blocks;
};

} // namespace StreamParser
} // namespace Orvik
