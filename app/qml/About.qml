import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

ApplicationWindow {
    objectName: "about"
    title: "About Tandrelle"
    // Sized to its content and no other size.
    width: content.implicitWidth + 64
    height: content.implicitHeight + 64
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    ColumnLayout {
        id: content
        anchors.centerIn: parent
        spacing: 8
        Label { Layout.alignment: Qt.AlignHCenter; text: "Tandrelle"; font.pixelSize: 22; font.bold: true }
        Label { Layout.alignment: Qt.AlignHCenter; text: "Version " + Shell.version }
        Button { Layout.alignment: Qt.AlignHCenter; text: "Licences"; onClicked: Shell.openLicences() }
    }
}
