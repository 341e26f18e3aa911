// One cell of the video grid: the window it shows, its place counted over
// all pages, and the per-cell state the window layer keeps in the model.
#pragma once

#include <map>
#include <stdint.h>
#include <string>

namespace Orvik {
namespace Mobile {
namespace Video {

struct CellData {
    CellData() = default;
    // A free cell for window index: it sits at the position of the same number.
    explicit CellData(int32_t index) : winIndex(index), position(index) {}
    // Texts stay with the cell they were set on; a copy does not take them.
    CellData(const CellData& other);
    CellData& operator=(const CellData& other);

    // Free again: texts, properties and the toolbar text go, used is cleared.
    void clear();

    int32_t winIndex = -1;
    int32_t position = -1;
    bool stateA = false;
    bool stateB = false;
    bool reserved = false;
    bool free = true;
    bool used = false;
    bool shown = true;
    std::string toolbarText;
    std::map<int32_t, std::string> texts;
    int32_t value = 0;
    std::map<std::string, std::string> properties;
};

} // namespace Video
} // namespace Mobile
} // namespace Orvik
