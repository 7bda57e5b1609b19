import QtQuick
import QtQuick.Controls
import Tandrelle

// What fills the main window: the start, the start error, the main view or
// the sign-in screen, with the state model's one alert over any of them.
// The screens but the first and the alert are named by file: their types
// load when they are first shown, not before the window's first frame.
Item {
    id: root

    readonly property string screen: AppModel.startError !== "" ? "startError"
                                   : AppModel.starting ? "starting"
                                   : AppModel.signedIn ? "main" : "signIn"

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
        onTriggered: root.mainAhead = root.screen === "signIn" && Shell.settled
    }
    Connections {
        target: Shell
        function onSettledChanged() { root.prepareMain() }
    }

    StartingView {
        anchors.fill: parent
        visible: root.screen === "starting"
    }
    Loader {
        anchors.fill: parent
        active: root.screen === "startError"
        visible: active
        source: "StartErrorView.qml"
    }
    Loader {
        objectName: "mainViewLoader"
        anchors.fill: parent
        active: root.screen === "main" || root.mainAhead
        // Shown at once: what is still being made is finished there and then.
        asynchronous: root.screen !== "main"
        visible: root.screen === "main"
        source: "MainView.qml"
    }
    Loader {
        objectName: "signInLoader"
        anchors.fill: parent
        active: root.screen === "signIn"
        visible: active
        source: "../signin/SignInView.qml"
    }
    // Made with the first alert, and kept.
    Loader {
        id: alertLoader
        active: AppModel.alert !== undefined
        onActiveChanged: if (alertLoader.active) alertLoader.active = true
        source: "AlertDialog.qml"
    }
}
