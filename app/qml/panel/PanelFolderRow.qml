import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// One synced folder in the tray panel: its name keeps its room, and a status
// that no longer fits beside it moves to a line of its own rather than be
// cut to a stub ("Syncin…"); a click opens the folder in the file manager.
MenuRow {
    id: row
    required property string folderId
    required property string label
    required property string path
    required property string status
    required property int tone
    required property bool missing
    required property bool covered
    objectName: "panelFolder-" + folderId
    onClicked: FoldersController.showInFileManager(folderId)
    Accessible.name: label
    Accessible.description: status
    ToolTip.visible: hovered
    ToolTip.delay: 700
    ToolTip.text: "Show “" + label + "” in the file manager"

    FolderIcon {
        kind: row.covered && !row.missing ? FolderIcon.Local : FolderIcon.Unavailable
        path: row.path
        size: 18
    }
    GridLayout {
        id: words
        // The room beside the icon, and whether the name and the status
        // share it.
        readonly property real room: row.availableWidth - 18 - 8
        readonly property bool stacked: name.implicitWidth + 12 + folderStatus.implicitWidth > room
        Layout.fillWidth: true
        columns: stacked ? 1 : 3
        columnSpacing: 0
        rowSpacing: 1
        Label {
            id: name
            objectName: "panelFolderLabel"
            Layout.maximumWidth: words.room
            text: row.label
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.text
        }
        Item {
            visible: !words.stacked
            Layout.fillWidth: true
            Layout.minimumWidth: 12
        }
        StatusLabel {
            id: folderStatus
            objectName: "panelFolderStatus"
            Layout.fillWidth: false
            Layout.maximumWidth: words.room
            text: row.status
            tone: row.tone
            pointSize: Theme.calloutSize
            textColor: Theme.secondaryText
        }
    }
}
