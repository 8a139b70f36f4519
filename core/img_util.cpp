/*
 * Converts raw image samples between packed bit containers and per-channel planes that hold one or
 * two bytes per sample, and brings subsampled planes onto a common grid. The decoding functions
 * check the input length, reset the target record's channel array and fill newly allocated planes.
 * The encoding functions first size every channel and settle the output buffer, then write.
 * Samples that already match the plane layout are copied, swapped or regrouped as bytes; others go
 * through BitReader, SampleDecoder, SampleEncoder and BitWriter in that order, though pixel
 * decoding and encoding replace one end with direct plane access. Bad input leaves through
 * ErrorExit, while a caller's buffer that is too small is reported as a status.
 */
#include "img_util.h"

#include <cstring>
#include <utility>

#include "my_utils.h"

namespace {

// Reads fixed-width fields most significant bit first; past the end it reads zeros and
// never touches the byte there.
struct BitReader {
    const unsigned char* p;
    const unsigned char* end;
    // Holds the bytes loaded so far, newest at the bottom; only the low `bits` bits are still
    // unread. Older bits stay above them until they are shifted out, which is why take() masks its
    // result.
    uint64_t acc = 0;
    uint32_t bits = 0;

    // Loads whole bytes until n bits are pending, then returns the oldest n. With bytes AB CD EF,
    // take(12) loads two bytes, returns 0xABC and keeps 4 bits; the next take(12) loads EF and
    // returns 0xDEF. Up to n + 7 bits can be pending, so n must stay small enough for that to fit
    // in 64.
    uint64_t take(uint32_t n) {
        while (bits < n) {
            acc <<= 8;
            if (p < end) acc |= *p++;
            bits += 8;
        }
        bits -= n;
        return (acc >> bits) & buffer_mask[n];
    }
};

// Appends fixed-width fields most significant bit first; bytes beyond `end` are dropped.
struct BitWriter {
    unsigned char* p;
    unsigned char* end;
    uint64_t acc = 0;
    uint32_t bits = 0;

    void emit(uint64_t byte) {
        if (p < end) *p++ = static_cast<unsigned char>(byte);
    }
    // v must have no bits set above its low n, because it is ORed in without a mask and stray bits
    // would damage the field before it; SampleEncoder guarantees this. Between calls fewer than 8
    // bits are pending. Putting 0xABC with n = 12 emits AB and keeps the C; putting 0xDEF next
    // emits CD and EF.
    void put(uint64_t v, uint32_t n) {
        acc = (acc << n) | v;
        bits += n;
        while (bits >= 8) {
            bits -= 8;
            emit((acc >> bits) & 0xFF);
        }
    }
    // Pads the last partial byte with zero bits on the right, so a pending 0xC of 4 bits becomes
    // C0. Must run once after the last put(), or up to 7 trailing bits are lost; with nothing
    // pending it writes nothing.
    void flush() {
        if (bits) emit((acc << (8 - bits)) & 0xFF);
        bits = 0;
    }
};

// A container in host byte order carries the value's low byte in its first 8 bits and
// the remaining bits behind them. Reading turns the container into the value ...
inline uint64_t host_container_to_value(uint64_t v, uint32_t c) {
    // For c = 12 the container 0xBCA has low byte BC in front and A behind it, which gives 0xABC.
    // c must be at least 8, since c - 8 is unsigned; callers rotate only containers wider than 8
    // bits.
    return ((v >> (c - 8)) & 0xFF) | ((v & buffer_mask[c - 8]) << 8);
}
// ... and writing is the inverse, so that every width round-trips (for 16 bits both are
// the byte swap).
inline uint64_t value_to_host_container(uint64_t v, uint32_t c) {
    // For c = 12 the value 0xABC becomes 0xBCA. Bits of v at or above c are dropped.
    return ((v & 0xFF) << (c - 8)) | ((v >> 8) & buffer_mask[c - 8]);
}

// Per-sample steps of a conversion with the loop-invariant choices made once.
struct SampleDecoder {
    uint32_t container = 8, shift = 0, depth = 8;
    // In `precision` the low 7 bits are the depth and bit 0x80 marks signed samples. Rotation
    // applies only to containers wider than 8 bits that are not big-endian, as a big-endian
    // container already reads as its value.
    bool rotate = false, mask = false, sign = false;

    SampleDecoder() = default;
    SampleDecoder(const RawSampleFormat& f, bool mask_flag)
        : container(f.container),
          shift(f.shift),
          depth(f.precision & 0x7F),
          rotate(f.container > 8 && !f.big_endian),
          mask(mask_flag),
          sign((f.precision & 0x80) != 0) {}

    // The order matters: the container has to become a value before the shift can drop its low
    // padding bits, and the mask has to clear foreign high bits before the sign test looks at the
    // size of the value.
    uint64_t operator()(uint64_t v) const {
        if (rotate) v = host_container_to_value(v, container);
        v >>= shift;
        if (mask) v &= buffer_mask[depth];
        // Sign extension fills everything above the depth with ones. At depth 12, 0xFFF is at
        // least 0x800 and becomes all ones, which is stored as 0xFFFF in a two-byte plane; 0x7FF
        // stays as it is. The depth test keeps the shift count from wrapping below zero.
        if (sign && depth > 0 && v >= (uint64_t(1) << (depth - 1))) v |= ~buffer_mask[depth];
        return v;
    }
};

// Cuts a value to its container and puts it in the wanted byte order. The cut comes first, so the
// ones of a sign-extended value never reach neighbouring fields: -1 in a 12-bit container is
// 0xFFF.
struct SampleEncoder {
    uint32_t container = 8;
    bool rotate = false;

    SampleEncoder() = default;
    explicit SampleEncoder(const RawSampleFormat& f) : container(f.container), rotate(f.container > 8 && !f.big_endian) {}

    uint64_t operator()(uint64_t v) const {
        v &= buffer_mask[container];
        return rotate ? value_to_host_container(v, container) : v;
    }
};

// Returns the stored bits without sign extension, in host order for two-byte samples. A width
// other than 1 is treated as 2, and memcpy avoids any demand on the alignment of the plane.
inline uint32_t load_sample(const unsigned char* plane, uint64_t i, uint32_t bw) {
    if (bw == 1) return plane[i];
    uint16_t s;
    std::memcpy(&s, plane + 2 * i, 2);
    return s;
}

// Keeps only the low 8 or 16 bits, so a sign-extended value turns into its two's complement form
// at the plane's width.
inline void store_sample(unsigned char* plane, uint64_t i, uint32_t bw, uint64_t v) {
    if (bw == 1) {
        plane[i] = static_cast<unsigned char>(v);
    } else {
        uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(plane + 2 * i, &s, 2);
    }
}

// Two-byte samples between big-endian bytes and host-order planes (the swap is its own inverse).
void swap_copy_16(unsigned char* dst, const unsigned char* src, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        dst[2 * i] = src[2 * i + 1];
        dst[2 * i + 1] = src[2 * i];
    }
}

// Describes a plane as if it were a raw stream, so that the bit-level copy can read or write it.
// `false` for big-endian makes two-byte samples rotate, which matches planes with the low byte
// first.
RawSampleFormat plane_format(const ImageChannel& c) {
    return RawSampleFormat{c.precision, 8 * channel_bytes(c), 0, false};
}

RawSampleFormat raw_format(const ImageChannel& c, bool big_endian) {
    return RawSampleFormat{c.precision, effective_container(c), c.shift, big_endian};
}

bool container_fits(const RawSampleFormat& f) {
    uint32_t depth = f.precision & 0x7F;
    // Depth 12 with shift 4 just fits a 16-bit container, while shift 5 does not. The sum is taken
    // in 64 bits so that a huge shift cannot wrap around and pass.
    return depth > 0 && f.container >= depth && f.container <= kMaxContainerBits &&
           uint64_t(f.shift) + depth <= f.container;
}

// A raw channel whose samples are already plane samples: whole bytes, nothing to shift,
// mask or sign-extend.
bool raw_is_plane_layout(const ImageChannel& c) {
    // A signed channel qualifies only at full depth: 12-bit signed samples in 16-bit containers
    // still need their upper four bits filled with the sign, which a byte copy would not do.
    uint32_t bw = channel_bytes(c);
    return effective_container(c) == 8 * bw && c.shift == 0 && c.channel_flag == 0 &&
           (!channel_signed(c) || channel_depth(c) == 8 * bw);
}

uint64_t plane_sample_total(CodecContext* ctx, uint64_t rows, uint64_t cols) {
    uint64_t n;
    if (mul_overflows(rows, cols, &n)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    return n;
}

unsigned char* new_plane(CodecContext* ctx, uint64_t count, uint32_t bw) {
    return static_cast<unsigned char*>(SafeMallocInternal(ctx, checked_mul(ctx, count, bw)));
}

// BGR inputs: the first and third channels change places (whole entries, so that each
// plane keeps its own depth and size).
void apply_bgr_order(ImageRecord* D) {
    // Works on the record's own raw_color_space, so that has to be set before decoding. A fourth
    // channel stays in its place.
    if ((D->raw_color_space == OV_J2K_RAW_CS_BGR || D->raw_color_space == OV_J2K_RAW_CS_BGR_PACKED) &&
        D->channels >= 3)
        std::swap(D->channel_info[0], D->channel_info[2]);
}

// Carries over only size, precision and subsampling; planes, containers, shifts and flags are left
// for the caller to fill or leave unset. S and D must be different records, because resetting D's
// array releases its planes and wipes its entries before S is read.
void take_geometry(CodecContext* ctx, const ImageRecord* S, ImageRecord* D) {
    if (!S->channel_info || S->channels == 0) ErrorExit(ctx, OV_J2K_ERR_NO_INPUT);
    fresh_channel_array(ctx, D, S->channels);
    D->rows = S->rows;
    D->cols = S->cols;
    for (uint64_t c = 0; c < S->channels; ++c) {
        const ImageChannel& sc = S->channel_info[c];
        ImageChannel& dc = D->channel_info[c];
        dc.precision = sc.precision;
        dc.x_subsampling = sc.x_subsampling;
        dc.y_subsampling = sc.y_subsampling;
    }
}

void need_bytes(CodecContext* ctx, const unsigned char* p, const unsigned char* end, uint64_t bytes) {
    // The pointer order is tested first, so that a negative distance is never cast to a huge
    // unsigned one.
    if (p > end || static_cast<uint64_t>(end - p) < bytes) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
}

// Whole-byte planes into a byte-order of the caller: copied, or swapped pair by pair.
void copy_plane_bytes(unsigned char* dst, const unsigned char* src, uint64_t count, uint32_t bw, bool big_endian) {
    if (count == 0) return;  // an empty plane may have no block
    // Byte order means nothing for one-byte samples, so `big_endian` counts only at width 2.
    if (bw == 2 && big_endian)
        swap_copy_16(dst, src, count);
    else
        std::memcpy(dst, src, count * bw);
}

// Byte-aligned pixels to and from planes. N > 0 fixes the channel count at compile time
// for the common three- and four-channel images; N = 0 takes it from `n`.
template <uint32_t BW, uint64_t N>
void interleave_n(unsigned char* out, unsigned char* const* planes, uint64_t n, uint64_t count, bool big) {
    // With N fixed the inner loop has a constant bound. The output runs pixel by pixel: for three
    // one-byte planes it is sample 0 of planes 0, 1 and 2, then sample 1 of each. Nothing is
    // bounds-checked here, so `out` must hold count * channels * BW bytes.
    const uint64_t channels = N ? N : n;
    for (uint64_t i = 0; i < count; ++i) {
        for (uint64_t c = 0; c < channels; ++c) {
            const unsigned char* s = planes[c] + BW * i;
            if (BW == 1) {
                *out++ = s[0];
            } else if (big) {
                *out++ = s[1];
                *out++ = s[0];
            } else {
                *out++ = s[0];
                *out++ = s[1];
            }
        }
    }
}

// Mirror of interleave_n. The input must hold count * channels * BW bytes and each plane count *
// BW, which raw_decode_interleaved ensures beforehand.
template <uint32_t BW, uint64_t N>
void deinterleave_n(unsigned char* const* planes, const unsigned char* in, uint64_t n, uint64_t count, bool big) {
    const uint64_t channels = N ? N : n;
    for (uint64_t i = 0; i < count; ++i) {
        for (uint64_t c = 0; c < channels; ++c) {
            unsigned char* d = planes[c] + BW * i;
            if (BW == 1) {
                d[0] = *in++;
            } else if (big) {
                d[1] = *in++;
                d[0] = *in++;
            } else {
                d[0] = *in++;
                d[1] = *in++;
            }
        }
    }
}

template <uint32_t BW>
void interleave_fixed(unsigned char* out, unsigned char* const* planes, uint64_t n, uint64_t count, bool big) {
    if (n == 3)
        interleave_n<BW, 3>(out, planes, n, count, big);
    else if (n == 4)
        interleave_n<BW, 4>(out, planes, n, count, big);
    else
        interleave_n<BW, 0>(out, planes, n, count, big);
}

template <uint32_t BW>
void deinterleave_fixed(unsigned char* const* planes, const unsigned char* in, uint64_t n, uint64_t count, bool big) {
    if (n == 3)
        deinterleave_n<BW, 3>(planes, in, n, count, big);
    else if (n == 4)
        deinterleave_n<BW, 4>(planes, in, n, count, big);
    else
        deinterleave_n<BW, 0>(planes, in, n, count, big);
}

// Both callbacks must be present to count as set. When they are, the encoder copies into an output
// buffer instead of handing over a plane.
bool output_allocator_set(const CodecContext* ctx) { return ctx->output_alloc && ctx->output_free; }

// Output buffer for `total` bytes: the caller's (checked) or a new one from bs_malloc.
uint32_t prepare_output(CodecContext* ctx, ImageRecord* O, uint64_t total) {
    // On a short buffer nothing is written and `length` is set to the size needed, so the caller
    // can retry with a larger one. On success `length` shrinks to the bytes in use, even if the
    // caller's buffer was bigger.
    if (O->data && O->length < total) {
        O->length = total;
        return OV_J2K_ERR_BUFFER_TOO_SMALL;
    }
    if (!O->data) O->data = static_cast<unsigned char*>(bs_malloc(ctx, total));
    O->length = total;
    return 0;
}

}  // namespace

// Size of a channel's plane: an explicit plane_rows or plane_cols wins, and 0 means it is derived
// from the record's size, rounded up. Five rows at subsampling 2 give three plane rows. A zero
// subsampling factor is refused before it could become a divisor, and the outputs are then left
// unset.
bool channel_extent(uint64_t rows, uint64_t cols, const ImageChannel& c, uint64_t* plane_rows, uint64_t* plane_cols) {
    if (c.x_subsampling == 0 || c.y_subsampling == 0) return false;
    *plane_rows = c.plane_rows ? c.plane_rows : ceil_div(rows, c.y_subsampling);
    *plane_cols = c.plane_cols ? c.plane_cols : ceil_div(cols, c.x_subsampling);
    return true;
}

bool channel_sample_count(uint64_t rows, uint64_t cols, const ImageChannel& c, uint64_t* count) {
    uint64_t h, w;
    return channel_extent(rows, cols, c, &h, &w) && !mul_overflows(h, w, count);
}

// Rounds up to whole bytes without adding 7 first, which could overflow. Five samples of 12 bits
// are 60 bits: 7 full bytes and a remainder, so 8.
bool packed_bytes(uint64_t count, uint64_t bits, uint64_t* bytes) {
    uint64_t total;
    if (mul_overflows(count, bits, &total)) return false;
    *bytes = total / 8 + (total % 8 != 0);
    return true;
}

void fresh_channel_array(CodecContext* ctx, ImageRecord* r, uint64_t n) {
    if (r->channel_info) {
        // Runs over the capacity and not the channel count, so planes in entries beyond the
        // current count are released too. The memset then removes the stale pointers before the
        // array is used again.
        for (uint64_t c = 0; c < r->channel_capacity; ++c) tracked_release(ctx, r->channel_info[c].plane);
        std::memset(r->channel_info, 0, r->channel_capacity * sizeof(ImageChannel));
    }
    // The count stays 0 while the array may be reallocated, so an error exit from there does not
    // leave a record that claims entries it lacks.
    r->channels = 0;
    if (n) ensure_channel_array(ctx, r, n);
    r->channels = n;
}

// Repacks `count` samples from one container layout to another and moves both pointers past the
// bytes used. It does not convert depth: the precisions, sign bit included, must be equal. On
// false neither pointer has moved and nothing has been written.
bool copy_bit_data_1channel(const unsigned char** src, const unsigned char* src_end, uint64_t count,
                            const RawSampleFormat& from, unsigned char** dst, unsigned char* dst_end,
                            const RawSampleFormat& to, bool mask) {
    if (from.precision != to.precision || !container_fits(from) || !container_fits(to)) return false;
    BitReader in{*src, src_end};
    BitWriter out{*dst, dst_end};
    SampleDecoder decode(from, mask);
    SampleEncoder encode(to);
    // An example with a 10-bit unsigned sample: bytes AB 02 in a 16-bit little-endian container
    // are taken as 0xAB02 and rotated to 0x2AB. Written to a 10-bit big-endian container this
    // emits AA, and flush() adds C0 for the last two bits.
    for (uint64_t i = 0; i < count; ++i) out.put(encode(decode(in.take(from.container))), to.container);
    out.flush();
    // Bits of a partly used byte count as consumed; nothing whole is read ahead.
    *src = in.p;
    *dst = out.p;
    return true;
}

void raw_decode_planar(CodecContext* ctx, const ImageRecord* S, ImageRecord* D) {
    take_geometry(ctx, S, D);
    // The same rows * cols count is used for every plane in this layout.
    uint64_t count = plane_sample_total(ctx, S->rows, S->cols);
    bool big = S->raw_endianness == OV_J2K_ENDIAN_BIG;
    const unsigned char* p = S->data;
    const unsigned char* end = S->data + S->length;
    for (uint64_t c = 0; c < S->channels; ++c) {
        const ImageChannel& sc = S->channel_info[c];
        ImageChannel& dc = D->channel_info[c];
        RawSampleFormat from = raw_format(sc, big);
        if (!container_fits(from)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        uint64_t in_bytes;
        if (!packed_bytes(count, from.container, &in_bytes)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        need_bytes(ctx, p, end, in_bytes);
        uint32_t bw = channel_bytes(sc);
        auto* plane = new_plane(ctx, count, bw);
        // The plane is attached before it is filled, so D already holds it if a later channel ends
        // in an error.
        dc.plane = plane;
        if (raw_is_plane_layout(sc)) {
            copy_plane_bytes(plane, p, count, bw, big);
        } else {
            const unsigned char* s = p;
            unsigned char* d = plane;
            // The input format was checked above and plane_format keeps the same precision. The
            // mask is applied only if the channel's flag asks for it.
            copy_bit_data_1channel(&s, p + in_bytes, count, from, &d, plane + count * bw, plane_format(sc),
                                   sc.channel_flag != 0);
        }
        p += in_bytes;  // each plane starts on a byte boundary
    }
    // Must follow the loop, which pairs source channel c with entry c; an earlier swap would put
    // samples under the wrong precision.
    apply_bgr_order(D);
    // The planes are in host order by now, so the source's byte order must not be applied to them
    // a second time.
    D->raw_endianness = OV_J2K_ENDIAN_DEFAULT;
    D->interleaved_source = 0;
}

void raw_decode_interleaved(CodecContext* ctx, const ImageRecord* S, ImageRecord* D) {
    take_geometry(ctx, S, D);
    uint64_t n = S->channels;
    uint64_t count = plane_sample_total(ctx, S->rows, S->cols);
    bool big = S->raw_endianness == OV_J2K_ENDIAN_BIG;
    // Pixels follow each other without padding, so only the total is rounded up to bytes: three
    // 10-bit channels make 30 bits per pixel, and five pixels take 150 bits or 19 bytes.
    uint64_t pixel_bits = 0;
    bool plain = true;
    uint32_t bw0 = channel_bytes(S->channel_info[0]);
    bool same_width = true;
    for (uint64_t c = 0; c < n; ++c) {
        const ImageChannel& sc = S->channel_info[c];
        // Every pixel carries every channel, so there is nothing to subsample.
        if (sc.x_subsampling != 1 || sc.y_subsampling != 1) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        if (!container_fits(raw_format(sc, big))) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        pixel_bits += effective_container(sc);
        // The byte-wise path needs both conditions: every sample already in plane form, and one
        // common width, because the template has a single BW for all channels.
        plain = plain && raw_is_plane_layout(sc);
        same_width = same_width && channel_bytes(sc) == bw0;
    }
    uint64_t in_bytes;
    if (!packed_bytes(count, pixel_bits, &in_bytes)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    need_bytes(ctx, S->data, S->data + S->length, in_bytes);

    // Scratch array of pointers only; the planes themselves belong to D's channel entries.
    TrackedPtr<unsigned char*> planes(ctx, tracked_new_array<unsigned char*>(ctx, n));
    for (uint64_t c = 0; c < n; ++c) {
        planes[c] = new_plane(ctx, count, channel_bytes(S->channel_info[c]));
        D->channel_info[c].plane = planes[c];
    }
    if (plain && same_width) {
        if (bw0 == 1)
            deinterleave_fixed<1>(planes.get(), S->data, n, count, big);
        else
            deinterleave_fixed<2>(planes.get(), S->data, n, count, big);
    } else {
        // Packed, mixed or shifted samples: one bit reader over the whole pixel stream.
        TrackedPtr<SampleDecoder> dec(ctx, tracked_new_array<SampleDecoder>(ctx, n));
        TrackedPtr<uint32_t> width(ctx, tracked_new_array<uint32_t>(ctx, n));
        for (uint64_t c = 0; c < n; ++c) {
            const ImageChannel& sc = S->channel_info[c];
            dec[c] = SampleDecoder(raw_format(sc, big), sc.channel_flag != 0);
            width[c] = channel_bytes(sc);
        }
        // One reader must serve all channels, since a sample may start in the middle of a byte
        // that the previous channel began. The length check above makes sure it does not run past
        // the input.
        BitReader in{S->data, S->data + in_bytes};
        for (uint64_t i = 0; i < count; ++i)
            for (uint64_t c = 0; c < n; ++c)
                store_sample(planes[c], i, width[c], dec[c](in.take(dec[c].container)));
    }
    apply_bgr_order(D);
    D->raw_endianness = OV_J2K_ENDIAN_DEFAULT;
    D->interleaved_source = 1;
}

// Reads channels stored one after another as whole-byte samples, each at its own subsampled size;
// container, shift and mask settings play no part. A 5 x 5 image with two further channels
// subsampled by 2 both ways takes 25 + 9 + 9 samples.
void raw_decode_channel_blocks(CodecContext* ctx, const ImageRecord* S, ImageRecord* D) {
    take_geometry(ctx, S, D);
    bool big = S->raw_endianness == OV_J2K_ENDIAN_BIG;
    const unsigned char* p = S->data;
    const unsigned char* end = S->data + S->length;
    for (uint64_t c = 0; c < S->channels; ++c) {
        const ImageChannel& sc = S->channel_info[c];
        uint64_t count;
        if (!channel_sample_count(S->rows, S->cols, sc, &count)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        uint32_t bw = channel_bytes(sc);
        uint64_t bytes = checked_mul(ctx, count, bw);
        need_bytes(ctx, p, end, bytes);
        auto* plane = new_plane(ctx, count, bw);
        D->channel_info[c].plane = plane;
        copy_plane_bytes(plane, p, count, bw, big);
        p += bytes;
    }
    D->raw_endianness = OV_J2K_ENDIAN_DEFAULT;
}

// Copies planes that already hang on the source record, turning them to host order if they are
// marked big-endian. S keeps its own planes.
void raw_copy_source_planes(CodecContext* ctx, const ImageRecord* S, ImageRecord* D) {
    take_geometry(ctx, S, D);
    bool big = S->raw_endianness == OV_J2K_ENDIAN_BIG;
    for (uint64_t c = 0; c < S->channels; ++c) {
        const ImageChannel& sc = S->channel_info[c];
        // A channel without a plane still has its precision and subsampling in D, just no samples.
        if (!sc.plane) continue;
        uint64_t count;
        if (!channel_sample_count(S->rows, S->cols, sc, &count)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        uint32_t bw = channel_bytes(sc);
        uint64_t bytes = checked_mul(ctx, count, bw);
        // The plane was sized for the layout of its time; a later depth or subsampling
        // change must not make us read past it.
        if (!is_live_tracked_block(sc.plane)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        // The size may be asked for only after the block is known to be live, hence the order of
        // the two checks.
        if (tracked_block_size(sc.plane) < bytes) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        auto* plane = new_plane(ctx, count, bw);
        D->channel_info[c].plane = plane;
        copy_plane_bytes(plane, static_cast<const unsigned char*>(sc.plane), count, bw, big);
    }
    D->raw_endianness = OV_J2K_ENDIAN_DEFAULT;
}

// Writes the channels one after another, each starting on a byte boundary. The first loop
// validates and sums all sizes, so that no output is produced before everything is known to fit.
uint32_t internal_encode_raw_noninterleaved(CodecContext* ctx, ImageRecord* D, ImageRecord* O, int32_t bits,
                                            bool may_take_plane) {
    if (!D->channel_info || D->channels == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    // Zero is the neutral start, as gcd(0, x) is x; a result of 0 means that every factor was 0.
    // The common grid is taken over all channels of D, including those outside a channel range.
    uint32_t gx = 0, gy = 0;
    for (uint64_t c = 0; c < D->channels; ++c) {
        gx = GCD(gx, static_cast<uint32_t>(D->channel_info[c].x_subsampling));
        gy = GCD(gy, static_cast<uint32_t>(D->channel_info[c].y_subsampling));
    }
    if (gx == 0 || gy == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);

    // With a channel range the decoder leaves only the selected channels; a raw input
    // still holds all of them, and then the range picks from the whole set.
    uint64_t first = 0, n = D->channels;
    bool range = D->first_channel >= 0;
    if (range) {
        uint64_t f = static_cast<uint64_t>(D->first_channel);
        if (D->end_channel <= f) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        n = D->end_channel - f;
        // For the range 2 to 4 (end excluded), n is 2. If D still has four channels, reading
        // starts at index 2; if it was already reduced to two, it starts at index 0.
        first = D->channels >= D->end_channel ? f : 0;
        if (first + n > D->channels) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    }
    // Only the magnitude of `bits` matters here. Widening before the negation keeps the smallest
    // int32_t from overflowing.
    uint64_t abs_bits = bits < 0 ? uint64_t(-int64_t(bits)) : uint64_t(bits);

    fresh_channel_array(ctx, O, n);
    O->rows = ceil_div(D->rows, gy);
    O->cols = ceil_div(D->cols, gx);
    bool big = O->raw_endianness == OV_J2K_ENDIAN_BIG;

    uint64_t total = 0;
    for (uint64_t i = 0; i < n; ++i) {
        ImageChannel& dc = D->channel_info[first + i];
        ImageChannel& oc = O->channel_info[i];
        if (!dc.plane) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        uint32_t bw = channel_bytes(dc);
        // Zero bits means the plane's own byte width. With a channel range the given number
        // applies to each channel; otherwise it is a total that share_of divides among them.
        uint64_t container = bits == 0 ? 8 * bw : range ? abs_bits : share_of(abs_bits, n, i);
        oc.precision = dc.precision;
        oc.x_subsampling = dc.x_subsampling;
        oc.y_subsampling = dc.y_subsampling;
        oc.plane_rows = dc.plane_rows;
        oc.plane_cols = dc.plane_cols;
        // A container narrower than the depth would cut off sample bits, so it is refused. The
        // narrowing cast comes only after this check.
        if (container > kMaxContainerBits || container < channel_depth(dc)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        oc.container_bits = static_cast<uint8_t>(container);
        if (dc.container_bits == 0) dc.container_bits = static_cast<uint8_t>(8 * bw);
        uint64_t count, bytes;
        if (!channel_sample_count(D->rows, D->cols, dc, &count) || !packed_bytes(count, container, &bytes))
            ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        // Each channel is rounded up on its own: two channels of five 10-bit samples take 7 + 7
        // bytes, not the 13 that 100 bits would need.
        total = checked_add(ctx, total, bytes);
    }

    // One plane already in the asked layout is handed over as it is.
    if (n == 1 && !O->data && may_take_plane && !output_allocator_set(ctx)) {
        ImageChannel& dc = D->channel_info[first];
        uint32_t bw = channel_bytes(dc);
        // A handover is possible only if no byte would change: the container equals the plane
        // width and no swap is due. The block must also be a live tracked one that covers the
        // whole output.
        if (O->channel_info[0].container_bits == 8 * bw && (!big || bw == 1) && is_live_tracked_block(dc.plane) &&
            tracked_block_size(dc.plane) >= total) {
            O->data = static_cast<unsigned char*>(dc.plane);
            O->length = total;
            // Ownership has moved to O; leaving the pointer here would let D release the same
            // block.
            dc.plane = nullptr;
            return 0;
        }
    }
    if (uint32_t st = prepare_output(ctx, O, total)) return st;

    unsigned char* out = O->data;
    unsigned char* out_end = O->data + total;
    for (uint64_t i = 0; i < n; ++i) {
        const ImageChannel& dc = D->channel_info[first + i];
        const ImageChannel& oc = O->channel_info[i];
        uint32_t bw = channel_bytes(dc);
        uint64_t count = 0, bytes = 0;  // both checked when the total was summed
        channel_sample_count(D->rows, D->cols, dc, &count);
        packed_bytes(count, oc.container_bits, &bytes);
        const auto* plane = static_cast<const unsigned char*>(dc.plane);
        if (oc.container_bits == 8 * bw) {
            copy_plane_bytes(out, plane, count, bw, big);
        } else {
            const unsigned char* s = plane;
            unsigned char* d = out;
            // The mask is always on here: it clears the bits above the depth, and decoding then
            // extends the sign again to fill a wider container. A 12-bit -1 becomes 0xFFF in 12
            // bits and 0x3FFF in 14.
            copy_bit_data_1channel(&s, plane + count * bw, count, plane_format(dc), &d, out_end,
                                   RawSampleFormat{dc.precision, oc.container_bits, 0, big}, true);
        }
        out += bytes;
    }
    return 0;
}

uint32_t internal_encode_raw_interleaved(CodecContext* ctx, ImageRecord* D, ImageRecord* O, int32_t bits,
                                         bool may_take_plane) {
    if (!D->channel_info || D->channels == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    // A single channel has nothing to interleave, and the other encoder may even hand its plane
    // over. This is the only use of may_take_plane here; several channels are always copied.
    if (D->channels == 1) return internal_encode_raw_noninterleaved(ctx, D, O, bits, may_take_plane);
    // Interleaved pixels need every channel on the same grid.
    if (channels_differ_in_subsampling(D)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    const ImageChannel& c0 = D->channel_info[0];
    if (c0.x_subsampling == 0 || c0.y_subsampling == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    uint64_t n = D->channels;
    uint64_t abs_bits = bits < 0 ? uint64_t(-int64_t(bits)) : uint64_t(bits);

    fresh_channel_array(ctx, O, n);
    // Every channel on channel 0's grid: its extent is the pixel grid.
    if (!channel_extent(D->rows, D->cols, c0, &O->rows, &O->cols)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    bool big = O->raw_endianness == OV_J2K_ENDIAN_BIG;

    bool packing = false;
    uint64_t pixel_bits = 0;
    for (uint64_t c = 0; c < n; ++c) {
        ImageChannel& dc = D->channel_info[c];
        ImageChannel& oc = O->channel_info[c];
        if (!dc.plane) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        uint32_t bw = channel_bytes(dc);
        uint64_t container = bits == 0 ? 8 * bw : share_of(abs_bits, n, c);
        if (container > kMaxContainerBits || container < channel_depth(dc)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        oc.precision = dc.precision;
        oc.x_subsampling = dc.x_subsampling;
        oc.y_subsampling = dc.y_subsampling;
        oc.container_bits = static_cast<uint8_t>(container);
        if (dc.container_bits == 0) dc.container_bits = static_cast<uint8_t>(8 * bw);
        // One channel whose container differs from its plane width is enough to send the whole
        // image through the bit writer, because it can shift every later sample off its byte
        // boundary.
        packing = packing || container != 8 * bw;
        pixel_bits += container;
    }
    uint64_t count, total;
    if (mul_overflows(O->rows, O->cols, &count) || !packed_bytes(count, pixel_bits, &total))
        ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    if (uint32_t st = prepare_output(ctx, O, total)) return st;

    TrackedPtr<unsigned char*> planes(ctx, tracked_new_array<unsigned char*>(ctx, n));
    bool same_width = true;
    for (uint64_t c = 0; c < n; ++c) {
        planes[c] = static_cast<unsigned char*>(D->channel_info[c].plane);
        same_width = same_width && channel_bytes(D->channel_info[c]) == channel_bytes(c0);
    }
    if (!packing && same_width) {
        if (channel_bytes(c0) == 1)
            interleave_fixed<1>(O->data, planes.get(), n, count, big);
        else
            interleave_fixed<2>(O->data, planes.get(), n, count, big);
        return 0;
    }
    TrackedPtr<SampleDecoder> dec(ctx, tracked_new_array<SampleDecoder>(ctx, n));
    TrackedPtr<SampleEncoder> enc(ctx, tracked_new_array<SampleEncoder>(ctx, n));
    TrackedPtr<uint32_t> width(ctx, tracked_new_array<uint32_t>(ctx, n));
    for (uint64_t c = 0; c < n; ++c) {
        const ImageChannel& dc = D->channel_info[c];
        // load_sample yields the value itself, so no container rotation on this side.
        dec[c] = SampleDecoder(RawSampleFormat{dc.precision, 8 * channel_bytes(dc), 0, true}, true);
        enc[c] = SampleEncoder(RawSampleFormat{dc.precision, O->channel_info[c].container_bits, 0, big});
        width[c] = channel_bytes(dc);
    }
    // All pixels form one bit stream with no padding between pixels or rows, so flush() comes once
    // at the very end.
    BitWriter out{O->data, O->data + total};
    for (uint64_t i = 0; i < count; ++i)
        for (uint64_t c = 0; c < n; ++c) out.put(enc[c](dec[c](load_sample(planes[c], i, width[c]))), enc[c].container);
    out.flush();
    return 0;
}

// Comparing with channel 0 is enough, since equality with it makes all channels equal to each
// other. A record with no array or fewer than two channels yields false.
bool channels_differ_in_subsampling(const ImageRecord* r) {
    if (!r->channel_info) return false;
    for (uint64_t c = 1; c < r->channels; ++c) {
        if (r->channel_info[c].x_subsampling != r->channel_info[0].x_subsampling ||
            r->channel_info[c].y_subsampling != r->channel_info[0].y_subsampling)
            return true;
    }
    return false;
}

namespace {

// Source index of each output position along one axis: with u the output index on the
// common grid, k the channel's factor over that grid and U output positions, the index
// advances after every u with (u + p) a multiple of k, p = 1 for even U and 0 for odd U.
// It never passes the last source sample.
void upsample_index(uint64_t* map, uint64_t outputs, uint64_t k, uint64_t sources) {
    uint64_t p = outputs % 2 == 0 ? 1 : 0;
    uint64_t j = 0;
    for (uint64_t u = 0; u < outputs; ++u) {
        map[u] = j < sources ? j : sources - 1;
        if ((u + p) % k == 0) ++j;
    }
}

}  // namespace

// Replicates samples so that every channel ends up at the smallest common subsampling, the GCD of
// all factors. That need not be 1: if all channels share factor 2, none is touched. The record's
// rows and cols stay as they are.
void upsample(CodecContext* ctx, int32_t, ImageRecord* r) {
    if (!r->channel_info || r->channels == 0) return;
    uint32_t gx = 0, gy = 0;
    for (uint64_t c = 0; c < r->channels; ++c) {
        gx = GCD(gx, static_cast<uint32_t>(r->channel_info[c].x_subsampling));
        gy = GCD(gy, static_cast<uint32_t>(r->channel_info[c].y_subsampling));
    }
    if (gx == 0 || gy == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    uint64_t out_rows = ceil_div(r->rows, gy), out_cols = ceil_div(r->cols, gx);
    uint64_t out_count = plane_sample_total(ctx, out_rows, out_cols);
    for (uint64_t c = 0; c < r->channels; ++c) {
        ImageChannel& ch = r->channel_info[c];
        if (ch.x_subsampling == gx && ch.y_subsampling == gy) continue;
        // This ends the whole pass, not just this channel; channels handled earlier keep their new
        // planes.
        if (!ch.plane) return;
        // The divisions are exact because the GCD divides every channel's factor.
        uint64_t kx = ch.x_subsampling / gx, ky = ch.y_subsampling / gy;
        uint64_t src_rows = 0, src_cols = 0;
        if (!channel_extent(r->rows, r->cols, ch, &src_rows, &src_cols) || src_rows == 0 || src_cols == 0) return;
        TrackedPtr<uint64_t> col_map(ctx, tracked_new_array<uint64_t>(ctx, out_cols, false));
        TrackedPtr<uint64_t> row_map(ctx, tracked_new_array<uint64_t>(ctx, out_rows, false));
        upsample_index(col_map.get(), out_cols, kx, src_cols);
        upsample_index(row_map.get(), out_rows, ky, src_rows);
        uint32_t bw = channel_bytes(ch);
        auto* fresh = new_plane(ctx, out_count, bw);
        const auto* src = static_cast<const unsigned char*>(ch.plane);
        for (uint64_t y = 0; y < out_rows; ++y) {
            // Source rows are src_cols samples apart and output rows out_cols, so the two strides
            // must not be mixed. A source row is repeated whenever row_map gives the same index
            // again.
            const unsigned char* srow = src + row_map[y] * src_cols * bw;
            unsigned char* drow = fresh + y * out_cols * bw;
            if (bw == 1) {
                for (uint64_t x = 0; x < out_cols; ++x) drow[x] = srow[col_map[x]];
            } else {
                for (uint64_t x = 0; x < out_cols; ++x) std::memcpy(drow + 2 * x, srow + 2 * col_map[x], 2);
            }
        }
        // The old plane is freed only after the last read from it. Plane, subsampling and stored
        // extents then have to change together, since channel_extent derives the plane's size from
        // them.
        SafeFreeInternal(ctx, ch.plane);
        ch.plane = fresh;
        ch.x_subsampling = gx;
        ch.y_subsampling = gy;
        ch.plane_rows = ch.plane_cols = 0;  // now the record's size on the common grid
    }
}

