import QtQuick
import Tandrelle

// Text the user can select and copy, never read as markup.
TextEdit {
    readOnly: true
    selectByMouse: true
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    font: Theme.font
    color: Theme.text
    selectionColor: Theme.selection
    selectedTextColor: Theme.text
    activeFocusOnPress: false
}
