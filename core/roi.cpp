// The region-of-interest mask setters: masks from images, raw samples, files and shapes.
// Every setter starts by clearing the mask, so a failed one leaves none; a mask kept is
// always one byte per pixel, 0 or 1, of the input's size when an input is set.
#include "roi.h"

#include <cstring>

#include "img_util.h"
#include "my_utils.h"
#include "raw_pipeline.h"

namespace {

constexpr uint8_t kMaskDepth = 8;

void clear_mask(CodecHandle* h) { internal_reset_image(&h->context, &h->roi_mask); }

// A mask of another size than the input's would be read past its rows by the tile loader.
bool fits_input(const CodecHandle* h, uint64_t rows, uint64_t cols) {
    const ImageRecord* in = &h->input;
    return in->cols == 0 || (in->rows == rows && in->cols == cols);
}

// Makes `plane` (rows x cols bytes, tracked) the mask.
void take_plane(CodecHandle* h, TrackedPtr<uint8_t>& plane, uint64_t rows, uint64_t cols) {
    CodecContext* ctx = &h->context;
    ImageRecord* R = &h->roi_mask;
    auto** row_ptrs = tracked_new_array<uint8_t*>(ctx, rows, false);
    for (uint64_t r = 0; r < rows; ++r) row_ptrs[r] = plane.get() + r * cols;
    fresh_channel_array(ctx, R, 1);
    ImageChannel& ch = R->channel_info[0];
    ch.plane = plane.release();
    ch.precision = kMaskDepth;
    ch.x_subsampling = ch.y_subsampling = 1;
    R->type = -OV_J2K_TYPE_RAW;
    R->rows = rows;
    R->cols = cols;
    tracked_release(ctx, R->mask_rows);
    R->mask_rows = row_ptrs;
}

uint8_t* new_plane(CodecContext* ctx, uint64_t rows, uint64_t cols, bool zero) {
    const size_t n = checked_mul(ctx, rows, cols);
    return static_cast<uint8_t*>(zero ? SafeCallocInternal(ctx, n) : SafeMallocInternal(ctx, n));
}

// mask[y][x] = sample (y / dy, x / dx) of a plane `pitch` samples wide is non-zero.
template <class T>
void threshold(const T* src, uint64_t pitch, uint64_t dx, uint64_t dy, uint8_t* mask, uint64_t rows, uint64_t cols) {
    for (uint64_t y = 0; y < rows; ++y) {
        const T* s = src + (y / dy) * pitch;
        uint8_t* m = mask + y * cols;
        if (dx == 1) {
            for (uint64_t x = 0; x < cols; ++x) m[x] = s[x] != 0;
        } else {
            for (uint64_t x = 0; x < cols; ++x) m[x] = s[x / dx] != 0;
        }
    }
}

// Channel 0 of the decoded mask image becomes the byte mask.
uint32_t mask_from_channel0(CodecHandle* h) {
    CodecContext* ctx = &h->context;
    ImageRecord* R = &h->roi_mask;
    const uint64_t rows = R->rows, cols = R->cols;
    if (!R->channel_info || R->channels == 0 || !R->channel_info[0].plane || rows == 0 || cols == 0)
        return OV_J2K_ERR_UNKNOWN_TYPE;
    if (!fits_input(h, rows, cols)) return OV_J2K_ERR_INVALID_ARGUMENT;
    const ImageChannel& ch = R->channel_info[0];
    const uint64_t dx = ch.x_subsampling ? ch.x_subsampling : 1, dy = ch.y_subsampling ? ch.y_subsampling : 1;
    const uint64_t pitch = ceil_div(cols, dx);
    TrackedPtr<uint8_t> plane(ctx, new_plane(ctx, rows, cols, false));
    if (channel_bytes(ch) == 1)
        threshold(static_cast<const uint8_t*>(ch.plane), pitch, dx, dy, plane.get(), rows, cols);
    else
        threshold(static_cast<const uint16_t*>(ch.plane), pitch, dx, dy, plane.get(), rows, cols);
    take_plane(h, plane, rows, cols);
    return 0;
}

// The image types whose header names them; raw samples need a layout (the raw form).
bool decodable_type(int32_t type) {
    return type != 0 && type != OV_J2K_TYPE_RAW && type != OV_J2K_TYPE_RAW_INTERLEAVED &&
           type != OV_J2K_TYPE_RAW_CHANNELS && type != OV_J2K_TYPE_RAW_REGIONS;
}

// An input record that exists for one decode; the caller's bytes are never its own.
struct TemporaryRecord {
    CodecContext* ctx;
    ImageRecord r;
    explicit TemporaryRecord(CodecContext* c) : ctx(c) { init_record(&r); }
    ~TemporaryRecord() {
        r.data = nullptr;
        r.length = 0;
        try {
            internal_reset_image(ctx, &r);
            tracked_release(ctx, r.layer_slopes);
        } catch (...) {
            // Left tracked: the object releases it at the latest when destroyed.
        }
    }
};

// Reads a whole file for a mask setter; the mask goes first, so a file that cannot be read
// leaves none.
template <class F>
uint32_t with_file(CodecHandle* h, const char* path, F&& use) {
    CodecContext* ctx = &h->context;
    clear_mask(h);
    uint64_t length = 0;
    unsigned char* bytes = nullptr;
    internal_load_file(ctx, path, nullptr, &length, &bytes, false);
    TrackedPtr<unsigned char> whole(ctx, bytes);
    return use(whole.get(), length);
}

}  // namespace

uint32_t internal_roi_from_image(CodecHandle* h, const unsigned char* data, uint64_t length, int32_t type) {
    CodecContext* ctx = &h->context;
    clear_mask(h);
    const int32_t detected = type ? type : image_info_get_type(data, length);
    if (!data || length == 0 || !decodable_type(detected < 0 ? -detected : detected)) return OV_J2K_ERR_UNKNOWN_TYPE;
    // Decoded whole from memory: the mapped-input flag belongs to the input image.
    const uint64_t flags = h->flags & ~uint64_t(OV_J2K_FLAG_INPUT_MAPPED);
    TemporaryRecord src(ctx);
    src.r.type = type ? type : -detected;
    src.r.data = const_cast<unsigned char*>(data);
    src.r.length = length;
    uint32_t st;
    try {
        image_info_from_type(ctx, flags, &src.r);
        internal_decode_image(h, h->arithmetic, flags, &src.r, &h->roi_mask, nullptr, nullptr, 0);
        st = mask_from_channel0(h);
    } catch (...) {
        clear_mask(h);
        throw;
    }
    if (st) clear_mask(h);
    return st;
}

uint32_t internal_roi_from_raw(CodecHandle* h, const unsigned char* data, uint64_t available, uint64_t rows,
                               uint64_t cols, int32_t bits) {
    CodecContext* ctx = &h->context;
    clear_mask(h);
    if (!data) return OV_J2K_ERR_NULL_ARGUMENT;
    const uint32_t b = bits < 0 ? uint32_t(-int64_t(bits)) : uint32_t(bits);
    uint64_t count, need;
    if (b == 0 || b > 16 || rows == 0 || cols == 0 || mul_overflows(rows, cols, &count) || !packed_bytes(count, b, &need) ||
        need > available || !fits_input(h, rows, cols))
        return OV_J2K_ERR_INVALID_ARGUMENT;

    TrackedPtr<uint8_t> plane(ctx, new_plane(ctx, rows, cols, false));
    if (b == 8) {
        threshold(data, count, 1, 1, plane.get(), 1, count);
    } else {
        // Samples are unpacked into byte or two-byte containers, then tested for zero (which
        // neither the byte order nor the sign changes).
        const uint32_t container = b <= 8 ? 8 : 16;
        TrackedPtr<uint8_t> wide(ctx, container == 8 ? nullptr : new_plane(ctx, count, 2, false));
        unsigned char* out = container == 8 ? plane.get() : wide.get();
        unsigned char* out_end = out + count * (container / 8);
        const unsigned char* in = data;
        const RawSampleFormat from{uint8_t(b), b, 0, false}, to{uint8_t(b), container, 0, false};
        if (!copy_bit_data_1channel(&in, data + need, count, from, &out, out_end, to, false))
            ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        if (container == 8)
            threshold(plane.get(), count, 1, 1, plane.get(), 1, count);
        else
            threshold(reinterpret_cast<const uint16_t*>(wide.get()), count, 1, 1, plane.get(), 1, count);
    }
    take_plane(h, plane, rows, cols);
    return 0;
}

uint32_t internal_roi_add_shape(CodecHandle* h, int32_t shape, int64_t x, int64_t y, uint64_t width,
                                uint64_t height) {
    CodecContext* ctx = &h->context;
    ImageRecord* R = &h->roi_mask;
    if (!roi_mask_rows(R)) {
        const ImageRecord* in = &h->input;
        if (in->cols == 0 || in->rows == 0) return 0;  // nothing to draw on yet
        TrackedPtr<uint8_t> plane(ctx, new_plane(ctx, in->rows, in->cols, true));
        take_plane(h, plane, in->rows, in->cols);
    }
    if (shape != OV_J2K_ROI_RECTANGLE && shape != OV_J2K_ROI_ELLIPSE) return 0;

    // The shape's box and its part on the mask, in 128 bits so that no edge wraps.
    using Wide = __int128;
    const Wide bx0 = x, bx1 = Wide(x) + Wide(width), by0 = y, by1 = Wide(y) + Wide(height);
    auto clip = [](Wide v, uint64_t n) { return uint64_t(v < 0 ? 0 : v > Wide(n) ? Wide(n) : v); };
    const uint64_t x0 = clip(bx0, R->cols), x1 = clip(bx1, R->cols), y0 = clip(by0, R->rows), y1 = clip(by1, R->rows);
    if (x0 >= x1 || y0 >= y1) return 0;
    uint8_t** rows = roi_mask_rows(R);

    if (shape == OV_J2K_ROI_RECTANGLE) {
        for (uint64_t py = y0; py < y1; ++py) std::memset(rows[py] + x0, 1, x1 - x0);
        return 0;
    }
    // Inside when dx^2 / a^2 + dy^2 / b^2 < 1 around the box centre (floor of the mid-point).
    const Wide cx = (bx0 + bx1) >> 1, cy = (by0 + by1) >> 1;
    const double a = double(bx1 - cx), b = double(by1 - cy);
    for (uint64_t py = y0; py < y1; ++py) {
        const double dy = double(Wide(py) - cy);
        const double ty = dy * dy / (b * b);
        if (!(ty < 1.0)) continue;
        for (uint64_t px = x0; px < x1; ++px) {
            const double dx = double(Wide(px) - cx);
            if (dx * dx / (a * a) + ty < 1.0) rows[py][px] = 1;
        }
    }
    return 0;
}

extern "C" {

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_clear_roi(CodecHandle* h) {
    return guarded_call(h, [&](CodecContext*) {
        clear_mask(h);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_image(CodecHandle* h, const unsigned char* data, size_t length) {
    return guarded_call(h, [&](CodecContext*) { return internal_roi_from_image(h, data, length, 0); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_image_type(CodecHandle* h, const unsigned char* data,
                                                                 size_t length, int32_t type) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (type == 0) {
            clear_mask(h);
            return OV_J2K_ERR_UNKNOWN_TYPE;
        }
        return internal_roi_from_image(h, data, length, type);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_image_raw(CodecHandle* h, const unsigned char* data, uint64_t rows,
                                                                uint64_t cols, int32_t bits, int32_t) {
    return guarded_call(h, [&](CodecContext*) { return internal_roi_from_raw(h, data, UINT64_MAX, rows, cols, bits); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_file(CodecHandle* h, const char* path) {
    return guarded_call(h, [&](CodecContext*) {
        return with_file(h, path, [&](const unsigned char* bytes, uint64_t length) {
            return internal_roi_from_image(h, bytes, length, 0);
        });
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_from_file_raw(CodecHandle* h, const char* path, uint64_t rows,
                                                               uint64_t cols, int32_t bits, int32_t) {
    return guarded_call(h, [&](CodecContext*) {
        return with_file(h, path, [&](const unsigned char* bytes, uint64_t length) {
            return internal_roi_from_raw(h, bytes, length, rows, cols, bits);
        });
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_roi_add_shape(CodecHandle* h, int32_t shape, int64_t x, int64_t y,
                                                           uint64_t width, uint64_t height) {
    return guarded_call(h, [&](CodecContext*) { return internal_roi_add_shape(h, shape, x, y, width, height); });
}

}  // extern "C"
