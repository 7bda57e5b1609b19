import QtQuick
import QtQuick.Controls
import Tandrelle

// The notices of every library the application and the core ship with, as
// the installed notices file holds them.
ApplicationWindow {
    objectName: "licences"
    title: "Licences"
    width: 720
    height: 560
    minimumWidth: 560
    minimumHeight: 360
    color: Theme.base

    ScrollView {
        anchors.fill: parent
        anchors.margins: 16
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        TextArea {
            objectName: "licencesText"
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            textFormat: TextEdit.PlainText
            font.family: Theme.fixedFont.family
            // The notices are laid out in 78 columns: at this size a line fits the window unwrapped.
            font.pointSize: 10
            background: null
            // Clear of the scroll bar, which lies over the view's right edge.
            rightPadding: 20
            text: Shell.notices
        }
    }
}
