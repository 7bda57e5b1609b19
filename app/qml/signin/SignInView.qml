import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The sign-in screen's place while it is not built: the status alone.
Rectangle {
    objectName: "signInView"
    color: Theme.window
    Label {
        objectName: "signInStatus"
        anchors.centerIn: parent
        text: AppModel.statusLine
        font.pointSize: Theme.titleSize
        color: Theme.text
    }
}
