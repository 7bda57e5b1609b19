import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The computers of the account, this one first; each other one can be
// removed from the account. The computers are a list that makes only the
// rows in sight, between the page's top and its footer.
Item {
    objectName: "computersPage"

    ListView {
        objectName: "computersScroll"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        model: AppModel.computers

        header: Item {
            id: head
            readonly property bool hasComputers: AppModel.computers.count > 0
            width: ListView.view ? ListView.view.width : 0
            // Below the top, the next part of the page keeps its distance.
            implicitHeight: top.implicitHeight + (head.hasComputers ? 0 : 22)

            PageColumn {
                id: top
                span: head.width

                Item { Layout.preferredHeight: 4 }
                PageHeader {
                    Layout.fillWidth: true
                    title: "Computers"
                }
                // The top of the computers' card; the rows follow.
                CardSlice {
                    objectName: "computersSection"
                    visible: head.hasComputers
                    Layout.fillWidth: true
                    implicitHeight: 4
                    above: 0
                }
            }
        }

        delegate: ComputerRow {}

        footer: Item {
            id: foot
            width: ListView.view ? ListView.view.width : 0
            implicitHeight: bottom.implicitHeight

            PageColumn {
                id: bottom
                span: foot.width

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    CardSlice {
                        visible: AppModel.computers.count > 0
                        Layout.fillWidth: true
                        implicitHeight: 3
                        below: 0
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
}
