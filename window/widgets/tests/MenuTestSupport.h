// What the context-menu tests share: a menu as the user sees it, written
// as text, and a menu opened by a real gesture (a right click or the menu
// key through the X server) that, once it shows, is read and left through
// one of its entries with the keyboard, as a user would.
#pragma once

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "window/widgets/tests/DecorationTestSupport.h"

// The entries in order: a greyed one starts with "~", a checked one ends in
// "*", a checkable one without its check mark in "?", and a submenu is
// title{entry,entry}.
inline QStringList describe(const QMenu* menu)
{
    QStringList entries;
    for (const QAction* action : menu->actions()) {
        QString text = action->text();
        if (action->isCheckable()) {
            text += action->isChecked() ? QStringLiteral("*") : QStringLiteral("?");
        }
        if (action->menu() != nullptr) {
            text += QStringLiteral("{") + describe(action->menu()).join(QLatin1Char(',')) + QStringLiteral("}");
        }
        if (!action->isEnabled()) {
            text.prepend(QLatin1Char('~'));
        }
        entries << text;
    }
    return entries;
}

// The entries the keyboard walks through, in order.
inline QList<QAction*> reachable(const QMenu* menu)
{
    const bool greyedToo = menu->style()->styleHint(QStyle::SH_Menu_AllowActiveAndDisabled, nullptr, menu) != 0;
    QList<QAction*> entries;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator() && action->isVisible() && (action->isEnabled() || greyedToo)) {
            entries << action;
        }
    }
    return entries;
}

struct MenuRun {
    bool shown = false;
    QStringList entries; // of the main menu, as describe writes them
    bool chosen = false; // the choice was reachable and its key sent
};

// Makes the gesture and handles the UI thread until the receiver has had
// the context-menu event it makes. A menu that shows meanwhile is noted,
// handed to whileShown, and left by the keyboard through choice, a path of
// entry texts ("码流/标清"): arrows onto each entry, Right into a submenu,
// Return on the last; an empty choice, or one not offered, leaves with
// Escape.
inline MenuRun runMenu(QWidget* receiver, const std::function<void()>& gesture, const QString& choice,
    const std::function<void(QMenu*)>& whileShown = nullptr)
{
    MenuRun run;
    QEventCounter events(receiver);
    const int before = events.count(QEvent::ContextMenu);
    const QStringList path = choice.isEmpty() ? QStringList() : choice.split(QLatin1Char('/'));
    int step = 0;
    QPointer<QMenu> expected;
    QTimer poll;
    poll.setInterval(5);
    QElapsedTimer waited;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (expected != nullptr && menu != expected && waited.hasExpired(60000)) {
            ADD_FAILURE() << "the submenu did not open";
            poll.stop();
            while (QWidget* popup = QApplication::activePopupWidget()) {
                popup->close();
            }
            return;
        }
        if (menu == nullptr || (expected != nullptr && menu != expected)) {
            return;
        }
        // Waits inside whileShown must not come back here.
        poll.stop();
        if (!run.shown) {
            run.shown = true;
            run.entries = describe(menu);
            if (whileShown) {
                whileShown(menu);
            }
        }
        const QList<QAction*> entries = reachable(menu);
        int target = -1;
        for (int i = 0; !path.isEmpty() && i < entries.size(); ++i) {
            if (entries[i]->text() == path[step]) {
                target = i;
            }
        }
        if (target == -1) {
            // Out of every menu open.
            xdotool(QStringLiteral("key") + QStringLiteral(" Escape").repeated(step + 1));
            return;
        }
        const int active = entries.indexOf(menu->activeAction());
        const int moves = active == -1 ? target + 1 : target - active;
        QStringList keys;
        for (int i = 0; i < std::abs(moves); ++i) {
            keys << (moves > 0 ? QStringLiteral("Down") : QStringLiteral("Up"));
        }
        if (++step < path.size()) {
            expected = entries[target]->menu();
            waited.start();
            keys << QStringLiteral("Right");
            poll.start();
        } else {
            run.chosen = true;
            keys << QStringLiteral("Return");
        }
        xdotool(QStringLiteral("key ") + keys.join(QLatin1Char(' ')));
    });
    poll.start();
    gesture();
    EXPECT_TRUE(processUntil([&] { return events.count(QEvent::ContextMenu) > before; }));
    poll.stop();
    return run;
}

// A point of the cell clear of what lies over it: the toolbar on top, the
// strip at the bottom and the toast's box in the middle.
inline QPoint clearPoint(const QWidget* cell) { return cell->mapToGlobal(QPoint(12, cell->height() / 2)); }

inline void rightClickAt(QPoint global)
{
    movePointer(global);
    xdotool(QStringLiteral("click 3"));
}
