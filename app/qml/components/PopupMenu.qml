import QtQuick
import QtQuick.Controls
import Tandrelle

// A menu in the application's look, light or dark.
Menu {
    id: menu
    // As wide as its longest entry, so no entry is cut off.
    width: {
        let widest = implicitWidth - leftPadding - rightPadding;
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i);
            if (entry) widest = Math.max(widest, entry.implicitWidth);
        }
        return widest + leftPadding + rightPadding;
    }
    // The controls in a popup keep the palette they were made with.
    onAboutToShow: Theme.dress(menu.contentItem.parent)
    Connections {
        target: Theme
        function onChanged() { Theme.dress(menu.contentItem.parent) }
    }
}
