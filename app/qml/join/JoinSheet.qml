import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// Places a folder another computer offers on this computer.
Sheet {
    id: sheet
    objectName: "joinSheet"
    width: 460
    padding: 20
    closePolicy: Popup.CloseOnEscape
    visible: JoinController.open
    onClosed: JoinController.close()
    onOpened: pathField.forceActiveFocus()

    // Return is the sheet's default action wherever the focus is in it: the
    // path field lets the key pass on to here.
    function syncByDefault() {
        if (syncButton.enabled) JoinController.sync()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 16
        Keys.onReturnPressed: sheet.syncByDefault()
        Keys.onEnterPressed: sheet.syncByDefault()
        Label {
            objectName: "joinTitle"
            Layout.fillWidth: true
            text: "Sync “" + JoinController.label + "” Here"
            textFormat: Text.PlainText
            font.pointSize: Theme.headlineSize
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            color: Theme.text
        }
        Label {
            objectName: "joinText"
            Layout.fillWidth: true
            text: "“" + JoinController.label + "” from " + JoinController.from
                  + " will be kept the same here and on your other computers that have it."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.text
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                text: "Keep it in"
                font.pointSize: Theme.calloutSize
                color: Theme.secondaryText
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                TextField {
                    id: pathField
                    objectName: "joinPath"
                    Accessible.name: "Keep it in"
                    Layout.fillWidth: true
                    text: JoinController.path
                    selectByMouse: true
                    onTextEdited: JoinController.path = text
                }
                PushButton {
                    objectName: "joinChoose"
                    text: "Choose…"
                    onClicked: JoinController.choose()
                }
            }
            RowLayout {
                objectName: "joinProblem"
                visible: JoinController.problem !== ""
                Layout.fillWidth: true
                spacing: 6
                Symbol {
                    Layout.alignment: Qt.AlignTop
                    name: "exclamationmark.circle.fill"
                    size: 14
                    tint: Theme.problem
                }
                Label {
                    objectName: "joinProblemText"
                    Layout.fillWidth: true
                    text: JoinController.problem
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: Theme.calloutSize
                    color: Theme.problem
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 8
            BusyIndicator {
                visible: JoinController.checking
                Accessible.name: "Checking the place"
                running: visible
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                padding: 0
            }
            Item { Layout.fillWidth: true }
            PushButton {
                objectName: "joinCancel"
                text: "Cancel"
                onClicked: JoinController.close()
            }
            PushButton {
                id: syncButton
                objectName: "joinSync"
                Mark.name: "Sync Here"
                text: "Sync Here"
                highlighted: true
                enabled: JoinController.canSync && !JoinController.checking
                onClicked: JoinController.sync()
            }
        }
    }
}
