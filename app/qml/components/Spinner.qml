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
        rotation: turning.quarter * 90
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
    // Turns once a second in quarter steps rather than by a running
    // animation: an animation redraws the window at the display's rate, and
    // every step is a frame of its own, a heavy price while a sync goes on for
    // minutes. Nobody sees it turn in a hidden window (the tray panel, the
    // main window closed).
    Turning {
        id: turning
        running: spinner.visible && spinner.Window.visibility !== Window.Hidden
    }
}
