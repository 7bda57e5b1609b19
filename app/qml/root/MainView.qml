import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The signed-in screen: the sidebar of pages and the selected page.
Rectangle {
    id: main
    objectName: "mainView"
    color: Theme.window

    readonly property var pages: ["folders", "devices", "recovered", "account"]

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Sidebar {
            Layout.fillHeight: true
            Layout.minimumWidth: 180
            Layout.preferredWidth: 200
            Layout.maximumWidth: 260
        }
        Rectangle {
            Layout.fillHeight: true
            implicitWidth: 1
            color: Theme.separator
        }
        StackLayout {
            objectName: "pages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Math.max(0, main.pages.indexOf(AppModel.page))
            FoldersPage {}
            ComputersPage {}
            RecoveredPage {}
            AccountPage {}
        }
    }
}
