import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// Shown while the core opens (it may wait on the desktop's keyring).
Rectangle {
    objectName: "startingView"
    color: Theme.window

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: parent.visible
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Tandrelle is starting…"
            color: Theme.secondaryText
        }
    }
}
