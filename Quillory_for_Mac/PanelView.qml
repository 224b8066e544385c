import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillory

// The whole panel: address, what to show, start and stop, status and errors, the camera section,
// help and quit. Holds no state: it reads `app` (the model) and calls its operations.
Item {
    id: panel
    objectName: "panelView"

    required property ModelObject app
    // Escape that no control took (an open list takes it first): the tray's drop-down closes on it.
    signal dismissRequested()
    Keys.onEscapePressed: panel.dismissRequested()
    focus: true
    // The camera controller; the section shows once there is one.
    property CameraObject camera: null

    readonly property Theme theme: Theme {}

    width: 360
    implicitWidth: 360
    implicitHeight: column.implicitHeight + 32
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        color: panel.theme.palette.window
    }

    // What the status rows and error lines say, said again to a screen reader as they change.
    Announcement {
        id: statusAnnouncement
        objectName: "statusAnnouncement"
        // A failed link tries again every 3 seconds: its "Connecting…" after a failure, and the
        // same failure again, say nothing new.
        property bool retrying: false
        text: retrying && panel.app.statusColor === ModelObject.Orange ? "" : panel.app.statusText
        sparesRepeats: true
        Connections {
            target: panel.app
            function onStatusChanged() {
                if (panel.app.statusColor === ModelObject.Red) statusAnnouncement.retrying = true
                else if (panel.app.statusColor !== ModelObject.Orange) statusAnnouncement.retrying = false
            }
        }
    }
    Announcement {
        objectName: "errorAnnouncement"
        text: panel.app.error
    }
    Announcement {
        objectName: "cameraStatusAnnouncement"
        text: cameraSlot.item ? cameraSlot.item.statusLine : ""
    }
    Announcement {
        objectName: "cameraInstallAnnouncement"
        text: cameraSlot.item ? cameraSlot.item.installFailure : ""
    }
    Announcement {
        objectName: "cameraErrorAnnouncement"
        text: cameraSlot.item ? cameraSlot.item.errorLine : ""
    }

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: panel.width - 32
        spacing: 14

        RowLayout {
            Image {
                objectName: "headerIcon"
                readonly property int side: panel.theme.title2.pixelSize + 4
                source: panel.theme.icon("pencil.tip.crop.circle.fill", panel.theme.accent)
                sourceSize: Qt.size(side, side)
                Layout.alignment: Qt.AlignVCenter
            }
            Label {
                text: "Quillory for Mac"
                font: panel.theme.headline
                color: panel.theme.primary
                Layout.alignment: Qt.AlignVCenter
            }
        }

        Label {
            text: "Shows a window or your screen behind your ink on the iPad, so you see what you draw on."
            font: panel.theme.callout
            color: panel.theme.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            Label {
                text: "Overlay address from the iPad"
                font: panel.theme.subheadline
                color: panel.theme.primary
            }
            RowLayout {
                Layout.fillWidth: true
                TextField {
                    objectName: "addressField"
                    Accessible.name: "Overlay address from the iPad"
                    // The example is read only while the field is empty; what it holds is its text.
                    Accessible.description: text === "" ? placeholderText : ""
                    placeholderText: "http://192.168.1.20:8765/\u2026"
                    text: panel.app.address
                    enabled: !panel.app.sending
                    onTextEdited: panel.app.address = text
                    Layout.fillWidth: true
                }
                PanelButton {
                    objectName: "pasteButton"
                    text: "Paste"
                    enabled: !panel.app.sending
                    onClicked: panel.app.pasteAddress()
                }
            }
            Label {
                text: "In Quillory: Settings \u203a Wireless \u203a Copy address. Type it here, or press Paste when your clipboard is shared with the iPad."
                font: panel.theme.caption
                color: panel.theme.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            visible: panel.app.canRecord
            Label {
                text: "Show on the iPad"
                font: panel.theme.subheadline
                color: panel.theme.primary
            }
            RowLayout {
                Layout.fillWidth: true
                Picker {
                    objectName: "sourcePicker"
                    label: "Show on the iPad"
                    model: panel.app.sources
                    textRole: "title"
                    valueRole: "id"
                    currentIndex: panel.app.selectedIndex
                    onActivated: (index) => panel.app.choose(index)
                    Layout.fillWidth: true
                }
                PanelButton {
                    objectName: "updateListButton"
                    Layout.preferredWidth: implicitHeight + 8
                    text: "Update the list"
                    display: AbstractButton.IconOnly
                    icon.source: panel.theme.icon("arrow.clockwise", panel.theme.primary)
                    ToolTip.text: text
                    ToolTip.visible: hovered
                    ToolTip.delay: 500
                    onClicked: panel.app.refresh()
                }
            }
        }

        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            visible: !panel.app.canRecord
            Label {
                objectName: "permissionText"
                text: "Quillory needs permission to see your screen. The picture only goes to your iPad."
                font: panel.theme.callout
                color: panel.theme.primary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            PanelButton {
                objectName: "allowButton"
                text: "Allow screen recording\u2026"
                onClicked: panel.app.requestScreenRecording()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Rectangle {
                objectName: "statusDot"
                width: 8
                height: 8
                radius: 4
                color: panel.theme.dot(panel.app.statusColor)
                Layout.alignment: Qt.AlignVCenter
            }
            Label {
                objectName: "statusText"
                text: panel.app.statusText
                font: panel.theme.callout
                color: panel.theme.secondary
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
            }
            PanelButton {
                id: stopButton
                objectName: "stopButton"
                text: "Stop"
                visible: panel.app.sending
                successor: () => sendButton
                onClicked: panel.app.stopSending()
            }
            PanelButton {
                id: sendButton
                objectName: "sendButton"
                successor: () => stopButton
                text: "Send to iPad"
                highlighted: true
                visible: !panel.app.sending
                enabled: panel.app.sendEnabled
                palette.button: enabled ? panel.theme.accent : panel.theme.palette.button
                palette.buttonText: enabled ? panel.theme.palette.highlightedText : panel.theme.palette.buttonText
                onClicked: panel.app.startSending()
            }
        }

        Label {
            objectName: "errorText"
            visible: panel.app.hasError
            text: panel.app.error
            font: panel.theme.caption
            color: panel.theme.red
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        MenuSeparator { Layout.fillWidth: true; padding: 0 }

        Loader {
            id: cameraSlot
            objectName: "cameraSlot"
            active: panel.camera !== null
            visible: active
            Layout.fillWidth: true
            sourceComponent: CameraSection {
                camera: panel.camera
                address: panel.app.address
                canOpenSettings: panel.app.canOpenCameraSettings
                theme: panel.theme
            }
        }

        MenuSeparator { Layout.fillWidth: true; padding: 0; visible: panel.camera !== null }

        RowLayout {
            Layout.fillWidth: true
            // A plain item, not a label: a label would announce itself as text whatever it is told.
            Item {
                id: helpLink
                objectName: "helpLink"
                implicitWidth: helpText.implicitWidth
                implicitHeight: helpText.implicitHeight
                activeFocusOnTab: true
                Accessible.role: Accessible.Link
                Accessible.name: helpText.text
                Accessible.focusable: true
                Accessible.onPressAction: panel.app.openHelp()
                Keys.onSpacePressed: panel.app.openHelp()
                Keys.onReturnPressed: panel.app.openHelp()
                Keys.onEnterPressed: panel.app.openHelp()
                Label {
                    id: helpText
                    text: "Help"
                    font: panel.theme.caption
                    color: panel.theme.link
                    Accessible.ignored: true
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: panel.app.openHelp()
                }
                // Where the keyboard is, as the buttons show it.
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: -2
                    color: "transparent"
                    border.color: panel.theme.accent
                    radius: 2
                    visible: helpLink.activeFocus
                }
            }
            Item { Layout.fillWidth: true }
            PanelButton {
                objectName: "quitButton"
                text: "Quit"
                font: panel.theme.caption
                flat: true
                onClicked: panel.app.quit()
            }
        }
    }
}
