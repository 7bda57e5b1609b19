import QtQuick
import Tandrelle

// A symbol by its name in the symbol table, drawn in one colour.
Image {
    id: symbol
    property string name
    property color tint: Theme.text
    property real size: 16
    width: size
    height: size
    sourceSize.width: Math.ceil(size)
    sourceSize.height: Math.ceil(size)
    source: name === "" ? "" : Symbols.source(name, tint)
    fillMode: Image.PreserveAspectFit
    smooth: true
}
