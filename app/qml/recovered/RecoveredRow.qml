import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// One recovered copy: its icon, name and where it came from, and the way back.
ColumnLayout {
    id: row
    required property int index
    required property string path
    required property string name
    required property string detail
    objectName: "recovered-" + name
    Layout.fillWidth: true
    spacing: 0

    RowSeparator { visible: row.index > 0 }
    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 8
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        spacing: 12

        Image {
            objectName: "fileIcon"
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            sourceSize.width: 32
            sourceSize.height: 32
            source: "image://fileicon/32/" + encodeURIComponent(row.path)
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "recoveredName"
                Layout.fillWidth: true
                text: row.name
                textFormat: Text.PlainText
                font.weight: Font.Medium
                elide: Text.ElideMiddle
                maximumLineCount: 1
                color: Theme.text
            }
            Label {
                objectName: "recoveredDetail"
                Layout.fillWidth: true
                text: row.detail
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font.pointSize: Theme.calloutSize
                color: Theme.secondaryText
                HoverHandler { id: detailHover }
                ToolTip.visible: detailHover.hovered && truncated
                ToolTip.text: row.detail
            }
        }
        Item { Layout.minimumWidth: 12 }
        PushButton {
            objectName: "restore"
            Mark.name: "Restore"
            text: "Restore"
            enabled: !RecoveredController.restoring
            onClicked: RecoveredController.restore(row.path)
        }
        RowMenu {
            id: more
            objectName: "recoveredMenu"
            MenuItem {
                text: "Show in File Manager"
                onTriggered: RecoveredController.reveal(row.path)
            }
            MenuSeparator {}
            MenuItem {
                text: "Delete Now…"
                onTriggered: RecoveredController.remove(row.path)
            }
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: more.menu.popup()
    }
}
