import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A button drawn as a link: accent-coloured words, underlined under the pointer.
AbstractButton {
    id: link
    property string symbol
    implicitWidth: row.implicitWidth + 4
    implicitHeight: row.implicitHeight + 6
    hoverEnabled: true
    font.pointSize: Theme.calloutSize
    // Read as a link: Qt's button overrides `Accessible.role` with its own.
    readonly property int accessibleRole: Accessible.Link
    Accessible.name: text

    // The words are drawn by the children below, not by the style.
    contentItem: Item {}
    RowLayout {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        x: 2
        spacing: 4
        Symbol {
            visible: link.symbol !== ""
            name: link.symbol
            size: 12
            tint: label.color
        }
        Label {
            id: label
            text: link.text
            textFormat: Text.PlainText
            font.pointSize: link.font.pointSize
            font.underline: link.hovered && link.enabled
            color: link.enabled ? Theme.accent : Theme.tertiaryText
            opacity: link.pressed ? 0.7 : 1
        }
    }
    background: Item {}
    HoverHandler { cursorShape: link.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
}
