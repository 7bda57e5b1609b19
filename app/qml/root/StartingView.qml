import QtQuick
import QtQuick.Controls
import Tandrelle

// Shown while the core opens (it may wait on the desktop's keyring). The
// window's first frame shows it: it needs no more than QtQuick and the
// controls.
Rectangle {
    objectName: "startingView"
    color: Theme.window

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 12
        BusyIndicator {
            x: Math.round((column.width - width) / 2)
            Accessible.name: starting.text
            running: column.visible
        }
        Label {
            id: starting
            x: Math.round((column.width - width) / 2)
            text: "Tandrelle is starting…"
            color: Theme.secondaryText
        }
    }
}
