import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The sign-in screen: every provider through the browser, e-mail with a
// code or a password, and the waiting view while the browser signs in.
Rectangle {
    id: view
    objectName: "signInView"
    color: Theme.window

    // Each time the screen comes up it starts afresh.
    Component.onCompleted: SignInController.reset()

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        clip: true

        Item {
            width: scroll.availableWidth
            implicitHeight: Math.max(520, column.implicitHeight + 80)

            ColumnLayout {
                id: column
                width: 320
                anchors.horizontalCenter: parent.horizontalCenter
                y: Math.max(40, (parent.height - implicitHeight) / 2)
                spacing: 0

                // The header.
                Image {
                    Layout.alignment: Qt.AlignHCenter
                    source: "qrc:/tandrelle/tandrelle.svg"
                    sourceSize.width: 96
                    sourceSize.height: 96
                    Layout.preferredWidth: 96
                    Layout.preferredHeight: 96
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 10
                    text: "Tandrelle"
                    font.pixelSize: 26
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 10
                    text: "Keeps the folders you choose the same on your computers.\nFiles go straight from one computer to the next."
                    horizontalAlignment: Text.AlignHCenter
                    lineHeight: 1.15
                    color: Theme.secondaryText
                }

                Notice {
                    objectName: "removedNotice"
                    visible: SignInController.removed
                    Layout.fillWidth: true
                    Layout.topMargin: 20
                    text: "This computer was removed from your account. Sign in again to sync with your other computers."
                }

                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 28
                    text: "Sign in or create an Umbrek account"
                    font.pointSize: Theme.headlineSize
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 4
                    text: "One account for every Umbrek app."
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.secondaryText
                }

                Loader {
                    objectName: "stepContent"
                    Layout.fillWidth: true
                    Layout.topMargin: 18
                    sourceComponent: SignInController.content === SignIn.Waiting ? waiting
                                   : SignInController.content === SignIn.Choose ? choose : emailForm
                }
            }
        }
    }

    Component {
        id: choose
        ColumnLayout {
            objectName: "choose"
            spacing: 10
            Repeater {
                model: SignInController.providers
                delegate: BigButton {
                    required property var modelData
                    objectName: "provider-" + modelData.id
                    Layout.fillWidth: true
                    // Every provider, Apple too, signs in through the browser.
                    kind: modelData.provider === SignIn.Apple ? BigButton.Black : BigButton.Plain
                    logo: modelData.provider
                    text: "Continue with " + modelData.name
                    onClicked: SignInController.signIn(modelData.id)
                }
            }
            BigButton {
                objectName: "continueWithEmail"
                Mark.name: "Continue with Email"
                Layout.fillWidth: true
                text: "Continue with Email"
                symbol: "envelope"
                onClicked: SignInController.continueWithEmail()
            }
            ErrorLine {
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: SignInController.errorText
            }
        }
    }

    Component {
        id: waiting
        ColumnLayout {
            objectName: "waiting"
            spacing: 10
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                running: true
                Accessible.name: signingIn.text
            }
            Label {
                id: signingIn
                Layout.alignment: Qt.AlignHCenter
                text: "Signing in\u2026"
                font.pointSize: Theme.headlineSize
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Label {
                objectName: "waitingText"
                Layout.fillWidth: true
                text: SignInController.waitingText
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.secondaryText
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                spacing: 8
                PushButton {
                    objectName: "openAgain"
                    text: "Open the Sign-In Page Again"
                    enabled: SignInController.canOpenAgain
                    onClicked: SignInController.openAgain()
                }
                PushButton {
                    objectName: "cancelSignIn"
                    text: "Cancel"
                    onClicked: SignInController.cancelSignIn()
                }
            }
        }
    }

    Component {
        id: emailForm
        EmailForm {}
    }
}
