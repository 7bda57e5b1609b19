import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The folders of this computer and the folders the other computers offer.
Item {
    id: page
    objectName: "foldersPage"
    readonly property bool hasFolders: AppModel.folders.count > 0
    readonly property bool hasOffered: AppModel.offered.count > 0
    readonly property string intro: "Each folder here is kept the same on your other computers that have it."

    ScrollView {
        id: scroll
        objectName: "foldersScroll"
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
                title: "Folders"
                Button {
                    objectName: "addFolder"
                    Mark.name: "Add Folder"
                    text: "Add Folder"
                    icon.source: Symbols.source("plus", Theme.text)
                    icon.color: "transparent"
                    enabled: !FoldersController.checking
                    ToolTip.visible: hovered
                    ToolTip.text: "Add a folder to sync"
                    ToolTip.delay: 500
                    onClicked: FoldersController.add()
                }
            }

            Section {
                objectName: "warningSection"
                visible: FoldersController.showWarning
                Layout.fillWidth: true
                WarningRow {
                    Layout.fillWidth: true
                    Layout.margins: 12
                    title: "Not connected to the Tandrelle service."
                    message: "Computers on this network still sync. Others are reached again once the connection is back."
                }
            }

            ColumnLayout {
                objectName: "emptyState"
                visible: !page.hasFolders && !page.hasOffered
                Layout.fillWidth: true
                spacing: 14
                EmptyState {
                    Layout.fillWidth: true
                    symbol: "folder.badge.plus"
                    title: "No folders yet"
                    message: "Add a folder from this computer, or add one on another computer signed in to the same account and it will show up here."
                }
                Button {
                    objectName: "addFolderEmpty"
                    Mark.name: "Add Folder…"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 24
                    text: "Add Folder…"
                    highlighted: true
                    padding: 10
                    leftPadding: 18
                    rightPadding: 18
                    enabled: !FoldersController.checking
                    onClicked: FoldersController.add()
                }
            }

            Section {
                objectName: "hereSection"
                visible: page.hasFolders
                Layout.fillWidth: true
                header: "On This Computer"
                footer: page.intro
                Repeater {
                    objectName: "folderRows"
                    model: AppModel.folders
                    delegate: FolderRow {}
                }
            }

            Section {
                objectName: "offeredSection"
                visible: page.hasOffered
                Layout.fillWidth: true
                header: "On Your Other Computers"
                footer: page.hasFolders ? "" : page.intro
                Repeater {
                    objectName: "offeredRows"
                    model: AppModel.offered
                    delegate: OfferedRow {}
                }
            }
            Item { Layout.preferredHeight: 12 }
        }
    }

    JoinSheet {}
}
