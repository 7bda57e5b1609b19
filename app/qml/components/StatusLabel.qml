import QtQuick
import QtQuick.Controls
import Tandrelle

// A status in words with its tone: a dot, or a spinner while busy. One
// line, cut off at the end, unless `lines` allows more; the dot or spinner
// stays level with the first line. Placed by hand rather than by a layout:
// a status changes while a sync runs, and only its words need placing again.
Item {
    id: status
    property string text
    property int tone: Tone.Off
    property int pointSize: Theme.font.pointSize
    property int lines: 1
    // Rows whose status is secondary to their title pass the secondary colour.
    property color textColor: Theme.text
    readonly property real markMargin: status.lines > 1 ? Math.max(0, (metrics.height - 12) / 2) : 0
    // Where the dot or spinner sits: level with the first line of several,
    // else in the middle.
    readonly property real markY: status.lines > 1 ? Math.round(status.markMargin)
                                                   : Math.round((status.height - 12) / 2)
    implicitWidth: 18 + words.implicitWidth
    implicitHeight: Math.max(words.implicitHeight, 12 + status.markMargin)
    // New words change the size the layout around gives the status: it places
    // it at once rather than when the window next draws, which would draw the
    // same change twice, as placing it in the middle of a frame asks for another.
    onImplicitWidthChanged: status.parent?.ensurePolished()
    onImplicitHeightChanged: status.parent?.ensurePolished()

    FontMetrics {
        id: metrics
        font: words.font
    }
    Spinner {
        objectName: "statusSpinner"
        visible: status.tone === Tone.Busy
        y: status.markY
        width: 12
        height: 12
    }
    Item {
        visible: status.tone !== Tone.Busy
        y: status.markY
        width: 12
        height: 12
        StatusDot {
            objectName: "statusDot"
            anchors.centerIn: parent
            tone: status.tone
        }
    }
    Label {
        id: words
        objectName: "statusText"
        x: 18
        y: Math.round((status.height - height) / 2)
        width: Math.max(0, status.width - 18)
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
