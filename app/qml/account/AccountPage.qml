import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// Who is signed in, this computer's settings, how it can be reached, and
// deleting the account.
Item {
    id: page
    objectName: "accountPage"

    onVisibleChanged: AccountController.shown(visible)
    Component.onCompleted: if (visible) AccountController.shown(true)

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        PageColumn {
            span: scroll.availableWidth

            Item { Layout.preferredHeight: 4 }
            PageHeader {
                Layout.fillWidth: true
                title: "Account"
            }

            Section {
                objectName: "accountSection"
                Layout.fillWidth: true
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 12
                    Layout.topMargin: 10
                    Layout.bottomMargin: 10
                    spacing: 12
                    Avatar { initials: AccountController.initials }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "accountName"
                            Layout.fillWidth: true
                            text: AccountController.headline
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pointSize: Theme.headlineSize
                            font.weight: Font.DemiBold
                            color: Theme.text
                        }
                        Label {
                            objectName: "accountProvider"
                            Layout.fillWidth: true
                            text: AccountController.signedInWith
                            textFormat: Text.PlainText
                            font.pointSize: Theme.calloutSize
                            color: Theme.secondaryText
                        }
                    }
                    Item { Layout.minimumWidth: 16 }
                    PushButton {
                        Mark.name: "Sign Out…"
                        text: "Sign Out…"
                        onClicked: AccountController.signOut()
                    }
                }
                CheckBox {
                    objectName: "emailsBox"
                    visible: AccountController.emailsShown
                    Layout.leftMargin: 8
                    Layout.bottomMargin: 6
                    text: "Email me about major updates to Tandrelle"
                    checked: AccountController.emailsOn
                    onToggled: {
                        AccountController.setEmails(checked)
                        checked = Qt.binding(() => AccountController.emailsOn)
                    }
                }
            }

            Section {
                objectName: "thisComputerSection"
                Layout.fillWidth: true
                header: "This Computer"
                SettingRow {
                    first: true
                    title: "Name"
                    explanation: "How your other computers show this one."
                    TextField {
                        objectName: "nameField"
                        Mark.name: "Name"
                        Accessible.name: "Name"
                        Layout.preferredWidth: 200
                        text: AccountController.name
                        onTextEdited: AccountController.name = text
                        onAccepted: AccountController.saveName()
                    }
                    PushButton {
                        Mark.name: "Save"
                        text: "Save"
                        enabled: AccountController.canSave
                        onClicked: AccountController.saveName()
                    }
                }
                SettingRow {
                    title: "Open at login"
                    explanation: AccountController.loginNeedsApproval
                                 ? "Allow Tandrelle in your desktop's startup applications."
                                 : "Folders only sync while Tandrelle is running."
                    ToggleSwitch {
                        objectName: "openAtLogin"
                        Accessible.name: "Open at login"
                        checked: AccountController.openAtLogin
                        onToggled: {
                            AccountController.setOpenAtLogin(checked)
                            checked = Qt.binding(() => AccountController.openAtLogin)
                        }
                    }
                }
                SettingRow {
                    title: Shell.keepTitle
                    explanation: Shell.keepExplanation
                    ToggleSwitch {
                        objectName: "keepInTray"
                        Accessible.name: Shell.keepTitle
                        checked: AccountController.keepInTray
                        onToggled: {
                            AccountController.setKeepInTray(checked)
                            checked = Qt.binding(() => AccountController.keepInTray)
                        }
                    }
                }
            }

            Section {
                objectName: "updatesSection"
                visible: AccountController.updatesSupported
                Layout.fillWidth: true
                header: "Updates"
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 8
                    spacing: 0
                    Accessible.name: "Updates"
                    Repeater {
                        model: [{ text: "Install updates automatically", mode: UpdateMode.Auto, key: "auto" },
                                { text: "Tell me when there's an update", mode: UpdateMode.Tell, key: "tell" },
                                { text: "Don't check", mode: UpdateMode.Off, key: "off" }]
                        delegate: RadioButton {
                            id: choice
                            required property var modelData
                            objectName: "updateMode-" + modelData.key
                            text: modelData.text
                            // The style rings the circle a shade darker than
                            // the window colour, which left the ring faint on
                            // a white card and all but gone on a dark one
                            // (lighter than the window): its shade starts
                            // from colours that stand out from the card.
                            palette.window: Theme.dark ? Theme.text : Theme.mid
                            autoExclusive: false
                            checked: AccountController.updateMode === modelData.mode
                            onClicked: {
                                AccountController.setUpdateMode(choice.modelData.mode)
                                checked = Qt.binding(() => AccountController.updateMode === choice.modelData.mode)
                            }
                        }
                    }
                }
                SettingRow {
                    objectName: "updateOffer"
                    visible: Updates.line !== ""
                    title: Updates.line
                    PushButton {
                        Mark.name: "Update Now"
                        text: "Update Now"
                        visible: Updates.canUpdateNow
                        onClicked: Updates.updateNow()
                    }
                }
            }

            Section {
                objectName: "connectionSection"
                Layout.fillWidth: true
                header: "Connection"
                ConnectionDetails {}
            }

            Section {
                objectName: "yourAccountSection"
                Layout.fillWidth: true
                header: "Your Account"
                SettingRow {
                    first: true
                    title: "Delete account"
                    explanation: "Deletes your Umbrek account in every Umbrek app. Files on your computers stay where they are."
                    BusyIndicator {
                        objectName: "deletingIndicator"
                        Accessible.name: "Deleting account"
                        visible: AccountController.deleting
                        running: visible
                        Layout.preferredWidth: 18
                        Layout.preferredHeight: 18
                        padding: 0
                    }
                    PushButton {
                        Mark.name: "Delete Account…"
                        text: "Delete Account…"
                        enabled: !AccountController.deleting
                        onClicked: AccountController.deleteAccount()
                    }
                }
            }

            RowLayout {
                objectName: "accountFooter"
                Layout.fillWidth: true
                Layout.leftMargin: 4
                spacing: 6
                Label {
                    objectName: "versionLine"
                    text: "Tandrelle " + Shell.version
                    textFormat: Text.PlainText
                    font.pointSize: Theme.calloutSize
                    color: Theme.secondaryText
                }
                Label {
                    text: "·"
                    font.pointSize: Theme.calloutSize
                    color: Theme.secondaryText
                }
                Label {
                    objectName: "privacyLink"
                    text: "Privacy Policy"
                    font.pointSize: Theme.calloutSize
                    font.underline: linkHover.hovered
                    color: Theme.accent
                    HoverHandler {
                        id: linkHover
                        cursorShape: Qt.PointingHandCursor
                    }
                    TapHandler { onTapped: Shell.openPrivacy() }
                    // Read as a link: Qt's label overrides `Accessible.role` with its own.
                    readonly property int accessibleRole: Accessible.Link
                    Accessible.name: text
                    Accessible.onPressAction: Shell.openPrivacy()
                }
                Item { Layout.fillWidth: true }
            }
            Item { Layout.preferredHeight: 12 }
        }
    }
}
