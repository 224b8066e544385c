import QtQuick
import QtQuick.Controls

// A picker that a screen reader knows by its label, with the current choice as its description.
// "Press" opens the list as a click does, and each entry can be pressed; on the keyboard, Space,
// Return or Enter opens the list, the arrows move in it and Return or Enter takes the entry.
ComboBox {
    id: control

    required property string label

    Accessible.name: control.label
    Accessible.description: control.displayText
    // The style shows the choice in a read-only text field, which a screen reader took for an
    // editable text and read a second time: a plain text instead, and the picker alone says what
    // it holds.
    contentItem: Text {
        leftPadding: 4
        rightPadding: 4
        text: control.displayText
        font: control.font
        color: control.palette.buttonText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }
    Accessible.onPressAction: if (control.enabled) control.popup.open()
    // Opened on the release: the control itself takes the entry on the release that follows. Only
    // a key pressed here counts: the release of one that pressed a button whose place the picker
    // took opens nothing.
    property bool confirmDown: false
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) control.confirmDown = true
        event.accepted = false
    }
    Keys.onReleased: (event) => {
        const confirm = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
        event.accepted = confirm && control.confirmDown && !control.popup.visible
        if (confirm) control.confirmDown = false
        if (event.accepted) control.popup.open()
    }

    // The model is a list model; each entry shows its `textRole`.
    delegate: MenuItem {
        required property int index
        required property var model

        width: ListView.view.width
        text: model[control.textRole]
        font.weight: control.currentIndex === index ? Font.DemiBold : Font.Normal
        highlighted: control.highlightedIndex === index
        hoverEnabled: control.hoverEnabled
        Accessible.name: text
        Accessible.onPressAction: clicked()
    }
}
