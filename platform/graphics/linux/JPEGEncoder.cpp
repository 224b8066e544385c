#include "platform/graphics/Graphics.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <tuple>
#include <utility>

// Pictures of a shared screen often change in a few places only. Every band of 16 rows (one row of
// 4:2:0 blocks) is its own restart interval, so its coded bytes depend on that band alone: a band
// whose pixels did not change keeps the bytes it had, and only the changed bands are coded again. A
// picture put together so is byte for byte the one a whole encode would give.
//

namespace platform::graphics {

namespace {

constexpr int band = 16;  // rows per band, one row of 4:2:0 blocks

struct ErrorExit {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Writes into a buffer that grows as needed and is kept from picture to picture.
struct Destination {
    jpeg_destination_mgr manager;
    std::vector<std::uint8_t>* bytes;
};

// The last picture as full-range BT.601 Y, Cb and Cr planes (JFIF's own, what the library would
// compute itself, only faster here), their size rounded up to whole bands and block columns with the
// edges repeated. Bands are compared on these planes: each new band is made in a small scratch
// space that stays in the cache, and kept only when it differs.
struct Kept {
    int width = 0, height = 0;  // of the picture
    int yStride = 0;            // of the Y plane; Cb's and Cr's are half of it
    // Each band's Y rows, then its Cb rows, then its Cr rows; a band made anew changes place with
    // the scratch band instead of being copied.
    std::vector<std::vector<std::uint8_t>> bands;
    std::vector<std::uint8_t> scratch;

    int bandCount() const { return int(bands.size()); }
    std::uint8_t* y(int b, int row) { return &bands[b][std::size_t(row) * yStride]; }
    std::uint8_t* cb(int b, int row) {
        return &bands[b][std::size_t(yStride) * band + std::size_t(row) * (yStride / 2)];
    }
    std::uint8_t* cr(int b, int row) { return cb(b, band / 2 + row); }

    // Takes a picture of the same size; returns the first and last band that changed, or first > last.
    std::pair<int, int> update(const std::uint8_t* from, std::size_t bytesPerRow) {
        int first = bandCount(), last = -1;
        for (int b = 0; b < bandCount(); ++b) {
            make(from, bytesPerRow, b);
            if (scratch == bands[b]) continue;
            std::swap(scratch, bands[b]);
            first = std::min(first, b);
            last = b;
        }
        return {first, last};
    }
    // Takes a picture of another size.
    void reset(const std::uint8_t* from, int w, int h, std::size_t bytesPerRow) {
        width = w;
        height = h;
        yStride = (w + band - 1) / band * band;
        const std::size_t bandSize = std::size_t(yStride) * band * 3 / 2;
        bands.assign(std::size_t((h + band - 1) / band), std::vector<std::uint8_t>());
        scratch.assign(bandSize, 0);
        for (int b = 0; b < bandCount(); ++b) {
            make(from, bytesPerRow, b);
            bands[b] = scratch;
        }
    }

private:
    // Band `b` of the picture into the scratch band.
    void make(const std::uint8_t* from, std::size_t bytesPerRow, int b) {
        const int top = b * band, count = std::min(band, height - top), cStride = yStride / 2;
        auto* yRow = scratch.data();
        auto* cbRow = yRow + std::size_t(yStride) * band;
        auto* crRow = cbRow + std::size_t(cStride) * band / 2;
        libyuv::ARGBToJ420(from + top * bytesPerRow, int(bytesPerRow), yRow, yStride, cbRow, cStride, crRow, cStride,
                           width, count);
        const int cWidth = (width + 1) / 2, cCount = (count + 1) / 2;
        repeatRight(yRow, yStride, count, width);
        repeatRight(cbRow, cStride, cCount, cWidth);
        repeatRight(crRow, cStride, cCount, cWidth);
        if (count < band) {  // the last band: the rest repeats its last row
            repeatDown(yRow, yStride, count, band);
            repeatDown(cbRow, cStride, cCount, band / 2);
            repeatDown(crRow, cStride, cCount, band / 2);
        }
    }
    static void repeatRight(std::uint8_t* plane, int stride, int rowCount, int w) {
        if (w < stride)
            for (int r = 0; r < rowCount; ++r)
                std::memset(plane + r * stride + w, plane[r * stride + w - 1], stride - w);
    }
    static void repeatDown(std::uint8_t* plane, int stride, int rowCount, int total) {
        for (int r = rowCount; r < total; ++r) std::memcpy(plane + r * stride, plane + (rowCount - 1) * stride, stride);
    }
};

// Where a JPEG's entropy-coded data begins: just past its SOS segment; 0 when it is not found.
std::size_t scanStart(const std::vector<std::uint8_t>& jpeg) {
    std::size_t at = 2;  // past SOI
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t marker = jpeg[at + 1];
        const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        at += 2 + length;
        if (marker == 0xDA) return at <= jpeg.size() ? at : 0;
    }
    return 0;
}

}  // namespace

struct JPEGEncoder::Impl {
    jpeg_compress_struct cinfo{};
    ErrorExit error{};
    Destination destination{};
    bool created = false;

    std::vector<std::uint8_t> output;  // what the library writes
    Kept kept;
    // The last picture: its size and quality, the bytes before its coded data, and each band's coded bytes.
    int quality = 0;
    bool cached = false;
    std::vector<std::uint8_t> header;
    std::vector<std::vector<std::uint8_t>> bands;

    Impl() {
        cinfo.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorExit*>(c->err)->jump, 1); };
        error.manager.output_message = [](j_common_ptr) {};
        destination.manager.init_destination = [](j_compress_ptr c) {
            auto* d = reinterpret_cast<Destination*>(c->dest);
            d->bytes->resize(std::max<std::size_t>(d->bytes->capacity(), 64 * 1024));
            d->manager.next_output_byte = d->bytes->data();
            d->manager.free_in_buffer = d->bytes->size();
        };
        destination.manager.empty_output_buffer = [](j_compress_ptr c) -> boolean {
            auto* d = reinterpret_cast<Destination*>(c->dest);
            const std::size_t used = d->bytes->size();
            d->bytes->resize(used * 2);
            d->manager.next_output_byte = d->bytes->data() + used;
            d->manager.free_in_buffer = d->bytes->size() - used;
            return TRUE;
        };
        destination.manager.term_destination = [](j_compress_ptr c) {
            auto* d = reinterpret_cast<Destination*>(c->dest);
            d->bytes->resize(d->bytes->size() - d->manager.free_in_buffer);
        };
        destination.bytes = &output;
    }
    ~Impl() {
        if (created) jpeg_destroy_compress(&cinfo);
    }

    // Bands `first` to `last` of the kept picture as a JPEG of their own, into `output`. When `last`
    // is the picture's last band the coded height ends where the picture does, so the library pads
    // the bottom as it does for the whole picture.
    bool encodeBands(int first, int last, int q) {
        if (setjmp(error.jump)) {
            jpeg_abort_compress(&cinfo);
            return false;
        }
        if (!created) {
            jpeg_create_compress(&cinfo);
            created = true;
            cinfo.dest = &destination.manager;
        }
        cinfo.image_width = JDIMENSION(kept.width);
        cinfo.image_height = JDIMENSION(std::min(kept.height, (last + 1) * band) - first * band);
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, q, TRUE);
        cinfo.raw_data_in = TRUE;
        cinfo.dct_method = JDCT_IFAST;
        cinfo.restart_in_rows = 1;
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
        for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
        jpeg_start_compress(&cinfo, TRUE);
        JSAMPROW yRows[band], cbRows[band / 2], crRows[band / 2];
        JSAMPARRAY image[3] = {yRows, cbRows, crRows};
        for (int b = first; b <= last; ++b) {
            for (int r = 0; r < band; ++r) yRows[r] = kept.y(b, r);
            for (int r = 0; r < band / 2; ++r) {
                cbRows[r] = kept.cb(b, r);
                crRows[r] = kept.cr(b, r);
            }
            jpeg_write_raw_data(&cinfo, image, band);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }

    // Splits `output`, bands `first` on, into band bytes, and the kept header when it is the whole picture.
    bool keepBands(int first, int count) {
        const std::size_t start = scanStart(output);
        if (!start) return false;
        if (count == int(bands.size())) header.assign(output.begin(), output.begin() + std::ptrdiff_t(start));
        // Stuffing makes 0xFF in coded data 0xFF00, so each 0xFF followed by D0–D7 ends a band's bytes.
        std::size_t from = start;
        int b = first;
        const auto* data = output.data();
        const std::size_t size = output.size();
        for (std::size_t at = start; at + 1 < size; ++at) {
            const auto* mark = static_cast<const std::uint8_t*>(std::memchr(data + at, 0xFF, size - 1 - at));
            if (!mark) break;
            at = std::size_t(mark - data);
            const std::uint8_t m = data[at + 1];
            const bool restart = m >= 0xD0 && m <= 0xD7, end = m == 0xD9;
            if (!restart && !end) continue;
            if (b >= first + count) return false;
            bands[b++].assign(data + from, data + at);
            if (end) break;
            from = ++at + 1;
        }
        return b == first + count;
    }

    std::vector<std::uint8_t> assemble() const {
        std::size_t size = header.size() + 2 * bands.size();
        for (const auto& b : bands) size += b.size();
        std::vector<std::uint8_t> jpeg;
        jpeg.reserve(size);
        jpeg.insert(jpeg.end(), header.begin(), header.end());
        for (std::size_t b = 0; b < bands.size(); ++b) {
            jpeg.insert(jpeg.end(), bands[b].begin(), bands[b].end());
            jpeg.push_back(0xFF);
            jpeg.push_back(b + 1 < bands.size() ? std::uint8_t(0xD0 + b % 8) : 0xD9);
        }
        return jpeg;
    }
};

JPEGEncoder::JPEGEncoder() : impl_(std::make_unique<Impl>()) {}
JPEGEncoder::JPEGEncoder(JPEGEncoder&&) noexcept = default;
JPEGEncoder& JPEGEncoder::operator=(JPEGEncoder&&) noexcept = default;
JPEGEncoder::~JPEGEncoder() = default;

std::optional<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* pixels, int width, int height,
                                                    std::size_t bytesPerRow, double quality) {
    return JPEGEncoder().encode(pixels, width, height, bytesPerRow, quality);
}

std::optional<std::vector<std::uint8_t>> JPEGEncoder::encode(const std::uint8_t* pixels, int width, int height,
                                                             std::size_t bytesPerRow, double quality) {
    // Beyond JPEG's 65500 pixels a side, and short rows, are not encoded.
    if (!pixels || width <= 0 || height <= 0 || width > 65500 || height > 65500 || bytesPerRow < std::size_t(width) * 4)
        return std::nullopt;
    if (!impl_) impl_ = std::make_unique<Impl>();
    auto& s = *impl_;
    const int q = std::clamp(int(std::lround(quality * 100)), 1, 100);
    const bool comparable = s.cached && s.quality == q && s.kept.width == width && s.kept.height == height;
    int first = 0, last = 0;
    if (comparable) {
        std::tie(first, last) = s.kept.update(pixels, bytesPerRow);
        if (first > last) return s.assemble();  // the same picture again
    } else {
        s.kept.reset(pixels, width, height, bytesPerRow);
        s.bands.assign(std::size_t(s.kept.bandCount()), {});
        last = s.kept.bandCount() - 1;
    }
    const int bandCount = s.kept.bandCount();
    s.cached = false;
    if (!s.encodeBands(first, last, q)) return std::nullopt;
    if (s.keepBands(first, last - first + 1)) {
        s.cached = true;
        s.quality = q;
        return s.assemble();
    }
    // Not as expected: the whole picture on its own, and the next one starts afresh.
    if ((first != 0 || last != bandCount - 1) && !s.encodeBands(0, bandCount - 1, q)) return std::nullopt;
    return s.output;
}

}  // namespace platform::graphics
