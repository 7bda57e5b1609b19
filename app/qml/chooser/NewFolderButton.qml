import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Tandrelle

// "New Folder…" for Qt's own folder dialog: at the start of the row of the
// dialog's own buttons and drawn as they are, so it reads as one of them.
// It asks for the new folder's name in a small sheet over the dialog.
Button {
    id: button
    objectName: "newFolderButton"
    // Qt's dialog is made of the templates, not of the style's own types.
    required property T.Dialog dialog
    required property NewFolder folders
    readonly property T.Control foot: dialog.footer as T.Control

    parent: foot ? foot.parent : null
    // Over the button row, which the dialog lifts above its other parts.
    z: foot ? foot.z + 1 : 0
    x: dialog.leftPadding
    y: foot ? foot.y + foot.topPadding + (foot.availableHeight - height) / 2 : 0
    text: "New Folder…"
    onClicked: ask.open()

    Sheet {
        id: ask
        objectName: "newFolderSheet"
        width: 380
        padding: 20
        closePolicy: Popup.CloseOnEscape
        onOpened: nameField.forceActiveFocus()
        // Each time it opens it asks afresh.
        onClosed: {
            nameField.clear()
            problemText.text = ""
        }

        function create() {
            problemText.text = button.folders.make(nameField.text)
            if (problemText.text === "") ask.close()
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            // Return creates wherever the focus is in the sheet: the name
            // field lets the key pass on to here.
            Keys.onReturnPressed: ask.create()
            Keys.onEnterPressed: ask.create()
            Label {
                Layout.fillWidth: true
                text: "New Folder"
                font.pointSize: Theme.headlineSize
                font.weight: Font.DemiBold
                color: Theme.text
            }
            TextField {
                id: nameField
                objectName: "newFolderName"
                Accessible.name: "Name"
                placeholderText: "Name"
                Layout.fillWidth: true
                selectByMouse: true
            }
            RowLayout {
                objectName: "newFolderProblem"
                visible: problemText.text !== ""
                Layout.fillWidth: true
                spacing: 6
                Symbol {
                    Layout.alignment: Qt.AlignTop
                    name: "exclamationmark.circle.fill"
                    size: 14
                    tint: Theme.problem
                }
                Label {
                    id: problemText
                    objectName: "newFolderProblemText"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: Theme.calloutSize
                    color: Theme.problem
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 8
                Item { Layout.fillWidth: true }
                PushButton {
                    objectName: "newFolderCancel"
                    text: "Cancel"
                    onClicked: ask.close()
                }
                PushButton {
                    objectName: "newFolderCreate"
                    text: "Create"
                    highlighted: true
                    onClicked: ask.create()
                }
            }
        }
    }
}
