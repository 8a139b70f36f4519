// The JP2, common-output and DICOM option setters of the interface, and the JP2 metadata
// lists they and the JP2 reader build.
#include "j2k_jp2_options.h"

#include <cmath>
#include <cstring>

#include "codec.h"
#include "my_utils.h"

namespace {

constexpr uint32_t kUuidBytes = 16;

bool is_codestream_type(int32_t t) {
    return t == OV_J2K_TYPE_J2K || t == OV_J2K_TYPE_JP2 || t == OV_J2K_TYPE_DICOM_J2K;
}

// A channel argument: -1 for every channel or one of the input's channels.
bool channel_argument_ok(const ImageRecord* S, int32_t channel) {
    return channel == -1 || (channel >= 0 && uint64_t(channel) < S->channels);
}

// The input's channel entries the common-output setters write, made zeroed when missing.
ImageChannel* input_channels(CodecContext* ctx, ImageRecord* S) {
    return S->channels ? ensure_channel_array(ctx, S, S->channels) : nullptr;
}

template <class F>
void for_channels(CodecContext* ctx, ImageRecord* S, int32_t channel, F&& f) {
    ImageChannel* ch = input_channels(ctx, S);
    if (!ch) return;
    if (channel >= 0) {
        f(ch[channel]);
        return;
    }
    for (uint64_t c = 0; c < S->channels; ++c) f(ch[c]);
}

// trunc(extent / target) in single precision, as an unsigned 32-bit value.
uint32_t size_ratio(uint64_t extent, int64_t target) {
    const float q = std::trunc(float(extent) / float(target));
    return q >= 4294967295.0f ? UINT32_MAX : uint32_t(q);
}

// The decoding resolution that brings a codestream input near a target size: the level whose
// reduction factor is the largest power of two not above the smaller of the two ratios. A
// side derived from the aspect ratio (negative) does not constrain it.
int32_t resolution_for_target(const CodecHandle* h, int64_t rows, int64_t cols) {
    const ImageRecord& S = h->input;
    const uint64_t* region = h->decoded.region;
    const uint64_t width = region[1] != OV_J2K_REGION_END ? region[1] - region[0] : S.cols;
    const uint64_t height = region[3] != OV_J2K_REGION_END ? region[3] - region[2] : S.rows;
    uint32_t q;
    if (cols > 0 && rows > 0) {
        const uint32_t qc = size_ratio(width, cols), qr = size_ratio(height, rows);
        q = log2ceil(qc) >= log2ceil(qr) ? qr : qc;
    } else {
        q = cols > 0 ? size_ratio(width, cols) : size_ratio(height, rows);
    }
    return log2ceil(q);
}

bool target_side_ok(int64_t v) { return v > 0 || v == -1 || v == -2; }

}  // namespace

void internal_add_jp2_metadata(CodecContext* ctx, Jp2Info* jp2, uint64_t kind, const unsigned char* data,
                               uint64_t length, const unsigned char* uuid, uint64_t uuid_length) {
    if (kind < OV_J2K_METADATA_IPR || kind > OV_J2K_METADATA_XML) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    const bool is_uuid = kind == OV_J2K_METADATA_UUID;
    if (is_uuid && (!uuid || uuid_length != kUuidBytes)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    const uint64_t stored = length + (is_uuid ? kUuidBytes : 0);
    // The box is written with a 32-bit length that counts its 8-byte header.
    if (length > UINT32_MAX || stored > UINT32_MAX - 8) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    if (jp2->metadata_count == UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);

    TrackedPtr<unsigned char> copy(ctx, static_cast<unsigned char*>(SafeMallocInternal(ctx, stored ? stored : 1)));
    unsigned char* p = copy.get();
    if (is_uuid) {
        std::memcpy(p, uuid, kUuidBytes);
        p += kUuidBytes;
    }
    if (length) std::memcpy(p, data, length);

    const size_t bytes = checked_mul(ctx, size_t(jp2->metadata_count) + 1, sizeof(MetadataBox));
    jp2->metadata = static_cast<MetadataBox*>(jp2->metadata ? SafeReallocInternal(ctx, jp2->metadata, bytes)
                                                            : SafeMallocInternal(ctx, bytes));
    MetadataBox& box = jp2->metadata[jp2->metadata_count++];
    box.kind = kind;
    box.length = uint32_t(stored);
    box.data = copy.release();
    if (kind == OV_J2K_METADATA_IPR) jp2->ipr = 1;
}

void internal_add_jp2_metadata_uuidinfo(CodecContext* ctx, Jp2Info* jp2, const unsigned char* uuids, uint32_t count,
                                        const char* url) {
    const uint64_t url_bytes = std::strlen(url) + 1;
    const uint64_t ulst = 10 + uint64_t(kUuidBytes) * count, url_box = 12 + url_bytes;
    if (count > 0xFFFF || ulst + url_box > UINT32_MAX - 8) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    TrackedPtr<unsigned char> content(ctx, static_cast<unsigned char*>(SafeMallocInternal(ctx, ulst + url_box)));
    unsigned char* p = content.get();
    write_integer_bigendian(uint32_t(ulst), p);
    std::memcpy(p + 4, "ulst", 4);
    write_word_bigendian(uint16_t(count), p + 8);
    if (count) std::memcpy(p + 10, uuids, size_t(kUuidBytes) * count);
    p += ulst;
    write_integer_bigendian(uint32_t(url_box), p);
    std::memcpy(p + 4, "url ", 4);
    write_integer_bigendian(0, p + 8);  // VERS and FLAG
    std::memcpy(p + 12, url, url_bytes);
    internal_add_jp2_metadata(ctx, jp2, OV_J2K_METADATA_UUID_INFO, content.get(), ulst + url_box, nullptr, 0);
}

extern "C" {

OV_J2K_API OvJ2kStatus ov_j2k_set_output_jp2_add_metadata_box(CodecHandle* h, int32_t kind, const unsigned char* data,
                                                              size_t length, const unsigned char* uuid,
                                                              size_t uuid_length) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!data || length == 0) return OV_J2K_ERR_INVALID_ARGUMENT;
        if (kind != OV_J2K_METADATA_IPR && kind != OV_J2K_METADATA_UUID && kind != OV_J2K_METADATA_UUID_INFO &&
            kind != OV_J2K_METADATA_XML)
            return OV_J2K_ERR_INVALID_ARGUMENT;
        if (kind == OV_J2K_METADATA_UUID && (!uuid || uuid_length != kUuidBytes)) return OV_J2K_ERR_INVALID_ARGUMENT;
        internal_add_jp2_metadata(ctx, &h->output.jp2, uint64_t(kind), data, length, uuid, uuid_length);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_jp2_add_UUIDInfo_box(CodecHandle* h, const unsigned char* uuid_list,
                                                              uint32_t uuid_count, const char* url,
                                                              size_t url_length) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!uuid_list || !url) return OV_J2K_ERR_INVALID_ARGUMENT;
        // The length must be the text's: look no further than one byte past it.
        if (url_length == SIZE_MAX || strnlen(url, url_length + 1) != url_length) return OV_J2K_ERR_INVALID_ARGUMENT;
        // The list's count is a 16-bit field of the box.
        if (uuid_count > 0xFFFF) return OV_J2K_ERR_INVALID_ARGUMENT;
        internal_add_jp2_metadata_uuidinfo(ctx, &h->output.jp2, uuid_list, uuid_count, url);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_enum_colorspace(CodecHandle* h, int32_t value) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (value != OV_J2K_ENUMCS_AUTO && value != OV_J2K_ENUMCS_SRGB && value != OV_J2K_ENUMCS_GREYSCALE &&
            value != OV_J2K_ENUMCS_SYCC)
            return OV_J2K_ERR_INVALID_ARGUMENT;
        h->output.jp2.enum_colorspace = value;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_jp2_restricted_ICCProfile(CodecHandle* h, const unsigned char* data,
                                                                   size_t length) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!data) return OV_J2K_ERR_NULL_ARGUMENT;
        if (length < 4) return OV_J2K_ERR_BAD_ICC;
        uint32_t size;
        read_integer_bigendian(&size, data);
        if (size > length) return OV_J2K_ERR_BAD_ICC;
        // The colour box carries the profile behind 3 bytes in a box of 32-bit length.
        if (length > UINT32_MAX - 11) return OV_J2K_ERR_BAD_ICC;
        auto* copy = static_cast<unsigned char*>(SafeMallocInternal(ctx, length));
        std::memcpy(copy, data, length);
        Jp2Info& j = h->output.jp2;
        tracked_release(ctx, j.icc_profile);
        j.icc_profile = copy;
        j.icc_length = length;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_jpg_options(CodecHandle* h, int32_t quality) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (quality < OV_J2K_JPEG_LOSSLESS || quality > 100) return OV_J2K_ERR_JPEG_QUALITY;
        h->output.jpeg_mode = OV_J2K_JPEG_QUALITY;
        h->output.jpeg_quality = uint64_t(int64_t(quality));
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_jpg_max_size(CodecHandle* h, int64_t bytes) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (bytes < 1) return OV_J2K_ERR_JPEG_MAX_SIZE;
        h->output.jpeg_mode = OV_J2K_JPEG_MAX_SIZE;
        h->output.jpeg_max_size = uint64_t(bytes);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_jpg_min_ratio(CodecHandle* h, int32_t ratio) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (ratio < 1) return OV_J2K_ERR_JPEG_MIN_RATIO;
        h->output.jpeg_mode = OV_J2K_JPEG_MIN_RATIO;
        h->output.jpeg_min_ratio = ratio;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_raw_endianness(CodecHandle* h, uint32_t endianness) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (endianness > OV_J2K_ENDIAN_BIG) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->output.raw_endianness = endianness;
        if (is_codestream_type(abs_type(&h->input))) h->decoded.raw_endianness = endianness;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_geometry_rotation(CodecHandle* h, int32_t degrees) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (degrees % 90 != 0) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->output.rotation = degrees;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_image_size(CodecHandle* h, int64_t rows, int64_t cols, int32_t method) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        // Checked before anything is derived from them: a zero or stray negative side has no
        // meaning, and at most one side can follow from the other's aspect ratio.
        if (!target_side_ok(rows) || !target_side_ok(cols) || (rows < 0 && cols < 0))
            return OV_J2K_ERR_INVALID_ARGUMENT;
        if (is_codestream_type(abs_type(&h->input))) {
            const int32_t level = resolution_for_target(h, rows, cols);
            if (level != 0 && ov_j2k_set_input_j2k_resolution_level(h, level, 0) != OV_J2K_OK)
                return OV_J2K_ERR_INVALID_ARGUMENT;
        }
        ImageRecord& D = h->decoded;
        D.target_rows = uint64_t(rows);
        D.target_cols = uint64_t(cols);
        D.resize_method = method;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_padding_value(CodecHandle* h, int32_t channel, int32_t value) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!channel_argument_ok(&h->input, channel)) return OV_J2K_ERR_INVALID_ARGUMENT;
        for_channels(ctx, &h->input, channel, [&](ImageChannel& ch) { ch.pad_value = value; });
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_padding_location(CodecHandle* h, int32_t horizontal, int32_t vertical) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (horizontal < 0 || horizontal > 2 || vertical < 0 || vertical > 4) return OV_J2K_ERR_INVALID_ARGUMENT;
        for_channels(ctx, &h->input, -1, [&](ImageChannel& ch) {
            ch.pad_horizontal = horizontal;
            ch.pad_vertical = vertical;
        });
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_bit_depth(CodecHandle* h, int32_t channel, int32_t bits) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        ImageRecord* S = &h->input;
        // Planes hold at most 16 bits a sample.
        if (bits < 1 || bits > 16) return OV_J2K_ERR_INVALID_ARGUMENT;
        if (!channel_argument_ok(S, channel)) return OV_J2K_ERR_INVALID_ARGUMENT;
        bool refused = false;
        for_channels(ctx, S, channel, [&](ImageChannel& ch) {
            refused = refused || (channel_signed(ch) && channel_depth(ch) < uint32_t(bits));
        });
        if (refused) return OV_J2K_ERR_INVALID_ARGUMENT;
        for_channels(ctx, S, channel, [&](ImageChannel& ch) { ch.target_depth = bits; });
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_bit_depth_scaling_parameters(CodecHandle* h, int32_t channel,
                                                                          int32_t mode, float width, float center) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (mode != 0) return OV_J2K_ERR_INVALID_ARGUMENT;
        if (!channel_argument_ok(&h->input, channel)) return OV_J2K_ERR_INVALID_ARGUMENT;
        for_channels(ctx, &h->input, channel, [&](ImageChannel& ch) {
            ch.depth_scale_width = width;
            ch.depth_scale_center = center;
        });
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_capture_dpi(CodecHandle* h, uint64_t x, uint64_t y) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        ResolutionInfo& r = h->input.resolution;
        r.unit = OV_J2K_RES_UNIT_INCH;
        r.x_numerator = x;
        r.x_denominator = 1;
        r.y_numerator = y;
        r.y_denominator = 1;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_style(CodecHandle* h, int32_t style) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (style < OV_J2K_DCM_STYLE_DEFAULT || style > OV_J2K_DCM_STYLE_ENDIAN_OPTION)
            return OV_J2K_ERR_INVALID_ARGUMENT;
        h->output.dicom_style = style;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_jpip_url(CodecHandle* h, const char* url) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!url || !*url) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->output.dicom_jpip_url = const_cast<char*>(url);  // the caller's text, as documented
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_copy_private_groups(CodecHandle* h, int32_t value) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        h->output.dicom_copy_private = value;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_reduce_extra_bit_depth(CodecHandle* h, int32_t value) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        h->decoded.dicom_reduce_extra_depth = value;
        h->output.dicom_reduce_extra_depth = value;
        return 0;
    });
}

}  // extern "C"
