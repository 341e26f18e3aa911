// A small frameless notification window at the bottom right of the desktop,
// above other windows, showing a page; the main window shows it with DoShow.
// Its page can switch the main window's page to the matching view. It also
// carries a slide-in and fade-out sequence on three timers, which only a
// caller that starts the move timer runs. GUI thread only.
#pragma once

#include <QString>

#include "client/WebDialog.h"

class QMainFrame;
class QTimer;

class QMessageDialog : public QWebDialog {
    Q_OBJECT
public:
    QMessageDialog(QLocalData* localData, QRuntimeData* runtime, QWidget* parent = nullptr);

    void SetMainFrame(QMainFrame* mainFrame) { m_mainFrame = mainFrame; }
    QMainFrame* MainFrame() const { return m_mainFrame; }

    void OnQuery(QString command, QString params, QString& result) override;

    static constexpr int kWidth = 350;
    static constexpr int kHeight = 205;
    static constexpr int kStayMs = 4000;
    static constexpr int kFadeStepMs = 200;

public slots:
    void DoShow();

private slots:
    void OnMoveTimeout();
    void OnStayTimeout();
    void OnCloseTimeout();

protected:
    QTimer* m_moveTimer;
    QTimer* m_stayTimer;
    QTimer* m_closeTimer;
    int m_posX;
    int m_targetY;
    int m_curY;
    double m_opacity = 1.0;
    QMainFrame* m_mainFrame = nullptr;
};
