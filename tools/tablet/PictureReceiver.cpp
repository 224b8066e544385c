/*
 * Turns the messages of one picture connection into events and stored pictures. Each message
 * passes through one entry point, which demands an accepted hello before it lets pictures and
 * texts through, and the verdict it returns tells the caller whether to go on or how to close.
 * Names and pictures go to the tablet object, and outcomes are reported there as event lines.
 */
#include "PictureReceiver.h"

#include "Fingerprint.h"

#include <turbojpeg.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tablet {

namespace {

constexpr int maxPictureWidth = 1280;

// CLOCK_MONOTONIC, the host clock the app stamps its pictures with.
std::int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PictureReceiver::PictureReceiver(Tablet& tablet, int id) : tablet_(tablet), id_(id) {}

PictureReceiver::~PictureReceiver() {
    if (jpeg_) tjDestroy(jpeg_);
}

void* PictureReceiver::decoder() {
    if (!jpeg_) jpeg_ = tjInitDecompress();
    return jpeg_;
}

PictureReceiver::Verdict PictureReceiver::message(bool binary, std::vector<std::uint8_t> bytes) {
    if (!greeted_) return hello(binary, bytes);
    if (binary) return picture(std::move(bytes));
    text(bytes);
    return Verdict::carryOn;
}

PictureReceiver::Verdict PictureReceiver::hello(bool binary, const std::vector<std::uint8_t>& bytes) {
    if (binary) return reject("binary-before-hello");
    // Parsed without exceptions: broken JSON gives a value that is no object, field then returns
    // an empty string for each name, and the hello is refused as no-hello.
    auto object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    auto field = [&](const char* key) -> std::string {
        if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
        return object[key].get<std::string>();
    };
    if (field("type") != "hello") return reject("no-hello");
    if (field("role") != "picture") return reject("wrong-role");
    if (field("key") != tablet_.key) return reject("wrong-key");
    greeted_ = true;
    tablet_.setName(field("name"));
    tablet_.event("hello id=" + std::to_string(id_) + " key=" + tablet_.key + " name=" + printable(tablet_.name));
    return Verdict::carryOn;
}

PictureReceiver::Verdict PictureReceiver::picture(std::vector<std::uint8_t> bytes) {
    ++received_;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    std::string problem;
    auto* jpeg = decoder();
    if (!jpeg || tjDecompressHeader3(jpeg, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                                     &subsampling, &colorspace) != 0) {
        problem = "not-jpeg";
        // Cleared before it is destroyed, so the next picture gets a new decoder and the
        // destructor cannot free this one twice.
        if (jpeg_) tjDestroy(std::exchange(jpeg_, nullptr));
    } else if (width > maxPictureWidth) {
        problem = "too-wide";
    } else if (bytes.size() < 4 || bytes[bytes.size() - 2] != 0xFF || bytes.back() != 0xD9) {
        // A header alone parses even when the rest was cut off, so the data must end with the JPEG
        // end marker FF D9. The length is tested first, because size() - 2 would wrap around for
        // fewer than two bytes.
        problem = "truncated";
    }
    const auto common =
        " id=" + std::to_string(id_) + " n=" + std::to_string(received_) + " bytes=" + std::to_string(bytes.size());
    if (!problem.empty()) {
        tablet_.event("invalid-picture" + common + " reason=" + problem);
    } else {
        // Saved before it is announced, so whoever reads the event finds the file.
        const auto line = "picture" + common + " width=" + std::to_string(width) + " height=" + std::to_string(height) +
                          " fnv=" + fingerprint(bytes) + " t=" + std::to_string(monotonicNanoseconds());
        // Gives the bytes away, so the event line, with its size and fingerprint, had to be built
        // first.
        tablet_.takePicture(std::move(bytes));
        tablet_.event(line);
    }
    // Invalid pictures count as well: with a limit of 3, two good ones and a bad one end the
    // connection.
    if (tablet_.options.closeAfter && received_ >= *tablet_.options.closeAfter) {
        tablet_.event("closing id=" + std::to_string(id_) + " reason=close-after");
        return Verdict::close;
    }
    return Verdict::carryOn;
}

void PictureReceiver::text(const std::vector<std::uint8_t>& bytes) {
    auto object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // The object test has to come first, since value() throws on anything else; a missing type
    // yields null, and the message counts as plain text.
    if (object.is_object() && object.value("type", nlohmann::json()).is_string() && object["type"] == "source" &&
        object.contains("name") && object["name"].is_string()) {
        tablet_.setName(object["name"].get<std::string>());
        tablet_.event("source id=" + std::to_string(id_) + " name=" + printable(tablet_.name));
        return;
    }
    tablet_.event("text id=" + std::to_string(id_) + " bytes=" + std::to_string(bytes.size()));
}

PictureReceiver::Verdict PictureReceiver::reject(const std::string& reason) {
    tablet_.event("rejected id=" + std::to_string(id_) + " reason=" + reason);
    return Verdict::reject;
}

}  // namespace tablet
