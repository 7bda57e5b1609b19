import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The computers page's place while it is not built.
PagePlaceholder {
    objectName: "computersPage"
    title: "Computers"
}
