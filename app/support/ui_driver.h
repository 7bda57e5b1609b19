// Acting on the application's windows the way a user does: find a control by
// its recording mark, its object name or its visible text, then click it,
// type into it or choose an entry of a menu. The UI tests and the
// interface driving of the tooling share this code. Events go through the
// window as a user's would, so a disabled or hidden control does not react.
// Main thread only.
#pragma once

#include <QImage>
#include <QList>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

namespace tdx::app::ui {

// Every visible item of the window (its popups and menus included) whose
// mark, object name or text (in that order of preference) is `name`.
QList<QQuickItem*> findAll(QQuickWindow* window, const QString& name);
// The first of them, preferring a mark over an object name over a text.
QQuickItem* find(QQuickWindow* window, const QString& name);
// As find, waiting up to `ms` while the event loop runs.
QQuickItem* waitFor(QQuickWindow* window, const QString& name, int ms = 10000);

// A left click in the middle of the item; false when it is not on screen.
bool click(QQuickItem* item);
bool click(QQuickWindow* window, const QString& name);
// Focuses a text field, optionally selects what it holds, and types the
// text one key at a time.
bool type(QQuickItem* field, const QString& text, bool replacing = true);
bool type(QQuickWindow* window, const QString& name, const QString& text, bool replacing = true);
// One key (Return, Escape, ...) to the item that has the focus.
void key(QQuickWindow* window, int key);
// Opens a menu by clicking `opener`, then clicks its entry `entry`.
bool choose(QQuickWindow* window, QQuickItem* opener, const QString& entry);

// The item tree of the window, one item a line (for a failing test's log).
QString dump(QQuickWindow* window);

// Lets the window lay out and paint, then gives what it shows.
QImage grab(QQuickWindow* window);
// Writes the window as a PNG; false when the file could not be written.
bool writeShot(QQuickWindow* window, const QString& path);

}  // namespace tdx::app::ui
