import QtQuick
import QtQuick.Layouts
import Tandrelle

// A page's column: at most the theme's page width, centred in `span`, at
// least the page margin from its sides, its parts a section's spacing apart.
ColumnLayout {
    id: column
    // The width the column is centred in.
    property real span: parent ? parent.width : 0
    width: Math.max(0, Math.min(column.span - 2 * Theme.pageMargin, Theme.pageWidth))
    x: Math.max(Theme.pageMargin, (column.span - column.width) / 2)
    spacing: Theme.sectionSpacing
}
