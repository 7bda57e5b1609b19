import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The e-mail form: the address (and a password), or the code that was sent
// (and a new password), the primary button and the ways to switch.
ColumnLayout {
    id: form
    objectName: "emailForm"
    spacing: 12
    readonly property bool codeSent: SignInController.codeSent
    readonly property int mode: SignInController.mode

    // The field to type into next gets the keyboard.
    function focusFirst() {
        (codeSent ? codeField : emailField).forceActiveFocus()
    }
    Component.onCompleted: focusFirst()
    onCodeSentChanged: focusFirst()

    // The sent code.
    Label {
        objectName: "sentText"
        visible: form.codeSent
        Layout.fillWidth: true
        text: SignInController.sentText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.text
    }
    FormField {
        id: codeField
        objectName: "codeField"
        Mark.name: "6-digit code"
        visible: form.codeSent
        Layout.fillWidth: true
        placeholderText: "6-digit code"
        text: SignInController.code
        inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
        onTextEdited: SignInController.code = text
        onAccepted: SignInController.go()
    }
    FormField {
        objectName: "newPasswordField"
        Mark.name: "New password"
        visible: form.codeSent && form.mode === SignIn.Reset
        Layout.fillWidth: true
        placeholderText: "New password"
        echoMode: TextInput.Password
        text: SignInController.password
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        onTextEdited: SignInController.password = text
        onAccepted: SignInController.go()
    }

    // The address.
    FormField {
        id: emailField
        objectName: "emailField"
        Mark.name: "Email"
        visible: !form.codeSent
        Layout.fillWidth: true
        placeholderText: "Email address"
        text: SignInController.email
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        onTextEdited: SignInController.email = text
        onAccepted: SignInController.go()
    }
    FormField {
        objectName: "passwordField"
        Mark.name: "Password"
        visible: !form.codeSent && form.mode === SignIn.Password
        Layout.fillWidth: true
        placeholderText: "Password"
        echoMode: TextInput.Password
        text: SignInController.password
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        onTextEdited: SignInController.password = text
        onAccepted: SignInController.go()
    }

    ErrorLine {
        Layout.fillWidth: true
        text: SignInController.errorText
    }

    BigButton {
        objectName: "primaryButton"
        Mark.name: SignInController.goTitle
        Layout.fillWidth: true
        Layout.topMargin: 4
        kind: BigButton.Accent
        text: SignInController.goTitle
        enabled: !SignInController.busy
        spinning: SignInController.busy
        onClicked: SignInController.go()
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        LinkButton {
            objectName: "sendNewCode"
            visible: form.codeSent
            text: "Send a New Code"
            enabled: !SignInController.busy
            onClicked: SignInController.sendCode()
        }
        LinkButton {
            objectName: "forgotPassword"
            visible: !form.codeSent && form.mode === SignIn.Password
            text: "Forgot Password?"
            onClicked: SignInController.forgotPassword()
        }
        LinkButton {
            objectName: "usePassword"
            Mark.name: "Use a Password Instead"
            visible: !form.codeSent && form.mode !== SignIn.Password
            text: "Use a Password Instead"
            onClicked: SignInController.switchMode(SignIn.Password)
        }
        Item { Layout.fillWidth: true }
        LinkButton {
            objectName: "useCode"
            visible: !form.codeSent && form.mode === SignIn.Password
            text: "Use a Code Instead"
            onClicked: SignInController.switchMode(SignIn.Code)
        }
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 6
        Layout.bottomMargin: 6
        implicitHeight: 1
        color: Theme.separator
    }

    LinkButton {
        objectName: "otherWays"
        text: "Other Ways to Sign In"
        symbol: "chevron.left"
        onClicked: SignInController.otherWays()
    }
}
