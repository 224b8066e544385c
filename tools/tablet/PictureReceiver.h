#pragma once

#include "Tablet.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tablet {

// What one picture connection makes of the messages it receives: the hello first, then
// pictures (checked and kept) and texts (a source change, or ignored). Lives on the thread of
// its connection, like the tablet.
class PictureReceiver {
public:
    enum class Verdict { carryOn, reject, close };

    PictureReceiver(Tablet& tablet, int id);
    ~PictureReceiver();

    PictureReceiver(const PictureReceiver&) = delete;
    PictureReceiver& operator=(const PictureReceiver&) = delete;

    // One whole message; reject closes with a policy error, close normally.
    Verdict message(bool binary, std::vector<std::uint8_t> bytes);
    bool greeted() const { return greeted_; }

private:
    Verdict hello(bool binary, const std::vector<std::uint8_t>& bytes);
    Verdict picture(std::vector<std::uint8_t> bytes);
    void text(const std::vector<std::uint8_t>& bytes);
    Verdict reject(const std::string& reason);
    // The decoder, made anew after it failed: TurboJPEG keeps an error state that would fail
    // every later picture.
    void* decoder();

    Tablet& tablet_;
    const int id_;
    void* jpeg_ = nullptr;
    int received_ = 0;
    bool greeted_ = false;
};

}  // namespace tablet
