import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A warning banner of the sign-in screen.
Rectangle {
    id: notice
    property string text
    implicitHeight: row.implicitHeight + 20
    radius: 8
    color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.10)
    border.color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.25)
    border.width: 1

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8
        Symbol {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            name: "exclamationmark.triangle.fill"
            tint: Theme.warning
        }
        SelectableText {
            objectName: "noticeText"
            Layout.fillWidth: true
            text: notice.text
            font.pointSize: Theme.calloutSize
            color: Theme.text
        }
    }
}
