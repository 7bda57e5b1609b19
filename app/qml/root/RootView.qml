import QtQuick
import QtQuick.Controls
import Tandrelle

// What fills the main window: the start, the start error, the main view or
// the sign-in screen, with the state model's one alert over any of them.
// The screens but the first and the alert are named by file: their types
// load when they are first shown, not before the window's first frame.
Item {
    id: root

    enum Screen { Starting, StartError, SignIn, Main }
    readonly property int screen: Session.startError !== "" ? RootView.StartError
                                : Session.starting ? RootView.Starting
                                : AppModel.signedIn ? RootView.Main : RootView.SignIn

    // While the sign-in screen is up, the main view is made ahead, a little
    // in each frame's spare time, so that signing in does not hold up the
    // frames while it is made. One left behind by signing out is dropped
    // and a new one made, as one made on signing in would be new.
    property bool mainAhead: false
    function prepareMain() {
        root.mainAhead = false
        mainAheadLater.restart()
    }
    onScreenChanged: prepareMain()
    // On the next turn, so that a view left behind is gone first.
    Timer {
        id: mainAheadLater
        interval: 0
        onTriggered: root.mainAhead = root.screen === RootView.SignIn && Shell.settled
    }
    Connections {
        target: Shell
        function onSettledChanged() { root.prepareMain() }
    }

    StartingView {
        anchors.fill: parent
        visible: root.screen === RootView.Starting
    }
    Loader {
        anchors.fill: parent
        active: root.screen === RootView.StartError
        visible: active
        source: "StartErrorView.qml"
    }
    Loader {
        objectName: "mainViewLoader"
        anchors.fill: parent
        active: root.screen === RootView.Main || root.mainAhead
        // Shown at once: what is still being made is finished there and then.
        asynchronous: root.screen !== RootView.Main
        visible: root.screen === RootView.Main
        source: "MainView.qml"
    }
    Loader {
        objectName: "signInLoader"
        anchors.fill: parent
        active: root.screen === RootView.SignIn
        visible: active
        source: "../signin/SignInView.qml"
    }
    // Made with the first alert, and kept.
    Loader {
        id: alertLoader
        active: Session.alert !== undefined
        onActiveChanged: if (alertLoader.active) alertLoader.active = true
        source: "AlertDialog.qml"
    }
}
