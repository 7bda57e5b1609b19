import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The About window: icon, name, version, the update offer, the links and the
// maker's footer. It goes away on Escape and as soon as another window takes
// the focus.
ApplicationWindow {
    id: about
    objectName: "about"
    title: "About Tandrelle"
    width: 360 + 48
    height: content.implicitHeight + 28 + 24
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    color: Theme.aboutBackground
    font: Theme.font

    // Closes when it loses the focus, once it has had it.
    property bool hadFocus: false
    onActiveChanged: {
        if (active)
            hadFocus = true
        else if (hadFocus && visible)
            close()
    }
    onVisibleChanged: if (!visible) hadFocus = false

    component Separator: Label {
        text: " · "
        font.pointSize: 13
        color: Theme.aboutSecondary
    }
    component AboutLink: Label {
        signal activated()
        function activate() { activated() }
        Accessible.role: Accessible.Link
        Accessible.name: text
        Accessible.onPressAction: activate()
        font.pointSize: 13
        color: Theme.accent
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: parent.activate()
        }
    }

    Shortcut {
        sequence: "Esc"
        onActivated: about.close()
    }

    ColumnLayout {
        id: content
        objectName: "aboutContent"
        anchors.top: parent.top
        anchors.topMargin: 28
        anchors.horizontalCenter: parent.horizontalCenter
        width: 360
        spacing: 0
        Accessible.role: Accessible.Grouping
        Accessible.name: "About Tandrelle"

        Image {
            Layout.alignment: Qt.AlignHCenter
            source: "qrc:/tandrelle/tandrelle.svg"
            sourceSize.width: 64
            sourceSize.height: 64
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            Accessible.ignored: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            text: "Tandrelle"
            font.pointSize: 20
            font.weight: Font.DemiBold
            color: Theme.aboutName
        }
        Label {
            objectName: "aboutVersion"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 2
            text: "Version " + Shell.version
            font.pointSize: 13
            color: Theme.aboutSecondary
        }
        RowLayout {
            objectName: "aboutUpdate"
            // Its own width, centred like the lines above it: a layout
            // otherwise fills the column and spreads its two items apart.
            Layout.fillWidth: false
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            Layout.maximumWidth: content.width
            spacing: 6
            visible: Updates.line !== ""
            Label {
                objectName: "aboutUpdateLine"
                Layout.maximumWidth: content.width - (updateNow.visible ? updateNow.implicitWidth + 6 : 0)
                text: Updates.line
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pointSize: 13
                color: Theme.aboutSecondary
            }
            AboutLink {
                id: updateNow
                objectName: "aboutUpdateNow"
                visible: Updates.canUpdateNow
                text: "Update Now"
                // The window goes first, then the update starts.
                onActivated: {
                    about.close()
                    Updates.updateNow()
                }
            }
        }
        Label {
            // A wrapped text in a layout takes the column's width, not its own unwrapped one.
            Layout.preferredWidth: content.width
            Layout.topMargin: 12
            text: "Keeps the folders you choose the same on every computer."
            font.pointSize: 14
            lineHeight: 1.3
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.aboutSecondary
        }
        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            AboutLink { objectName: "aboutLinkHelp"; text: "Help"; onActivated: Shell.openAboutLink("help") }
            Separator {}
            AboutLink { objectName: "aboutLinkSupport"; text: "Support"; onActivated: Shell.openAboutLink("support") }
            Separator {}
            AboutLink { objectName: "aboutLinkPrivacy"; text: "Privacy"; onActivated: Shell.openAboutLink("privacy") }
            Separator {}
            AboutLink { objectName: "aboutLinkLicences"; text: "Licences"; onActivated: Shell.openLicences() }
        }
        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            spacing: 6
            // The maker's rings, in the colour of the text beside them.
            Item {
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                Accessible.ignored: true
                Repeater {
                    model: [0, 4]
                    Rectangle {
                        required property int modelData
                        x: modelData
                        y: 2
                        width: 10
                        height: 10
                        radius: 5
                        color: "transparent"
                        border.width: 1.4
                        border.color: Theme.aboutSecondary
                    }
                }
            }
            Label {
                text: "© " + new Date().getFullYear() + " Umbrek. Made with care."
                font.pointSize: 12
                color: Theme.aboutSecondary
            }
        }
    }
}
