import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The state model's pending alert: one "OK", or a confirm button (shown as
// destructive when flagged) and a cancel button. However it goes away, the
// alert is cleared; only the confirm button runs its action.
Sheet {
    id: dialog
    objectName: "alert"
    property var info: Session.alert
    property string shownId: info ? info.id : ""
    width: Math.min(420, (parent ? parent.width : 420) - 48)
    closePolicy: Popup.CloseOnEscape
    padding: 20
    title: info ? info.title : ""

    onShownIdChanged: shownId !== "" ? open() : close()
    // Made for the first alert: it opens with it.
    Component.onCompleted: if (shownId !== "") open()
    onClosed: if (shownId !== "") Session.dismissAlert(shownId)

    header: Label {
        objectName: "alertTitle"
        text: dialog.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        padding: 20
        bottomPadding: 0
        font.weight: Font.DemiBold
        font.pointSize: Theme.headlineSize
        color: Theme.text
    }
    contentItem: Label {
        objectName: "alertMessage"
        text: dialog.info ? dialog.info.message : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.text
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true; Layout.leftMargin: 20 }
        PushButton {
            objectName: "alertCancel"
            visible: dialog.info ? dialog.info.hasConfirm : false
            text: dialog.info ? dialog.info.cancel : ""
            Layout.bottomMargin: 16
            onClicked: Session.dismissAlert(dialog.shownId)
        }
        PushButton {
            objectName: dialog.info && dialog.info.hasConfirm ? "alertConfirm" : "alertOK"
            property bool destructive: dialog.info ? dialog.info.destructive : false
            text: dialog.info && dialog.info.hasConfirm ? dialog.info.confirm : "OK"
            highlighted: !destructive
            palette.buttonText: destructive ? Theme.problem : Theme.text
            Layout.bottomMargin: 16
            Layout.rightMargin: 20
            onClicked: dialog.info && dialog.info.hasConfirm ? Session.confirmAlert(dialog.shownId)
                                                              : Session.dismissAlert(dialog.shownId)
        }
    }
}
