/*
 * Mirrors a VirtualCamera into Qt properties and signals. Getters read the controller directly,
 * while its onChange reports arrive in changed, which refreshes the rows or emits the matching
 * signal. Only the rows and the last announced index are held here.
 */
#include "CameraObject.h"

#include <QPointer>

CameraObject::CameraObject(std::shared_ptr<VirtualCamera> camera, std::shared_ptr<platform::app::Workspace> workspace,
                           QObject* parent)
    : QObject(parent), camera_(std::move(camera)), workspace_(std::move(workspace)) {
    updateCameras();
    cameraIndex_ = cameraIndex();
    // The controller is shared and may outlive this object, so the QPointer drops late reports.
    // The rows and index are filled first, giving changed a starting value to compare with.
    camera_->onChange = [self = QPointer<CameraObject>(this)](VirtualCamera::Field field) {
        if (self) self->changed(field);
    };
}

void CameraObject::changed(VirtualCamera::Field field) {
    switch (field) {
    case VirtualCamera::Field::install: emit installChanged(); break;
    case VirtualCamera::Field::running: emit runningChanged(); break;
    case VirtualCamera::Field::cameras: updateCameras(); break;
    case VirtualCamera::Field::cameraID: break;
    case VirtualCamera::Field::error: emit errorChanged(); break;
    case VirtualCamera::Field::inkConnected: emit inkConnectedChanged(); break;
    }
    // Checked after every field, since the index depends on both list and ID. With b chosen in [a,
    // b], losing b reports the list first, giving -1, then the new ID a, giving 0.
    if (const int index = cameraIndex(); index != cameraIndex_) {
        cameraIndex_ = index;
        emit cameraIndexChanged();
    }
}

CameraObject::Install CameraObject::install() const {
    using Case = VirtualCamera::Install::Case;
    switch (camera_->install().kind()) {
    case Case::unknown: return Install::Unknown;
    case Case::notInApplications: return Install::NotInApplications;
    case Case::needsApproval: return Install::NeedsApproval;
    case Case::installed: return Install::Installed;
    case Case::failed: return Install::Failed;
    }
    return Install::Unknown;
}

QString CameraObject::installMessage() const { return QString::fromStdString(camera_->install().message()); }

void CameraObject::updateCameras() {
    std::vector<ChoiceList::Choice> choices;
    for (const auto& device : camera_->cameras())
        choices.push_back(
            {QString::fromStdString(device->uniqueID()), QString::fromStdString(device->localizedName())});
    cameras_.update(choices);
}

int CameraObject::cameraIndex() const {
    const auto& id = camera_->cameraID();
    if (!id) return -1;
    const auto& devices = camera_->cameras();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i]->uniqueID() == *id) return int(i);
    }
    return -1;
}

void CameraObject::choose(int index) {
    const auto& devices = camera_->cameras();
    // Rows keep the controller's order, so a row number indexes its list; -1 or a number past the
    // end changes nothing.
    if (index < 0 || std::size_t(index) >= devices.size()) return;
    // The index signal follows through onChange, and only if the ID differs.
    camera_->setCameraID(devices[std::size_t(index)]->uniqueID());
}

void CameraObject::openSettings() { workspace_->openURL(platform::app::Workspace::cameraExtensionSettings); }
