// The player manager's batch actions on the players of a page: the
// strategy table, the page operations and the reactions to a changed
// layout, which read the grid from the page manager.
#include <set>

#include "player/PlayerLog.h"
#include "player/manager/PlayerManager.h"
#include "player/page/PageManager.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "PlayerManager";

// Outer keys of the strategy table. Most batches look up condition 0; event 1002 is the one that
// also uses condition 1, for players that are recording. On maximising, the other players take
// 1002 with condition 0, but on restoring they take 1003, so an entry for 1002 and 0 has no effect
// on a restore.
enum StrategyEvent {
    eventPageLeft = 1000,
    eventPageEntered = 1001,
    eventMaximisedOrRestoredRecording = 1002,
    eventRestoredOthers = 1003,
    eventSplitOldOnly = 1004,
    eventSplitNewOnly = 1005,
};

// The numbers setStrategy stores as actions. The table accepts any int, and the batch switch has
// no case for 100 or 105: both reach its default and play, as an unknown number does.
enum StrategyAction {
    actionPlay = 100,
    actionStop = 101,
    actionPause = 102,
    actionResume = 103,
    actionRestorePlay = 105,
    actionStopRecordAndPause = 106,
};

// The indexes of from that are (or are not) in other, in from's order.
std::vector<int> filtered(const std::vector<int>& from, const std::vector<int>& other, bool inOther)
{
    // The set is only for lookup; the result follows from, so a duplicate there is kept.
    const std::set<int> others(other.begin(), other.end());
    std::vector<int> kept;
    for (int index : from) {
        // With from {1, 2, 3} and other {2, 3, 4}, inOther true keeps {2, 3} and false keeps {1}.
        if ((others.count(index) != 0) == inOther) {
            kept.push_back(index);
        }
    }
    return kept;
}

} // namespace

// The first condition of an event creates its inner map; setting the same pair again replaces the
// action.
void PlayerManager::setStrategy(int event, int condition, int action) { m_strategies[event][condition] = action; }

// Uses find at both levels, so a lookup adds no entry. A missing event and a missing condition
// both give the caller's default.
int PlayerManager::lookupStrategy(int event, int condition, int defaultAction) const
{
    const auto found = m_strategies.find(event);
    if (found == m_strategies.end()) {
        return defaultAction;
    }
    const auto action = found->second.find(condition);
    return action != found->second.end() ? action->second : defaultAction;
}

void PlayerManager::clearStrategies() { m_strategies.clear(); }

// Applies the operation index by index in list order, so the order of the list is the order in
// which the players are asked.
void PlayerManager::forEachPlayer(const std::vector<int>& indexes, void (PlayerManager::*operation)(int))
{
    for (int index : indexes) {
        (this->*operation)(index);
    }
}

void PlayerManager::doStrategyActionForMultiPlayers(int action, const std::vector<int>& indexes)
{
    PLAYER_LOG(logTag, "doStrategyActionForMultiPlayers, action=%d\n", action);
    switch (action) {
    case actionStop:
        return forEachPlayer(indexes, &PlayerManager::stopAsyncInside);
    case actionPause:
        return forEachPlayer(indexes, &PlayerManager::pauseAsyncInside);
    case actionResume:
        return forEachPlayer(indexes, &PlayerManager::resumeAsyncInside);
    case actionStopRecordAndPause:
        // Every recording in the batch is ended by a synchronous call before the first pause is
        // issued. An index without a player just answers 0, which is ignored.
        for (int index : indexes) {
            stopRecord(index);
        }
        return forEachPlayer(indexes, &PlayerManager::pauseAsyncInside);
    // Play is the fallback here, so actionRestorePlay needs no case of its own.
    default:
        return forEachPlayer(indexes, &PlayerManager::playAsyncInside);
    }
}

// These codes are not StrategyAction values, and the fallback is the opposite one: an unknown code
// stops the players here but plays them in doStrategyActionForMultiPlayers. Passing actionPlay
// (100) would therefore stop them.
void PlayerManager::doTaskActionForPlayers(const std::vector<int>& indexes, int taskCode)
{
    switch (taskCode) {
    case 0:
        return forEachPlayer(indexes, &PlayerManager::playAsyncInside);
    case 2:
        return forEachPlayer(indexes, &PlayerManager::pauseAsyncInside);
    case 3:
        return forEachPlayer(indexes, &PlayerManager::resumeAsyncInside);
    default:
        return forEachPlayer(indexes, &PlayerManager::stopAsyncInside);
    }
}

bool PlayerManager::hasPageManager(const char* operation) const
{
    if (m_pageManager == nullptr) {
        PLAYER_LOG(logTag, "%s: no page manager\n", operation);
        return false;
    }
    return true;
}

// Needs a page manager, so callers check hasPageManager first. Pages count from 0: page 2 of a
// grid of 4 covers positions 8 to 11. The result holds window indexes, not positions.
std::vector<int> PlayerManager::playersAt(int page, int cellsPerPage)
{
    std::vector<int> indexes;
    for (int position = page * cellsPerPage; position < page * cellsPerPage + cellsPerPage; ++position) {
        const int index = m_pageManager->cellAtPosition(position).winIndex;
        if (hasPlayer(index)) {
            indexes.push_back(index);
        }
    }
    return indexes;
}

// While a window is maximised each cell counts as a page of its own, so the page is the position
// of the focused window. With the focus at position 5 the answer is 5, and getPlayersOfPage(5)
// then reads just that cell.
int PlayerManager::getCurrentPage()
{
    if (!hasPageManager("getCurrentPage")) {
        return -1;
    }
    if (m_pageManager->isMaximised()) {
        return m_pageManager->cellByWindow(m_pageManager->getFocusWinIndex()).position;
    }
    return m_pageManager->getCurrentPage();
}

// The page must be in the numbering getCurrentPage uses at that moment: one cell per page while
// maximised, else the size of the grid.
std::vector<int> PlayerManager::getPlayersOfPage(int page)
{
    if (!hasPageManager("getPlayersOfPage")) {
        return std::vector<int>();
    }
    return playersAt(page, m_pageManager->isMaximised() ? 1 : m_pageManager->getCellsPerPage());
}

void PlayerManager::playPage(int page) { forEachPlayer(getPlayersOfPage(page), &PlayerManager::playAsyncInside); }

void PlayerManager::stopPage(int page) { forEachPlayer(getPlayersOfPage(page), &PlayerManager::stopAsyncInside); }

void PlayerManager::pausePage(int page) { forEachPlayer(getPlayersOfPage(page), &PlayerManager::pauseAsyncInside); }

void PlayerManager::resumePage(int page) { forEachPlayer(getPlayersOfPage(page), &PlayerManager::resumeAsyncInside); }

// Without a page manager getCurrentPage gives -1 and getPlayersOfPage an empty list, so this and
// its three siblings below do nothing beyond logging.
void PlayerManager::playCurrentPage() { playPage(getCurrentPage()); }

void PlayerManager::stopCurrentPage() { stopPage(getCurrentPage()); }

void PlayerManager::pauseCurrentPage() { pausePage(getCurrentPage()); }

void PlayerManager::resumeCurrentPage() { resumePage(getCurrentPage()); }

// suppress is tested first, so a suppressed change does not log a missing page manager. The left
// page is handled before the entered one, so by default its stops are issued before the new plays.
void PlayerManager::onPageChange(int enteredPage, int leftPage, bool suppress)
{
    if (suppress || !hasPageManager("onPageChange")) {
        return;
    }
    doStrategyActionForMultiPlayers(lookupStrategy(eventPageLeft, 0, actionStop), getPlayersOfPage(leftPage));
    doStrategyActionForMultiPlayers(lookupStrategy(eventPageEntered, 0, actionPlay), getPlayersOfPage(enteredPage));
}

// The maximised index goes into neither list, so the batch action that follows leaves it alone.
void PlayerManager::splitAroundMaximised(int cellsPerPage, int page, int maximisedIndex, bool maximising,
    std::vector<int>& recording, std::vector<int>& others)
{
    for (int index : playersAt(page, cellsPerPage)) {
        const PlayerPtr player = lookUp(index);
        // The map lock is not held between playersAt and this lookup, so a player may have been
        // removed in the meantime.
        if (player.get() == nullptr) {
            continue;
        }
        if (index == maximisedIndex) {
            if (maximising) {
                player->refreshDisplay();
                PLAYER_LOG(logTag, "onMaxWindow->reInitView of index:%d\n", maximisedIndex);
            } else {
                player->setIdentity();
            }
            continue;
        }
        // A hidden cell is not drawn into; the play action re-attaches it.
        if (maximising) {
            player->reInitView(nullptr);
        }
        (player->isRecording() ? recording : others).push_back(index);
    }
}

// Grid size and page are passed in because getPlayersOfPage would count one cell per page once the
// window is maximised, and would miss the cells being hidden.
void PlayerManager::onMaxWindow(int cellsPerPage, int page, int maximisedIndex)
{
    PLAYER_LOG(logTag, "onMaxWindow start\n");
    if (!hasPageManager("onMaxWindow")) {
        return;
    }
    std::vector<int> recording;
    std::vector<int> others;
    splitAroundMaximised(cellsPerPage, page, maximisedIndex, true, recording, others);
    // Recording players get a lookup of their own, so the table can spare them, for instance with
    // a pause, while the others stop. Without entries both groups stop.
    if (!recording.empty()) {
        doStrategyActionForMultiPlayers(lookupStrategy(eventMaximisedOrRestoredRecording, 1, actionStop), recording);
    }
    if (!others.empty()) {
        doStrategyActionForMultiPlayers(lookupStrategy(eventMaximisedOrRestoredRecording, 0, actionStop), others);
    }
}

// Recording players share event 1002 and condition 1 with onMaxWindow, so one table entry decides
// both directions: an action set there for maximising also replaces the default play on restoring.
void PlayerManager::onRestoreWindow(int cellsPerPage, int page, int maximisedIndex)
{
    if (!hasPageManager("onRestoreWindow")) {
        return;
    }
    std::vector<int> recording;
    std::vector<int> others;
    splitAroundMaximised(cellsPerPage, page, maximisedIndex, false, recording, others);
    if (!recording.empty()) {
        doStrategyActionForMultiPlayers(
            lookupStrategy(eventMaximisedOrRestoredRecording, 1, actionRestorePlay), recording);
    }
    if (!others.empty()) {
        doStrategyActionForMultiPlayers(lookupStrategy(eventRestoredOthers, 0, actionPlay), others);
    }
}

// Sorts the players into those only in the old layout, those in both and those only in the new
// one. Going from page 0 of 9 cells to page 1 of 4, all bound, positions 0 to 3 and 8 go, 4 to 7
// stay and none are new.
void PlayerManager::onChangeSplit(int oldCellsPerPage, int oldPage, int newCellsPerPage, int newPage)
{
    PLAYER_LOG(logTag, "onChangeSplit start\n");
    if (!hasPageManager("onChangeSplit")) {
        return;
    }
    const std::vector<int> oldList = playersAt(oldPage, oldCellsPerPage);
    for (int index : oldList) {
        setIdentity(index);
    }
    std::vector<int> newList;
    // Walks the cells itself instead of calling playersAt, because the listener must hear about
    // cells without a player too.
    for (int position = newPage * newCellsPerPage; position < newPage * newCellsPerPage + newCellsPerPage; ++position) {
        // The empty cell (-1) never has a player: it is told to stop as well.
        const int index = m_pageManager->cellAtPosition(position).winIndex;
        const bool bound = hasPlayer(index);
        if (bound) {
            newList.push_back(index);
        }
        if (m_listener != nullptr) {
            bound ? m_listener->notifyPlay(index) : m_listener->notifyStop(index);
        }
    }
    // The listener has been told about the new cells by now; only the player actions are skipped.
    if (oldList.empty() && newList.empty()) {
        return;
    }
    // Players that leave the view are handled before those that come into it.
    doStrategyActionForMultiPlayers(
        lookupStrategy(eventSplitOldOnly, 0, actionStop), filtered(oldList, newList, false));
    for (int index : filtered(oldList, newList, true)) {
        const PlayerPtr player = lookUp(index);
        if (player.get() == nullptr) {
            continue;
        }
        // A playing player keeps its stream and only gets the view of its window again; any other
        // state needs a start.
        if (player->getState() != playStatePlaying) {
            PLAYER_LOG("Player", "same player:%d->playAsyncInside\n", index);
            playAsyncInside(index);
        } else {
            PLAYER_LOG("Player", "same player:%d->reInitView\n", index);
            player->reInitView(viewOf(index));
        }
    }
    const std::vector<int> newOnly = filtered(newList, oldList, false);
    for (int index : newOnly) {
        PLAYER_LOG(logTag, "onlyCurPlayers %d\n", index);
    }
    doStrategyActionForMultiPlayers(lookupStrategy(eventSplitNewOnly, 0, actionPlay), newOnly);
    PLAYER_LOG(logTag, "onChangeSplit end\n");
}

} // namespace Player
} // namespace Orvik
