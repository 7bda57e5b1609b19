import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

Rectangle {
    id: view
    objectName: "startError"
    property string message: Session.startError
    color: Theme.window

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(view.width - 80, 480)
        spacing: 12
        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "exclamationmark.triangle"
            size: 40
            tint: Theme.warning
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Tandrelle could not start"
            font.pointSize: Theme.headlineSize + 2
            font.weight: Font.DemiBold
            color: Theme.text
        }
        TextEdit {
            objectName: "startErrorMessage"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 420
            Layout.fillWidth: true
            text: view.message
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            horizontalAlignment: TextEdit.AlignHCenter
            color: Theme.secondaryText
            selectionColor: Theme.accent
            font: Theme.font
        }
        PushButton {
            objectName: "startErrorQuit"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            text: "Quit Tandrelle"
            onClicked: Shell.quit()
        }
    }
}
