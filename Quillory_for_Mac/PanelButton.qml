import QtQuick
import QtQuick.Controls

// A button that a screen reader's or a switch's "Press", and Space, Return or Enter on the
// keyboard, trigger as a click does. Qt's own "Press" does nothing for buttons of Qt Quick.
// A button that goes away once pressed hands the keyboard to `successor`, so the next Tab goes
// on from where the person was rather than from the top.
Button {
    id: control

    // Gives the control that takes this one's place, once it is shown; null keeps the focus as Qt
    // leaves it.
    property var successor: null
    // Pressed, and still where the keyboard or the screen reader left it.
    property bool handingOver: false

    function activate() {
        if (control.enabled && control.visible) control.clicked()
    }
    function handOver() {
        control.handingOver = false
        if (!control.parent || !control.Window.window) return
        const next = control.successor ? control.successor() : null
        if (next && next.visible && next.enabled) next.forceActiveFocus(Qt.TabFocusReason)
    }

    Accessible.name: control.text
    Accessible.onPressAction: control.activate()
    Keys.onReturnPressed: control.activate()
    Keys.onEnterPressed: control.activate()
    // Before the click's own handler: that one may already take the button away.
    onPressedChanged: if (pressed) control.handingOver = control.successor !== null
    onActiveFocusChanged: {
        if (activeFocus) control.handingOver = control.successor !== null
        else if (visible) control.handingOver = false  // the person went elsewhere
    }
    onVisibleChanged: {
        // A button taken out of its window (the panel closing) hands nothing over.
        if (visible || !control.handingOver || !control.parent || !control.Window.window) return
        // After the change that hid it has shown what comes instead.
        Qt.callLater(control.handOver)
    }
}
