import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A full-width row of the tray panel that acts like a menu item: the whole
// row takes the click and lights up under the pointer.
AbstractButton {
    id: row
    default property alias content: inner.data
    Layout.fillWidth: true
    Layout.leftMargin: 5
    Layout.rightMargin: 5
    leftPadding: 10
    rightPadding: 10
    topPadding: 5
    bottomPadding: 5
    hoverEnabled: true

    background: Rectangle {
        objectName: "rowHighlight"
        radius: 5
        color: row.hovered ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.1) : "transparent"
    }
    contentItem: RowLayout {
        id: inner
        spacing: 8
    }
}
