// The grid of video cells of one window manager: creates the cells, places
// them for the split count or a custom grid, shows one cell alone on a
// double click, keeps the selected cell and draws its frame, swaps cells
// dragged onto each other, and turns what the cells report into its own
// signals for the manager.
//
// A cell's position is its place in the grid; its window index is the
// position it was created at and never changes, so a swap makes the two
// differ. Cells are keyed by position and never deleted before the
// container: a smaller split count hides them.
//
// Threads: the UI thread only, and so for the process-wide values below.
#pragma once

#include <array>
#include <atomic>
#include <map>

#include <vector>

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QVariant>
#include <QWidget>

#include "window/widgets/SmartPlayMgr.h"

class qCloudGuideView;
class qCustomMenu;

namespace SWM {

class QSmartWnd : public QWidget {
    Q_OBJECT

public:
    explicit QSmartWnd(QWidget* parent = nullptr);
    ~QSmartWnd() override;

    // How the video window sits: 0 floating on top, 1 full screen, 2 in the
    // page; shared by every container of the process.
    static int windowMode();
    // A drag-play waits for the pointer to enter a cell (any container's).
    static bool dragPlayPending();

    int loadStyle(const QString& path);

    // 0 done or nothing to do; -1 for a count not among 1, 4, 6, 8, 9, 13,
    // 16, 20, 25, 36, 64, 100.
    int setSplitCount(int count, bool relayoutNow);
    // -1 when rows or columns are 0 or below.
    int setCustomGrid(int rows, int columns, bool relayoutNow);
    // The slot of the position in area, by the layout rule.
    void cellRect(int position, QRect& area) const;
    // The ring between the slot and the slot less margin.
    void frameRegion(int position, QRegion& out) const;
    void relayout(QRect area, int shownPosition);
    void activateCell(int position);
    void swapCells(int positionA, int positionB);
    void restoreCellOrder();
    // Both scan the cells: -1 when no cell has that window index (position).
    int positionOf(int windowIndex) const;
    int windowIndexAt(int position) const;
    // The selected cell's window index; -1 when nothing is selected.
    int selectedWindowIndex() const;
    // -1, outputs untouched, when nothing is selected; else 0.
    int selectedWindow(int& windowIndex, void*& nativeWindow) const;
    // By window index; in the single view nothing changes. -1 for an
    // unknown index.
    int selectWindow(int windowIndex);
    int cellCount() const { return static_cast<int>(m_cells.size()); }
    // The cell holding a window index; null outside the cells or for none.
    QSmartPlayMgr* cellOf(int windowIndex) const;
    // The selected cell's states; nothing is written without a selection,
    // and audio only when the cell's sound is on.
    void selectedState(int& recording, int& talking, int& ptzOn, int& streamType, int& audio) const;
    void setDecorationsVisibleAll(bool visible);
    void setWebMoving(bool moving);

    // Operations on the cell with a window index: an index outside the cells
    // or held by none changes nothing and answers the stated default.
    void setStreamState(int windowIndex, int state);
    int streamState(int windowIndex) const; // 5 (idle) for no cell
    void setRecordState(int windowIndex, int state);
    void setTalkState(int windowIndex, int state);
    void setAudioState(int windowIndex, bool on);
    bool audioState(int windowIndex) const; // false for no cell
    void setSnapshotResult(int windowIndex, bool ok);
    void setStreamType(int windowIndex, int streamMode);
    int isSdStream(int windowIndex) const; // -1 for no cell
    void setTitle(int windowIndex, const QString& title);
    QString title(int windowIndex) const;
    void setIdentity(int windowIndex, const QString& id, const QString& name, int channel);
    void identity(int windowIndex, QString& id, QString& name, int& channel) const;
    void showMessage(int windowIndex, const QString& text, int seconds);
    void clearMessage(int windowIndex);
    void playFinished(int windowIndex);
    // The one operation for stream-data threads: it reaches the cell without
    // the cell map, which the UI thread changes on split and swap. Window
    // indices from cellsByIndexLimit on are not counted.
    static const int cellsByIndexLimit = 256;
    void addReceivedBytes(int windowIndex, int bytes);
    void startRecordClock(int windowIndex);
    void stopRecordClock(int windowIndex);
    void startBitRate(int windowIndex);
    void stopBitRate(int windowIndex);
    void clearPicture(int windowIndex);
    int showCover(int windowIndex); // -1 for no cell
    void setPlaying(int windowIndex, bool playing);
    void setPtzMode(int windowIndex, bool on);
    // Keyed by the window index as a position, without the mapping; nothing
    // is shown or kept. -1 outside the cells.
    int setStatusText(int windowIndex, const QString& text);

    // By position: -1 for a position outside the cells, else 0.
    int cellGeometry(int position, QRect& rect, QPoint& topLeft) const;
    int setRangeSelectMode(int position, bool on);
    int setVideoTextColor(int position, const QColor& color);
    int setVideoFont(int position, const QFont& font);
    int setVideoBackground(int position, const QColor& color);
    int setVideoUpdatesEnabled(int position, bool enabled);

    int setWindowMode(int mode, bool repaint);
    int setScaleMode(int mode, bool);
    int scaleMode() const { return m_scaleMode; }
    void setPlayMode(int mode);
    int playMode() const { return m_playMode; }
    void setDragPlay(int replayKind);
    int setFrameBgColor(const QColor& color);
    int setMargin(int margin);
    int setInteractionFlags(int flags);
    void setSwapEnabled(bool enabled);
    int selectAndSetGridMode(int position, int gridMode, bool repaint);
    // Eight widgets placed around the cell the pointer entered, from up
    // clockwise to up-left; null takes them away.
    int setPtzOverlay(QWidget* const* widgets);
    // The first-use guide over the whole container for three seconds.
    void showCloudGuide();
    qCloudGuideView* cloudGuide() const { return m_cloudGuide; }
    qCustomMenu* menu() const { return m_menu; }

    int splitCount() const { return m_splitCount; }
    int gridMode() const { return m_gridMode; }
    int selected() const { return m_selected; }
    int hovered() const { return m_hovered; }
    int margin() const { return m_margin; }
    QColor frameBgColor() const { return m_frameBgColor; }
    QColor frameLineColor() const { return m_frameLineColor; }

    // Written by the manager, read by the cells.
    bool rightMenuVisible = true;
    bool bottomToolStripVisible = true;
    bool topToolBarVisible = true;

signals:
    void sgnClick(int windowIndex, int x, int y);
    void sgnRClick(int windowIndex, int x, int y);
    void sgnDBClick(int position, int x, int y);
    void sgnEnterEvent(int position);
    void sgnLeaveEvent(int position);
    void sgnScreenFoucsChanged(int oldWindowIndex, int newWindowIndex);
    void sgnAcceptDropEvent(void* first, void* second);
    void sgnChangeWndOrder(int fromPosition, int toPosition);
    void sgnWndReSize();
    void sgnOnMouseWheel(int position, int steps);
    void sgnRangeSelect(int position, int x1, int y1, int x2, int y2);
    void sgnOnMouseMove(int position, int x, int y);
    void sngLBtnDownClick(int position, int x, int y);
    void sgnSingleScreen(int gridMode);
    void sgnClose(int windowIndex);
    void sgnPtzClick(int position, int direction);
    void sgnOpenAudio(int windowIndex, bool open);
    void sgnOpenPtz(int windowIndex, bool open);
    void sgnOpenRecord(int windowIndex, bool open);
    void sgnOpenTalk(int windowIndex, bool open);
    void sgnSnapShot(int windowIndex);
    void sgnChangeStreamType(int windowIndex, int type);
    void sgnReplay(int windowIndex);
    void sgnSwitchSuspendMode(bool open);
    void sgnCloseAllVideo();
    void sgnGetDeviceInfo(int windowIndex);
    void sgnLookAlarmRecord(int windowIndex);
    void sgnSwitchDiv(int count);
    void sgnDoDragPlay(int replayKind);

public slots:
    void on_child_active(QSmartPlayMgr* cell, SmartWnd_ActiveType action, QVariant value);
    void onSwitchSuspendMode(bool open);
    void onSwitchDiv(int count);
    void onCloseVideo();
    void onCloseAllVideo();
    void onGetDeviceInfo();
    void onSnapShot();
    void onRecordAction(bool open);
    void onTalkAction(bool open);
    void onPtzAction(bool open);
    void onAudioAction(bool open);
    void onLookAlarmRecord();
    void onSwitchStreamType(int type);
    void onDragPlay();
    void hideCloudGuide();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The cells' decorations are windows of their own: when the container
    // or any widget holding it moves (the page moving the plug-in, the
    // program's window moved), they are placed over their cells again.
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // The cells leave the event to the container, after a right press has
    // selected the cell under the pointer.
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QSmartPlayMgr* cellAt(int position) const;
    int createCells();
    void toggleSingleView(int position);
    void placePtzOverlay(const QSmartPlayMgr* cell);
    // What painting the frame of the position touches: its ring and the
    // pixels the pen reaches beyond the slot.
    QRegion frameUpdateRegion(int position) const;
    void watchAncestors();
    void followCells();
    std::map<int, QSmartPlayMgr*> m_cells;
    std::vector<QPointer<QWidget>> m_watchedAncestors;
    // Cells by window index, published as they are made; a cell keeps its
    // window index and lives as long as the container.
    std::array<std::atomic<QSmartPlayMgr*>, cellsByIndexLimit> m_cellsByIndex{};
    int m_splitCount = 0;
    int m_gridMode = 1;
    int m_scaleMode = 0;
    int m_playMode = 0;
    QColor m_frameBgColor{0x35, 0x3B, 0x48};
    QColor m_frameLineColor{0xFF, 0x7E, 0x00};
    QColor m_videoTextColor;
    QColor m_videoBgColor;
    QPixmap m_videoBgPixmap;
    int m_margin = 1;
    int m_selected = -1;
    int m_hovered = -1;
    bool m_customGrid = false;
    int m_customRows = -1;
    int m_customColumns = -1;
    int m_interactionFlags = 2;
    bool m_swapEnabled = true;
    bool m_ptzOverlaySet = false;
    std::array<QWidget*, 8> m_ptzOverlay{};
    int m_replayKind = 0;
    qCloudGuideView* m_cloudGuide = nullptr;
    qCustomMenu* m_menu = nullptr;
};

} // namespace SWM
