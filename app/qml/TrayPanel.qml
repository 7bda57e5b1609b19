import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The small window that opens from the tray icon.
Window {
    id: panel
    objectName: "panel"
    flags: Qt.Tool | Qt.FramelessWindowHint
    width: 320
    height: column.implicitHeight + 24
    color: palette.window

    onActiveChanged: if (!active && visible) hide()

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        Label {
            objectName: "panelStatus"
            Layout.fillWidth: true
            text: AppModel.startError !== "" ? "Could not start" : AppModel.statusLine
            font.bold: true
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "openMain"
                text: "Open Tandrelle"
                onClicked: { panel.hide(); Shell.openMain() }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "panelQuit"
                text: "Quit Tandrelle"
                onClicked: Shell.quit()
            }
        }
    }
}
