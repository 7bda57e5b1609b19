import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// How this computer can be reached, in a phrase; the facts behind it open
// on request and can be selected and copied.
ColumnLayout {
    id: details
    property bool expanded: false
    Layout.fillWidth: true
    spacing: 0

    ItemDelegate {
        objectName: "connectionToggle"
        Layout.fillWidth: true
        leftPadding: 12
        rightPadding: 12
        topPadding: 8
        bottomPadding: 8
        background: Item {}
        onClicked: details.expanded = !details.expanded
        Accessible.name: "How this computer can be reached"
        Accessible.description: AccountController.connectionSummary
        contentItem: RowLayout {
            spacing: 10
            Label {
                text: "›"
                font.pointSize: Theme.headlineSize
                color: Theme.secondaryText
                rotation: details.expanded ? 90 : 0
                Layout.preferredWidth: 10
                horizontalAlignment: Text.AlignHCenter
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "connectionSummary"
                    Layout.fillWidth: true
                    text: AccountController.connectionSummary
                    textFormat: Text.PlainText
                    color: Theme.text
                }
                Label {
                    Layout.fillWidth: true
                    text: "How this computer can be reached"
                    textFormat: Text.PlainText
                    font.pointSize: Theme.calloutSize
                    color: Theme.secondaryText
                }
            }
        }
    }
    ColumnLayout {
        objectName: "connectionRows"
        visible: details.expanded
        Layout.fillWidth: true
        Layout.leftMargin: 32
        Layout.rightMargin: 12
        Layout.bottomMargin: 10
        spacing: 8
        Repeater {
            model: AccountController.connectionRows
            delegate: RowLayout {
                id: detailRow
                required property var modelData
                objectName: "connection-" + modelData.label
                Layout.fillWidth: true
                spacing: 16
                Label {
                    Layout.preferredWidth: 110
                    Layout.alignment: Qt.AlignTop
                    text: detailRow.modelData.label
                    textFormat: Text.PlainText
                    font.pointSize: Theme.calloutSize
                    color: Theme.secondaryText
                }
                TextEdit {
                    objectName: "connectionValue"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    text: detailRow.modelData.value
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pointSize: Theme.calloutSize
                    font.family: detailRow.modelData.mono ? Theme.fixedFont.family : Theme.font.family
                    color: Theme.text
                    selectionColor: Theme.selection
                    selectedTextColor: Theme.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}
