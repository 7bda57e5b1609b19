import QtQuick
import Tandrelle

// A small turning arc in the busy colour: the status of work in progress.
Item {
    id: spinner
    implicitWidth: 12
    implicitHeight: 12

    Canvas {
        id: arc
        anchors.fill: parent
        property color stroke: Theme.accent  // the busy tone
        onStrokeChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const r = Math.min(width, height) / 2 - 1.5;
            ctx.lineWidth = 2;
            ctx.lineCap = "round";
            ctx.strokeStyle = arc.stroke;
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5);
            ctx.stroke();
        }
    }
    // Turns in steps a few times a second rather than by a running animation:
    // an animation redraws the whole window at the display's rate, a heavy
    // price for a long page while a sync goes on for minutes. Nobody sees
    // it turn in a hidden window (the tray panel, the main window closed).
    Timer {
        interval: 125
        repeat: true
        running: spinner.visible && spinner.Window.visibility !== Window.Hidden
        onTriggered: arc.rotation = (arc.rotation + 45) % 360
    }
}
