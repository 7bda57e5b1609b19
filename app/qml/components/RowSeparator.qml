import QtQuick
import QtQuick.Layouts
import Tandrelle

Rectangle {
    Layout.fillWidth: true
    Layout.leftMargin: 56
    implicitHeight: 1
    color: Theme.separator
}
