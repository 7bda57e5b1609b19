import QtQuick
import QtQuick.Controls

ApplicationWindow {
    objectName: "licences"
    title: "Licences"
    width: 720
    height: 560

    ScrollView {
        anchors.fill: parent
        anchors.margins: 16
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: "Tandrelle is built with Qt, GnuTLS, nettle, ICU, nlohmann-json and fmt; each is used under its own licence."
        }
    }
}
