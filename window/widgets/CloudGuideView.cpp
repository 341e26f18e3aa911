/*
 * Builds the guide's inner widget, label and layout on the first fill(); later calls only move and
 * resize the inner widget.
 */
#include "window/widgets/CloudGuideView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPixmap>

#include "window/widgets/SkinImagePaths.h"

qCloudGuideView::~qCloudGuideView()
{
    // Takes the label and the layout along.
    delete m_inner;
}

void qCloudGuideView::fill()
{
    if (m_inner == nullptr) {
        m_inner = new QWidget(this);
        m_label = new QLabel(m_inner);
        m_layout = new QHBoxLayout(m_inner);
        // Without its picture the view stays transparent.
        const QPixmap background(SkinImagePaths::file(QStringLiteral("video_yindao_bg.png")));
        if (!background.isNull()) {
            QPalette palette = m_inner->palette();
            palette.setBrush(QPalette::All, QPalette::Window,
                             QBrush(background.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
            m_inner->setPalette(palette);
            // A plain child widget does not paint its palette's window brush without this flag, so
            // the picture would not appear.
            m_inner->setAutoFillBackground(true);
        }
        m_label->setPixmap(QPixmap(SkinImagePaths::file(QStringLiteral("video_yindao_wenzi.png"))));
        m_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        m_layout->addWidget(m_label);
        m_layout->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        m_inner->setLayout(m_layout);
    }
    // The view has no layout of its own, so the inner widget does not follow a resize until fill()
    // runs again.
    m_inner->move(0, 0);
    m_inner->resize(size());
}
