import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// One synced folder in the tray panel: its name keeps its room, its status
// gives way; a click opens the folder in the file manager.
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
    Label {
        id: name
        objectName: "panelFolderLabel"
        Layout.preferredWidth: Math.min(implicitWidth, row.availableWidth - 18 - 3 * 8 - 12 - 70)
        text: row.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        color: Theme.text
    }
    Item {
        Layout.fillWidth: true
        Layout.minimumWidth: 12
    }
    StatusLabel {
        objectName: "panelFolderStatus"
        Layout.fillWidth: false
        Layout.maximumWidth: Math.max(40, row.availableWidth - 18 - name.width - 3 * 8 - 12)
        text: row.status
        tone: row.tone
        pointSize: Theme.calloutSize
        textColor: Theme.secondaryText
    }
}
