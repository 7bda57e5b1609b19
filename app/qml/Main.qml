import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    objectName: "main"
    title: "Tandrelle"
    width: 940
    height: 640
    minimumWidth: 680
    minimumHeight: 500

    menuBar: MenuBar {
        Menu {
            title: "Tandrelle"
            MenuItem { objectName: "aboutItem"; text: "About Tandrelle"; onTriggered: shell.openAbout() }
            MenuItem { text: "Privacy Policy"; onTriggered: shell.openPrivacy() }
            MenuSeparator { visible: !shell.trayAvailable }
            MenuItem {
                objectName: "showPanel"
                text: "Show Status Panel"
                visible: !shell.trayAvailable
                height: visible ? implicitHeight : 0
                onTriggered: shell.togglePanel()
            }
            MenuSeparator {}
            MenuItem {
                objectName: "quitItem"
                text: "Quit Tandrelle"
                onTriggered: shell.quit()
            }
        }
    }
    Shortcut { sequence: StandardKey.Quit; onActivated: shell.quit() }

    // Closing hides the window; what that means is decided once it is gone.
    onClosing: Qt.callLater(shell.mainWindowClosed)

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        visible: model.startError === ""
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: model.statusLine
            font.pixelSize: 20
        }
    }

    ColumnLayout {
        objectName: "startError"
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 480)
        spacing: 12
        visible: model.startError !== ""
        Label {
            Layout.fillWidth: true
            text: model.startError
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            text: "Quit Tandrelle"
            onClicked: shell.quit()
        }
    }
}
