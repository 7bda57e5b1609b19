import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

RowLayout {
    id: warning
    property string title
    property string message
    spacing: 10

    Symbol {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 2
        name: "exclamationmark.triangle.fill"
        size: 18
        tint: Theme.warning
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Label {
            Layout.fillWidth: true
            text: warning.title
            textFormat: Text.PlainText
            font.weight: Font.Medium
            wrapMode: Text.Wrap
            color: Theme.text
        }
        Label {
            Layout.fillWidth: true
            text: warning.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pointSize: Theme.calloutSize
            color: Theme.secondaryText
        }
    }
}
