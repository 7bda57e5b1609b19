import QtQuick
import QtQuick.Controls
import Tandrelle

// A round badge with the initials of whoever is signed in.
Rectangle {
    id: avatar
    property string initials: "?"
    implicitWidth: 40
    implicitHeight: 40
    radius: 20
    color: Theme.hex(0x8e8e93)

    Label {
        objectName: "avatarInitials"
        anchors.centerIn: parent
        text: avatar.initials
        textFormat: Text.PlainText
        font.pixelSize: 17
        font.weight: Font.Medium
        color: "white"
    }
}
