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
    // Read out as what it is: words to read, not a field to type in.
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
