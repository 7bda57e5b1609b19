import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The computers of the account, this one first; each other one can be
// removed from the account.
Item {
    id: page
    objectName: "computersPage"

    ScrollView {
        id: scroll
        objectName: "computersScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 56, 760)
            x: Math.max(28, (scroll.availableWidth - width) / 2)
            spacing: 22

            Item { Layout.preferredHeight: 4 }
            PageHeader {
                Layout.fillWidth: true
                title: "Computers"
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                Section {
                    objectName: "computersSection"
                    Layout.fillWidth: true
                    visible: AppModel.computers.count > 0
                    Repeater {
                        objectName: "computerRows"
                        model: AppModel.computers
                        delegate: ComputerRow {}
                    }
                }
                ColumnLayout {
                    objectName: "computersFooter"
                    Layout.fillWidth: true
                    Layout.leftMargin: 4
                    Layout.topMargin: 2
                    spacing: 6
                    PageIntro {
                        objectName: "footerAccount"
                        text: ComputersController.footer
                    }
                    PageIntro { text: "That computer is signed out and can sign in again later." }
                    PageIntro { text: "To add a computer or phone, install Tandrelle on it and sign in with the same account." }
                    LinkButton {
                        objectName: "otherDevicesLink"
                        text: "Get Tandrelle for your other devices"
                        onClicked: ComputersController.openOtherDevices()
                    }
                }
            }
            Item { Layout.preferredHeight: 12 }
        }
    }
}
