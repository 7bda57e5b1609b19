import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tandrelle

// The explaining line under a section or at the top of a page.
Label {
    Layout.fillWidth: true
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    horizontalAlignment: Text.AlignLeft
    font.pointSize: Theme.calloutSize
    color: Theme.secondaryText
}
