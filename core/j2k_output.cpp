// The output pipeline (decode dispatch, upsampling, encode dispatch, hand-over) and the
// output entry points of the interface.
#include <sys/stat.h>

#include <cstring>

#include "file_sink.h"
#include "img_util.h"
#include "my_utils.h"
#include "j2k_decode.h"
#include "jp2_color.h"
#include "pipeline_entries.h"
#include "raw_pipeline.h"

namespace {

constexpr int32_t kOutputTypes[] = {
    OV_J2K_TYPE_RAW,       OV_J2K_TYPE_TIFF,  OV_J2K_TYPE_PNM,       OV_J2K_TYPE_DICOM,          OV_J2K_TYPE_BMP,
    OV_J2K_TYPE_TGA,       OV_J2K_TYPE_JPEG,  OV_J2K_TYPE_J2K,       OV_J2K_TYPE_JP2,            OV_J2K_TYPE_RAW_INTERLEAVED,
    OV_J2K_TYPE_DICOM_J2K, OV_J2K_TYPE_PGX,   OV_J2K_TYPE_DICOM_JPEG, OV_J2K_TYPE_PDF,           OV_J2K_TYPE_DICOM_JPIP,
    OV_J2K_TYPE_DIB,       OV_J2K_TYPE_PNG};

bool is_file_type(int32_t type) {
    constexpr int32_t kFileTypes[] = {OV_J2K_TYPE_TIFF,  OV_J2K_TYPE_DICOM,          OV_J2K_TYPE_DICOM_J2K,
                                      OV_J2K_TYPE_DICOM_JPEG, OV_J2K_TYPE_BMP,       OV_J2K_TYPE_TGA,
                                      OV_J2K_TYPE_TGA_COLORMAPPED, OV_J2K_TYPE_JPEG, OV_J2K_TYPE_PNG,
                                      OV_J2K_TYPE_PNM,   OV_J2K_TYPE_PGX};
    for (int32_t t : kFileTypes)
        if (t == type) return true;
    return false;
}

bool is_jpeg2000(int32_t type) { return type == OV_J2K_TYPE_J2K || type == OV_J2K_TYPE_JP2; }

int32_t output_type(const CodecHandle* h) { return h->output.type < 0 ? -h->output.type : h->output.type; }

bool source_has_planes(const ImageRecord* S) {
    if (!S->channel_info) return false;
    for (uint64_t c = 0; c < S->channels; ++c)
        if (S->channel_info[c].plane) return true;
    return false;
}

// Releases a library buffer left in the output record; the caller's buffer is only let go.
void drop_output_data(CodecContext* ctx, ImageRecord* O, const unsigned char* caller_buffer) {
    if (O->data && O->data != caller_buffer) bs_free(ctx, O->data);
    O->data = nullptr;
    O->length = 0;
}

// A new retrieval starts without the previous output; a direct file output keeps its name.
void release_output_image(CodecHandle* h) {
    CodecContext* ctx = &h->context;
    ImageRecord* O = &h->output;
    drop_output_data(ctx, O, nullptr);
    char* keep = nullptr;
    if (h->flags & OV_J2K_FLAG_OUTPUT_DIRECT) {
        keep = O->name;
        O->name = nullptr;
    }
    internal_free_image(ctx, O);
    O->name = keep;
    // Only the rewrite of this very retrieval may skip the encode step.
    O->produced = 0;
}

bool is_rewrite(const CodecHandle* h) {
#ifdef OVJ2K_WITH_ENCODER
    int32_t out = output_type(h);
    return is_jpeg2000(abs_type(&h->input)) &&
           (out == OV_J2K_TYPE_J2K || out == OV_J2K_TYPE_JP2 || out == OV_J2K_TYPE_PDF) && !h->output.layer_targets;
#else
    (void)h;
    return false;
#endif
}

uint32_t check_output_geometry(const CodecHandle* h) {
    const ImageRecord& S = h->input;
    const ImageRecord& O = h->output;
    if (!(O.image_offset_x < S.cols && O.image_offset_y < S.rows)) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (!(O.tile_offset_x <= O.image_offset_x && O.tile_offset_y <= O.image_offset_y))
        return OV_J2K_ERR_INVALID_ARGUMENT;
    uint64_t tw = O.tile_width ? O.tile_width : S.cols;
    uint64_t th = O.tile_height ? O.tile_height : S.rows;
    // tile offset + tile size > image offset, without the sum overflowing
    if (!(tw > O.image_offset_x - O.tile_offset_x && th > O.image_offset_y - O.tile_offset_y))
        return OV_J2K_ERR_INVALID_ARGUMENT;
    return 0;
}

// Image adjustments (inversion, bit depth, resize, rotation) join the pipeline here.
// Until they exist, an image that needs one is refused rather than written unadjusted.
void image_adjustments(CodecHandle* h, ImageRecord* R, int32_t out) {
    CodecContext* ctx = &h->context;
    const ImageRecord* S = &h->input;
    if (S->invert == OV_J2K_INVERT_ON && out != OV_J2K_TYPE_DICOM && out != OV_J2K_TYPE_DICOM_J2K &&
        out != OV_J2K_TYPE_DICOM_JPEG)
        stage_not_built(ctx);
    if (S->channel_info) {
        for (uint64_t c = 0; c < S->channel_capacity; ++c) {
            const ImageChannel& ch = S->channel_info[c];
            if (ch.target_depth <= 0) continue;
            bool window = ch.depth_scale_width != 0 && ch.depth_scale_center != 0;
            if (ch.target_depth != ch.precision || window) stage_not_built(ctx);
        }
    }
    const ImageRecord* D = &h->decoded;
    if (D->target_rows && D->target_cols) {
        auto r = static_cast<int64_t>(D->target_rows), c = static_cast<int64_t>(D->target_cols);
        if (r < 0 || c < 0 || uint64_t(r) < R->rows || uint64_t(c) < R->cols) stage_not_built(ctx);
    }
    if (h->output.rotation % 360 != 0) stage_not_built(ctx);
}

// Pointers into the caller's memory leave the records when a retrieval fails, so that
// no later reset releases them; a library buffer made for this retrieval goes too.
struct CallerMemoryGuard {
    CodecHandle* h;
    unsigned char* buffer;
    uint64_t capacity;
    void on_failure() {
        if (buffer) {
            detach_caller_memory(&h->output, buffer, capacity);
            detach_caller_memory(&h->decoded, buffer, capacity);
        }
        try {
            drop_output_data(&h->context, &h->output, buffer);
        } catch (...) {
        }
    }
};

template <class F>
auto guarded_retrieval(CallerMemoryGuard guard, F&& body) {
    try {
        return body();
    } catch (...) {
        guard.on_failure();
        throw;
    }
}


// Pixels of n byte-aligned samples of BW bytes each (swapped for Big), put together in
// as much room as the sink has at a time. One channel is a plane of swapped samples.
template <uint32_t BW, bool Big>
void put_interleaved(FileSink* sink, const ImageChannel* ch, uint64_t n, uint64_t count) {
    const size_t pixel = size_t(n) * BW;
    for (uint64_t i = 0; i < count;) {
        size_t avail;
        unsigned char* p = sink->room(pixel, &avail);
        uint64_t m = count - i < avail / pixel ? count - i : avail / pixel;
        for (uint64_t k = 0; k < m; ++k, ++i) {
            for (uint64_t c = 0; c < n; ++c) {
                const unsigned char* s = static_cast<const unsigned char*>(ch[c].plane) + BW * i;
                if constexpr (BW == 1) {
                    *p++ = s[0];
                } else if constexpr (Big) {
                    *p++ = s[1];
                    *p++ = s[0];
                } else {
                    *p++ = s[0];
                    *p++ = s[1];
                }
            }
        }
        sink->commit(size_t(m * pixel));
    }
}

// Byte-aligned raw output from D's planes straight into the file. False leaves the
// output to the writer in memory, for layouts not streamed here.
bool stream_raw(CodecContext* ctx, ImageRecord* D, ImageRecord* O, bool interleaved, FileSink* sink) {
    const ImageChannel* ch = D->channel_info;
    if (!ch || D->channels == 0) return false;  // the writer reports it
    interleaved = interleaved && D->channels > 1;
    if (interleaved) {
        uint64_t n = D->channels;
        for (uint64_t c = 1; c < n; ++c)
            if (channel_bytes(ch[c]) != channel_bytes(ch[0])) return false;
        if (n * channel_bytes(ch[0]) > 64) return false;
    }
    // A buffer of no capacity makes the raw writer check the image and describe the output
    // in O, writing nothing; the size it needs comes back in O's length.
    {
        unsigned char probe = 0;
        struct ClearProbe {
            ImageRecord* O;
            ~ClearProbe() { O->data = nullptr; }
        } clear{O};
        O->data = &probe;
        O->length = 0;
        if (interleaved)
            internal_encode_raw_interleaved(ctx, D, O, 0, false);
        else
            internal_encode_raw_noninterleaved(ctx, D, O, 0, false);
    }
    const uint64_t total = O->length;
    const bool big = O->raw_endianness == OV_J2K_ENDIAN_BIG;
    sink->begin(total);
    if (interleaved) {
        uint64_t count = O->rows * O->cols;  // checked by the writer
        if (channel_bytes(ch[0]) == 1)
            put_interleaved<1, false>(sink, ch, D->channels, count);
        else if (big)
            put_interleaved<2, true>(sink, ch, D->channels, count);
        else
            put_interleaved<2, false>(sink, ch, D->channels, count);
    } else {
        // The channels the writer picked: a range selects from a record holding them all.
        uint64_t first = 0;
        if (D->first_channel >= 0 && D->channels >= D->end_channel) first = uint64_t(D->first_channel);
        for (uint64_t i = 0; i < O->channels; ++i) {
            const ImageChannel& dc = ch[first + i];
            uint64_t count = 0;
            channel_sample_count(D->rows, D->cols, dc, &count);
            if (channel_bytes(dc) == 2 && big)
                put_interleaved<2, true>(sink, &dc, 1, count);
            else
                sink->bytes(dc.plane, count * channel_bytes(dc));
        }
    }
    if (sink->size() != total) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    sink->end();
    return true;
}

// Raw retrievals start from the default output options; only the raw byte order stays.
// The rotation, which the record reset leaves alone, goes as well.
void reset_output_keeping_byte_order(CodecHandle* h) {
    uint64_t order = h->output.raw_endianness;
    reset_output_records(h);
    h->output.raw_endianness = order;
    h->output.rotation = 0;
}

// Bits reported for raw output: the channels' depths, negative when samples are signed.
int32_t reported_bits(const ImageRecord* r) {
    int64_t sum = 0;
    bool any_signed = false;
    for (uint64_t c = 0; r->channel_info && c < r->channels; ++c) {
        sum += channel_depth(r->channel_info[c]);
        any_signed = any_signed || channel_signed(r->channel_info[c]);
    }
    if (sum > INT32_MAX) sum = INT32_MAX;
    return static_cast<int32_t>(any_signed ? -sum : sum);
}

// A whole output already in memory, through the same sink the writers stream into; unless a
// writer already wrote the file itself.
void write_file(FileSink& sink, const unsigned char* data, uint64_t length) {
    if (sink.begun()) return;
    sink.begin(length);
    if (length) sink.bytes(data, length);
    sink.end();
}

// A buffer handed out by a retrieval inside this library, released when the scope ends.
struct OutputBuffer {
    CodecContext* ctx;
    unsigned char* data = nullptr;
    ~OutputBuffer() {
        if (data) {
            try {
                bs_free(ctx, data);
            } catch (...) {
            }
        }
    }
};

struct DirectFlagScope {
    CodecHandle* h;
    ~DirectFlagScope() { h->flags &= ~uint64_t(OV_J2K_FLAG_OUTPUT_DIRECT); }
};

uint32_t get_output_image(CodecHandle* h, unsigned char** B, uint64_t* L, FileSink* sink);
uint32_t encode_image(CodecHandle* h, int32_t arithmetic, int32_t bits, FileSink* sink);
uint32_t encode_jp2(CodecHandle* h, int32_t arithmetic, bool rewrite = false);
uint32_t rewrite_image(CodecHandle* h);

// Writing onto the file a mapped input is read from would cut the mapping from under it.
bool overwrites_mapped_input(const CodecHandle* h, const char* path) {
    struct stat in, out;
    return path && h->input.mapping.fd >= 0 && fstat(h->input.mapping.fd, &in) == 0 && stat(path, &out) == 0 &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Output to a named file. The PNM, PGX and raw writers write it from the decoded planes
// through a bounded buffer; other types go through a library buffer, unless the encoder
// or the decoder writes the file itself.
uint32_t file_output(CodecHandle* h, const char* path) {
    CodecContext* ctx = &h->context;
    if (uint32_t st = check_output_geometry(h)) return st;
    internal_validate_output_type(h, h->output.type);
    if (!path) return OV_J2K_ERR_NULL_ARGUMENT;
    if (overwrites_mapped_input(h, path)) return OV_J2K_ERR_OUTPUT_FILE;
    char* name = tracked_strdup(ctx, path);
    tracked_release(ctx, h->output.name);
    h->output.name = name;

    int32_t out = output_type(h);
    // Straight-to-file output is the encoder's (J2K). The codestream decoder does not write
    // TIFF, PGX or BMP files itself, so those go through the writer and the file below.
    bool direct = !is_rewrite(h) && out == OV_J2K_TYPE_J2K;
    DirectFlagScope scope{h};
    if (direct)
        h->flags |= OV_J2K_FLAG_OUTPUT_DIRECT;
    else
        h->flags &= ~uint64_t(OV_J2K_FLAG_OUTPUT_DIRECT);

    FileSink sink{ctx, path};
    OutputBuffer buf{ctx};
    uint64_t length = 0;
    if (uint32_t st = get_output_image(h, &buf.data, &length, &sink)) return st;
    if (direct && !h->output.produced) return 0;  // the encoder or the decoder wrote the file
    write_file(sink, buf.data, length);
    return 0;
}

// Puts every channel's plane at the sum of the earlier channels' sizes in the caller's
// buffer `buf`, the raw planar layout. The decoder writes them there itself only when its
// planes are that layout; planes it kept (subsampled ones, upsampled since) are copied, and
// planes inside `buf` at another place are copied out first so that no copy overwrites them.
void lay_out_planes(CodecContext* ctx, ImageRecord* D, unsigned char* buf, uint64_t capacity) {
    const uint64_t n = D->channel_info ? D->channels : 0;
    auto inside = [&](const void* p) {
        auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(buf);
        return a >= b && a - b < capacity;
    };
    TrackedPtr<uint64_t> offset(ctx, tracked_new_array<uint64_t>(ctx, n + 1));
    for (uint64_t c = 0; c < n; ++c) {
        uint64_t count;
        if (!channel_sample_count(D->rows, D->cols, D->channel_info[c], &count)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        offset[c + 1] = checked_add(ctx, offset[c], checked_mul(ctx, count, channel_bytes(D->channel_info[c])));
    }
    if (offset[n] > capacity) return;
    for (uint64_t c = 0; c < n; ++c) {
        ImageChannel& ch = D->channel_info[c];
        const size_t size = size_t(offset[c + 1] - offset[c]);
        if (ch.plane && ch.plane != buf + offset[c] && inside(ch.plane)) {
            void* copy = SafeMallocInternal(ctx, size ? size : 1);
            std::memcpy(copy, ch.plane, size);
            ch.plane = copy;
        }
    }
    for (uint64_t c = 0; c < n; ++c) {
        ImageChannel& ch = D->channel_info[c];
        if (!ch.plane || ch.plane == buf + offset[c]) continue;
        std::memcpy(buf + offset[c], ch.plane, size_t(offset[c + 1] - offset[c]));
        SafeFreeInternal(ctx, ch.plane);
        ch.plane = buf + offset[c];
    }
}

// The input's colour handling a decode for output `out` applies. A JP2 output carries the
// input's profile (encode_jp2), so its samples stay as coded: converted, the profile would
// apply twice. Palettes are still expanded, since no palette box is written. The view shares
// the input's tables.
Jp2Info colour_for_output(const Jp2Info& in, int32_t out) {
    Jp2Info j = in;
    if (out == OV_J2K_TYPE_JP2 && in.icc_profile) {
        j.icc_table = nullptr;
        j.icc_matrix = nullptr;
        if (!j.palette_from_pclr) {
            j.palette = nullptr;
            j.palette_columns = 0;
        }
    }
    return j;
}

// A JP2 input: its codestream decoded, then the colour handling its boxes ask for. The palette's
// channels all come from component 0, which is decoded whatever channel range is selected; the
// range then picks among the palette's channels.
uint32_t decode_jp2(CodecHandle* h, int32_t arithmetic, uint64_t flags, ImageRecord* S, ImageRecord* D,
                    ImageRecord* O) {
    CodecContext* ctx = &h->context;
    const int32_t out = O ? abs_type(O) : 0;
    const Jp2Info colour = colour_for_output(S->jp2, out);
    const int64_t first = D->first_channel;
    struct RangeScope {
        ImageRecord* D;
        int64_t first;
        ~RangeScope() { D->first_channel = first; }
    } scope{D, first};
    if (jp2_palette_applies(colour, D)) D->first_channel = -1;
    const uint32_t result = internal_decode_j2k(ctx, arithmetic, flags, h->threads, S, D, O, nullptr, 0);
    D->first_channel = first;
    if (out != OV_J2K_TYPE_INTERNAL_RAW) jp2_apply_output_colour(ctx, colour, D, out);
    return result;
}

// A JP2 file being built, released unless handed on.
struct Jp2Stream {
    CodecContext* ctx;
    ByteStream s{};
    ~Jp2Stream() {
        if (s.data) bs_free(ctx, s.data);
    }
};

}  // namespace

[[noreturn]] void stage_not_built(CodecContext* ctx) { ErrorExit(ctx, OV_J2K_ERR_NOT_IN_BUILD); }

void internal_wrap_jp2(CodecHandle* h, unsigned char* caller, uint64_t capacity) {
    CodecContext* ctx = &h->context;
    ImageRecord* S = &h->input;
    ImageRecord* O = &h->output;
    auto write = pipeline_entries().jp2_write_codestream;
    if (!write) stage_not_built(ctx);
    if (!O->jp2.icc_profile && S->jp2.icc_profile && S->jp2.icc_length) {
        auto* copy = static_cast<unsigned char*>(SafeMallocInternal(ctx, S->jp2.icc_length));
        std::memcpy(copy, S->jp2.icc_profile, S->jp2.icc_length);
        O->jp2.icc_profile = copy;
        O->jp2.icc_length = S->jp2.icc_length;
    }
    Jp2Stream file{ctx};
    bytestream_init(ctx, &file.s);
    write(&file.s, O, S);
    bytestream_end(&file.s);
    const uint64_t length = bytestream_length(&file.s);
    tracked_release(ctx, O->data);  // the codestream
    if (caller) {
        // Too small a buffer receives nothing; the length tells the size needed.
        if (length <= capacity) std::memcpy(caller, file.s.data, length);
        O->data = caller;
    } else {
        O->data = file.s.data;
        file.s.data = nullptr;
    }
    O->length = length;
}

void detach_caller_memory(ImageRecord* r, const void* base, uint64_t size) {
    auto inside = [&](const void* p) {
        auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
        return p && a >= b && a - b < (size ? size : 1);
    };
    if (inside(r->data)) {
        r->data = nullptr;
        r->length = 0;
    }
    if (r->channel_info)
        for (uint64_t c = 0; c < r->channel_capacity; ++c)
            if (inside(r->channel_info[c].plane)) r->channel_info[c].plane = nullptr;
}

void write_j2ktile_tofile(CodecContext* ctx, CodingParams*, ByteStream* stream, int append, ImageRecord* O) {
    uint64_t n = bytestream_length(stream);
    FILE* f = O->name ? std::fopen(O->name, append ? "ab" : "wb") : nullptr;
    bool ok = f != nullptr;
    if (f) {
        ok = n == 0 || std::fwrite(stream->data, 1, n, f) == n;
        ok = (std::fclose(f) == 0) && ok;
    }
    bytestream_free_output_buffer(ctx, stream);
    bytestream_init(ctx, stream);
    if (!ok) ErrorExit(ctx, OV_J2K_ERR_FILE_WRITE);
}

char* tracked_strdup(CodecContext* ctx, const char* s) {
    size_t n = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(SafeMallocInternal(ctx, n));
    std::memcpy(copy, s, n);
    return copy;
}

void internal_validate_output_type(CodecHandle* h, int32_t type) {
    for (int32_t t : kOutputTypes)
        if (t == type) return;
    ErrorExit(&h->context, OV_J2K_ERR_INVALID_ARGUMENT);
}

uint32_t internal_decode_image(CodecHandle* h, int32_t arithmetic, uint64_t flags, ImageRecord* S, ImageRecord* D,
                               ImageRecord* O, unsigned char* direct_buffer, uint64_t direct_capacity) {
    CodecContext* ctx = &h->context;
    if (arithmetic == OV_J2K_ARITH_DEFAULT) arithmetic = OV_J2K_ARITH_FLOAT;
    uint32_t result = 0;
    int32_t type = abs_type(S);
    if (!S->data && type != OV_J2K_TYPE_RAW_REGIONS) {
        // Raw channels, or an image already decoded when it was set. Planes the input still
        // holds are copied afresh (a channel may have been replaced since); without them the
        // decoded image itself is the only copy and is reused.
        if (source_has_planes(S) || !(D->channel_info && D->channels == S->channels && S->channels))
            raw_copy_source_planes(ctx, S, D);
    } else if ((flags & OV_J2K_FLAG_INPUT_MAPPED) && !is_jpeg2000(type) && O && is_jpeg2000(abs_type(O))) {
        // The encoder reads the samples from the mapped file itself.
        fresh_channel_array(ctx, D, S->channels);
        D->rows = S->rows;
        D->cols = S->cols;
        for (uint64_t c = 0; c < S->channels; ++c) {
            D->channel_info[c].precision = S->channel_info[c].precision;
            D->channel_info[c].x_subsampling = S->channel_info[c].x_subsampling;
            D->channel_info[c].y_subsampling = S->channel_info[c].y_subsampling;
        }
    } else {
        switch (type) {
            case OV_J2K_TYPE_RAW:
                raw_decode_planar(ctx, S, D);
                break;
            case OV_J2K_TYPE_RAW_INTERLEAVED:
                raw_decode_interleaved(ctx, S, D);
                break;
            case OV_J2K_TYPE_RAW_CHANNELS:
                raw_decode_channel_blocks(ctx, S, D);
                break;
            case OV_J2K_TYPE_RAW_REGIONS:
                // The regions stay with the input for the encoder.
                fresh_channel_array(ctx, D, S->channels);
                D->rows = S->rows;
                D->cols = S->cols;
                for (uint64_t c = 0; c < S->channels; ++c) {
                    D->channel_info[c].precision = S->channel_info[c].precision;
                    D->channel_info[c].x_subsampling = S->channel_info[c].x_subsampling;
                    D->channel_info[c].y_subsampling = S->channel_info[c].y_subsampling;
                }
                break;
            case OV_J2K_TYPE_J2K:
                result = internal_decode_j2k(ctx, arithmetic, flags, h->threads, S, D, O, direct_buffer,
                                             direct_capacity);
                break;
            case OV_J2K_TYPE_JP2:
                result = decode_jp2(h, arithmetic, flags, S, D, O);
                break;
            default: {
                const FormatEntry* f = format_entry(type);
                if (f && f->load)
                    f->load(ctx, S, D);
                else if (is_file_type(type))
                    stage_not_built(ctx);  // a reader this build lacks
                break;
            }
        }
    }
    D->raw_endianness = OV_J2K_ENDIAN_DEFAULT;
    return result;
}

uint32_t internal_encode_image(CodecHandle* h, int32_t arithmetic, int32_t bits) {
    return encode_image(h, arithmetic, bits, nullptr);
}

namespace {

// JP2 output: the codestream made (or, with `rewrite`, rewritten) in tracked memory, then
// wrapped in the file's boxes. A caller's buffer takes the file when it fits (else the size
// needed is left in the length); an output function receives the whole file, since the
// boxes come first.
uint32_t encode_jp2(CodecHandle* h, int32_t arithmetic, bool rewrite) {
    CodecContext* ctx = &h->context;
    ImageRecord* S = &h->input;
    ImageRecord* D = &h->decoded;
    ImageRecord* O = &h->output;
    const PipelineEntries& e = pipeline_entries();
    if (!(rewrite ? e.rewrite_j2k != nullptr : e.encode_j2k != nullptr) || !e.jp2_write_codestream)
        stage_not_built(ctx);
    // A layer per call gives pieces of a codestream, which no box can hold yet.
    if (O->streaming) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    unsigned char* caller = O->data;
    const uint64_t capacity = caller ? O->length : 0;
    O->data = nullptr;
    O->length = 0;
    struct SetAside {
        CodecContext* ctx;
        ImageRecord* O;
        OvJ2kMallocFunc alloc;
        OvJ2kFreeFunc release;
        void* alloc_context;
        OvJ2kOutputCallback function;
        void* function_context;
        void restore() {
            ctx->output_alloc = alloc;
            ctx->output_free = release;
            ctx->output_alloc_context = alloc_context;
            O->output_function = function;
            O->output_context = function_context;
        }
        ~SetAside() { restore(); }
    } aside{ctx, O, ctx->output_alloc, ctx->output_free, ctx->output_alloc_context, O->output_function, O->output_context};
    ctx->output_alloc = nullptr;
    ctx->output_free = nullptr;
    O->output_function = nullptr;
    if (rewrite)
        e.rewrite_j2k(ctx, h->flags & ~uint64_t(OV_J2K_FLAG_OUTPUT_DIRECT), h->threads, S, D, O);
    else
        e.encode_j2k(ctx, arithmetic, h->flags & ~uint64_t(OV_J2K_FLAG_OUTPUT_DIRECT), h->threads, S, D, O, &h->roi_mask);
    aside.restore();
    // The codestream: tracked memory, whatever the caller's allocator.
    struct Codestream {
        CodecContext* ctx;
        unsigned char* data;
        ~Codestream() {
            if (data) TryFreeInternal(ctx, data);
        }
    } codestream{ctx, O->data};
    ByteStream file;
    bytestream_init(ctx, &file);
    if (O->header_option & OV_J2K_HEADER_OMIT_MAIN) {
        // A codestream continued from an earlier call is not wrapped.
        bytestream_write_buffer(&file, O->data, O->length);
    } else {
        if (O->jp2.enum_colorspace == OV_J2K_ENUMCS_AUTO)
            O->jp2.enum_colorspace = O->channels == 1 ? OV_J2K_ENUMCS_GREYSCALE : OV_J2K_ENUMCS_SRGB;
        if (!O->jp2.icc_profile && S->jp2.icc_profile && S->jp2.icc_length) {
            O->jp2.icc_profile = static_cast<unsigned char*>(SafeMallocInternal(ctx, size_t(S->jp2.icc_length)));
            std::memcpy(O->jp2.icc_profile, S->jp2.icc_profile, size_t(S->jp2.icc_length));
            O->jp2.icc_length = S->jp2.icc_length;
        }
        // The input's capture resolution is the writer's fallback: kept in the output record it
        // would outlive this input (setting another leaves that record's resolution).
        e.jp2_write_codestream(&file, O, S);
    }
    const uint64_t length = bytestream_length(&file);
    bytestream_end(&file);
    O->data = nullptr;
    O->length = length;
    if (aside.function) {
        call_output_callback(ctx, &file, length, aside.function, aside.function_context);
        bytestream_free_output_buffer(ctx, &file);
        O->length = 0;
    } else if (caller) {
        if (length <= capacity && length) std::memcpy(caller, file.data, size_t(length));
        bytestream_free_output_buffer(ctx, &file);
        O->data = caller;  // a file too large: the hand-over answers with its size
    } else {
        O->data = file.data;
    }
    return 0;
}

// The rewrite without decoding: J2K output waits in the output record for the hand-over
// (or has gone to the output function), JP2 output is wrapped first. This build has no
// PDF wrapper.
uint32_t rewrite_image(CodecHandle* h) {
    CodecContext* ctx = &h->context;
    const auto rewrite = pipeline_entries().rewrite_j2k;
    const int32_t out = output_type(h);
    if (!rewrite || out == OV_J2K_TYPE_PDF) stage_not_built(ctx);
    uint32_t st = 0;
    if (out == OV_J2K_TYPE_JP2)
        st = encode_jp2(h, h->arithmetic, true);
    else
        rewrite(ctx, h->flags & ~uint64_t(OV_J2K_FLAG_OUTPUT_DIRECT), h->threads, &h->input, &h->decoded, &h->output);
    h->output.produced = 1;
    return st;
}

// `sink`: a named file the writer may write itself instead of producing O's data.
uint32_t encode_image(CodecHandle* h, int32_t arithmetic, int32_t bits, FileSink* sink) {
    CodecContext* ctx = &h->context;
    ImageRecord* S = &h->input;
    ImageRecord* D = &h->decoded;
    ImageRecord* O = &h->output;
    int32_t out = output_type(h);
    for (ImageRecord* R = D; R; R = R->next) image_adjustments(h, R, out);

    bool has_plane = D->channel_info && D->channels && D->channel_info[0].plane;
    if (!has_plane) {
        bool excused = (h->flags & OV_J2K_FLAG_INPUT_MAPPED) || abs_type(S) == OV_J2K_TYPE_RAW_REGIONS ||
                       !h->keep_input || O->streaming || (out == OV_J2K_TYPE_JP2 && D->channel_info);
        // A raw layout described without its samples has nothing to encode.
        if (!excused) ErrorExit(ctx, OV_J2K_ERR_NO_INPUT);
    }
    // A decoder that writes the output file itself has done so; a J2K file is the encoder's.
    if ((h->flags & OV_J2K_FLAG_OUTPUT_DIRECT) && is_jpeg2000(abs_type(S)) && out != OV_J2K_TYPE_J2K) return 0;

    // D is rebuilt for the next retrieval when the input still holds its data or planes.
    bool may_take_plane = S->data != nullptr || source_has_planes(S);
    switch (out) {
        case OV_J2K_TYPE_RAW:
            if (sink && bits == 0 && stream_raw(ctx, D, O, false, sink)) return 0;
            return internal_encode_raw_noninterleaved(ctx, D, O, bits, may_take_plane);
        case OV_J2K_TYPE_RAW_INTERLEAVED:
            if (sink && bits == 0 && stream_raw(ctx, D, O, true, sink)) return 0;
            return internal_encode_raw_interleaved(ctx, D, O, bits, may_take_plane);
        case OV_J2K_TYPE_J2K: {
            const auto encode = pipeline_entries().encode_j2k;
            if (!encode) stage_not_built(ctx);
            return encode(ctx, arithmetic, h->flags, h->threads, S, D, O, &h->roi_mask);
        }
        case OV_J2K_TYPE_JP2:
            return encode_jp2(h, arithmetic);
        default: {
            // PDF joins here; file types go to their writers.
            const FormatEntry* f = format_entry(out);
            if (!f || !f->write) stage_not_built(ctx);
            f->write(ctx, D, O, sink);
            return 0;
        }
    }
}

uint32_t get_output_image(CodecHandle* h, unsigned char** B, uint64_t* L, FileSink* sink) {
    CodecContext* ctx = &h->context;
    ImageRecord* S = &h->input;
    ImageRecord* D = &h->decoded;
    ImageRecord* O = &h->output;
    if (S->data && !O->streaming) internal_free_image(ctx, D);
    release_output_image(h);

    unsigned char* caller = (B && *B) ? *B : nullptr;
    uint64_t capacity = caller && L ? *L : 0;
    return guarded_retrieval(CallerMemoryGuard{h, caller, capacity}, [&]() -> uint32_t {
        uint32_t st = 0;
        // The rewrite without decoding leaves its output in a library buffer.
        const bool rewrite = is_rewrite(h);
        if (rewrite) st = rewrite_image(h);
        if (caller && !rewrite) {
            O->data = caller;
            O->length = capacity;
        }
        uint32_t decoder_wrote = 0;
        if (!rewrite && !(O->streaming && O->stream_layer >= 1))
            decoder_wrote = internal_decode_image(h, h->arithmetic, h->flags, S, D, O, nullptr, 0);
        if (!rewrite && !decoder_wrote) {
            if (!h->keep_input) internal_free_image(ctx, S);
            if (channels_differ_in_subsampling(D) && D->first_channel == -1 && output_type(h) != OV_J2K_TYPE_J2K &&
                output_type(h) != OV_J2K_TYPE_JP2)
                upsample(ctx, h->arithmetic, D);
            if (!O->produced) st = encode_image(h, h->arithmetic, 0, sink);
        }

        // Hand-over.
        if (B) {
            if (!caller) {
                *B = O->data;
            } else if (st == OV_J2K_ERR_BUFFER_TOO_SMALL || !L || *L < O->length) {
                st = OV_J2K_ERR_BUFFER_TOO_SMALL;
                // The caller learns the size needed, also of a library buffer let go here.
                const uint64_t needed = O->length;
                if (O->data != caller) drop_output_data(ctx, O, caller);
                O->length = needed;
            } else if (O->data && O->data != caller) {
                std::memcpy(caller, O->data, O->length);
                bs_free(ctx, O->data);
            }
            uint64_t produced_length = O->length;
            O->data = nullptr;
            O->length = produced_length;
        }
        if (L) *L = O->length;
        return st;
    });
}

// The raw retrieval behind the raw interface functions; `sink` as for encode_image.
uint32_t raw_retrieval(CodecHandle* h, unsigned char** buffer, size_t* length, uint64_t* rows, uint64_t* cols,
                       uint64_t* channels, int32_t* bits, int32_t bits_word, uint8_t interleaved, FileSink* sink) {
    CodecContext* ctx = &h->context;
    ImageRecord* S = &h->input;
    ImageRecord* D = &h->decoded;
    ImageRecord* O = &h->output;
    O->streaming = 0;
    if (S->data) internal_free_image(ctx, D);
    if (uint32_t st = check_output_geometry(h)) return st;
    int32_t type = interleaved ? OV_J2K_TYPE_RAW_INTERLEAVED : OV_J2K_TYPE_RAW;
    internal_validate_output_type(h, type);

    // The downsampled retrieval sets its request word for this one call only; the encoder
    // reads it on the way.
    bool downsampled = O->downsampled == OV_J2K_DOWNSAMPLED_PLANAR || O->downsampled == OV_J2K_DOWNSAMPLED_INTERLEAVED;
    struct ClearRequest {
        ImageRecord* O;
        ~ClearRequest() { O->downsampled = 0; }
    } clear_request{O};
    if (!downsampled) O->downsampled = 0;
    drop_output_data(ctx, O, nullptr);
    if (!downsampled) {
        reset_output_keeping_byte_order(h);
        O->type = type;
    }

    unsigned char* caller = (buffer && *buffer) ? *buffer : nullptr;
    uint64_t capacity = caller && length ? *length : 0;
    bool direct = false;
    if (caller && !downsampled && abs_type(S) == OV_J2K_TYPE_J2K && !interleaved && O->raw_endianness < OV_J2K_ENDIAN_BIG &&
        S->channel_info) {
        int64_t sum = 0;
        for (uint64_t c = 0; c < S->channels; ++c) sum += 8 * channel_bytes(S->channel_info[c]);
        direct = sum == bits_word;
    }
    return guarded_retrieval(CallerMemoryGuard{h, caller, capacity}, [&]() -> uint32_t {
        internal_decode_image(h, h->arithmetic, h->flags, S, D, O, direct ? caller : nullptr,
                              direct ? capacity : 0);
        if (channels_differ_in_subsampling(D) && D->first_channel == -1) upsample(ctx, h->arithmetic, D);

        uint32_t st = 0;
        int32_t bits_out = 0;
        if (direct) {
            // The planes go one after the other into the caller's buffer.
            lay_out_planes(ctx, D, caller, capacity);
            uint64_t need = 0;
            for (uint64_t c = 0; D->channel_info && c < D->channels; ++c) {
                uint64_t n;
                if (!channel_sample_count(D->rows, D->cols, D->channel_info[c], &n))
                    ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
                need = checked_add(ctx, need, checked_mul(ctx, n, channel_bytes(D->channel_info[c])));
            }
            // Reported on the channels' own finest grid, as the raw writer reports them.
            uint32_t gx = 0, gy = 0;
            for (uint64_t c = 0; D->channel_info && c < D->channels; ++c) {
                gx = GCD(gx, uint32_t(D->channel_info[c].x_subsampling));
                gy = GCD(gy, uint32_t(D->channel_info[c].y_subsampling));
            }
            O->rows = ceil_div(D->rows, gy ? gy : 1);
            O->cols = ceil_div(D->cols, gx ? gx : 1);
            O->channels = D->channels;
            bits_out = reported_bits(D);
            detach_caller_memory(D, caller, capacity);
            O->data = caller;
            O->length = need;
            if (need > capacity) st = OV_J2K_ERR_BUFFER_TOO_SMALL;
        } else {
            if (caller) {
                O->data = caller;
                O->length = capacity;
            }
            st = encode_image(h, h->arithmetic, bits_word, sink);
            bits_out = reported_bits(O);
        }
        if (caller) {
            if (length) *length = static_cast<size_t>(O->length);
            O->data = nullptr;
        } else {
            if (length) *length = static_cast<size_t>(O->length);
            if (buffer)
                *buffer = O->data;
            else
                bs_free(ctx, O->data);
            O->data = nullptr;
        }
        if (rows) *rows = O->rows;
        if (cols) *cols = O->cols;
        if (channels) *channels = O->channels;
        if (bits) *bits = bits_out;
        return st;
    });
}

}  // namespace

uint32_t internal_get_output_image(CodecHandle* h, unsigned char** B, uint64_t* L) {
    return get_output_image(h, B, L, nullptr);
}

extern "C" {

OV_J2K_API OvJ2kStatus ov_j2k_set_output_type(CodecHandle* h, int32_t type) {
    return guarded_call(h, [&](CodecContext*) {
        internal_validate_output_type(h, type);
        h->output.type = type;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image64(CodecHandle* h, unsigned char** buffer, uint64_t* length) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        h->output.streaming = 0;
        if (uint32_t st = check_output_geometry(h)) return st;
        internal_validate_output_type(h, h->output.type);
        return internal_get_output_image(h, buffer, length);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image(CodecHandle* h, unsigned char** buffer, size_t* length) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        h->output.streaming = 0;
        if (uint32_t st = check_output_geometry(h)) return st;
        internal_validate_output_type(h, h->output.type);
        uint64_t len = length ? *length : 0;
        uint32_t st = internal_get_output_image(h, buffer, length ? &len : nullptr);
        if (length) *length = static_cast<size_t>(len);
        return st;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_type(CodecHandle* h, int32_t type, unsigned char** buffer,
                                                    size_t* length) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        h->output.streaming = 0;
        if (uint32_t st = check_output_geometry(h)) return st;
        internal_validate_output_type(h, type);
        h->output.type = type;
        uint64_t capacity = 0;  // only a library buffer can be handed over here
        uint32_t st = internal_get_output_image(h, buffer, &capacity);
        if (length) *length = static_cast<size_t>(capacity);
        return st;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_type64(CodecHandle* h, int32_t type, unsigned char** buffer,
                                                      uint64_t* length) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        h->output.streaming = 0;
        if (uint32_t st = check_output_geometry(h)) return st;
        internal_validate_output_type(h, type);
        h->output.type = type;
        return internal_get_output_image(h, buffer, length);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_file(CodecHandle* h, const char* path) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        h->output.streaming = 0;
        return file_output(h, path);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_file_type(CodecHandle* h, const char* path, int32_t type) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        h->output.streaming = 0;
        internal_validate_output_type(h, type);
        h->output.type = type;
        return file_output(h, path);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_raw_ex(CodecHandle* h, unsigned char** buffer, size_t* length,
                                                      uint64_t* rows, uint64_t* cols, uint64_t* channels,
                                                      int32_t* bits, int32_t bits_word, uint8_t interleaved) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        return raw_retrieval(h, buffer, length, rows, cols, channels, bits, bits_word, interleaved, nullptr);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_raw(CodecHandle* h, unsigned char** buffer, size_t* length,
                                                   uint64_t* rows, uint64_t* cols, uint64_t* channels, int32_t* bits,
                                                   uint8_t interleaved) {
    return ov_j2k_get_output_image_raw_ex(h, buffer, length, rows, cols, channels, bits, 0, interleaved);
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_file_raw(CodecHandle* h, const char* path, uint64_t* rows,
                                                        uint64_t* cols, uint64_t* channels, int32_t* bits,
                                                        uint8_t interleaved) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (uint32_t st = check_output_geometry(h)) return st;
        drop_output_data(ctx, &h->output, nullptr);
        reset_output_keeping_byte_order(h);
        if (!path) return OV_J2K_ERR_NULL_ARGUMENT;
        if (overwrites_mapped_input(h, path)) return OV_J2K_ERR_OUTPUT_FILE;
        h->output.name = tracked_strdup(ctx, path);
        h->flags &= ~uint64_t(OV_J2K_FLAG_OUTPUT_DIRECT);
        FileSink sink{ctx, path};
        OutputBuffer buf{ctx};
        size_t length = 0;
        if (uint32_t st = raw_retrieval(h, &buf.data, &length, rows, cols, channels, bits, 0, interleaved, &sink))
            return st;
        write_file(sink, buf.data, length);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_downsampled_image_raw(CodecHandle* h, unsigned char** buffer, size_t* length,
                                                        uint64_t* rows, uint64_t* cols, uint64_t* channels,
                                                        int32_t* bits, uint8_t interleaved, int32_t levels) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (levels < -1 || levels > int32_t(kMaxDecompositionLevels)) return OV_J2K_ERR_INVALID_ARGUMENT;
        ImageRecord* O = &h->output;
        reset_output_keeping_byte_order(h);
        O->streaming = 0;
        // The 9/7 transform with the given levels; its lowest band is the output.
        O->wavelet = OV_J2K_WAVELET_9_7;
        O->levels = levels;
        O->type = OV_J2K_TYPE_J2K;
        h->arithmetic = OV_J2K_ARITH_FLOAT;
        O->downsampled = interleaved ? OV_J2K_DOWNSAMPLED_INTERLEAVED : OV_J2K_DOWNSAMPLED_PLANAR;
        return raw_retrieval(h, buffer, length, rows, cols, channels, bits, 0, interleaved, nullptr);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_internal_raw(CodecHandle* h, unsigned char** buffer, size_t* length,
                                                            uint64_t* rows, uint64_t* cols, uint64_t* channels,
                                                            uint8_t* precision, int32_t* type) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        ImageRecord* S = &h->input;
        ImageRecord* D = &h->decoded;
        h->output.streaming = 0;
        int32_t t = abs_type(S);
        if (t != OV_J2K_TYPE_J2K && t != OV_J2K_TYPE_JP2 && t != OV_J2K_TYPE_DICOM_J2K)
            return OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE;
        h->output.type = OV_J2K_TYPE_INTERNAL_RAW;
        internal_decode_image(h, h->arithmetic, h->flags, S, D, &h->output, nullptr, 0);
        uint32_t st = 0;
        if (buffer && *buffer) {
            if (length && *length >= D->length && D->data)
                std::memcpy(*buffer, D->data, D->length);
            else
                st = OV_J2K_ERR_BUFFER_TOO_SMALL;
        } else if (buffer) {
            *buffer = D->data;
            D->data = nullptr;
        }
        if (length) *length = static_cast<size_t>(D->length);
        if (rows) *rows = D->rows;
        if (cols) *cols = D->cols;
        if (channels) *channels = D->channels;
        if (precision) *precision = D->channel_info && D->channels ? D->channel_info[0].precision : 0;
        if (type) *type = D->type;
        return st;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_by_callback(CodecHandle* h, OvJ2kOutputCallback function,
                                                           void* context) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        h->output.streaming = 0;
        if (!function) return OV_J2K_ERR_INVALID_ARGUMENT;
        // The function serves this retrieval only: later ones produce their output as they ask.
        struct Forget {
            ImageRecord* O;
            ~Forget() {
                O->output_function = nullptr;
                O->output_context = nullptr;
            }
        } forget{&h->output};
        h->output.output_function = function;
        h->output.output_context = context;
        if (uint32_t st = check_output_geometry(h)) return st;
        internal_validate_output_type(h, h->output.type);
        uint32_t st = internal_get_output_image(h, nullptr, nullptr);
        // The pieces went to the function; nothing is handed over here.
        drop_output_data(ctx, &h->output, nullptr);
        return st;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_image_j2k_tile_part(CodecHandle* h, unsigned char** buffer, size_t* length,
                                                             int32_t* status) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        ImageRecord* O = &h->output;
        O->streaming = 1;
        if (uint32_t st = check_output_geometry(h)) return st;
        internal_validate_output_type(h, O->type);
        if (O->stream_layer >= O->layers) {
            if (status) *status = OV_J2K_STREAM_DONE;
            return 0;
        }
        int32_t before = O->stream_layer;
        if (O->stream_layer == -1) O->stream_layer = 0;
        uint64_t len = length ? *length : 0;
        uint32_t st;
        try {
            st = internal_get_output_image(h, buffer, length ? &len : nullptr);
        } catch (...) {
            O->stream_layer = before;
            throw;
        }
        if (length) *length = static_cast<size_t>(len);
        // A layer that did not fit the caller's buffer is not lost: the next call retries it.
        if (st != OV_J2K_ERR_BUFFER_TOO_SMALL) ++O->stream_layer;
        if (status) *status = O->stream_layer >= O->layers ? OV_J2K_STREAM_DONE : OV_J2K_STREAM_MORE;
        return st;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_j2k_encoder_status(CodecHandle* h, int32_t* status) {
    return guarded_call(h, [&](CodecContext*) {
        if (!status) return 0;
        const ImageRecord& O = h->output;
        if (O.stream_layer == -1)
            *status = OV_J2K_STREAM_IDLE;
        else if (O.stream_layer == O.layers)
            *status = OV_J2K_STREAM_DONE;
        else
            *status = OV_J2K_STREAM_MORE;
        return 0;
    });
}

}  // extern "C"
