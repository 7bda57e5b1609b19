import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// One folder of this computer: icon, name, place, details, status, menu.
CardRow {
    id: row
    required property string folderId
    required property string label
    required property string path
    required property string displayPath
    required property string status
    required property int tone
    required property string detail
    required property bool missing
    required property bool covered
    count: AppModel.folders.count
    menuButton: more
    objectName: "folder-" + folderId

    FolderIcon {
        kind: row.covered && !row.missing ? FolderIcon.Local : FolderIcon.Unavailable
        path: row.path
        size: 32
    }
    // The name, place and details, one under the other, placed by hand:
    // only the row whose words change needs placing again.
    Item {
        Layout.fillWidth: true
        Layout.preferredWidth: Math.max(folderName.implicitWidth, folderPlace.implicitWidth, folderDetails.implicitWidth)
        implicitHeight: folderName.implicitHeight + folderPlace.implicitHeight + folderDetails.implicitHeight + 2 + 2
        Label {
            id: folderName
            objectName: "folderLabel"
            width: parent.width
            text: row.label
            textFormat: Text.PlainText
            font.weight: Font.Medium
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.text
        }
        Label {
            id: folderPlace
            objectName: "folderPath"
            y: folderName.height + 2
            width: parent.width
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
            id: folderDetails
            objectName: "folderDetail"
            y: folderPlace.y + folderPlace.height + 2
            width: parent.width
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
        tone: row.covered ? row.tone : Tone.Problem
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
