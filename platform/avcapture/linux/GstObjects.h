/*
 * Deleters that let unique_ptr release GStreamer objects through the matching C call. A pointer
 * takes over one reference without adding its own, and unique_ptr skips the deleter on null.
 */
#pragma once

#include <gst/gst.h>

#include <memory>

namespace platform::avcapture::gst {

struct GstUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
template <typename T>
using GstPtr = std::unique_ptr<T, GstUnref>;

struct CapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct StructureFree {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

}  // namespace platform::avcapture::gst
