import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A row of the account page: a title with its explaining line, and the
// row's controls at the trailing end.
ColumnLayout {
    id: setting
    property string title
    property string explanation
    property bool first: false
    default property alias controls: trailing.data
    Layout.fillWidth: true
    spacing: 0

    RowSeparator {
        visible: !setting.first
        Layout.leftMargin: 12
    }
    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "settingTitle"
                Layout.fillWidth: true
                text: setting.title
                textFormat: Text.PlainText
                color: Theme.text
            }
            Label {
                objectName: "settingExplanation"
                Layout.fillWidth: true
                visible: text !== ""
                text: setting.explanation
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pointSize: Theme.calloutSize
                color: Theme.secondaryText
            }
        }
        Item { Layout.minimumWidth: 16 }
        RowLayout {
            id: trailing
            spacing: 8
        }
    }
}
