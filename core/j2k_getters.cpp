// Inspection getters: what the current input holds, read from the input record without
// decoding; the progression scan and the tile-part list run on demand.
#include <algorithm>
#include <cstring>

#include "codec.h"
#include "j2k_decode.h"
#include "my_utils.h"
#include "pipeline_entries.h"

namespace {

bool no_input(const ImageRecord* S) { return S->type == 0; }

// Types whose data is (or carries) a JPEG 2000 codestream.
bool codestream_type(const ImageRecord* S) {
    const int32_t t = abs_type(S);
    return t == OV_J2K_TYPE_J2K || t == OV_J2K_TYPE_JP2 || t == OV_J2K_TYPE_DICOM_J2K;
}

// The codestream types this build can scan itself.
bool scannable(const ImageRecord* S) {
    const int32_t t = abs_type(S);
    return t == OV_J2K_TYPE_J2K || t == OV_J2K_TYPE_JP2;
}

bool jp2_type(const ImageRecord* S) { return abs_type(S) == OV_J2K_TYPE_JP2; }

// The first checks of most codestream getters: an input, and one that carries a codestream.
uint32_t codestream_input(const ImageRecord* S) {
    if (no_input(S)) return OV_J2K_ERR_NO_INPUT;
    return codestream_type(S) ? 0 : OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
}

template <class T>
void put(T* out, T value) {
    if (out) *out = value;
}

// Entries of a tracked array as allocated (the arrays carry no count of their own).
template <class T>
uint64_t tracked_entries(const T* array) {
    return array ? tracked_block_size(array) / sizeof(T) : 0;
}

// A caller's buffer must come with its size, and the size must hold `needed` (else the
// needed size is written back). No buffer: the library makes one, nothing to check.
template <class Buffer, class Size>
uint32_t check_room(Buffer* const* buffer, Size* size, uint64_t needed) {
    if (!buffer || !*buffer) return 0;
    if (!size) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (*size < needed) {
        *size = static_cast<Size>(needed);
        return OV_J2K_ERR_BUFFER_TOO_SMALL;
    }
    return 0;
}

enum class Allocator { kOutput, kTracked };

// Copies `n` bytes into the caller's buffer, or into a new one of n + `spare` bytes (the
// spare zeroed) made with the output allocator or as a tracked block.
template <class Buffer>
void deliver(CodecContext* ctx, Buffer** buffer, const unsigned char* bytes, uint64_t n, uint64_t spare,
             Allocator how) {
    if (!buffer) return;
    if (!*buffer) {
        const size_t size = std::max<size_t>(checked_add(ctx, n, spare), 1);
        void* block = how == Allocator::kTracked ? SafeMallocInternal(ctx, size) : bs_malloc(ctx, size);
        std::memset(static_cast<unsigned char*>(block) + n, 0, size - n);
        *buffer = static_cast<Buffer*>(block);
    }
    if (n) std::memcpy(*buffer, bytes, n);
}

// The index-th metadata box of a kind, counting from 0; 203 when there is none.
uint32_t find_box(const Jp2Info& j, int32_t kind, uint32_t index, const MetadataBox** box) {
    if (index >= j.metadata_count || !j.metadata) return OV_J2K_ERR_INVALID_ARGUMENT;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < j.metadata_count; ++i) {
        if (j.metadata[i].kind != static_cast<uint64_t>(static_cast<int64_t>(kind))) continue;
        if (seen++ == index) {
            *box = &j.metadata[i];
            return 0;
        }
    }
    return OV_J2K_ERR_INVALID_ARGUMENT;
}

uint32_t tile_part_info(CodecHandle* h, uint32_t index, uint64_t* sot_offset, uint64_t* length, uint32_t* tile) {
    ImageRecord* S = &h->input;
    if (index >= S->tile_part_count) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (!S->tile_parts) {
        if (!scannable(S)) return OV_J2K_ERR_INVALID_ARGUMENT;
        tile_parts_from_j2k(&h->context, S, h->flags);
    }
    if (index >= tracked_entries(S->tile_parts) || !S->tile_parts[index].listed) return OV_J2K_ERR_INVALID_ARGUMENT;
    const TilePartEntry& e = S->tile_parts[index];
    put(sot_offset, e.sot_offset);
    put(length, e.length);
    put(tile, static_cast<uint32_t>(e.tile));
    return 0;
}

// The progression scan, when the end offsets are not there yet.
void ensure_progression_scan(CodecHandle* h) {
    ImageRecord* S = &h->input;
    if (!S->progression_ends && scannable(S))
        image_info_from_j2k(&h->context, S, OV_J2K_PARSE_PROGRESSION_INFO, h->flags);
}

uint32_t channel_bpp(CodecHandle* h, uint32_t channel, int32_t* bpp) {
    const ImageRecord* S = &h->input;
    const ImageRecord* D = &h->decoded;
    if (!S->channel_info && !D->channel_info) return OV_J2K_ERR_NO_INPUT;
    if (channel >= S->channels) return OV_J2K_ERR_INVALID_ARGUMENT;
    const ImageRecord* r = S->channel_info ? S : D;
    // The count checked above is the input's: the decoded array may be shorter.
    if (channel >= r->channels || channel >= r->channel_capacity) return OV_J2K_ERR_INVALID_ARGUMENT;
    const ImageChannel& c = r->channel_info[channel];
    const int32_t depth = static_cast<int32_t>(channel_depth(c));
    put(bpp, channel_signed(c) ? -depth : depth);
    return 0;
}

// Tile geometry at the decoded record's resolution level; false when the tile is not in the grid.
bool get_input_j2k_selected_tile_geometry(const ImageRecord* S, const ImageRecord* D, uint64_t tile, uint64_t* width,
                                          uint64_t* height, uint64_t* x0, uint64_t* y0) {
    const uint64_t TW = S->tile_width, TH = S->tile_height;
    const uint64_t x_end = S->image_offset_x + S->cols, y_end = S->image_offset_y + S->rows;
    uint64_t across = 1, down = 1;
    if (TW && TH) {
        across = x_end > S->tile_offset_x ? ceil_div(x_end - S->tile_offset_x, TW) : 0;
        down = y_end > S->tile_offset_y ? ceil_div(y_end - S->tile_offset_y, TH) : 0;
    }
    const int32_t R = D->levels;
    const uint64_t s = (R > 1 && D->resolution_option == 0) ? uint64_t(1) << std::min(R - 1, 63) : 1;
    if (across == 0 || down == 0 || tile >= across * down) return false;
    const uint64_t col = tile % across, row = tile / across;
    uint64_t gx0 = S->image_offset_x, gx1 = x_end, gy0 = S->image_offset_y, gy1 = y_end;
    if (TW && TH) {
        gx0 = std::max(col * TW + S->tile_offset_x, S->image_offset_x);
        gx1 = std::min((col + 1) * TW + S->tile_offset_x, x_end);
        gy0 = std::max(row * TH + S->tile_offset_y, S->image_offset_y);
        gy1 = std::min((row + 1) * TH + S->tile_offset_y, y_end);
    }
    const uint64_t ax0 = ceil_div(gx0, s), ax1 = ceil_div(gx1, s), ay0 = ceil_div(gy0, s), ay1 = ceil_div(gy1, s);
    put(width, ax1 - ax0);
    put(height, ay1 - ay0);
    put(x0, ax0);
    put(y0, ay0);
    return true;
}

}  // namespace

extern "C" {

OV_J2K_API OvJ2kStatus ov_j2k_get_input_image_info(CodecHandle* h, uint64_t* cols, uint64_t* rows, int32_t* bits,
                                                   uint64_t* channels) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (no_input(&h->input)) return OV_J2K_ERR_NO_INPUT;
        const ImageRecord* r = h->input.data ? &h->input : &h->decoded;
        int32_t sum = 0;
        const uint64_t n = r->channel_info ? std::min(r->channels, r->channel_capacity) : 0;
        for (uint64_t c = 0; c < n; ++c) sum += static_cast<int32_t>(channel_depth(r->channel_info[c]));
        put(cols, r->cols);
        put(rows, r->rows);
        put(bits, sum);
        put(channels, r->channels);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_type(CodecHandle* h, int32_t* type) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!type) return OV_J2K_ERR_INVALID_ARGUMENT;
        *type = abs_type(&h->input);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_image_resolution(CodecHandle* h, uint64_t* unit, uint64_t* x_numerator,
                                                         uint64_t* x_denominator, uint64_t* y_numerator,
                                                         uint64_t* y_denominator) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        ImageRecord* S = &h->input;
        const int32_t t = abs_type(S);
        if (t != OV_J2K_TYPE_BMP && t != OV_J2K_TYPE_TIFF && t != OV_J2K_TYPE_JP2) return OV_J2K_ERR_NO_INPUT;
        if (t == OV_J2K_TYPE_TIFF) {
            // The resolution is read again from the TIFF header, by the TIFF reader.
            if (!S->data) return OV_J2K_ERR_NO_TIFF_DATA;
            const FormatEntry* f = format_entry(OV_J2K_TYPE_TIFF);
            if (!f || !f->record_info) return OV_J2K_ERR_NOT_IN_BUILD;
            f->record_info(ctx, S);
        }
        const ResolutionInfo& res = S->resolution;
        if (res.x_denominator == 0) return OV_J2K_ERR_NO_RESOLUTION;
        put(unit, res.unit);
        put(x_numerator, res.x_numerator);
        put(x_denominator, res.x_denominator);
        put(y_numerator, res.y_numerator);
        put(y_denominator, res.y_denominator);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_tilepart_count(CodecHandle* h, uint64_t* count) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (no_input(&h->input)) return OV_J2K_ERR_NO_INPUT;
        put(count, h->input.tile_part_count);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_tilepart_info(CodecHandle* h, uint32_t index, uint64_t* sot_offset,
                                                          uint64_t* length, uint32_t* tile) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (no_input(&h->input)) return OV_J2K_ERR_NO_INPUT;
        return tile_part_info(h, index, sot_offset, length, tile);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_image_tilepart_number(CodecHandle* h, uint64_t* count) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!codestream_type(&h->input)) return OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
        put(count, h->input.tile_part_count);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_image_tilepart_info(CodecHandle* h, uint32_t index, uint64_t* sot_offset,
                                                            uint64_t* length, uint32_t* tile) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!codestream_type(&h->input)) return OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
        return tile_part_info(h, index, sot_offset, length, tile);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_num_comments(CodecHandle* h, int32_t* count) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (uint32_t st = codestream_input(&h->input)) return st;
        if (!count) return OV_J2K_ERR_NULL_ARGUMENT;
        *count = h->input.comment_count;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_comments(CodecHandle* h, int32_t index, unsigned char** data,
                                                     size_t* length, uint32_t* registration, int32_t* tile) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        const ImageRecord* S = &h->input;
        if (uint32_t st = codestream_input(S)) return st;
        if (index < 0 || index >= S->comment_count || !S->comments) return OV_J2K_ERR_INVALID_ARGUMENT;
        const CommentRecord& c = S->comments[index];
        if (uint32_t st = check_room(data, length, c.length)) return st;
        deliver(ctx, data, c.data, c.length, 1, Allocator::kOutput);
        put(length, static_cast<size_t>(c.length));
        put(registration, c.registration);
        put(tile, c.placement < 0 ? -1 : static_cast<int32_t>(c.tile_index));
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_num_metadata_boxes(CodecHandle* h, int32_t kind, uint32_t* count) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        const ImageRecord* S = &h->input;
        if (no_input(S)) return OV_J2K_ERR_NO_INPUT;
        if (!jp2_type(S)) return OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
        if (!count) return OV_J2K_ERR_NULL_ARGUMENT;
        uint32_t n = 0;
        for (uint32_t i = 0; S->jp2.metadata && i < S->jp2.metadata_count; ++i)
            n += S->jp2.metadata[i].kind == static_cast<uint64_t>(static_cast<int64_t>(kind));
        *count = n;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_metadata_box(CodecHandle* h, int32_t kind, uint32_t index,
                                                         unsigned char** data, size_t* length, unsigned char** uuid,
                                                         size_t* uuid_length) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        const ImageRecord* S = &h->input;
        if (!jp2_type(S)) return OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
        const MetadataBox* box = nullptr;
        if (uint32_t st = find_box(S->jp2, kind, index, &box)) return st;
        const bool uuid_box = kind == OV_J2K_METADATA_UUID;
        // A UUID box holds its 16-byte UUID in front of the payload.
        if ((uuid_box && box->length < 16) || (box->length && !box->data)) return OV_J2K_ERR_BAD_ICC;
        const unsigned char* payload = uuid_box ? box->data + 16 : box->data;
        const uint64_t n = uuid_box ? box->length - 16u : box->length;
        if (uint32_t st = check_room(data, length, n)) return st;
        if (uuid_box)
            if (uint32_t st = check_room(uuid, uuid_length, 16)) return st;
        deliver(ctx, data, payload, n, 0, Allocator::kOutput);
        put(length, static_cast<size_t>(n));
        if (uuid_box) {
            deliver(ctx, uuid, box->data, 16, 0, Allocator::kOutput);
            put(uuid_length, size_t(16));
        }
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_enum_colorspace(CodecHandle* h, int32_t* colorspace) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        const Jp2Info& j = h->input.jp2;
        if (j.icc_profile && j.icc_length) return OV_J2K_ERR_ICC_COLORSPACE;
        if (!colorspace) return OV_J2K_ERR_NULL_ARGUMENT;
        *colorspace = j.enum_colorspace;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_restricted_ICCProfile(CodecHandle* h, unsigned char** data,
                                                                  size_t* length) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        const ImageRecord* S = &h->input;
        if (!jp2_type(S)) return OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
        const Jp2Info& j = S->jp2;
        if (!j.icc_profile || j.icc_length == 0) return OV_J2K_ERR_NO_ICC;
        if (uint32_t st = check_room(data, length, j.icc_length)) return st;
        deliver(ctx, data, j.icc_profile, j.icc_length, 1, Allocator::kTracked);
        put(length, static_cast<size_t>(j.icc_length));
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_jp2_UUIDInfo_box(CodecHandle* h, uint32_t index, unsigned char** uuid_list,
                                                         uint32_t* uuid_count, char** url, size_t* url_length) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        const ImageRecord* S = &h->input;
        if (!jp2_type(S)) return OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
        const MetadataBox* box = nullptr;
        if (uint32_t st = find_box(S->jp2, OV_J2K_METADATA_UUID_INFO, index, &box)) return st;
        // A "ulst" box (8-byte header, 16-bit count, the UUIDs) and a "url " box (8-byte
        // header, version and flags, the text): every length read must stay inside the box.
        const unsigned char* b = box->data;
        const uint64_t size = box->length;
        if (!b || size < 10) return OV_J2K_ERR_BAD_ICC;
        uint16_t nu;
        read_word_bigendian(&nu, b + 8);
        const uint64_t list_bytes = uint64_t(16) * nu;
        const uint64_t url_box = 10 + list_bytes;
        if (url_box + 4 > size) return OV_J2K_ERR_BAD_ICC;
        uint32_t lbox;
        read_integer_bigendian(&lbox, b + url_box);
        if (lbox < 12 || url_box + lbox > size) return OV_J2K_ERR_BAD_ICC;
        const uint64_t text = lbox - 12u;
        if (uint32_t st = check_room(uuid_list, uuid_count, nu)) return st;
        deliver(ctx, uuid_list, b + 10, list_bytes, 0, Allocator::kOutput);
        put(uuid_count, static_cast<uint32_t>(nu));
        if (uint32_t st = check_room(url, url_length, text)) return st;
        deliver(ctx, url, b + url_box + 12, text, 1, Allocator::kOutput);
        put(url_length, static_cast<size_t>(text));
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_progression_info(CodecHandle* h, int32_t* progression, int32_t* steps,
                                                             int32_t* resolutions, int32_t* layers,
                                                             uint64_t* channels, int32_t* constant,
                                                             int32_t* step_value) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        const ImageRecord* S = &h->input;
        if (uint32_t st = codestream_input(S)) return st;
        if (step_value && S->decode_kind != OV_J2K_DECODE_JPIP_CACHE) ensure_progression_scan(h);
        put(progression, S->progression);
        put(steps, S->progression_level);
        put(resolutions, S->levels + 1);
        put(layers, S->layers);
        put(channels, S->channels);
        put(constant, 1);
        put(step_value, S->progression_step_value);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_progression_byte_count(CodecHandle* h, int32_t step, uint64_t* count) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        const ImageRecord* S = &h->input;
        if (uint32_t st = codestream_input(S)) return st;
        if (!count) return OV_J2K_ERR_NULL_ARGUMENT;
        ensure_progression_scan(h);
        if (!S->progression_ends) return OV_J2K_ERR_NULL_ARGUMENT;
        const int32_t total = S->progression_level;
        if (step < 1 || step > total) return OV_J2K_ERR_INVALID_ARGUMENT;
        if (S->progression_step_value == 1 && step == 1) {
            *count = S->length;
            return 0;
        }
        // The end offsets are those of the last tile scanned: read only inside them.
        const uint64_t entry = static_cast<uint64_t>(total - step);
        if (entry >= tracked_entries(S->progression_ends) || S->progression_ends[entry] == 0)
            return OV_J2K_ERR_NOT_FOUND;
        *count = S->progression_ends[entry] + 1;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_tile_info(CodecHandle* h, uint64_t* tile_offset_x,
                                                      uint64_t* tile_offset_y, uint64_t* tile_width,
                                                      uint64_t* tile_height, uint64_t* image_offset_x,
                                                      uint64_t* image_offset_y) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        const ImageRecord* S = &h->input;
        if (uint32_t st = codestream_input(S)) return st;
        put(tile_offset_x, S->tile_offset_x);
        put(tile_offset_y, S->tile_offset_y);
        put(tile_width, S->tile_width);
        put(tile_height, S->tile_height);
        put(image_offset_x, S->image_offset_x);
        put(image_offset_y, S->image_offset_y);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_selected_tile_geometry(CodecHandle* h, uint32_t tile, uint64_t* width,
                                                                   uint64_t* height, uint64_t* x0, uint64_t* y0) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!codestream_type(&h->input)) return OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
        if (!get_input_j2k_selected_tile_geometry(&h->input, &h->decoded, tile, width, height, x0, y0))
            return OV_J2K_ERR_INVALID_ARGUMENT;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_bytes_read(CodecHandle* h, uint64_t* count) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!count) return OV_J2K_ERR_NULL_ARGUMENT;
        *count = h->decoded.bytes_read;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_capabilities_info(CodecHandle* h, uint32_t* capabilities) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (uint32_t st = codestream_input(&h->input)) return st;
        put(capabilities, h->input.capabilities);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_mct_num_collections(CodecHandle* h, int32_t, uint32_t* count) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (uint32_t st = codestream_input(&h->input)) return st;
        put(count, h->input.mct_collections);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_component_registration(CodecHandle* h, uint32_t component,
                                                                   uint16_t* xcrg, uint16_t* ycrg) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        const ImageRecord* S = &h->input;
        const uint32_t c = component & 0xFFFF;
        if (c >= S->channels) return OV_J2K_ERR_INVALID_ARGUMENT;
        // One pair per codestream component; channels of a JP2 palette may outnumber them.
        const bool known = uint64_t(2) * c + 1 < tracked_entries(S->registration);
        put(xcrg, known ? S->registration[2 * c] : uint16_t(0));
        put(ycrg, known ? S->registration[2 * c + 1] : uint16_t(0));
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_channel_bpp(CodecHandle* h, uint32_t channel, int32_t* bpp) {
    return guarded_call(h, [&](CodecContext*) { return channel_bpp(h, channel, bpp); });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_channel_bpp(CodecHandle* h, uint32_t channel, int32_t* bpp) {
    return guarded_call(h, [&](CodecContext*) { return channel_bpp(h, channel, bpp); });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_channel_subsampling(CodecHandle* h, uint32_t channel,
                                                                uint64_t* vertical, uint64_t* horizontal) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        const ImageRecord* S = &h->input;
        if (!S->channel_info) return OV_J2K_ERR_NO_INPUT;
        if (channel >= S->channels || channel >= S->channel_capacity) return OV_J2K_ERR_INVALID_ARGUMENT;
        if (!codestream_type(S)) return OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
        put(vertical, S->channel_info[channel].y_subsampling);
        put(horizontal, S->channel_info[channel].x_subsampling);
        return 0;
    });
}

}  // extern "C"
