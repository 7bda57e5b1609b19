import QtQuick
import Tandrelle

// A folder's icon: its own ("local"), a dimmed generic one with a warning
// badge ("unavailable"), or a lighter generic one ("elsewhere").
Item {
    id: icon
    property string kind: "local"
    property string path
    property real size: 32
    implicitWidth: size
    implicitHeight: size
    Accessible.name: kind === "unavailable" ? "Folder not available" : "Folder"

    Image {
        objectName: "folderImage"
        anchors.centerIn: parent
        width: icon.size
        height: icon.size
        sourceSize.width: Math.floor(icon.size)
        sourceSize.height: Math.floor(icon.size)
        source: icon.kind === "local"
                ? "image://foldericon/local/" + Math.floor(icon.size) + "/" + encodeURIComponent(icon.path)
                : "image://foldericon/generic/" + Math.floor(icon.size)
        opacity: icon.kind === "local" ? 1 : icon.kind === "elsewhere" ? 0.8 : 0.45
    }
    Symbol {
        objectName: "folderBadge"
        visible: icon.kind === "unavailable"
        name: "exclamationmark.triangle.fill"
        tint: Theme.warning
        size: Math.max(0.4 * icon.size, 8)
        x: icon.size - size + 0.06 * icon.size
        y: icon.size - size + 0.02 * icon.size
    }
}
