/*
 * Wraps the accessibility interface Qt makes for a text field so that one query, the one about
 * attribute runs, gets a different answer. install() registers factory() with QAccessible, which
 * calls it when an object needs an interface; factory() fetches Qt's interface for that object and
 * returns a Field around it. Field passes general queries straight to qt_ and text queries to the
 * text part of qt_, looked up anew on each call.
 */
#include "AccessibleText.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QQuickItem>

namespace accessibleText {

namespace {

// Qt's interface for the field, and what it is asked, passed through; only the attribute runs
// are ours. The cache owns both; this one does not delete Qt's.
class Field final : public QAccessibleInterface, public QAccessibleTextInterface {
public:
    // `qt` must not be null: the forwarding methods use it unchecked, and factory() tests it
    // first.
    explicit Field(QAccessibleInterface* qt) : qt_(qt) {}

    bool isValid() const override { return qt_->isValid(); }
    QObject* object() const override { return qt_->object(); }
    QWindow* window() const override { return qt_->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override {
        return qt_->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return qt_->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override { return qt_->childAt(x, y); }
    QAccessibleInterface* parent() const override { return qt_->parent(); }
    QAccessibleInterface* child(int index) const override { return qt_->child(index); }
    int childCount() const override { return qt_->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return qt_->indexOfChild(child); }
    QString text(QAccessible::Text t) const override { return qt_->text(t); }
    void setText(QAccessible::Text t, const QString& text) override { qt_->setText(t, text); }
    QRect rect() const override { return qt_->rect(); }
    QAccessible::Role role() const override { return qt_->role(); }
    QAccessible::State state() const override { return qt_->state(); }
    // A request for the text interface has to yield this object; passing on Qt's pointer would let
    // callers bypass attributes(). When Qt's interface has no text part the answer is null, so
    // callers coming this way never reach the text methods below, which dereference text()
    // unchecked.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return text() ? static_cast<QAccessibleTextInterface*>(this) : nullptr;
        return qt_->interface_cast(type);
    }

    void selection(int index, int* start, int* end) const override { text()->selection(index, start, end); }
    int selectionCount() const override { return text()->selectionCount(); }
    void addSelection(int start, int end) override { text()->addSelection(start, end); }
    void removeSelection(int index) override { text()->removeSelection(index); }
    void setSelection(int index, int start, int end) override { text()->setSelection(index, start, end); }
    int cursorPosition() const override { return text()->cursorPosition(); }
    void setCursorPosition(int position) override { text()->setCursorPosition(position); }
    QString text(int start, int end) const override { return text()->text(start, end); }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        return text()->textBeforeOffset(offset, type, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        return text()->textAfterOffset(offset, type, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        return text()->textAtOffset(offset, type, start, end);
    }
    int characterCount() const override { return text()->characterCount(); }
    QRect characterRect(int offset) const override { return text()->characterRect(offset); }
    int offsetAtPoint(const QPoint& point) const override { return text()->offsetAtPoint(point); }
    void scrollToSubstring(int start, int end) override { text()->scrollToSubstring(start, end); }
    // An offset equal to the count is accepted, since the caret can stand after the last
    // character. With "hello", offsets 0 to 5 give the run 0 to 5, while -1 and 6 give -1 and -1.
    // An empty field gives 0 to 0 at offset 0.
    QString attributes(int offset, int* start, int* end) const override {
        const int count = characterCount();
        if (offset < 0 || offset > count) {
            *start = *end = -1;
            return {};
        }
        *start = 0;
        *end = count;
        return {};
    }

private:
    QAccessibleTextInterface* text() const { return qt_->textInterface(); }

    QAccessibleInterface* qt_;
};

// An exact match is enough for derived types: QAccessible tries an object's own class name first,
// then those of its base classes.
bool isField(const QString& className) { return className == QLatin1String("QQuickTextField"); }

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (!object || !isField(className)) return nullptr;
    // Qt's own interface first, made by the factories before this one (and kept in Qt's cache
    // for the field's life); this one answers in its place from then on.
    QAccessible::removeFactory(factory);
    // With this factory still installed, the query would call it again for the same object and
    // recurse without end.
    QAccessibleInterface* qt = QAccessible::queryAccessibleInterface(object);
    // Reinstalled before the test below, so a declined object does not leave later fields without
    // the wrapper.
    QAccessible::installFactory(factory);
    if (!qt || qt->object() != object) return nullptr;
    return new Field(qt);
}

}  // namespace

void install() {
    // The static's initialiser runs once, so further calls do nothing; the comma expression just
    // gives it a value.
    static const bool installed = (QAccessible::installFactory(factory), true);
    (void)installed;
}

}  // namespace accessibleText
