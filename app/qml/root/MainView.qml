import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The signed-in screen: the sidebar of pages and the selected page.
Rectangle {
    id: main
    objectName: "mainView"
    color: Theme.window

    // A page is made the first time it is shown and kept from then on, so
    // it comes back as it was left; the window starts with one page made.
    // The others are made once the main view is up, a little in each
    // frame's spare time, so that a page's first showing does not hold up
    // the frames; one shown before it is finished is finished there and then.
    component PageLoader: Loader {
        id: loader
        active: false
        asynchronous: !loader.visible
        StackLayout.onIsCurrentItemChanged: if (loader.StackLayout.isCurrentItem) loader.active = true
        Component.onCompleted: if (loader.StackLayout.isCurrentItem) loader.active = true
    }

    function makePagesAhead() {
        foldersLoader.active = true
        computersLoader.active = true
        recoveredLoader.active = true
        accountLoader.active = true
    }
    // On the next turn, once the layout has hidden the pages not shown.
    Timer {
        id: pagesAheadLater
        interval: 0
        onTriggered: main.makePagesAhead()
    }
    Connections {
        target: Shell
        function onSettledChanged() { pagesAheadLater.start() }
    }
    Component.onCompleted: if (Shell.settled) pagesAheadLater.start()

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
            // In the order of the page enum.
            currentIndex: PageSelection.page
            PageLoader { id: foldersLoader; source: "../folders/FoldersPage.qml" }
            PageLoader { id: computersLoader; source: "../computers/ComputersPage.qml" }
            PageLoader { id: recoveredLoader; source: "../recovered/RecoveredPage.qml" }
            PageLoader { id: accountLoader; source: "../account/AccountPage.qml" }
        }
    }
}
