import QtQuick

// Says `text` to a screen reader each time it changes to a new one, as a status line or an error
// line of the panel changes before a person's eyes. Qt 6.4 has neither announcements nor live
// regions on the accessibility bus, and Orca speaks neither the name changes of a text it is not
// on nor of a label; what it speaks at once is a notification that appears. So this is one:
// without size or paint, shown again with each new text while its window has the keyboard (the
// other scene's copy of the panel stays quiet).
Item {
    id: announcement

    property string text
    // The same text as the last one said is not said again (an error line says each one).
    property bool sparesRepeats: false
    property string lastSaid

    width: 0
    height: 0
    Accessible.role: Accessible.Notification
    Accessible.name: announcement.text

    // Said a moment later: after the focus has moved to the control that replaced a pressed one,
    // so the person hears where they are and then what changed; a text replaced meanwhile is
    // not said.
    onTextChanged: if (announcement.text !== "" && announcement.Window.active) pending.restart()

    Timer {
        id: pending
        interval: 100
        onTriggered: {
            if (announcement.text === "") return
            if (announcement.sparesRepeats && announcement.text === announcement.lastSaid) return
            announcement.lastSaid = announcement.text
            announcement.visible = false
            announcement.visible = true
        }
    }
}
