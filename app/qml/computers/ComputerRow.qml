import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// One computer of the account: its icon, name, status and menu. This
// computer's row carries a badge and offers no removal. As wide as the
// list, with the row itself on the page's column over its slice of the card.
Item {
    id: row
    required property int index
    required property string deviceId
    required property string name
    required property string text
    required property string tone
    required property string platform
    required property bool isThis
    readonly property bool removing: ComputersController.removing[deviceId] === true
    // The page's column: at most 760 wide, centred, at least 28 from the sides.
    readonly property real rowWidth: ListView.view ? Math.min(ListView.view.width - 56, 760) : 0
    readonly property real inset: ListView.view ? Math.max(28, (ListView.view.width - rowWidth) / 2) : 0
    width: ListView.view ? ListView.view.width : 0
    readonly property bool last: row.index === AppModel.computers.count - 1
    objectName: "computer-" + deviceId
    // Every row is as high, the line under it included, so that the list
    // knows where rows it has not made are.
    implicitHeight: content.implicitHeight + 9 + 9 + 1

    CardSlice {
        x: row.inset
        width: row.rowWidth
        height: row.height
        above: row.index === 0 ? 4 : 16
        below: row.last ? 3 : 16
        TapHandler {
            acceptedButtons: Qt.RightButton
            enabled: !row.isThis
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
        y: 9
        width: row.rowWidth - 12 - 8
        spacing: 12

        Item {
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            Symbol {
                objectName: "platformIcon"
                anchors.centerIn: parent
                name: ComputersController.symbolFor(row.platform)
                size: 24
                tint: Theme.secondaryText
            }
        }
        // The name over the status, placed by hand: only the row whose status
        // changes needs placing again.
        Item {
            Layout.fillWidth: true
            Layout.preferredWidth: Math.max(nameLine.implicitWidth, computerStatus.implicitWidth)
            implicitHeight: nameLine.implicitHeight + 3 + computerStatus.implicitHeight
            RowLayout {
                id: nameLine
                width: parent.width
                spacing: 8
                Label {
                    objectName: "computerName"
                    Layout.fillWidth: implicitWidth > width
                    Layout.maximumWidth: implicitWidth
                    text: row.name
                    textFormat: Text.PlainText
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.text
                }
                Label {
                    objectName: "thisComputerBadge"
                    visible: row.isThis
                    text: "This Computer"
                    font.pointSize: Theme.calloutSize - 1
                    font.weight: Font.Medium
                    color: Theme.accent
                    leftPadding: 6
                    rightPadding: 6
                    topPadding: 1
                    bottomPadding: 1
                    background: Rectangle {
                        radius: height / 2
                        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15)
                    }
                }
                Item { Layout.fillWidth: true }
            }
            StatusLabel {
                id: computerStatus
                objectName: "computerStatus"
                y: nameLine.height + 3
                width: parent.width
                text: row.removing ? "Removing\u2026" : row.text
                tone: row.removing ? "busy" : row.tone
                pointSize: Theme.calloutSize
                textColor: Theme.secondaryText
            }
        }
        RowMenu {
            id: more
            objectName: "computerMenu"
            visible: !row.isThis
            MenuItem {
                objectName: "removeItem"
                text: "Remove"
                enabled: !row.removing
                onTriggered: ComputersController.remove(row.deviceId)
            }
        }
    }
}
