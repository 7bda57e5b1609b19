import QtQuick
import QtQuick.Controls

// The notices of every library the application and the core ship with, as
// the installed notices file holds them.
ApplicationWindow {
    objectName: "licences"
    title: "Licences"
    width: 720
    height: 560
    minimumWidth: 560
    minimumHeight: 360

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
            font.family: "monospace"
            font.pointSize: 11
            background: null
            text: shell.notices
        }
    }
}
