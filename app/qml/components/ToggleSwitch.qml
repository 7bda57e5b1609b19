import QtQuick
import QtQuick.Controls
import Tandrelle

// An on/off switch drawn with the theme's colours, so that it reads as one
// in the dark look too: a rounded track, filled with the accent when on,
// and a round knob that sits at the end it is switched to.
Switch {
    id: control
    padding: 0
    spacing: 0
    // As large as its track: there are no words beside it to size it.
    implicitWidth: indicator.implicitWidth + leftPadding + rightPadding
    implicitHeight: indicator.implicitHeight + topPadding + bottomPadding
    indicator: Rectangle {
        implicitWidth: 38
        implicitHeight: 22
        x: control.leftPadding
        y: control.topPadding + Math.round((control.availableHeight - height) / 2)
        radius: height / 2
        color: control.checked ? Theme.accent : Theme.switchTrack
        border.width: Theme.dark && !control.checked ? 1 : 0
        border.color: Theme.midlight
        opacity: control.enabled ? 1 : 0.5

        Rectangle {
            x: control.checked ? parent.width - width - 3 : 3
            y: 3
            width: parent.height - 6
            height: width
            radius: width / 2
            // White in both looks: it sits on the track either way.
            color: "#ffffff"
        }
    }
    contentItem: Item {}
}
