/*
 * Reads the listing in one pass, cutting it at newlines and then at tabs, and picks what to build
 * from a line's first field and its exact field count.
 */
#include "platform/avcapture/linux/ListerOutput.h"

#include "platform/avcapture/linux/GstCaptureDevice.h"

namespace platform::avcapture::gst {

namespace {

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    // The rest after the last tab is pushed even when empty, so a line has one field more than
    // tabs: "hides\t" gives two.
    fields.push_back(line.substr(start));
    return fields;
}

}  // namespace

PipeWireSources parseListing(const std::string& text) {
    PipeWireSources found;
    std::size_t start = 0;
    // Text after the last newline is never parsed, so a line cut off midway yields no device.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto fields = splitTabs(text.substr(start, end - start));
        if (fields.size() == 2 && fields[0] == "hides") {
            found.hiddenProviders.push_back(fields[1]);
        } else if (fields.size() == 4 && fields[0] == "device") {
            CapsPtr caps(gst_caps_from_string(fields[2].c_str()));
            StructurePtr props(gst_structure_from_string(fields[3].c_str(), nullptr));
            // A missing role reads as empty and is skipped too.
            if (stringProperty(props.get(), "media.role") != "Camera") continue;
            found.devices.push_back(std::make_shared<GstCaptureDevice>(fields[1], std::move(caps), std::move(props)));
        }
    }
    return found;
}

}  // namespace platform::avcapture::gst
