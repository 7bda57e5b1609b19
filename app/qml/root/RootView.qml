import QtQuick
import QtQuick.Controls
import Tandrelle

// What fills the main window: the start, the start error, the main view or
// the sign-in screen, with the state model's one alert over any of them.
Item {
    id: root

    readonly property string screen: AppModel.startError !== "" ? "startError"
                                   : AppModel.starting ? "starting"
                                   : AppModel.signedIn ? "main" : "signIn"

    StartingView {
        anchors.fill: parent
        visible: root.screen === "starting"
    }
    StartErrorView {
        anchors.fill: parent
        visible: root.screen === "startError"
        message: AppModel.startError
    }
    Loader {
        objectName: "mainViewLoader"
        anchors.fill: parent
        active: root.screen === "main"
        visible: active
        sourceComponent: MainView {}
    }
    Loader {
        objectName: "signInLoader"
        anchors.fill: parent
        active: root.screen === "signIn"
        visible: active
        sourceComponent: SignInView {}
    }
    AlertDialog {}
}
