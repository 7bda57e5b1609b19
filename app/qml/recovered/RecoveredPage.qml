import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tandrelle

// The copies another computer's changes pushed out of the folders here,
// newest first, each with a way back.
Item {
    id: page
    objectName: "recoveredPage"
    readonly property bool empty: AppModel.recovered.count === 0

    onVisibleChanged: if (visible) RecoveredController.reload()

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        PageColumn {
            span: scroll.availableWidth

            Item { Layout.preferredHeight: 4 }
            PageHeader {
                Layout.fillWidth: true
                title: "Recovered Files"
            }
            EmptyState {
                objectName: "recoveredEmpty"
                visible: page.empty
                Layout.fillWidth: true
                symbol: "clock.arrow.circlepath"
                title: "Nothing recovered"
            }
            Section {
                objectName: "recoveredSection"
                visible: !page.empty
                Layout.fillWidth: true
                Repeater {
                    objectName: "recoveredRows"
                    model: AppModel.recovered
                    delegate: RecoveredRow {}
                }
            }
            PageIntro {
                objectName: "recoveredFooter"
                Layout.leftMargin: 4
                Layout.topMargin: -16
                horizontalAlignment: page.empty ? Text.AlignHCenter : Text.AlignLeft
                text: "When another computer replaces or deletes a file, the copy that was here is kept for 30 days."
            }
            Item { Layout.preferredHeight: 12 }
        }
    }
}
