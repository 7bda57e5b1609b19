import QtQuick
import QtQuick.Controls
import Tandrelle

// A push button with room around its words: the style's own few pixels
// crowd a longer title ("Delete Account…") against the button's edges.
Button {
    horizontalPadding: Theme.buttonPadding
}
