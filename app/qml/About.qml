import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The About window: icon, name, version, the update offer, the links and the
// maker's footer. It goes away on Escape and as soon as another window takes
// the focus.
ApplicationWindow {
    id: about
    objectName: "about"
    title: "About Tandrelle"
    width: 392 + 48
    height: content.implicitHeight + 28 + 24
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color nameColour: dark ? "#e9e9e9" : "#222222"
    readonly property color secondary: dark ? "#b7b7b7" : "#555555"
    color: dark ? "#1c1c1c" : "#ffffff"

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
        color: about.secondary
    }
    component AboutLink: Label {
        signal activated()
        function activate() { activated() }
        font.pointSize: 13
        color: about.palette.link
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: parent.activate()
        }
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: about.close()
    }

    ColumnLayout {
        id: content
        objectName: "aboutContent"
        anchors.top: parent.top
        anchors.topMargin: 28
        anchors.horizontalCenter: parent.horizontalCenter
        width: 392
        spacing: 0
        Accessible.role: Accessible.Grouping
        Accessible.name: "About Tandrelle"

        Image {
            Layout.alignment: Qt.AlignHCenter
            source: "qrc:/tandrelle/tandrelle.svg"
            sourceSize: Qt.size(64, 64)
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
            color: about.nameColour
        }
        Label {
            objectName: "aboutVersion"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 2
            text: "Version " + shell.version
            font.pointSize: 13
            color: about.secondary
        }
        RowLayout {
            objectName: "aboutUpdate"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            Layout.maximumWidth: content.width
            spacing: 6
            visible: updates.line !== ""
            Label {
                objectName: "aboutUpdateLine"
                Layout.maximumWidth: content.width - (updateNow.visible ? updateNow.implicitWidth + 6 : 0)
                text: updates.line
                wrapMode: Text.WordWrap
                font.pointSize: 13
                color: about.secondary
            }
            AboutLink {
                id: updateNow
                objectName: "aboutUpdateNow"
                visible: updates.canUpdateNow
                text: "Update Now"
                // The window goes first, then the update starts.
                onActivated: {
                    about.close()
                    updates.updateNow()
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
            color: about.secondary
        }
        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            AboutLink { objectName: "aboutLinkHelp"; text: "Help"; onActivated: shell.openAboutLink("help") }
            Separator {}
            AboutLink { objectName: "aboutLinkSupport"; text: "Support"; onActivated: shell.openAboutLink("support") }
            Separator {}
            AboutLink { objectName: "aboutLinkPrivacy"; text: "Privacy"; onActivated: shell.openAboutLink("privacy") }
            Separator {}
            AboutLink { objectName: "aboutLinkLicences"; text: "Licences"; onActivated: shell.openLicences() }
        }
        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            Layout.bottomMargin: 24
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
                        border.color: about.secondary
                    }
                }
            }
            Label {
                text: "© " + new Date().getFullYear() + " Umbrek. Made with care for your files."
                font.pointSize: 11
                color: about.secondary
            }
        }
    }
}
