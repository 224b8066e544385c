#pragma once

#include "platform/avcapture/CaptureSession.h"
#include "platform/base/Mutex.h"

#include <algorithm>
#include <vector>

namespace platform::avcapture {

// What a session is set up with (its preset, inputs and outputs) and whom it tells of a runtime
// error, behind one lock: the capture thread reads the outputs while another thread configures.
class SessionSettings {
public:
    SessionPreset preset() const {
        MutexLock lock(mutex_);
        return preset_;
    }
    void setPreset(SessionPreset preset) {
        MutexLock lock(mutex_);
        preset_ = preset;
    }

    std::vector<CaptureInputRef> inputs() const {
        MutexLock lock(mutex_);
        return inputs_;
    }
    std::vector<CaptureOutputRef> outputs() const {
        MutexLock lock(mutex_);
        return outputs_;
    }
    bool hasInput() const {
        MutexLock lock(mutex_);
        return !inputs_.empty();
    }
    bool hasOutput() const {
        MutexLock lock(mutex_);
        return !outputs_.empty();
    }
    // Each one is there once: adding it again changes nothing.
    void add(CaptureInputRef input) {
        MutexLock lock(mutex_);
        insert(inputs_, std::move(input));
    }
    void add(CaptureOutputRef output) {
        MutexLock lock(mutex_);
        insert(outputs_, std::move(output));
    }
    void remove(const CaptureInputRef& input) {
        MutexLock lock(mutex_);
        erase(inputs_, input);
    }
    void remove(const CaptureOutputRef& output) {
        MutexLock lock(mutex_);
        erase(outputs_, output);
    }

    void setRuntimeErrorHandler(CaptureSession::RuntimeErrorHandler handler) {
        MutexLock lock(mutex_);
        onError_ = std::move(handler);
    }
    // Tells the handler outside the lock, so that it may read the settings.
    void report(CaptureSession::RuntimeError error) const {
        CaptureSession::RuntimeErrorHandler handler;
        {
            MutexLock lock(mutex_);
            handler = onError_;
        }
        if (handler) handler(error);
    }

private:
    template <typename T>
    static void insert(std::vector<T>& list, T item) {
        if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
    }
    template <typename T>
    static void erase(std::vector<T>& list, const T& item) {
        list.erase(std::remove(list.begin(), list.end(), item), list.end());
    }

    mutable Mutex mutex_;
    SessionPreset preset_ GUARDED_BY(mutex_) = SessionPreset::high;
    std::vector<CaptureInputRef> inputs_ GUARDED_BY(mutex_);
    std::vector<CaptureOutputRef> outputs_ GUARDED_BY(mutex_);
    CaptureSession::RuntimeErrorHandler onError_ GUARDED_BY(mutex_);
};

}  // namespace platform::avcapture
