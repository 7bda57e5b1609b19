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
    // Turns once a second in quarter steps rather than by a running
    // animation: an animation redraws the window at the display's rate, and
    // every step is a frame of its own, a heavy price while a sync goes on for
    // minutes. The steps fall on the clock's quarter seconds, so that all the
    // spinners on screen turn in the same frame. Nobody sees it turn in a
    // hidden window (the tray panel, the main window closed).
    readonly property bool turning: spinner.visible && spinner.Window.visibility !== Window.Hidden
    onTurningChanged: spinner.turn()
    Component.onCompleted: spinner.turn()
    function turn() {
        if (!spinner.turning) {
            step.stop();
            return;
        }
        // Rounded: a timer fires a little early or late.
        const beat = Math.round(Date.now() / step.every);
        arc.rotation = (beat % 4) * 90;
        step.interval = (beat + 1) * step.every - Date.now();
        step.start();
    }
    Timer {
        id: step
        readonly property int every: 250
        onTriggered: spinner.turn()
    }
}
