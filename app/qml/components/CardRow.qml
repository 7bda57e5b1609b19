import QtQuick
import QtQuick.Layouts
import Tandrelle

// One row of a list drawn as a card: as wide as the list, with its content
// on the page's column over its slice of the section's card and a line
// under it but the last. The content goes in a row layout, `padding` from
// the row's top and bottom; a right click opens `menuButton`'s menu when
// that button shows. Every row is as high, the line under it included, so
// that the list knows where rows it has not made are.
Item {
    id: row
    required property int index
    // The rows in the list: the last has no line under it.
    property int count
    property real padding: 8
    property RowMenu menuButton
    default property alias content: content.data
    readonly property real rowWidth: ListView.view
        ? Math.max(0, Math.min(ListView.view.width - 2 * Theme.pageMargin, Theme.pageWidth)) : 0
    readonly property real inset: ListView.view ? Math.max(Theme.pageMargin, (ListView.view.width - rowWidth) / 2) : 0
    readonly property bool last: row.index === row.count - 1
    width: ListView.view ? ListView.view.width : 0
    implicitHeight: content.implicitHeight + 2 * row.padding + 1

    CardSlice {
        x: row.inset
        width: row.rowWidth
        height: row.height
        above: row.index === 0 ? 4 : 16
        below: row.last ? 3 : 16
        TapHandler {
            acceptedButtons: Qt.RightButton
            enabled: row.menuButton !== null && row.menuButton.visible
            onTapped: row.menuButton.menu.popup()
        }
    }
    RowSeparator {
        visible: !row.last
        x: row.inset + Theme.wordsInset
        y: row.height - 1
        // Ends short of the card's border, as the separators between other rows do.
        width: row.rowWidth - Theme.wordsInset - Theme.rowInset
    }
    RowLayout {
        id: content
        x: row.inset + Theme.rowInset
        y: row.padding
        width: row.rowWidth - Theme.rowInset - Theme.menuInset
        spacing: Theme.spacing
    }
}
