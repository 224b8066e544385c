/*
 * Chooses the size and encoding to request from a camera in one pass over its caps, keeping the
 * best match for the preset beside the largest size as a fallback.
 */
#include "platform/avcapture/linux/CaptureFormat.h"

#include "platform/avcapture/linux/GstCaptureDevice.h"

#include <algorithm>

namespace platform::avcapture::gst {

namespace {

// Says whether the field can take `value` and puts its largest size in `largest`, with ranges
// capped at 1920 by 1080. A width range of 160 to 2560 asked for 1280 gives true and 1920. A
// missing field leaves `largest` as it was.
bool fieldOffers(const GstStructure* s, const char* field, int value, int& largest) {
    const GValue* v = gst_structure_get_value(s, field);
    if (!v) return false;
    if (G_VALUE_HOLDS_INT(v)) {
        largest = g_value_get_int(v);
        return largest == value;
    }
    if (GST_VALUE_HOLDS_INT_RANGE(v)) {
        int lo = gst_value_get_int_range_min(v), hi = gst_value_get_int_range_max(v);
        largest = std::min(hi, field[0] == 'w' ? 1920 : 1080);
        return lo <= value && value <= hi;
    }
    return false;
}

}  // namespace

std::optional<Format> chooseFormat(const GstCaptureDevice& device, SessionPreset preset) {
    GstCaps* caps = device.caps();
    if (!caps) return std::nullopt;
    const auto wanted = presetSize(preset);
    std::optional<Format> exact, largest;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        const bool jpeg = gst_structure_has_name(s, "image/jpeg");
        if (!jpeg && !gst_structure_has_name(s, "video/x-raw")) continue;
        int w = 0, h = 0;
        const bool offersW = fieldOffers(s, "width", wanted ? wanted->width : 0, w);
        const bool offersH = fieldOffers(s, "height", wanted ? wanted->height : 0, h);
        if (wanted && offersW && offersH && (!exact || (exact->jpeg && !jpeg)))
            exact = Format{jpeg, wanted->width, wanted->height};
        // Starting from -1 lets the first positive area win. At equal area only raw replaces
        // MJPEG, so the order of the caps does not matter between those two.
        long area = long(w) * h, best = largest ? long(largest->width) * largest->height : -1;
        if (w > 0 && h > 0 && (area > best || (area == best && largest->jpeg && !jpeg))) largest = Format{jpeg, w, h};
    }
    if (exact) return exact;
    return largest;
}

}  // namespace platform::avcapture::gst
