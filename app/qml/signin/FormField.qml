import QtQuick
import QtQuick.Controls
import Tandrelle

// A text field of the e-mail form, as tall as the buttons beneath it.
TextField {
    id: field
    implicitHeight: 36
    leftPadding: 10
    rightPadding: 10
    font: Theme.font
    color: Theme.text
    placeholderTextColor: Theme.tertiaryText
    selectionColor: Theme.selection
    selectedTextColor: Theme.text
    background: Rectangle {
        radius: 6
        color: Theme.base
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.accent : Theme.separator
    }
}
