import QtQuick
import QtQuick.Layouts
import Tandrelle

Rectangle {
    Layout.fillWidth: true
    Layout.leftMargin: Theme.wordsInset
    implicitHeight: 1
    color: Theme.separator
}
