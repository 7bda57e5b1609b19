import QtQuick
import Tandrelle

Rectangle {
    property string tone: "off"
    implicitWidth: 8
    implicitHeight: 8
    radius: 4
    color: Theme.tone(tone)
}
