import QtQuick
import Tandrelle

// A folder's icon: its own (Local), a dimmed generic one with a warning
// badge (Unavailable), or a lighter generic one (Elsewhere).
Item {
    id: icon
    enum Kind { Local, Elsewhere, Unavailable }
    property int kind: FolderIcon.Local
    property string path
    property real size: 32
    implicitWidth: size
    implicitHeight: size
    Accessible.name: kind === FolderIcon.Unavailable ? "Folder not available" : "Folder"

    Image {
        objectName: "folderImage"
        anchors.centerIn: parent
        width: icon.size
        height: icon.size
        sourceSize.width: Math.floor(icon.size)
        sourceSize.height: Math.floor(icon.size)
        source: icon.kind === FolderIcon.Local
                ? "image://foldericon/local/" + Math.floor(icon.size) + "/" + encodeURIComponent(icon.path)
                : "image://foldericon/generic/" + Math.floor(icon.size)
        opacity: icon.kind === FolderIcon.Local ? 1 : icon.kind === FolderIcon.Elsewhere ? 0.8 : 0.45
    }
    Symbol {
        objectName: "folderBadge"
        visible: icon.kind === FolderIcon.Unavailable
        name: "exclamationmark.triangle.fill"
        tint: Theme.warning
        size: Math.max(0.4 * icon.size, 8)
        x: icon.size - size + 0.06 * icon.size
        y: icon.size - size + 0.02 * icon.size
    }
}
