import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

ItemDelegate {
    id: row
    property int page
    property string key
    property string title
    property string symbol
    property int badge: 0
    readonly property bool selected: PageSelection.page === page
    objectName: "sidebar-" + key
    Mark.name: title
    Layout.fillWidth: true
    implicitHeight: 34
    leftPadding: 10
    rightPadding: 8
    highlighted: selected
    onClicked: PageSelection.page = page
    Accessible.name: title

    background: Rectangle {
        radius: 6
        color: row.selected ? Theme.selection : row.hovered ? Qt.rgba(0.5, 0.5, 0.5, 0.12) : "transparent"
    }
    contentItem: RowLayout {
        spacing: 10
        Symbol {
            name: row.symbol
            size: 16
            tint: row.selected ? Theme.accent : Theme.secondaryText
        }
        Label {
            Layout.fillWidth: true
            text: row.title
            color: Theme.text
            elide: Text.ElideRight
        }
        Label {
            objectName: "badge"
            visible: row.badge > 0
            text: row.badge
            leftPadding: 7
            rightPadding: 7
            topPadding: 1
            bottomPadding: 1
            font.pointSize: Theme.calloutSize
            color: Theme.text
            background: Rectangle {
                radius: height / 2
                color: Qt.rgba(0.5, 0.5, 0.5, 0.25)
            }
        }
    }
}
