import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A status in words with its tone: a dot, or a spinner while busy.
RowLayout {
    id: status
    property string text
    property string tone: "off"
    property int pointSize: Theme.font.pointSize
    spacing: 6

    BusyIndicator {
        objectName: "statusSpinner"
        visible: status.tone === "busy"
        running: visible
        Layout.preferredWidth: 14
        Layout.preferredHeight: 14
        padding: 0
    }
    StatusDot {
        objectName: "statusDot"
        visible: status.tone !== "busy"
        tone: status.tone
    }
    Label {
        id: words
        objectName: "statusText"
        Layout.fillWidth: true
        text: status.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pointSize: status.pointSize
        color: Theme.text

        HoverHandler { id: hover }
        ToolTip.visible: hover.hovered
        ToolTip.text: status.text
    }
}
