import QtQuick
import QtQuick.Controls
import Tandrelle

// The "More" button at the end of a row; its items are the row's menu.
ToolButton {
    id: button
    default property alias items: menu.contentData
    property alias menu: menu
    implicitWidth: 30
    implicitHeight: 30
    flat: true
    icon.source: Symbols.source("ellipsis.circle", Theme.secondaryText)
    icon.width: 16
    icon.height: 16
    icon.color: "transparent"
    ToolTip.visible: hovered
    ToolTip.text: "More"
    Accessible.name: "More"
    ToolTip.delay: 500
    // Under the button, ending where it ends: rows put it at their trailing edge.
    onClicked: menu.popup(button, button.width - menu.width, button.height)

    PopupMenu {
        id: menu
    }
}
