import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The folders of this computer and the folders the other computers offer.
// The folders are a list that makes only the rows in sight, with the page's
// top above them and the offered folders below.
Item {
    objectName: "foldersPage"

    ListView {
        objectName: "foldersScroll"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        model: AppModel.folders

        header: Item {
            id: head
            readonly property string intro: "Each folder here is kept the same on your other computers that have it."
            readonly property bool hasFolders: AppModel.folders.count > 0
            readonly property bool hasOffered: AppModel.offered.count > 0
            width: ListView.view ? ListView.view.width : 0
            // Below the top, the next part of the page keeps its distance.
            implicitHeight: top.implicitHeight + (head.hasFolders ? 0 : 22)

            PageColumn {
                id: top
                span: head.width

                Item { Layout.preferredHeight: 4 }
                PageHeader {
                    Layout.fillWidth: true
                    title: "Folders"
                    PushButton {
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
                    visible: !head.hasFolders && !head.hasOffered
                    Layout.fillWidth: true
                    spacing: 14
                    EmptyState {
                        Layout.fillWidth: true
                        symbol: "folder.badge.plus"
                        title: "No folders yet"
                        message: "Add a folder from this computer, or add one on another computer signed in to the same account and it will show up here."
                    }
                    PushButton {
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

                // The section of this computer's folders: its header and the
                // top of its card; the rows follow, then the rest of it.
                ColumnLayout {
                    objectName: "hereSection"
                    readonly property string footer: head.intro
                    visible: head.hasFolders
                    Layout.fillWidth: true
                    spacing: 6
                    Label {
                        Layout.leftMargin: 4
                        text: "On This Computer"
                        textFormat: Text.PlainText
                        font.weight: Font.DemiBold
                        font.pointSize: Theme.calloutSize
                        color: Theme.secondaryText
                    }
                    CardSlice {
                        Layout.fillWidth: true
                        implicitHeight: 4
                        above: 0
                    }
                }
            }
        }

        delegate: FolderRow {}

        footer: Item {
            id: foot
            readonly property string intro: "Each folder here is kept the same on your other computers that have it."
            readonly property bool hasFolders: AppModel.folders.count > 0
            width: ListView.view ? ListView.view.width : 0
            implicitHeight: bottom.implicitHeight

            PageColumn {
                id: bottom
                span: foot.width

                ColumnLayout {
                    visible: foot.hasFolders
                    Layout.fillWidth: true
                    spacing: 6
                    CardSlice {
                        Layout.fillWidth: true
                        implicitHeight: 3
                        below: 0
                    }
                    PageIntro {
                        Layout.leftMargin: 4
                        text: foot.intro
                    }
                }

                Section {
                    objectName: "offeredSection"
                    visible: AppModel.offered.count > 0
                    Layout.fillWidth: true
                    header: "On Your Other Computers"
                    footer: foot.hasFolders ? "" : foot.intro
                    Repeater {
                        objectName: "offeredRows"
                        model: AppModel.offered
                        delegate: OfferedRow {}
                    }
                }
                Item { Layout.preferredHeight: 12 }
            }
        }
    }

    JoinSheet {}
}
