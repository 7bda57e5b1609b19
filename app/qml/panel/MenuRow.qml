import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A full-width row of the tray panel that acts like a menu item: the whole
// row takes the click and lights up under the pointer.
Item {
    id: row
    signal clicked()
    default property alias content: inner.data
    readonly property alias hovered: hover.hovered
    readonly property real availableWidth: width - 20
    Layout.fillWidth: true
    Layout.leftMargin: 5
    Layout.rightMargin: 5
    implicitHeight: inner.implicitHeight + 10
    Accessible.role: Accessible.MenuItem
    Accessible.name: Mark.name
    Accessible.onPressAction: row.clicked()

    Rectangle {
        objectName: "rowHighlight"
        anchors.fill: parent
        radius: 5
        color: row.hovered ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.1) : "transparent"
    }
    RowLayout {
        id: inner
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 5
        anchors.bottomMargin: 5
        spacing: 8
    }
    HoverHandler { id: hover }
    TapHandler { onTapped: row.clicked() }
}
