import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The pages of the main window: folders, computers and recovered files,
// then the account; the selection is the shell's.
Rectangle {
    id: sidebar
    objectName: "sidebar"
    color: Theme.sidebar

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 10
        anchors.topMargin: 14
        spacing: 2

        SidebarRow { page: Pages.Folders; key: "folders"; title: "Folders"; symbol: "folder" }
        SidebarRow { page: Pages.Devices; key: "devices"; title: "Computers"; symbol: "desktopcomputer" }
        SidebarRow {
            page: Pages.Recovered
            key: "recovered"
            title: "Recovered Files"
            symbol: "clock.arrow.circlepath"
            badge: AppModel.recoveredCount
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            implicitHeight: 1
            color: Theme.separator
        }
        SidebarRow { page: Pages.Account; key: "account"; title: "Account"; symbol: "person.crop.circle" }
        Item { Layout.fillHeight: true }
        StatusLabel {
            objectName: "sidebarStatus"
            Layout.fillWidth: true
            Layout.leftMargin: 6
            text: AppModel.statusLine
            tone: AppModel.statusTone
            pointSize: Theme.calloutSize
            lines: 2
        }
    }
}
