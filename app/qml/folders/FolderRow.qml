import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// One folder of this computer: icon, name, place, details, status, menu;
// as wide as the list, with the row itself on the page's column over its
// slice of the section's card.
Item {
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
    // The page's column: at most 760 wide, centred, at least 28 from the sides.
    readonly property real rowWidth: ListView.view ? Math.min(ListView.view.width - 56, 760) : 0
    readonly property real inset: ListView.view ? Math.max(28, (ListView.view.width - rowWidth) / 2) : 0
    width: ListView.view ? ListView.view.width : 0
    readonly property bool last: row.index === AppModel.folders.count - 1
    objectName: "folder-" + folderId
    // Every row is as high, the line under it included, so that the list
    // knows where rows it has not made are.
    implicitHeight: content.implicitHeight + 8 + 8 + 1

    CardSlice {
        x: row.inset
        width: row.rowWidth
        height: row.height
        above: row.index === 0 ? 4 : 16
        below: row.last ? 3 : 16
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: more.menu.popup()
        }
    }
    RowSeparator {
        visible: !row.last
        x: row.inset + 56
        y: row.height - 1
        width: row.rowWidth - 56
    }
    RowLayout {
        id: content
        x: row.inset + 12
        y: 8
        width: row.rowWidth - 12 - 8
        spacing: 12

        FolderIcon {
            kind: row.covered && !row.missing ? "local" : "unavailable"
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
}
