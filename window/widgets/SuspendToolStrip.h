// The 35-pixel strip over the bottom edge of a playing cell: on the left the
// stream quality ("HD"/"SD"), the measured bit rate and the cell's title
// (scrolling when too long); on the right the six picture buttons
// (snapshot, recording, talk, HD/SD, PTZ, audio). Talk locks the audio
// button. The cell keeps it over its own global rectangle as a frameless
// translucent tool window. Right clicks are consumed here.
//
// Threads: the UI thread, except addBytes, which the stream-data thread
// calls; the byte total is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <QString>
#include <QWidget>

class QHBoxLayout;
class QPushButton;
class QTimer;
class Ticker;
class qSnapshotBtn;
class qRecordBtn;
class qTalkBtn;
class qStreamTypeSwitchBtn;
class qPtzControlBtn;
class qAudioBtn;
class qStreamTypeLbl;
class qBitRateLbl;

class qSuspendToolStrip : public QWidget {
    Q_OBJECT

public:
    // The strip is a child of the play manager, which raises the talk and
    // audio signals it listens to.
    qSuspendToolStrip(QWidget* playManager, int index);
    ~qSuspendToolStrip() override;

    void loadImages();
    void setAbilities(bool audio, bool talk, bool ptz);
    void setStreamState(int state) { m_streamState = state; }
    void setRecordState(int state);
    void setPtzState(int state);
    void setStreamType(int type);
    void setSnapshotResult(bool ok) { m_snapshotResult = ok; }
    void setTickerText(const QString& text);
    void startBitRate();
    void stopBitRate();
    void addBytes(int bytes) { m_byteTotal.fetch_add(bytes, std::memory_order_relaxed); }
    void relayout();
    void setIndex(int index);
    void updateVisibility();

    // What the cell, the menu and the tests read back.
    qAudioBtn* audioButton() const { return m_audioBtn; }
    qTalkBtn* talkButton() const { return m_talkBtn; }
    qRecordBtn* recordButton() const { return m_recordBtn; }
    qSnapshotBtn* snapshotButton() const { return m_snapshotBtn; }
    qStreamTypeSwitchBtn* streamTypeButton() const { return m_streamTypeBtn; }
    qPtzControlBtn* ptzButton() const { return m_ptzBtn; }
    qStreamTypeLbl* streamTypeLabel() const { return m_streamTypeLbl; }
    qBitRateLbl* bitRateLabel() const { return m_bitRateLbl; }
    Ticker* ticker() const { return m_ticker; }
    QWidget* buttonBox() const { return m_buttonBox; }
    bool bitRateRunning() const { return m_bitRateRunning; }
    std::int64_t byteTotal() const { return m_byteTotal.load(std::memory_order_relaxed); }

signals:
    void sgnOpenAudio(int index, bool open);
    void sgnOpenPtz(int index, bool open);
    void sgnOpenRecord(int index, bool open);
    void sgnSnapShot(int index);
    void sgnChangeStreamType(int index, int type);
    void sgnOpenTalk(int index, bool open);
    void sgnMouseLeave();

public slots:
    void refreshBitRate();
    void refreshTalkState(int state);
    void refreshAudioState(bool on);
    void slotOpenTalk(int index, bool open);

protected:
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The six buttons in layout order.
    std::array<QPushButton*, 6> buttons() const;

    qSnapshotBtn* m_snapshotBtn;
    qRecordBtn* m_recordBtn;
    qTalkBtn* m_talkBtn;
    qStreamTypeSwitchBtn* m_streamTypeBtn;
    qPtzControlBtn* m_ptzBtn;
    qAudioBtn* m_audioBtn;
    qStreamTypeLbl* m_streamTypeLbl;
    qBitRateLbl* m_bitRateLbl;
    Ticker* m_ticker;
    QHBoxLayout* m_buttonLayout;
    QWidget* m_panel;
    QWidget* m_buttonBox;
    QTimer* m_bitRateTimer;
    bool m_bitRateRunning = false;
    // 64 bits: a 4 Mbit/s stream passes 2^31 bytes in about 72 minutes.
    std::atomic<std::int64_t> m_byteTotal{0};
    std::int64_t m_lastTotal = 0;
    std::int64_t m_perSecond[4] = {0, 0, 0, 0};
    int m_index;
    int m_streamState = 5;
    int m_recordState = 0;
    bool m_audioOn = false;
    bool m_snapshotResult = false;
    int m_talkState = 0;
    int m_ptzState = 0;
    int m_streamType = 3;
    bool m_audioAbility = true;
    bool m_talkAbility = true;
    bool m_ptzAbility = true;
};
