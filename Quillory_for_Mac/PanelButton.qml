import QtQuick
import QtQuick.Controls

// A button that a screen reader's or a switch's "Press", and Space, Return or Enter on the
// keyboard, trigger as a click does. Qt's own "Press" does nothing for buttons of Qt Quick.
Button {
    id: control

    function activate() {
        if (control.enabled && control.visible) control.clicked()
    }

    Accessible.name: control.text
    Accessible.onPressAction: control.activate()
    Keys.onReturnPressed: control.activate()
    Keys.onEnterPressed: control.activate()
}
