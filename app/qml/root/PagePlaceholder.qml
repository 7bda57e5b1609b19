import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// A page of the main window that this version does not have yet.
Item {
    id: page
    property string title
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        PageHeader { Layout.fillWidth: true; title: page.title }
        Item { Layout.fillHeight: true }
    }
}
