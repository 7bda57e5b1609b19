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
        active: root.screen === "main"
        visible: active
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
