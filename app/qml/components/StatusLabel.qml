import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A status in words with its tone: a dot, or a spinner while busy. One
// line, cut off at the end, unless `lines` allows more; the dot or spinner
// stays level with the first line.
RowLayout {
    id: status
    property string text
    property string tone: "off"
    property int pointSize: Theme.font.pointSize
    property int lines: 1
    // Rows whose status is secondary to their title pass the secondary colour.
    property color textColor: Theme.text
    readonly property real markMargin: status.lines > 1 ? Math.max(0, (metrics.height - 12) / 2) : 0
    spacing: 6

    FontMetrics {
        id: metrics
        font: words.font
    }
    Spinner {
        objectName: "statusSpinner"
        visible: status.tone === "busy"
        Layout.preferredWidth: 12
        Layout.preferredHeight: 12
        Layout.alignment: status.lines > 1 ? Qt.AlignTop : Qt.AlignVCenter
        Layout.topMargin: status.markMargin
    }
    Item {
        visible: status.tone !== "busy"
        implicitWidth: 12
        implicitHeight: 12
        Layout.alignment: status.lines > 1 ? Qt.AlignTop : Qt.AlignVCenter
        Layout.topMargin: status.markMargin
        StatusDot {
            objectName: "statusDot"
            anchors.centerIn: parent
            tone: status.tone
        }
    }
    Label {
        id: words
        objectName: "statusText"
        Layout.fillWidth: true
        text: status.text
        textFormat: Text.PlainText
        wrapMode: status.lines > 1 ? Text.Wrap : Text.NoWrap
        elide: Text.ElideRight
        maximumLineCount: status.lines
        font.pointSize: status.pointSize
        color: status.textColor

        HoverHandler { id: hover }
        ToolTip.visible: hover.hovered
        ToolTip.text: status.text
    }
}
