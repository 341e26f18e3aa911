/*
 * Lays out a grid of video cells, keeps one of them selected and passes commands and events
 * between the cells and the owner of the grid. A split count or custom grid makes the cells once,
 * and relayout gives each its slot or lets the selected one fill the widget. A cell has a fixed
 * window index and a position that changes when cells swap; owner calls mostly name the index,
 * layout and selection the position. What a cell reports arrives in on_child_active and leaves as
 * a signal. All of it belongs to the UI thread except addReceivedBytes, which reads an atomic
 * table instead of the cell map.
 */
#include "window/widgets/SmartWnd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <QDir>
#include <QEvent>
#include <QPainter>
#include <QPair>
#include <QPalette>
#include <QStringList>
#include <QTimer>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/CloudGuideView.h"
#include "window/widgets/CustomMenu.h"
#include "window/widgets/SmartWndStyle.h"
#include "window/widgets/SmartWndVideo.h"
#include "window/widgets/SuspendToolStrip.h"

namespace SWM {

namespace {

// Shared by every container of the process and read through static getters. The constructor sets
// both back, so a new container does not start with what an earlier one left behind.
int g_windowMode = 2;
bool g_dragPlayPending = false;

const QColor kCellColor(0x20, 0x22, 0x24);

// Apart from 6, 8, 13 and 20, which namedSlot lays out, the counts are all perfect squares;
// cellRect relies on this for its square root. A new count needs either a square or a case in
// namedSlot.
bool acceptedSplitCount(int count)
{
    static const int counts[] = {1, 4, 6, 8, 9, 13, 16, 20, 25, 36, 64, 100};
    return std::find(std::begin(counts), std::end(counts), count) != std::end(counts);
}

// Column, row and span of a position in the layouts with one or two large
// slots; false for the layouts of equal slots.
bool namedSlot(int splitCount, int p, int& rows, int& columns, int& c, int& r, int& s)
{
    // The span is 1 unless a case below says otherwise. Columns and rows count from 0, and c, r
    // and s are in units of the small slot.
    s = 1;
    switch (splitCount) {
    case 6: {
        // Each entry is column, row, span. Position 0 takes 2 by 2 of the 3 by 3 units, and the
        // other five run down the right side and along the bottom.
        static const int places[6][3] = {{0, 0, 2}, {2, 0, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}};
        rows = columns = 3;
        // A position outside the table falls back to the first small slot, so the array is never
        // read out of range.
        const bool known = p >= 0 && p < 6;
        c = known ? places[p][0] : 0;
        r = known ? places[p][1] : 0;
        s = known ? places[p][2] : 1;
        return true;
    }
    case 8:
        rows = columns = 4;
        c = r = 0;
        if (p == 0) {
            // Three by three of the 4 by 4 units. Positions 1 to 3 fill the column to its right
            // and 4 to 7 the whole bottom row: 9 + 3 + 4 = 16 units.
            s = 3;
        } else if (p >= 1 && p <= 3) {
            c = 3;
            r = p - 1;
        } else if (p >= 4 && p <= 7) {
            c = p - 4;
            r = 3;
        }
        return true;
    case 13: {
        // A ring of twelve small slots around position 5, which covers the middle 2 by 2 units.
        // Positions run in reading order.
        static const int places[13][3] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1},
                                          {1, 1, 2}, {3, 1, 1}, {0, 2, 1}, {3, 2, 1}, {0, 3, 1},
                                          {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
        rows = columns = 4;
        const bool known = p >= 0 && p < 13;
        c = known ? places[p][0] : 0;
        r = known ? places[p][1] : 0;
        s = known ? places[p][2] : 1;
        return true;
    }
    case 20:
        rows = columns = 6;
        if (p == 0 || p == 1) {
            // Two large slots side by side fill the upper three rows, at columns 0 and 3.
            c = 3 * p;
            r = 0;
            s = 3;
        } else {
            // The small slots fill rows 3 to 5, six in a row. Position 2 gives column 6 % 6 = 0
            // and row 6 / 6 + 2 = 3; position 19 gives column 23 % 6 = 5 and row 23 / 6 + 2 = 5.
            c = (p + 4) % 6;
            r = (p + 4) / 6 + 2;
        }
        return true;
    default:
        return false;
    }
}

} // namespace

int QSmartWnd::windowMode()
{
    return g_windowMode;
}

bool QSmartWnd::dragPlayPending()
{
    return g_dragPlayPending;
}

QSmartWnd::QSmartWnd(QWidget* parent) : QWidget(parent, Qt::FramelessWindowHint)
{
    g_windowMode = 2;
    g_dragPlayPending = false;
    // The menu only asks: each entry ends in a slot of this class, and those that concern one
    // video act on the selected cell.
    m_menu = new qCustomMenu(this);
    m_menu->hide();
    connect(m_menu, &qCustomMenu::sgnSwitchSuspendMode, this, &QSmartWnd::onSwitchSuspendMode);
    connect(m_menu, &qCustomMenu::sgnCloseVideo, this, &QSmartWnd::onCloseVideo);
    connect(m_menu, &qCustomMenu::sgnCloseAllVideo, this, &QSmartWnd::onCloseAllVideo);
    connect(m_menu, &qCustomMenu::sgnGetDeviceInfo, this, &QSmartWnd::onGetDeviceInfo);
    connect(m_menu, &qCustomMenu::sgnSnapShot, this, &QSmartWnd::onSnapShot);
    connect(m_menu, &qCustomMenu::sgnRecordAction, this, &QSmartWnd::onRecordAction);
    connect(m_menu, &qCustomMenu::sgnTalkAction, this, &QSmartWnd::onTalkAction);
    connect(m_menu, &qCustomMenu::sgnPtzAction, this, &QSmartWnd::onPtzAction);
    connect(m_menu, &qCustomMenu::sgnAudioAction, this, &QSmartWnd::onAudioAction);
    connect(m_menu, &qCustomMenu::sgnLookAlarmRecord, this, &QSmartWnd::onLookAlarmRecord);
    connect(m_menu, &qCustomMenu::sgnSwitchStreamType, this, &QSmartWnd::onSwitchStreamType);
    connect(m_menu, &qCustomMenu::sgnSwitchDiv, this, &QSmartWnd::onSwitchDiv);
    // The path hangs on the working directory of the process. A failed load is ignored here and
    // leaves the members' initial colours.
    loadStyle(QDir::currentPath() + QStringLiteral("/plugin/Config.xml"));
}

QSmartWnd::~QSmartWnd()
{
    delete m_cloudGuide;
    m_cloudGuide = nullptr;
    // The table is emptied before the cells are deleted, so a load from the stream-data thread
    // after this point gets null instead of a pointer to a deleted cell.
    for (auto& slot : m_cellsByIndex) {
        slot.store(nullptr);
    }
    for (auto& entry : m_cells) {
        delete entry.second;
    }
    m_cells.clear();
    delete m_menu;
    m_menu = nullptr;
}

// Reads the style into a copy that starts with the present values, and takes the copy over only on
// success; on failure it returns -1 and nothing changes. Cells that already exist keep their cover
// and caption colour, because createCells hands these over when it makes a cell.
int QSmartWnd::loadStyle(const QString& path)
{
    SmartWndStyle style;
    style.frameBgColor = m_frameBgColor;
    style.frameLineColor = m_frameLineColor;
    style.videoBgColor = m_videoBgColor;
    style.videoTextColor = m_videoTextColor;
    style.videoBgPixmap = m_videoBgPixmap;
    // The qualified name is needed: inside the class, the plain one would find this method and not
    // the free function.
    if (SWM::loadStyle(path, style) != 0) {
        return -1;
    }
    m_frameBgColor = style.frameBgColor;
    m_frameLineColor = style.frameLineColor;
    m_videoBgColor = style.videoBgColor;
    m_videoTextColor = style.videoTextColor;
    m_videoBgPixmap = style.videoBgPixmap;
    return 0;
}

// Null for a position without a cell, -1 included, so a missing selection can be passed in
// directly. The keys always run from 0 without gaps, as createCells only appends and swapCells
// only exchanges, which lets loops up to the cell count skip the null test.
QSmartPlayMgr* QSmartWnd::cellAt(int position) const
{
    const auto it = m_cells.find(position);
    return it == m_cells.end() ? nullptr : it->second;
}

int QSmartWnd::setSplitCount(int count, bool relayoutNow)
{
    // Nothing to do when the same plain split is already shown as a grid, or when one cell is
    // asked for while a single cell fills the widget. A custom grid with the same count still goes
    // on, since its slots may differ.
    if ((count == m_splitCount && !m_customGrid && m_gridMode == 1) || (count == 1 && m_gridMode == 0)) {
        return 0;
    }
    if (!acceptedSplitCount(count)) {
        return -1;
    }
    m_customGrid = false;
    m_customRows = -1;
    m_customColumns = -1;
    m_splitCount = count;
    createCells();
    if (relayoutNow) {
        relayout(rect(), -1);
    }
    update();
    return 0;
}

// Any positive rows and columns are taken, without the list of accepted counts. The flag also
// makes cellRect skip the layouts with large slots.
int QSmartWnd::setCustomGrid(int rows, int columns, bool relayoutNow)
{
    if (rows <= 0 || columns <= 0) {
        return -1;
    }
    m_customRows = rows;
    m_customColumns = columns;
    m_customGrid = true;
    m_splitCount = rows * columns;
    const int result = createCells();
    if (relayoutNow) {
        relayout(rect(), -1);
    }
    update();
    return result;
}

// Brings the number of cells up to the split count. Cells are never deleted before the container
// is: a smaller split hides the surplus, which keeps its window index and state for the next
// larger one. The caller sees to the layout.
int QSmartWnd::createCells()
{
    // A new split leaves the single view, provided the selection names an existing cell.
    if (m_selected >= 0 && m_selected < static_cast<int>(m_cells.size()) && m_gridMode == 0) {
        m_gridMode = 1;
    }
    const int existing = static_cast<int>(m_cells.size());
    if (existing >= m_splitCount) {
        for (int p = m_splitCount; p < existing; ++p) {
            cellAt(p)->hide();
        }
        return 0;
    }
    QPalette palette;
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(kCellColor, Qt::SolidPattern));
    for (int p = existing; p < m_splitCount; ++p) {
        auto* cell = new QSmartPlayMgr(this, p);
        cell->video()->setCoverPixmap(m_videoBgPixmap);
        cell->video()->setCaptionColor(m_videoTextColor);
        cell->video()->setBackground(kCellColor);
        // The decorations have to exist before the cell enters the table below, because the
        // stream-data thread may count bytes into its strip from then on.
        cell->createDecorations();
        cell->setPalette(palette);
        cell->setAutoFillBackground(true);
        cell->setPlayMode(m_playMode);
        m_cells[p] = cell;
        if (p < cellsByIndexLimit) {
            // The release store pairs with the acquire load in addReceivedBytes, so a thread that
            // sees the pointer also sees the finished cell. The slot stays right after swaps, as
            // it goes by window index. Cells from the limit upward work, but their bytes are not
            // counted.
            m_cellsByIndex[p].store(cell, std::memory_order_release);
        }
        connect(cell, &QSmartPlayMgr::sgnChildActive, this, &QSmartWnd::on_child_active);
        connect(cell, &QSmartPlayMgr::sgnCloseVideo, this, &QSmartWnd::sgnClose);
        connect(cell, &QSmartPlayMgr::sgnOpenAudio, this, &QSmartWnd::sgnOpenAudio);
        connect(cell, &QSmartPlayMgr::sgnOpenPtz, this, &QSmartWnd::sgnOpenPtz);
        connect(cell, &QSmartPlayMgr::sgnOpenRecord, this, &QSmartWnd::sgnOpenRecord);
        connect(cell, &QSmartPlayMgr::sgnSnapShot, this, &QSmartWnd::sgnSnapShot);
        connect(cell, &QSmartPlayMgr::sgnChangeStreamType, this, &QSmartWnd::sgnChangeStreamType);
        connect(cell, &QSmartPlayMgr::sgnOpenTalk, this, &QSmartWnd::sgnOpenTalk);
        connect(cell, &QSmartPlayMgr::sgnStartReplay, this, &QSmartWnd::sgnReplay);
        connect(cell, &QSmartPlayMgr::sgnDoDragPlay, this, &QSmartWnd::onDragPlay);
    }
    return 0;
}

// Narrows area, on entry the whole space to divide, to the slot of a position, margin included.
// Position -1 gives an empty rectangle. In single view area stays as it came, so the slot is the
// whole space.
void QSmartWnd::cellRect(int position, QRect& area) const
{
    if (position == -1) {
        area = QRect(QPoint(0, 0), QPoint(-1, -1));
        return;
    }
    if (m_gridMode == 0 || m_splitCount == 0) {
        return;
    }
    int rows = 0;
    int columns = 0;
    int c = 0;
    int r = 0;
    int s = 1;
    // A custom grid of 2 by 3 also counts 6: it is the grid it names, not
    // the layout with the large slot.
    if (m_customGrid || !namedSlot(m_splitCount, position, rows, columns, c, r, s)) {
        if (m_customGrid) {
            rows = m_customRows;
            columns = m_customColumns;
        } else {
            // The accepted counts that reach this are squares: 16 gives 4 rows and 4 columns, and
            // position 6 lands in column 2, row 1.
            const double root = std::sqrt(static_cast<double>(m_splitCount));
            rows = static_cast<int>(root + 0.5);
            columns = static_cast<int>(std::ceil(root));
        }
        c = position % columns;
        r = (position / columns) % rows;
    }
    // Whole pixels only: an area 802 wide in 4 columns gives slots of 200 and leaves 2 pixels of
    // frame background at the right edge.
    const int w = area.width() / columns;
    const int h = area.height() / rows;
    const int x1 = area.left() + w * c;
    const int y1 = area.top() + h * r;
    // The corners of a QRect are inclusive, hence the -1. In an 800 by 600 area split 4 by 4,
    // column 2 and row 1 give (400, 150) to (599, 299).
    area = QRect(QPoint(x1, y1), QPoint(x1 + w * s - 1, y1 + h * s - 1));
}

// The ring of m_margin pixels between a slot and the cell inside it, the part of the slot its cell
// does not cover. For a position outside the current split, out is left alone.
void QSmartWnd::frameRegion(int position, QRegion& out) const
{
    if (position < 0 || position >= m_splitCount) {
        return;
    }
    QRect slot = rect();
    cellRect(position, slot);
    out = QRegion(slot).subtracted(QRegion(slot.adjusted(m_margin, m_margin, -m_margin, -m_margin)));
}

// What must be repainted when a selection frame appears or goes. Empty for -1 or for a position
// beyond the split, so callers may pass a selection that is no longer shown.
QRegion QSmartWnd::frameUpdateRegion(int position) const
{
    QRegion ring;
    frameRegion(position, ring);
    if (ring.isEmpty()) {
        return ring;
    }
    // The 3-pixel pen reaches one pixel past the slot on every side, into
    // the neighbours' rings, which frameRegion leaves out.
    QRect slot = rect();
    cellRect(position, slot);
    return ring.united(QRegion(slot.adjusted(-1, -1, 1, 1)).subtracted(QRegion(slot)));
}

// Gives every cell its rectangle and visibility. In grid mode each slot shrinks by the margin on
// all sides and shownPosition plays no part; in single view one cell takes the whole area less the
// margin. Run it after any change of split or mode, since the setters of those values do not all
// do so.
void QSmartWnd::relayout(QRect area, int shownPosition)
{
    const int count = static_cast<int>(m_cells.size());
    const QRect inner = area.adjusted(m_margin, m_margin, -m_margin, -m_margin);
    if (m_gridMode == 1) {
        for (int p = 0; p < count; ++p) {
            QSmartPlayMgr* cell = cellAt(p);
            cell->setLogo(m_splitCount, false);
            if (p < m_splitCount) {
                QRect slot = area;
                cellRect(p, slot);
                slot.adjust(m_margin, m_margin, -m_margin, -m_margin);
                cell->move(slot.topLeft());
                cell->resize(slot.size());
                cell->show();
                cell->setDecorationsVisible(true);
            } else {
                // The decorations are windows of their own, so they are told to go along with the
                // cell.
                cell->setDecorationsVisible(false);
                cell->hide();
                cell->resize(1, 1);
            }
        }
    } else {
        // -1 stands for the selected cell. With no selection either, no position matches and all
        // cells are hidden.
        const int shown = shownPosition == -1 ? m_selected : shownPosition;
        for (int p = 0; p < count; ++p) {
            QSmartPlayMgr* cell = cellAt(p);
            if (p == shown) {
                cell->setLogo(m_splitCount, true);
                cell->move(inner.topLeft());
                cell->resize(inner.size());
                cell->show();
                cell->setDecorationsVisible(true);
            } else {
                cell->setDecorationsVisible(false);
                cell->hide();
                cell->resize(1, 1);
            }
        }
    }
    repaint(area);
    emit sgnWndReSize();
}

void QSmartWnd::resizeEvent(QResizeEvent*)
{
    relayout(rect(), -1);
    emit sgnWndReSize();
}

// Strip, toolbar and toast lie in screen coordinates and do not travel with the widget, so each
// move has to be passed on to the cells.
void QSmartWnd::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    followCells();
}

// The parents are known for certain once the widget is shown, so the watch on them is set up anew
// each time.
void QSmartWnd::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    watchAncestors();
    followCells();
}

// Receives the events of every ancestor. A widget gets no move event when only its parent moves,
// yet its place on the screen changes, and the decorations must follow.
bool QSmartWnd::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Move:
        followCells();
        break;
    case QEvent::ParentChange:
        // A holder put elsewhere: its new holders move the cells as well.
        watchAncestors();
        followCells();
        break;
    default:
        break;
    }
    // The base returns false, so the ancestor still handles its event.
    return QWidget::eventFilter(watched, event);
}

void QSmartWnd::watchAncestors()
{
    // The old filters come off first, so an ancestor that has left the chain stops reporting. The
    // guarded pointers turn null when an ancestor is destroyed in the meantime.
    for (const QPointer<QWidget>& ancestor : m_watchedAncestors) {
        if (!ancestor.isNull()) {
            ancestor->removeEventFilter(this);
        }
    }
    m_watchedAncestors.clear();
    for (QWidget* ancestor = parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
        ancestor->installEventFilter(this);
        m_watchedAncestors.emplace_back(ancestor);
    }
}

void QSmartWnd::followCells()
{
    for (const auto& entry : m_cells) {
        entry.second->followGeometry();
    }
}

// Moves the selection to a position and repaints only the two frames concerned. In single view the
// selection stays as it is. The signal goes out even when the position is already selected.
void QSmartWnd::activateCell(int position)
{
    if (position < 0 || position >= m_splitCount || position >= static_cast<int>(m_cells.size())) {
        return;
    }
    if (position != m_selected && m_selected != -1) {
        update(frameUpdateRegion(m_selected));
    }
    if (m_gridMode == 1) {
        // Sent before m_selected changes, because both window indices are worked out here: the one
        // left, -1 if there was none, and the one entered.
        emit sgnScreenFoucsChanged(windowIndexAt(m_selected), windowIndexAt(position));
        m_selected = position;
        update(frameUpdateRegion(position));
    }
}

// The way from a fixed window index to the present place. After positions 0 and 1 swap, window 0
// is found at position 1.
int QSmartWnd::positionOf(int windowIndex) const
{
    for (const auto& entry : m_cells) {
        if (entry.second->windowIndex() == windowIndex) {
            return entry.first;
        }
    }
    return -1;
}

// Reads the position each cell holds itself, which swapCells keeps equal to its key in the map.
int QSmartWnd::windowIndexAt(int position) const
{
    for (const auto& entry : m_cells) {
        if (entry.second->position() == position) {
            return entry.second->windowIndex();
        }
    }
    return -1;
}

int QSmartWnd::selectedWindowIndex() const
{
    return m_selected < 0 ? -1 : windowIndexAt(m_selected);
}

// The lookup behind the calls that name a window. Null for an index without a cell, which the
// setters below take as nothing to do.
QSmartPlayMgr* QSmartWnd::cellOf(int windowIndex) const
{
    if (windowIndex < 0 || windowIndex >= cellCount()) {
        return nullptr;
    }
    const int p = positionOf(windowIndex);
    return p == -1 ? nullptr : cellAt(p);
}

// Returns -1 and leaves both outputs alone when nothing is selected. The handle is that of the
// surface the video is drawn into, and null if the selected position has no cell.
int QSmartWnd::selectedWindow(int& windowIndex, void*& nativeWindow) const
{
    if (m_selected < 0) {
        return -1;
    }
    windowIndex = windowIndexAt(m_selected);
    const QSmartPlayMgr* cell = m_selected < cellCount() ? cellAt(m_selected) : nullptr;
    nativeWindow = cell != nullptr ? cell->video()->frameSinkHandle() : nullptr;
    return 0;
}

// Selects by window index. In single view it reports success without changing the selection.
int QSmartWnd::selectWindow(int windowIndex)
{
    if (m_gridMode != 1) {
        return 0;
    }
    if (m_selected != -1) {
        update(frameUpdateRegion(m_selected));
    }
    const int p = positionOf(windowIndex);
    if (p == -1) {
        return -1;
    }
    emit sgnScreenFoucsChanged(windowIndexAt(m_selected), windowIndex);
    m_selected = p;
    update(frameUpdateRegion(p));
    return 0;
}

// Translates the selected cell's state to flags: record state 2 counts as recording and talk state
// 4 as talking. Without a cell nothing is written, and audio is written only when sound is on, so
// the caller must preset the outputs.
void QSmartWnd::selectedState(int& recording, int& talking, int& ptzOn, int& streamType, int& audio) const
{
    const QSmartPlayMgr* cell = m_selected < 0 ? nullptr : cellAt(m_selected);
    if (cell == nullptr) {
        return;
    }
    recording = cell->recordState() == 2 ? 1 : 0;
    talking = cell->talkState() == 4 ? 1 : 0;
    ptzOn = cell->ptzState() ? 1 : 0;
    streamType = cell->streamType();
    if (cell->audioState()) {
        audio = 1;
    }
}

void QSmartWnd::setDecorationsVisibleAll(bool visible)
{
    for (auto& entry : m_cells) {
        entry.second->setDecorationsVisible(visible);
    }
}

void QSmartWnd::setWebMoving(bool moving)
{
    for (auto& entry : m_cells) {
        entry.second->setWebMoving(moving);
    }
}

void QSmartWnd::setStreamState(int windowIndex, int state)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->setStreamState(state);
    }
}

// An unknown window reads as idle, so this result does not tell whether the window exists.
int QSmartWnd::streamState(int windowIndex) const
{
    const QSmartPlayMgr* cell = cellOf(windowIndex);
    return cell != nullptr ? cell->streamState() : StreamIdle;
}

void QSmartWnd::setRecordState(int windowIndex, int state)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->setRecordState(state);
    }
}

void QSmartWnd::setTalkState(int windowIndex, int state)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->setTalkState(state);
    }
}

void QSmartWnd::setAudioState(int windowIndex, bool on)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->setAudioState(on);
    }
}

bool QSmartWnd::audioState(int windowIndex) const
{
    const QSmartPlayMgr* cell = cellOf(windowIndex);
    return cell != nullptr && cell->audioState();
}

void QSmartWnd::setSnapshotResult(int windowIndex, bool ok)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->setSnapshotResult(ok);
    }
}

void QSmartWnd::setStreamType(int windowIndex, int streamMode)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->setStreamType(streamMode);
    }
}

// 0 for stream type 2 and 1 for any other, including the 3 a cell starts with; -1 for an unknown
// window.
int QSmartWnd::isSdStream(int windowIndex) const
{
    const QSmartPlayMgr* cell = cellOf(windowIndex);
    if (cell == nullptr) {
        return -1;
    }
    return cell->streamType() != 2 ? 1 : 0;
}

void QSmartWnd::setTitle(int windowIndex, const QString& title)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->setTitle(title);
    }
}

QString QSmartWnd::title(int windowIndex) const
{
    const QSmartPlayMgr* cell = cellOf(windowIndex);
    return cell != nullptr ? cell->title() : QString();
}

void QSmartWnd::setIdentity(int windowIndex, const QString& id, const QString& name, int channel)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->setIdentity(id, name, channel);
    }
}

void QSmartWnd::identity(int windowIndex, QString& id, QString& name, int& channel) const
{
    if (const QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->identity(id, name, channel);
    }
}

void QSmartWnd::showMessage(int windowIndex, const QString& text, int seconds)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->showMessage(text, seconds);
    }
}

void QSmartWnd::clearMessage(int windowIndex)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->clearMessage();
    }
}

void QSmartWnd::playFinished(int windowIndex)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->showReplay();
    }
}

// Called on the stream-data thread. It must not go through cellOf, because the UI thread may be
// adding to or swapping in the map meanwhile; the fixed table of atomics can be read without a
// lock.
void QSmartWnd::addReceivedBytes(int windowIndex, int bytes)
{
    if (windowIndex < 0 || windowIndex >= cellsByIndexLimit) {
        return;
    }
    if (QSmartPlayMgr* cell = m_cellsByIndex[windowIndex].load(std::memory_order_acquire)) {
        cell->addReceivedBytes(bytes);
    }
}

void QSmartWnd::startRecordClock(int windowIndex)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->startRecordClock();
    }
}

void QSmartWnd::stopRecordClock(int windowIndex)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->stopRecordClock();
    }
}

void QSmartWnd::startBitRate(int windowIndex)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->startBitRate();
    }
}

void QSmartWnd::stopBitRate(int windowIndex)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->stopBitRate();
    }
}

void QSmartWnd::clearPicture(int windowIndex)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        emit cell->sgnClearWin();
    }
}

int QSmartWnd::showCover(int windowIndex)
{
    QSmartPlayMgr* cell = cellOf(windowIndex);
    if (cell == nullptr) {
        return -1;
    }
    cell->video()->showCover();
    return 0;
}

void QSmartWnd::setPlaying(int windowIndex, bool playing)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->video()->setBlackOut(playing);
    }
}

void QSmartWnd::setPtzMode(int windowIndex, bool on)
{
    if (QSmartPlayMgr* cell = cellOf(windowIndex)) {
        cell->setPtzMode(on);
    }
}

// Only checks the window index; the text is not used.
int QSmartWnd::setStatusText(int windowIndex, const QString&)
{
    return windowIndex < 0 || windowIndex >= cellCount() ? -1 : 0;
}

// Takes a position, as do the setters that follow, and not a window index. The rectangle is in the
// cell's own coordinates and starts at (0, 0); topLeft places it in the container. Cells beyond
// the split count give -1.
int QSmartWnd::cellGeometry(int position, QRect& rect, QPoint& topLeft) const
{
    const QSmartPlayMgr* cell = position < 0 || position >= m_splitCount ? nullptr : cellAt(position);
    if (cell == nullptr) {
        return -1;
    }
    rect = cell->rect();
    topLeft = cell->pos();
    return 0;
}

int QSmartWnd::setRangeSelectMode(int position, bool on)
{
    QSmartPlayMgr* cell = position < 0 ? nullptr : cellAt(position);
    if (cell == nullptr) {
        return -1;
    }
    cell->setRangeSelectMode(on);
    return 0;
}

int QSmartWnd::setVideoTextColor(int position, const QColor& color)
{
    QSmartPlayMgr* cell = position < 0 ? nullptr : cellAt(position);
    if (cell == nullptr) {
        return -1;
    }
    cell->video()->setCaptionColor(color);
    return 0;
}

int QSmartWnd::setVideoFont(int position, const QFont& font)
{
    QSmartPlayMgr* cell = position < 0 ? nullptr : cellAt(position);
    if (cell == nullptr) {
        return -1;
    }
    cell->video()->setSurfaceFont(font);
    return 0;
}

int QSmartWnd::setVideoBackground(int position, const QColor& color)
{
    QSmartPlayMgr* cell = position < 0 ? nullptr : cellAt(position);
    if (cell == nullptr) {
        return -1;
    }
    cell->video()->setBackground(color);
    return 0;
}

int QSmartWnd::setVideoUpdatesEnabled(int position, bool enabled)
{
    QSmartPlayMgr* cell = position < 0 ? nullptr : cellAt(position);
    if (cell == nullptr) {
        return -1;
    }
    cell->video()->setUpdatesEnabled(enabled);
    return 0;
}

// Exchanges two cells in geometry, position and map key together; the lookups need all of them to
// agree. Window indices stay with their cells, so streams addressed by index follow the picture.
// The selection is a position and does not move along. Equal or unknown positions change nothing.
void QSmartWnd::swapCells(int positionA, int positionB)
{
    const int count = static_cast<int>(m_cells.size());
    if (positionA == positionB || positionA < 0 || positionB < 0 || positionA >= count || positionB >= count) {
        return;
    }
    QSmartPlayMgr* a = m_cells[positionA];
    QSmartPlayMgr* b = m_cells[positionB];
    const QRect geometryA = a->geometry();
    a->setGeometry(b->geometry());
    b->setGeometry(geometryA);
    // Decorations are placed by the cell's rectangle on the screen, so they follow after both
    // geometries are set.
    a->followGeometry();
    b->followGeometry();
    a->setPosition(positionB);
    b->setPosition(positionA);
    m_cells[positionA] = b;
    m_cells[positionB] = a;
}

// Puts each cell back at the position equal to its window index. Every swap settles position i for
// good, so the cell sought always lies further on: window order 2, 0, 1 becomes 0, 2, 1 and then
// 0, 1, 2.
void QSmartWnd::restoreCellOrder()
{
    const int count = static_cast<int>(m_cells.size());
    for (int i = 0; i < count; ++i) {
        if (cellAt(i)->windowIndex() == i) {
            continue;
        }
        const int away = positionOf(i);
        swapCells(i, away);
        // Both cells changed places: each shows or hides by its new one, so
        // that no cell of a hidden position stays visible at 1 by 1.
        for (int p : {i, away}) {
            cellAt(p)->setVisible(p < m_splitCount);
        }
    }
}

// The mode is process-wide. The context menu treats 2 as not floating and shows its short form for
// 0 and 1.
int QSmartWnd::setWindowMode(int mode, bool repaint)
{
    g_windowMode = mode;
    if (repaint) {
        setUpdatesEnabled(true);
        update();
    }
    return 0;
}

int QSmartWnd::setScaleMode(int mode, bool)
{
    // The cells are skipped when the mode is the one recorded, so whatever sets their scale
    // elsewhere must keep m_scaleMode in step, as setPlayMode does.
    if (mode == m_scaleMode) {
        return 0;
    }
    m_scaleMode = mode;
    for (auto& entry : m_cells) {
        entry.second->setScale(mode);
    }
    return 0;
}

void QSmartWnd::setPlayMode(int mode)
{
    m_playMode = mode;
    // Every play mode starts from scale 8. Recording it here keeps the early return in
    // setScaleMode right.
    m_scaleMode = 8;
    for (auto& entry : m_cells) {
        entry.second->setScale(8);
        entry.second->setPlayMode(mode);
    }
}

// Only arms the drag. The kind is kept until a cell reports the drop, when onDragPlay clears the
// flag and sends it on.
void QSmartWnd::setDragPlay(int replayKind)
{
    g_dragPlayPending = true;
    m_replayKind = replayKind;
}

int QSmartWnd::setFrameBgColor(const QColor& color)
{
    m_frameBgColor = color;
    setUpdatesEnabled(true);
    update();
    return 0;
}

// The ring of the frame uses the new margin at the next paint, while the cells take it at the next
// relayout.
int QSmartWnd::setMargin(int margin)
{
    m_margin = margin;
    setUpdatesEnabled(true);
    update();
    return 0;
}

int QSmartWnd::setInteractionFlags(int flags)
{
    m_interactionFlags = flags;
    return 0;
}

void QSmartWnd::setSwapEnabled(bool enabled)
{
    m_swapEnabled = enabled;
}

// Records selection and mode together but neither moves cells nor emits a signal; a relayout has
// to follow. When the mode is already set, the position is not taken over either.
int QSmartWnd::selectAndSetGridMode(int position, int gridMode, bool repaint)
{
    if (position < 0 || position >= static_cast<int>(m_cells.size())) {
        return -1;
    }
    if (gridMode == m_gridMode) {
        return 0;
    }
    m_selected = position;
    m_gridMode = gridMode;
    if (repaint) {
        update();
    }
    return 0;
}

// Takes an array with as many entries as m_ptzOverlay, single ones of which may be null; a null
// array switches the overlay off.
int QSmartWnd::setPtzOverlay(QWidget* const* widgets)
{
    m_ptzOverlaySet = widgets != nullptr;
    for (size_t i = 0; i < m_ptzOverlay.size(); ++i) {
        m_ptzOverlay[i] = widgets != nullptr ? widgets[i] : nullptr;
        if (m_ptzOverlay[i] != nullptr) {
            // As children the widgets share the container's coordinates, which placePtzOverlay
            // counts on, and Qt deletes them with it.
            m_ptzOverlay[i]->setParent(this);
            m_ptzOverlay[i]->hide();
        }
    }
    return 0;
}

void QSmartWnd::showCloudGuide()
{
    if (m_cloudGuide == nullptr) {
        m_cloudGuide = new qCloudGuideView(this);
        // A tool window lies above natively painted video, but it is placed in screen coordinates,
        // hence the mapping below.
        m_cloudGuide->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        m_cloudGuide->setAttribute(Qt::WA_TranslucentBackground);
        m_cloudGuide->hide();
    }
    m_cloudGuide->move(mapToGlobal(QPoint(0, 0)));
    m_cloudGuide->resize(size());
    m_cloudGuide->raise();
    m_cloudGuide->fill();
    m_cloudGuide->setVisible(true);
    m_cloudGuide->show();
    // Every call starts its own timer: the first to fire hides the guide.
    // Precise, so that the guide never leaves early.
    QTimer::singleShot(3000, Qt::PreciseTimer, this, &QSmartWnd::hideCloudGuide);
}

void QSmartWnd::hideCloudGuide()
{
    if (m_cloudGuide != nullptr) {
        m_cloudGuide->setVisible(false);
        m_cloudGuide->hide();
    }
}

// Spreads the overlay around the edge of a cell, clockwise from top centre to the top left corner.
// The size of the first widget counts for all eight, and without that one nothing is placed.
void QSmartWnd::placePtzOverlay(const QSmartPlayMgr* cell)
{
    if (!m_ptzOverlaySet || m_ptzOverlay[0] == nullptr) {
        return;
    }
    const int x = cell->x();
    const int y = cell->y();
    // The free space beside a widget. For a 400 by 300 cell at (200, 150) and 40 by 40 widgets, dx
    // is 360 and dy 260: top centre is (380, 150) and bottom right (560, 410).
    const int dx = cell->width() - m_ptzOverlay[0]->width();
    const int dy = cell->height() - m_ptzOverlay[0]->height();
    const QPoint places[8] = {{x + dx / 2, y},      {x + dx, y},      {x + dx, y + dy / 2}, {x + dx, y + dy},
                              {x + dx / 2, y + dy}, {x, y + dy},      {x, y + dy / 2},      {x, y}};
    for (size_t i = 0; i < m_ptzOverlay.size(); ++i) {
        if (m_ptzOverlay[i] != nullptr) {
            m_ptzOverlay[i]->move(places[i]);
        }
    }
}

// Only shows the overlay; its place comes from the cell's own ActiveEnter report.
void QSmartWnd::enterEvent(QEvent*)
{
    for (QWidget* widget : m_ptzOverlay) {
        if (widget != nullptr) {
            widget->show();
            widget->raise();
        }
    }
}

void QSmartWnd::leaveEvent(QEvent*)
{
    for (QWidget* widget : m_ptzOverlay) {
        if (widget != nullptr) {
            widget->hide();
        }
    }
}

// The menu serves play mode 0 only. Its switches are filled from the selected cell just before it
// opens, since it keeps no link to the cell.
void QSmartWnd::contextMenuEvent(QContextMenuEvent*)
{
    if (!rightMenuVisible || m_playMode != 0 || m_menu == nullptr) {
        return;
    }
    if (const QSmartPlayMgr* cell = m_selected < 0 ? nullptr : cellAt(m_selected)) {
        bool audioAbility = false;
        bool talkAbility = false;
        bool ptzAbility = false;
        cell->abilities(audioAbility, talkAbility, ptzAbility);
        m_menu->setPlaying(cell->barsEnabled());
        m_menu->setStreamType(cell->streamType());
        m_menu->setAudioOn(cell->audioState());
        m_menu->setPtzOn(cell->ptzState());
        m_menu->setDeviceInfoDisabled(false);
        m_menu->setAlarmRecordEnabled(cell->alarmState());
        // Sound needs both the ability and an enabled button on the strip, so menu and strip offer
        // the same.
        m_menu->setAudioEnabled(audioAbility && cell->toolStrip() != nullptr &&
                                cell->toolStrip()->audioButton()->isEnabled());
        m_menu->setTalkEnabled(talkAbility);
        m_menu->setPtzEnabled(ptzAbility);
        m_menu->setRecording(cell->recordState() == 2);
        m_menu->setTalking(cell->talkState() == 4);
    }
    // The container's own state, with or without a selected cell: a stale
    // mode would ask the page for the wrong one.
    m_menu->setFloating(g_windowMode != 2);
    m_menu->setSplitCount(m_splitCount);
    if (g_windowMode == 0 || g_windowMode == 1) {
        m_menu->showShortMenu(g_windowMode);
    } else {
        m_menu->showFullMenu();
    }
}

// Switches between the grid and one cell filling the widget. The mode must change before relayout,
// which reads it; the signal carries the new mode, 0 for single and 1 for grid.
void QSmartWnd::toggleSingleView(int position)
{
    if (m_gridMode == 1) {
        m_gridMode = 0;
        emit sgnSingleScreen(0);
        relayout(rect(), -1);
    } else {
        m_gridMode = 1;
        emit sgnSingleScreen(1);
        relayout(rect(), position);
        // Only works once the grid mode is back, as activateCell leaves the selection alone in
        // single view.
        activateCell(position);
    }
}

// The one entry for everything a cell reports. Click, right click and their kind differ in what
// they name: those two send the window index, the other pointer signals the position, and the two
// part ways once cells have swapped.
void QSmartWnd::on_child_active(QSmartPlayMgr* cell, SmartWnd_ActiveType action, QVariant value)
{
    if (cell == nullptr) {
        return;
    }
    const int p = cell->position();
    // A value that is no point converts to (0, 0); the cases without a point do not use it.
    const QPoint point = value.toPoint();
    switch (action) {
    case ActiveSelect:
        if (m_gridMode == 1) {
            activateCell(p);
        }
        break;
    case ActiveClick:
        emit sgnClick(windowIndexAt(p), point.x(), point.y());
        break;
    case ActiveDoubleClick:
        // Bit 2 of the interaction flags allows the switch to single view. With a split of one
        // there is nothing to switch.
        if ((m_interactionFlags & 2) != 0 && m_splitCount != 1) {
            toggleSingleView(p);
            update();
        }
        emit sgnDBClick(p, point.x(), point.y());
        // The cell may have a new rectangle under a pointer that never left it, so the entry is
        // replayed to move the PTZ overlay there.
        on_child_active(cell, ActiveEnter, QVariant());
        break;
    case ActiveRightClick:
        emit sgnRClick(windowIndexAt(p), point.x(), point.y());
        break;
    case ActiveEnter:
        placePtzOverlay(cell);
        m_hovered = p;
        emit sgnEnterEvent(p);
        break;
    case ActiveLeave:
        emit sgnLeaveEvent(p);
        break;
    case ActiveTreeDrop: {
        const QStringList parts = value.toString().split(QLatin1Char(','));
        if (parts.size() == 2) {
            // The target is selected before the signal, so that a receiver asking for the selected
            // window gets the one dropped on. Text without exactly two parts is ignored.
            activateCell(p);
            // The tree's two numbers travel as pointer-sized values.
            emit sgnAcceptDropEvent(reinterpret_cast<void*>(static_cast<intptr_t>(parts[0].toLongLong())),
                                    reinterpret_cast<void*>(static_cast<intptr_t>(parts[1].toLongLong())));
        }
        break;
    }
    case ActiveCellDrop:
        if (m_swapEnabled) {
            const auto positions = value.value<QPair<int, int>>();
            swapCells(positions.first, positions.second);
            emit sgnChangeWndOrder(positions.first, positions.second);
            if (m_gridMode == 1) {
                // The dragged cell now sits at the target position, so selecting that place keeps
                // the selection on it.
                activateCell(positions.second);
            }
        }
        break;
    case ActiveWheel:
        emit sgnOnMouseWheel(p, value.toInt());
        break;
    case ActiveRange: {
        const QRect range = value.toRect();
        activateCell(p);
        // A QRect built from two points returns them unchanged through left, top, right and
        // bottom, so a drag towards the upper left arrives with right below left.
        emit sgnRangeSelect(p, range.left(), range.top(), range.right(), range.bottom());
        break;
    }
    case ActiveMove:
        emit sgnOnMouseMove(p, 0, 0);
        break;
    case ActiveLeftPress:
        emit sngLBtnDownClick(p, point.x(), point.y());
        break;
    case ActivePtzPress:
        emit sgnPtzClick(p, value.toInt());
        break;
    default:
        break;
    }
}

void QSmartWnd::onSwitchSuspendMode(bool open)
{
    emit sgnSwitchSuspendMode(open);
}

void QSmartWnd::onSwitchDiv(int count)
{
    emit sgnSwitchDiv(count);
}

// The decorations are reset before the owner hears of the close. Without a selection both lookups
// come back empty and nothing is sent.
void QSmartWnd::onCloseVideo()
{
    if (QSmartPlayMgr* cell = cellAt(m_selected)) {
        cell->resetDecorations();
    }
    const int windowIndex = selectedWindowIndex();
    if (windowIndex != -1) {
        emit sgnClose(windowIndex);
    }
}

void QSmartWnd::onCloseAllVideo()
{
    for (const auto& entry : m_cells) {
        entry.second->resetDecorations();
    }
    emit sgnCloseAllVideo();
}

void QSmartWnd::onGetDeviceInfo()
{
    const int windowIndex = selectedWindowIndex();
    if (windowIndex != -1) {
        emit sgnGetDeviceInfo(windowIndex);
    }
}

void QSmartWnd::onSnapShot()
{
    const int windowIndex = selectedWindowIndex();
    if (windowIndex != -1) {
        emit sgnSnapShot(windowIndex);
    }
}

void QSmartWnd::onRecordAction(bool open)
{
    const int windowIndex = selectedWindowIndex();
    if (windowIndex != -1) {
        emit sgnOpenRecord(windowIndex, open);
    }
}

void QSmartWnd::onTalkAction(bool open)
{
    const int windowIndex = selectedWindowIndex();
    if (windowIndex != -1) {
        emit sgnOpenTalk(windowIndex, open);
    }
}

void QSmartWnd::onPtzAction(bool open)
{
    const int windowIndex = selectedWindowIndex();
    if (windowIndex != -1) {
        emit sgnOpenPtz(windowIndex, open);
    }
}

void QSmartWnd::onAudioAction(bool open)
{
    const int windowIndex = selectedWindowIndex();
    if (windowIndex != -1) {
        emit sgnOpenAudio(windowIndex, open);
    }
}

void QSmartWnd::onLookAlarmRecord()
{
    const int windowIndex = selectedWindowIndex();
    if (windowIndex != -1) {
        emit sgnLookAlarmRecord(windowIndex);
    }
}

void QSmartWnd::onSwitchStreamType(int type)
{
    const int windowIndex = selectedWindowIndex();
    if (windowIndex != -1) {
        emit sgnChangeStreamType(windowIndex, type);
    }
}

void QSmartWnd::onDragPlay()
{
    // Cleared before the signal, so a receiver may arm the next drag without it being wiped here.
    g_dragPlayPending = false;
    emit sgnDoDragPlay(m_replayKind);
}

void QSmartWnd::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_frameBgColor);
    // A frame marks the selection only where there is something to tell apart: a grid of more than
    // one slot, in play mode 0.
    if (m_selected != -1 && m_gridMode == 1 && m_splitCount != 1 && m_playMode == 0) {
        QRect slot = rect();
        cellRect(m_selected, slot);
        painter.setBrush(Qt::NoBrush);
        // Square corners: the default bevel leaves a notch at each.
        painter.setPen(QPen(QBrush(m_frameLineColor), 3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        // Qt draws the right and bottom lines one pixel past a rectangle's width, hence the -1.
        // For a slot from 0 to 199 the lines centre on 0 and 199, and the pen covers -1 to 1 and
        // 198 to 200. That outer pixel is what frameUpdateRegion adds.
        painter.drawRect(slot.adjusted(0, 0, -1, -1));
    }
}

} // namespace SWM
