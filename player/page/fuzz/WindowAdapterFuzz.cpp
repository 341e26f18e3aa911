// Random sequences of window-adapter operations on two page managers: no
// crash, no hang, and the page counts stay consistent after every step.
// Each operation is one byte choosing it and two bytes of arguments;
// window indexes and positions run a little beyond both ends of a grid of
// a few pages.
#include <cstdint>
#include <cstdlib>

#include "base/Mobile/LogManager.h"
#include "player/page/PageManager.h"
#include "player/page/WindowAdapter.h"
#include "player/page/tests/RecordingWindowAdapter.h"

namespace {

using namespace Orvik::Mobile::Video;
namespace WA = WindowAdapter;

// Maps a byte to -4 through 67: 0 gives -4, 75 gives -1 and 71 gives 67, which lies on the fifth
// page of a 16-cell grid.
int32_t place(uint8_t byte) { return static_cast<int32_t>(byte % 72) - 4; }

// The total must equal pages times cells per page, and once a split is set there must be at least
// one page. A manager before its first split passes as 0 = 0 * 0. Aborting makes the fuzzer keep
// the input.
void check(PageManager* manager)
{
    if (manager == nullptr) {
        return;
    }
    if (manager->getTotalCells() != manager->getPageCount() * manager->getCellsPerPage() || manager->getPageCount() < 0
        || (manager->getCellsPerPage() != 0 && manager->getPageCount() < 1)) {
        abort();
    }
}

// The manager is taken by reference because operation 0 replaces it, and the caller must go on
// with the new pointer.
void step(PageManager*& manager, Test::CRecordingWindowAdapter& adapter, uint8_t op, uint8_t a, uint8_t b)
{
    // The last three values are no valid splits and exercise the refusal.
    static const int32_t splits[] = {1, 4, 6, 9, 16, 0, 5, -4};
    const int32_t p = place(a);
    const float x = static_cast<float>(b) / 16.0f;
    // The caller passes 0 to 127, so the choice wraps: 45 acts as 5. Results 28 to 39 fall to the
    // queries in the default branch.
    switch (op % 40) {
    case 0:
        WA::destroyPageManager(manager);
        // One value of a in eight makes a manager without an adapter, so the later operations also
        // run with nothing to notify.
        manager = WA::createPageManager(a % 8 == 0 ? nullptr : &adapter);
        break;
    case 1:
        WA::setSplit(manager, splits[a % 8]);
        break;
    case 2:
        WA::acquireCell(manager, p);
        break;
    case 3:
        WA::releaseCell(manager, p);
        break;
    case 4:
        WA::selectCell(manager, p);
        break;
    case 5:
        WA::reselectFocus(manager);
        break;
    case 6:
        // Pages -2 to 9, so both ends of a short grid are overrun.
        WA::changePage(manager, static_cast<int32_t>(a % 12) - 2);
        break;
    case 7:
        WA::previousPage(manager);
        break;
    case 8:
        WA::nextPage(manager);
        break;
    case 9:
        WA::notifySplit(manager);
        break;
    case 10:
        WA::resetPages(manager);
        break;
    case 11:
        WA::maximiseCell(manager, p);
        break;
    case 12:
        WA::resumeCell(manager, p);
        break;
    case 13:
        WA::toggleMaxCell(manager, p);
        break;
    case 14:
        // The adapter's answer is set before the call, since it is asked during it.
        adapter.takesBegin = b & 1;
        WA::longClickMoveBegin(manager, p, x, x);
        break;
    case 15:
        adapter.takesMoving = b & 1;
        WA::longClickMoving(manager, p, x, x);
        break;
    case 16:
        adapter.takesEnd = b & 1;
        WA::longClickMoveEnd(manager, p, x, x);
        break;
    case 17:
        WA::doSwapCell(manager, p, place(b));
        break;
    case 18:
        // Key 4 is beyond the named modes, and value 2 is neither off nor on.
        WA::setMode(manager, a % 5, b % 3);
        break;
    case 19:
        WA::setFreezeMode(manager, b & 1);
        break;
    case 20:
        WA::setMoveEnabled(manager, b & 1);
        break;
    case 21:
        WA::setCellUsed(manager, p, b & 1);
        break;
    case 22:
        WA::setStateA(manager, p, b & 1);
        break;
    case 23:
        WA::setStateB(manager, p, b & 1);
        break;
    case 24:
        WA::setToolbarText(manager, (b & 1) ? "text" : nullptr, p);
        break;
    case 25:
        // The low two bits pick the key and the next one sets or removes: b = 6 stores key 2, b =
        // 2 erases it.
        WA::setCellText(manager, p, b % 4, (b & 4) ? "text" : nullptr);
        break;
    case 26:
        WA::setCellProperty(manager, p, "name", (b & 1) ? "value" : nullptr);
        break;
    case 27: {
        const char* text = WA::getToolbarText(manager, p);
        const char* cellText = WA::getCellText(manager, p, b % 4);
        const char* property = WA::getCellProperty(manager, p, "name");
        // Reading the first character makes a memory checker notice a dangling pointer. No text
        // stored here begins with this character, so a match means damage.
        if ((text != nullptr && text[0] == '\1') || (cellText != nullptr && cellText[0] == '\1')
            || (property != nullptr && property[0] == '\1')) {
            abort();
        }
        break;
    }
    // The answers are dropped; the queries only have to survive whatever state the earlier steps
    // left.
    default:
        WA::getPageCount(manager);
        WA::getCurrentPage(manager);
        WA::getFocusPage(manager);
        WA::getFocusPosition(manager);
        WA::hasFocusCell(manager);
        WA::getMaxCellWinIndex(manager);
        WA::hasNextPage(manager);
        WA::hasPreviousPage(manager);
        WA::isCellFreeAt(manager, p);
        WA::getStateAAt(manager, p);
        WA::isCellUsed(manager, p);
        WA::getWinIndexAt(manager, p);
        break;
    }
    check(manager);
}

} // namespace

// The model's log lines would cost more than the operations.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Orvik::Mobile::setLogLevel(0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Test::CRecordingWindowAdapter adapters[2];
    PageManager* managers[2] = {WA::createPageManager(&adapters[0]), WA::createPageManager(&adapters[1])};
    // One or two bytes left at the end are ignored, and at most 4096 operations run, which bounds
    // the time per input.
    for (size_t at = 0; at + 3 <= size && at < 3 * 4096; at += 3) {
        // The top bit picks the manager and the other seven the operation: 0x85 is operation 5 on
        // the second one.
        const size_t which = data[at] >> 7;
        step(managers[which], adapters[which], data[at] & 0x7f, data[at + 1], data[at + 2]);
        // Without this the record of calls would grow with every step.
        adapters[which].calls.clear();
    }
    // The array holds the latest pointers, as step replaces them in place.
    for (PageManager* manager : managers) {
        WA::destroyPageManager(manager);
    }
    return 0;
}
