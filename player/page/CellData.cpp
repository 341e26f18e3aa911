/*
 * Defines how a cell is copied when Page stores or replaces one in its map, and how it is wiped
 * when Page::freeCell gives it back.
 */
#include "player/page/CellData.h"

namespace Orvik {
namespace Mobile {
namespace Video {

CellData::CellData(const CellData& other)
    : winIndex(other.winIndex),
      position(other.position),
      stateA(other.stateA),
      stateB(other.stateB),
      reserved(other.reserved),
      free(other.free),
      used(other.used),
      shown(other.shown),
      toolbarText(other.toolbarText),
      properties(other.properties)
{
}

CellData& CellData::operator=(const CellData& other)
{
    // Without this check a self-assignment would reach texts.clear() and lose the cell's own
    // texts.
    if (this != &other) {
        winIndex = other.winIndex;
        position = other.position;
        stateA = other.stateA;
        stateB = other.stateB;
        reserved = other.reserved;
        free = other.free;
        used = other.used;
        shown = other.shown;
        toolbarText = other.toolbarText;
        properties = other.properties;
        texts.clear();
    }
    return *this;
}

// Position and the free flag stay as they are, so Page::freeCell sets free itself.
void CellData::clear()
{
    texts.clear();
    properties.clear();
    toolbarText.clear();
    used = false;
}

} // namespace Video
} // namespace Mobile
} // namespace Orvik
