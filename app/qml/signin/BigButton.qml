import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A full-width button of the sign-in screen: plain, black (Apple's) or in
// the accent colour (the form's primary action), with an optional symbol or
// provider mark and a spinner while its request runs.
PushButton {
    id: button
    enum Kind { Plain, Black, Accent }
    property int kind: BigButton.Plain
    property string symbol
    // The provider whose mark it shows, if it has one.
    property int logo: SignIn.OtherProvider
    property bool spinning: false
    readonly property bool marked: logo === SignIn.Google || logo === SignIn.Microsoft
    readonly property color ink: kind === BigButton.Plain ? Theme.text : kind === BigButton.Accent ? Theme.onAccent : "white"
    implicitHeight: 38
    hoverEnabled: true
    font: Theme.font

    implicitWidth: row.implicitWidth + 36
    // The label is drawn by the children below, not by the style.
    contentItem: Item {}

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: button.marked ? 8 : 6
        GoogleLogo {
            visible: button.logo === SignIn.Google
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
        }
        MicrosoftLogo {
            visible: button.logo === SignIn.Microsoft
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
        }
        Symbol {
            visible: button.symbol !== ""
            name: button.symbol
            tint: button.ink
        }
        Label {
            text: button.text
            textFormat: Text.PlainText
            font: button.font
            color: button.ink
        }
    }
    BusyIndicator {
        objectName: "busySpinner"
        // A screen reader hears what it waits for: the button's own action.
        Accessible.name: button.text + " in progress"
        visible: button.spinning
        running: visible
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: 18
        height: 18
        padding: 0
    }

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 38
        radius: 6
        opacity: button.enabled ? 1 : 0.55
        color: button.kind === BigButton.Black ? (button.down ? "#333333" : button.hovered ? "#1d1d1d" : "#000000")
             // Under the pointer the fill moves away from its words' colour, never towards it.
             : button.kind === BigButton.Accent ? (button.down ? Qt.darker(Theme.accent, 1.2)
                                         : button.hovered ? (Theme.dark ? Qt.lighter(Theme.accent, 1.08)
                                                                        : Qt.darker(Theme.accent, 1.08))
                                         : Theme.accent)
             : button.down ? Theme.selection
             : button.hovered ? Qt.tint(Theme.base, Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.07))
             : Theme.base
        border.width: 1
        border.color: button.kind === BigButton.Black ? (Theme.dark ? "#5c5c5c" : "#000000")
                    : button.kind === BigButton.Accent ? Qt.darker(Theme.accent, 1.15)
                    : Theme.separator
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: 8
            color: "transparent"
            border.width: 2
            border.color: Theme.accent
            opacity: 0.5
            visible: button.visualFocus
        }
    }
}
