import QtQuick
import QtQuick.Layouts
import Tandrelle

Rectangle {
    Layout.fillWidth: true
    Layout.leftMargin: Theme.wordsInset
    // Ends short of the card's border rather than running into it.
    Layout.rightMargin: Theme.rowInset
    implicitHeight: 1
    color: Theme.separator
}
