import QtQuick
import QtQuick.Layouts
import Tandrelle

// A failure under the controls, in red; selectable so it can be copied.
SelectableText {
    objectName: "errorLine"
    visible: text !== ""
    font.pointSize: Theme.calloutSize
    color: Theme.problem
}
