import QtQuick
import QtQuick.Controls
import Tandrelle

// A modal dialog over the main window in the application's look: the
// window behind it dimmed, and everything in it drawn with the theme's
// colours in either look.
Dialog {
    id: sheet
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // Opened, it takes the keyboard, so a screen reader moves into it.
    focus: true

    background: Rectangle {
        color: Theme.window
        border.color: Theme.separator
        radius: 8
    }
    Overlay.modal: Rectangle {
        color: Theme.dim
    }

    // The controls in a popup keep the palette they were made with.
    onAboutToShow: Theme.dress(sheet.background.parent)
    Connections {
        target: Theme
        function onChanged() { Theme.dress(sheet.background.parent) }
    }
}
