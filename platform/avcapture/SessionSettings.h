#pragma once

#include "platform/avcapture/CaptureSession.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::avcapture {

// What a session is set up with (its preset, inputs and outputs) and whom it tells of a runtime
// error, behind one lock: the capture thread reads the outputs while another thread configures.
class SessionSettings {
public:
    SessionPreset preset() const {
        std::lock_guard lock(mutex_);
        return preset_;
    }
    void setPreset(SessionPreset preset) {
        std::lock_guard lock(mutex_);
        preset_ = preset;
    }

    std::vector<CaptureInputRef> inputs() const { return copy(inputs_); }
    std::vector<CaptureOutputRef> outputs() const { return copy(outputs_); }
    bool hasInput() const { return !empty(inputs_); }
    bool hasOutput() const { return !empty(outputs_); }
    // Each one is there once: adding it again changes nothing.
    void add(CaptureInputRef input) { insert(inputs_, std::move(input)); }
    void add(CaptureOutputRef output) { insert(outputs_, std::move(output)); }
    void remove(const CaptureInputRef& input) { erase(inputs_, input); }
    void remove(const CaptureOutputRef& output) { erase(outputs_, output); }

    void setRuntimeErrorHandler(CaptureSession::RuntimeErrorHandler handler) {
        std::lock_guard lock(mutex_);
        onError_ = std::move(handler);
    }
    // Tells the handler outside the lock, so that it may read the settings.
    void report(CaptureSession::RuntimeError error) const {
        CaptureSession::RuntimeErrorHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = onError_;
        }
        if (handler) handler(error);
    }

private:
    template <typename T>
    std::vector<T> copy(const std::vector<T>& list) const {
        std::lock_guard lock(mutex_);
        return list;
    }
    template <typename T>
    bool empty(const std::vector<T>& list) const {
        std::lock_guard lock(mutex_);
        return list.empty();
    }
    template <typename T>
    void insert(std::vector<T>& list, T item) {
        std::lock_guard lock(mutex_);
        if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
    }
    template <typename T>
    void erase(std::vector<T>& list, const T& item) {
        std::lock_guard lock(mutex_);
        list.erase(std::remove(list.begin(), list.end(), item), list.end());
    }

    mutable std::mutex mutex_;
    SessionPreset preset_ = SessionPreset::high;
    std::vector<CaptureInputRef> inputs_;
    std::vector<CaptureOutputRef> outputs_;
    CaptureSession::RuntimeErrorHandler onError_;
};

}  // namespace platform::avcapture
