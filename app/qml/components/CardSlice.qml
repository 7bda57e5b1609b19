import QtQuick
import Tandrelle

// One slice of a section's card: a long list draws its card piece by piece,
// behind the rows in sight only. `above` and `below` say how far the card
// goes on past the slice's edges (0 where the slice holds the card's rounded
// edge).
Item {
    id: slice
    property real above: 16
    property real below: 16
    clip: true

    Rectangle {
        y: -slice.above
        width: slice.width
        height: slice.height + slice.above + slice.below
        radius: 8
        color: Theme.base
        border.color: Theme.separator
        border.width: 1
    }
}
