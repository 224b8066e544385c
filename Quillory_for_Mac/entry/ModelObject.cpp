/*
 * Carries model changes out to Qt Quick as signals and the views' calls back into the model. The
 * model reports each change through onChange to changed(), which signals the matching property or
 * updates the source rows, then has updateDerived() recompute the values that depend on several
 * fields. selectedIndex_ and sendEnabled_ hold what was last announced, so those signals go out
 * only on a difference. panelShown() rereads the test-pattern setting and queues a model refresh.
 */
#include "ModelObject.h"

#include <QPointer>

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ModelObject::ModelObject(std::shared_ptr<Model> model, std::shared_ptr<platform::dispatch::Queue> mainQueue,
                         std::shared_ptr<platform::app::Workspace> workspace, QString supportAddress, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      mainQueue_(std::move(mainQueue)),
      workspace_(std::move(workspace)),
      supportAddress_(std::move(supportAddress)) {
    // The parameters have been moved from by now, so the body uses the members.
    mainQueue_->assertCurrent();
    // Read before canStart() below, which depends on it. The callback is installed last, so
    // filling in the first values emits none of this object's own signals.
    testPatternSetting_ = model_->settings()->testPattern();
    updateSources();
    selectedIndex_ = selectedIndex();
    sendEnabled_ = canStart();
    // The model lives as long as this object; a QPointer keeps a late call harmless all the same.
    model_->onChange = [self = QPointer<ModelObject>(this)](Model::Field field) {
        if (self) self->changed(field);
    };
}

void ModelObject::changed(Model::Field field) {
    switch (field) {
    case Model::Field::address: emit addressChanged(); break;
    // The rows change before updateDerived() announces an index. If the selected source moves from
    // row 0 to row 1, views have the new order when they hear of index 1.
    case Model::Field::sources: updateSources(); break;
    case Model::Field::selected:
        // Every change of the choice, whoever made it, goes to the model; the first value does not.
        model_->selectionChanged();
        break;
    case Model::Field::sending: emit sendingChanged(); break;
    case Model::Field::status: emit statusChanged(); break;
    case Model::Field::error: emit errorChanged(); break;
    case Model::Field::canRecord: emit canRecordChanged(); break;
    // Shares the status signal because statusText() and statusColor() both look at starting()
    // first.
    case Model::Field::starting: emit statusChanged(); break;
    }
    updateDerived();
}

// Each value is stored before its signal, so a slot that reads sendEnabled() gets the new one, and
// a nested call finds no difference to announce again.
void ModelObject::updateDerived() {
    if (const int index = selectedIndex(); index != selectedIndex_) {
        selectedIndex_ = index;
        emit selectedIndexChanged();
    }
    if (const bool enabled = canStart(); enabled != sendEnabled_) {
        sendEnabled_ = enabled;
        emit sendEnabledChanged();
    }
}

bool ModelObject::canStart() const {
    // An address is required in each case; then either the permission or the test pattern will do.
    // With an address, no permission and the pattern on, this is true. The setting is the copy
    // panelShown() last read, not the stored value.
    return !model_->address().empty() && (model_->canRecord() || testPatternSetting_);
}

QString ModelObject::address() const { return q(model_->address()); }
void ModelObject::setAddress(const QString& value) { model_->setAddress(value.toStdString()); }

void ModelObject::updateSources() {
    std::vector<ChoiceList::Choice> choices;
    // Rows keep the model's order and number: choose() and selectedIndex() use a row as an index
    // into model_->sources(), so sorting or filtering here would select the wrong source.
    for (const auto& source : model_->sources()) choices.push_back({q(source.id()), q(source.title)});
    sources_.update(choices);
}

int ModelObject::selectedIndex() const {
    const auto& selected = model_->selected();
    if (!selected) return -1;
    const auto& sources = model_->sources();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].isNamedBy(*selected)) return int(i);
    }
    // The selected source is not in the current list, which views see just as they see no
    // selection.
    return -1;
}

bool ModelObject::sending() const { return model_->sending(); }

QString ModelObject::statusText() const {
    // Until the capture runs nothing goes to the iPad, whatever the link does meanwhile.
    if (model_->starting()) return "Waiting for the desktop\u2026";
    const auto& status = model_->status();
    switch (status.kind()) {
    case Sender::State::Case::idle: return "Not sending";
    case Sender::State::Case::connecting: return "Connecting to the iPad\u2026";
    case Sender::State::Case::connected: return "Sending to the iPad";
    case Sender::State::Case::failed: return q(status.message());
    }
    return {};
}

// Tests starting() first, as statusText() does, so that the dot and the text agree.
ModelObject::StatusColor ModelObject::statusColor() const {
    if (model_->starting()) return StatusColor::Orange;
    switch (model_->status().kind()) {
    case Sender::State::Case::idle: return StatusColor::Gray;
    case Sender::State::Case::connecting: return StatusColor::Orange;
    case Sender::State::Case::connected: return StatusColor::Green;
    case Sender::State::Case::failed: return StatusColor::Red;
    }
    return StatusColor::Gray;
}

bool ModelObject::hasError() const { return model_->error().has_value(); }
QString ModelObject::error() const { return q(model_->error().value_or("")); }
bool ModelObject::canRecord() const { return model_->canRecord(); }

void ModelObject::panelShown() {
    // changed() has no case for this setting, so a new stored value takes effect here, when the
    // panel is next shown. The copy is updated before updateDerived(), which may then switch
    // `sendEnabled`.
    if (const bool setting = model_->settings()->testPattern(); setting != testPatternSetting_) {
        testPatternSetting_ = setting;
        emit testPatternSettingChanged();
        updateDerived();
    }
    refresh();
}

void ModelObject::refresh() {
    // A task of its own on the main thread, as the panel's refresh is.
    mainQueue_->async([weak = std::weak_ptr<Model>(model_)] {
        if (auto model = weak.lock()) model->refresh();
    });
}

void ModelObject::choose(int index) {
    const auto& sources = model_->sources();
    // With three sources, 0 to 2 are accepted, while -1 and 3 are ignored. No signal is sent from
    // here: selectedIndexChanged follows from updateDerived() once the model reports a change.
    if (index < 0 || std::size_t(index) >= sources.size()) return;
    model_->setSelected(sources[std::size_t(index)].id());
}

void ModelObject::pasteAddress() { model_->pasteAddress(); }
void ModelObject::requestScreenRecording() { model_->requestScreenRecording(); }
void ModelObject::startSending() { model_->startSending(); }
void ModelObject::stopSending() { model_->stopSending(); }
void ModelObject::openHelp() { workspace_->openURL(supportAddress_.toStdString()); }
