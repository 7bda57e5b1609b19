import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The small window that opens from the tray icon: how syncing goes, the
// first few folders, and the way to the main window or out.
Window {
    id: panel
    objectName: "panel"
    flags: Qt.Tool | Qt.FramelessWindowHint
    width: 330
    height: column.implicitHeight
    color: Theme.window
    readonly property bool showFolders: AppModel.signedIn && AppModel.folders.count > 0

    onActiveChanged: if (!active && visible) hide()
    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: Shell.quit()
    }

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: Theme.separator
        border.width: 1
    }

    ColumnLayout {
        id: column
        width: panel.width
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 12
            Layout.bottomMargin: 10
            spacing: 10
            Image {
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30
                sourceSize.width: 60
                sourceSize.height: 60
                source: "qrc:/tandrelle/tandrelle.svg"
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Label {
                    text: "Tandrelle"
                    font.pointSize: Theme.headlineSize
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 5
                    StatusDot { tone: AppModel.statusTone }
                    Label {
                        objectName: "panelStatus"
                        Layout.fillWidth: true
                        text: AppModel.statusLine
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pointSize: Theme.calloutSize
                        color: Theme.secondaryText
                    }
                }
            }
        }

        Rectangle {
            visible: panel.showFolders
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            implicitHeight: 1
            color: Theme.separator
        }
        ColumnLayout {
            objectName: "panelFolders"
            visible: panel.showFolders
            Layout.fillWidth: true
            Layout.topMargin: 5
            Layout.bottomMargin: 5
            spacing: 0
            Repeater {
                model: AppModel.panelFolders
                delegate: PanelFolderRow {}
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            implicitHeight: 1
            color: Theme.separator
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 5
            Layout.bottomMargin: 5
            spacing: 0
            MenuRow {
                objectName: "openMain"
                Mark.name: "Open Tandrelle"
                onClicked: {
                    panel.hide()
                    Shell.openMain()
                }
                Label {
                    Layout.fillWidth: true
                    text: "Open Tandrelle"
                    color: Theme.text
                }
            }
            MenuRow {
                objectName: "panelQuit"
                Mark.name: "Quit Tandrelle"
                onClicked: Shell.quit()
                Label {
                    Layout.fillWidth: true
                    text: "Quit Tandrelle"
                    color: Theme.text
                }
                Label {
                    text: "Ctrl+Q"
                    color: Theme.secondaryText
                }
            }
        }
    }
}
