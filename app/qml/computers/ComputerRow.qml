import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// One computer of the account: its icon, name, status and menu. This
// computer's row carries a badge and offers no removal.
CardRow {
    id: row
    required property string deviceId
    required property string name
    required property string text
    required property int tone
    required property string platform
    required property bool isThis
    readonly property bool removing: ComputersController.removing[deviceId] === true
    count: AppModel.computers.count
    padding: 9
    menuButton: more
    objectName: "computer-" + deviceId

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
            tone: row.removing ? Tone.Busy : row.tone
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
