import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// What a page shows when it has nothing to list yet.
ColumnLayout {
    id: empty
    property string symbol
    property string title
    property string message
    spacing: 10

    // Spans the width it is given, so that the centred lines below sit in its middle.
    Item {
        Layout.fillWidth: true
        Layout.preferredHeight: 38
    }
    Symbol {
        Layout.alignment: Qt.AlignHCenter
        name: empty.symbol
        size: 44
        tint: Theme.tertiaryText
    }
    Label {
        objectName: "emptyTitle"
        Layout.alignment: Qt.AlignHCenter
        text: empty.title
        textFormat: Text.PlainText
        font.pointSize: Theme.titleSize
        font.weight: Font.DemiBold
        color: Theme.text
    }
    Label {
        objectName: "emptyMessage"
        visible: empty.message !== ""
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 380
        Layout.preferredWidth: 380
        text: empty.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: Theme.secondaryText
    }
    Item { Layout.preferredHeight: 10 }
}
