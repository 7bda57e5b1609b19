import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A folder another computer offers, with the button that places it here.
ColumnLayout {
    id: row
    required property int index
    required property string folderId
    required property string label
    required property string source
    objectName: "offered-" + folderId
    Layout.fillWidth: true
    spacing: 0

    RowSeparator { visible: row.index > 0 }
    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        spacing: 12

        FolderIcon {
            kind: FolderIcon.Elsewhere
            size: 32
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "offeredLabel"
                Layout.fillWidth: true
                text: row.label
                textFormat: Text.PlainText
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.text
            }
            Label {
                objectName: "offeredSource"
                Layout.fillWidth: true
                text: row.source
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pointSize: Theme.calloutSize
                color: Theme.secondaryText
            }
        }
        PushButton {
            objectName: "syncHere-" + row.folderId
            Mark.name: "Sync Here…"
            text: "Sync Here…"
            onClicked: JoinController.begin(row.folderId)
        }
    }
}
