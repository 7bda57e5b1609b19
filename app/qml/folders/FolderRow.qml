import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// One folder of this computer: icon, name, place, details, status, menu.
ColumnLayout {
    id: row
    required property int index
    required property string folderId
    required property string label
    required property string path
    required property string displayPath
    required property string status
    required property string tone
    required property string detail
    required property bool missing
    required property bool covered
    objectName: "folder-" + folderId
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

        FolderIcon {
            kind: row.covered && !row.missing ? "local" : "unavailable"
            path: row.path
            size: 32
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "folderLabel"
                Layout.fillWidth: true
                text: row.label
                textFormat: Text.PlainText
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.text
            }
            Label {
                objectName: "folderPath"
                Layout.fillWidth: true
                text: row.displayPath
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font.pointSize: Theme.calloutSize
                color: Theme.secondaryText
                HoverHandler { id: pathHover }
                ToolTip.visible: pathHover.hovered
                ToolTip.text: row.path
            }
            Label {
                objectName: "folderDetail"
                Layout.fillWidth: true
                text: row.detail
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pointSize: Theme.calloutSize
                color: Theme.secondaryText
            }
        }
        StatusLabel {
            objectName: "folderStatus"
            // At the trailing end, ending where every row's status ends.
            Layout.fillWidth: false
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            Layout.maximumWidth: 220
            Layout.minimumWidth: 60
            text: row.covered ? row.status : "Needs access"
            tone: row.covered ? row.tone : "problem"
            pointSize: Theme.calloutSize
        }
        RowMenu {
            id: more
            objectName: "folderMenu"
            MenuItem {
                text: "Allow Access…"
                visible: !row.covered
                height: visible ? implicitHeight : 0
                onTriggered: FoldersController.allowAccess(row.folderId)
            }
            MenuItem {
                text: "Show in File Manager"
                onTriggered: FoldersController.showInFileManager(row.folderId)
            }
            MenuSeparator {}
            MenuItem {
                text: "Stop Syncing on This Computer…"
                onTriggered: FoldersController.stop(row.folderId)
            }
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: more.menu.popup()
    }
}
