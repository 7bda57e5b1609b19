// What a screen reader or switch access can do with the application's
// controls over the desktop's accessibility bus. Qt 6.4 Quick lists its
// controls there but a button's "Press" answers success and does nothing, a
// check box's "Toggle" does not toggle, a text field has no editable text and
// a disabled control reports itself enabled. The interfaces installed here
// take over for every button-like control (buttons, check boxes, switches,
// menu items, delegates, including those inside Qt's own dialogs) and every
// text field: their actions do what a click or typing does, a control reached
// through them is scrolled into sight, and their states say what a sighted
// user sees (one scrolled out of its view is not showing). An item that reads
// as other than its kind names its role in an `accessibleRole` property (a
// link drawn as a button or a label), as Qt's controls and labels overwrite
// `Accessible.role`. Everything else stays with Qt's own interfaces. Main
// thread only.
#pragma once

class QObject;
class QString;
class QAccessibleInterface;

namespace tdx::app {

// Puts the interfaces in front of Qt Quick's own; once per process, after
// the first QML engine exists (Qt Quick installs its own on loading) and
// before any window is shown. Later calls do nothing.
void installAccessibleControls();

// The interface for an object when it is one of the controls above, or null.
QAccessibleInterface* accessibleControlFor(const QString& className, QObject* object);

}  // namespace tdx::app
