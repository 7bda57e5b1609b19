import QtQuick
import QtQuick.Controls
import Tandrelle

ApplicationWindow {
    id: window
    objectName: "main"
    title: Shell.mainTitle
    width: 940
    height: 640
    minimumWidth: 680
    minimumHeight: 500
    color: Theme.window
    font: Theme.font

    // The application's menu: named after the application, whichever page
    // the window's title names, and read by a screen reader as a menu of the
    // bar (Qt reads the bar's entries as bars of their own).
    menuBar: MenuBar {
        delegate: MenuBarItem {
            readonly property int accessibleRole: Accessible.MenuItem
        }
        PopupMenu {
            title: "Tandrelle"
            MenuItem { objectName: "aboutItem"; text: "About Tandrelle"; onTriggered: Shell.openAbout() }
            MenuItem { text: "Privacy Policy"; onTriggered: Shell.openPrivacy() }
            MenuSeparator { visible: !Shell.trayAvailable }
            MenuItem {
                objectName: "showPanel"
                text: "Show Status Panel"
                visible: !Shell.trayAvailable
                height: visible ? implicitHeight : 0
                onTriggered: Shell.togglePanel()
            }
            MenuSeparator {}
            MenuItem {
                objectName: "quitItem"
                text: "Quit Tandrelle"
                onTriggered: Shell.quit()
            }
        }
    }
    Shortcut { sequence: "Ctrl+Q"; onActivated: Shell.quit() }

    RootView {
        anchors.fill: parent
    }
}
