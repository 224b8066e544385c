import QtQuick
import Quillory

// The text roles and colours of the panel, mapped once onto the desktop's font and palette.
QtObject {
    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property real base: Qt.application.font.pixelSize > 0 ? Qt.application.font.pixelSize
                                                                    : Qt.application.font.pointSize * 4 / 3

    readonly property font title2: Qt.font({ family: Qt.application.font.family, pixelSize: Math.round(base * 1.55) })
    readonly property font headline: Qt.font({ family: Qt.application.font.family, pixelSize: Math.round(base * 1.05),
                                               weight: Font.DemiBold })
    readonly property font callout: Qt.font({ family: Qt.application.font.family, pixelSize: Math.round(base * 0.95) })
    readonly property font subheadline: Qt.font({ family: Qt.application.font.family, pixelSize: Math.round(base * 0.92),
                                                  weight: Font.DemiBold })
    readonly property font caption: Qt.font({ family: Qt.application.font.family, pixelSize: Math.round(base * 0.82) })

    readonly property color primary: palette.windowText
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.62)
    readonly property color accent: palette.highlight
    readonly property color link: palette.highlight
    readonly property color red: "#e5322d"
    readonly property color green: "#2ea043"
    readonly property color orange: "#f08c00"
    readonly property color gray: "#8e8e93"

    function dot(status) {
        return status === ModelObject.Green ? green : status === ModelObject.Orange ? orange
             : status === ModelObject.Red ? red : gray
    }
    // Our own symbols, drawn in `color` at any size.
    function icon(name, color) { return "image://icons/" + name + "/" + String(color).substring(1) }
}
