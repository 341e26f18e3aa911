// The first-use guide: a translucent window over the whole cell container
// that shows the guide picture on its background for a while. The container
// makes it on first use and shows and hides it; filled on its first show.
//
// Threads: the UI thread only.
#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

class qCloudGuideView : public QWidget {
    Q_OBJECT

public:
    explicit qCloudGuideView(QWidget* parent = nullptr) : QWidget(parent) {}
    ~qCloudGuideView() override;

    // The pictures are loaded once, the background scaled to the size the
    // view has then; every call covers the view with them again.
    void fill();
    QWidget* inner() const { return m_inner; }
    QLabel* label() const { return m_label; }

private:
    QWidget* m_inner = nullptr;
    QLabel* m_label = nullptr;
    QHBoxLayout* m_layout = nullptr;
};
