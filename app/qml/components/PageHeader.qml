import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A page's title with its actions at the trailing end.
RowLayout {
    id: header
    property string title
    default property alias actions: trailing.data
    spacing: 8

    Label {
        objectName: "pageTitle"
        Layout.fillWidth: true
        text: header.title
        textFormat: Text.PlainText
        font.pointSize: Theme.titleSize
        font.weight: Font.DemiBold
        color: Theme.text
    }
    RowLayout {
        id: trailing
        spacing: 6
    }
}
