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

    // A page is made the first time it is shown and kept from then on, so
    // it comes back as it was left; the window starts with one page made,
    // and the types of the others load when they are first shown.
    component PageLoader: Loader {
        id: loader
        active: false
        StackLayout.onIsCurrentItemChanged: if (loader.StackLayout.isCurrentItem) loader.active = true
        Component.onCompleted: if (loader.StackLayout.isCurrentItem) loader.active = true
    }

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
            PageLoader { source: "../folders/FoldersPage.qml" }
            PageLoader { source: "../computers/ComputersPage.qml" }
            PageLoader { source: "../recovered/RecoveredPage.qml" }
            PageLoader { source: "../account/AccountPage.qml" }
        }
    }
}
