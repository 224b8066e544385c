import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillory

// The virtual camera: what it is for, installing and approving the extension, the webcam and the
// on/off button, and whether the ink arrives. Reads `camera` (the controller) and calls it.
ColumnLayout {
    id: section
    objectName: "cameraSection"

    required property CameraObject camera
    required property string address
    required property Theme theme
    // Where the desktop has no settings page for it, there is no button to open one.
    property bool canOpenSettings: true

    // While the camera is on, its controls stay whatever the install state says meanwhile (an
    // extension gone and coming back): the person can always turn it off.
    readonly property bool showsInstalled: camera.install === CameraObject.Installed || camera.running
    // What the section's status and error lines say, for the panel to announce as they change.
    readonly property string statusLine: camera.running ? inkText.text
        : camera.install === CameraObject.NeedsApproval ? approvalText.text
        : camera.install === CameraObject.NotInApplications ? notInApplicationsText.text : ""
    readonly property string installFailure: !camera.running && camera.install === CameraObject.Failed
        ? camera.installMessage : ""
    readonly property string errorLine: camera.error

    // The control a person lands on when the one they pressed gives way to a new block.
    function firstControl() {
        for (const control of [openSettingsButton, doneButton, cameraPicker, turnOffButton, turnOnButton, installButton]) {
            if (control.visible && control.enabled) return control
        }
        return null
    }

    spacing: 8

    Label {
        text: qsTr("Virtual camera for Zoom, Teams and Meet")
        font: section.theme.subheadline
        color: section.theme.primary
    }
    Label {
        text: qsTr("Your webcam with the ink from the iPad on top. In the meeting app, pick the camera \u201cQuillory Camera\u201d.")
        font: section.theme.caption
        color: section.theme.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    Label {
        id: notInApplicationsText
        objectName: "notInApplicationsText"
        visible: !section.showsInstalled && section.camera.install === CameraObject.NotInApplications
        text: qsTr("Install Quillory for Mac and open it from its install folder; cameras are only installed from there, not from a build tree.")
        font: section.theme.callout
        color: section.theme.primary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    ColumnLayout {
        objectName: "approvalBlock"
        visible: !section.showsInstalled && section.camera.install === CameraObject.NeedsApproval
        spacing: 8
        Layout.fillWidth: true
        Label {
            id: approvalText
            text: qsTr("Almost there: allow Quillory Camera to run in the background, in your desktop's settings or with \u201csystemctl --user enable --now com.norvash.pellux.mac.camera\u201d.")
            font: section.theme.callout
            color: section.theme.primary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            PanelButton {
                id: openSettingsButton
                objectName: "openSettingsButton"
                text: qsTr("Open System Settings")
                visible: section.canOpenSettings
                onClicked: section.camera.openSettings()
            }
            PanelButton {
                id: doneButton
                objectName: "doneButton"
                text: qsTr("Done")
                successor: section.firstControl
                onClicked: section.camera.installExtension()
            }
        }
    }

    ColumnLayout {
        objectName: "installedBlock"
        visible: section.showsInstalled
        spacing: 8
        Layout.fillWidth: true
        RowLayout {
            Layout.fillWidth: true
            Label {
                text: qsTr("Camera")
                color: section.theme.primary
            }
            Picker {
                id: cameraPicker
                objectName: "cameraPicker"
                label: qsTr("Camera")
                model: section.camera.cameras
                textRole: "name"
                valueRole: "id"
                currentIndex: section.camera.cameraIndex
                enabled: !section.camera.running
                onActivated: (index) => section.camera.choose(index)
            }
            Item { Layout.fillWidth: true }
            PanelButton {
                id: turnOffButton
                objectName: "turnOffButton"
                visible: section.camera.running
                successor: () => section.showsInstalled ? turnOnButton : section.firstControl()
                text: qsTr("Turn off")
                onClicked: section.camera.turnOff()
            }
            PanelButton {
                id: turnOnButton
                objectName: "turnOnButton"
                visible: !section.camera.running
                successor: () => turnOffButton
                text: qsTr("Turn on")
                highlighted: true
                enabled: section.address !== ""
                palette.button: enabled ? section.theme.accent : section.theme.palette.button
                palette.buttonText: enabled ? section.theme.palette.highlightedText : section.theme.palette.buttonText
                onClicked: section.camera.turnOn(section.address)
            }
        }
        RowLayout {
            objectName: "cameraStatusRow"
            visible: section.camera.running
            spacing: 6
            Rectangle {
                objectName: "inkDot"
                width: 8
                height: 8
                radius: 4
                color: section.camera.inkConnected ? section.theme.green : section.theme.orange
                Layout.alignment: Qt.AlignVCenter
            }
            Label {
                id: inkText
                objectName: "inkText"
                text: section.camera.inkConnected ? qsTr("On, with the ink from the iPad") : qsTr("On; waiting for the iPad\u2026")
                font: section.theme.caption
                color: section.theme.secondary
                Layout.alignment: Qt.AlignVCenter
            }
        }
    }

    ColumnLayout {
        objectName: "installBlock"
        visible: !section.showsInstalled
            && (section.camera.install === CameraObject.Unknown || section.camera.install === CameraObject.Failed)
        spacing: 8
        Layout.fillWidth: true
        Label {
            objectName: "installFailedText"
            visible: section.camera.install === CameraObject.Failed
            text: section.camera.installMessage
            font: section.theme.caption
            color: section.theme.red
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        PanelButton {
            id: installButton
            objectName: "installButton"
            successor: section.firstControl
            text: qsTr("Install Quillory Camera")
            onClicked: section.camera.installExtension()
        }
    }

    Label {
        objectName: "cameraErrorText"
        visible: section.camera.hasError
        text: section.camera.error
        font: section.theme.caption
        color: section.theme.red
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
