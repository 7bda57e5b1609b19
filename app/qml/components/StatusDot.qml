import QtQuick
import Tandrelle

Rectangle {
    property int tone: Tone.Off
    implicitWidth: 8
    implicitHeight: 8
    radius: 4
    color: Theme.tone(tone)
}
