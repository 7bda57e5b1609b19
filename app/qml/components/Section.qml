import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A group of rows on a page: a header, the rows on a rounded card, and an
// optional footer line.
ColumnLayout {
    id: section
    property string header
    property string footer
    default property alias rows: card.data
    spacing: 6

    Label {
        visible: section.header !== ""
        Layout.leftMargin: 4
        text: section.header
        textFormat: Text.PlainText
        font.weight: Font.DemiBold
        font.pointSize: Theme.calloutSize
        color: Theme.secondaryText
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: card.implicitHeight + 8
        radius: 8
        color: Theme.base
        border.color: Theme.separator
        border.width: 1
        ColumnLayout {
            id: card
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: 4
            spacing: 0
        }
    }
    PageIntro {
        visible: section.footer !== ""
        Layout.leftMargin: 4
        text: section.footer
    }
}
