// Raw pixel layouts: raw samples into byte-aligned planes and planes out to raw
// samples, the shared bit-level converter, upsampling of subsampled channels and the
// size of a decoded image.
#pragma once

#include "image_info.h"

// Entry n is 2^n - 1.
inline constexpr uint64_t buffer_mask[33] = {
    0x0,       0x1,       0x3,       0x7,        0xF,        0x1F,       0x3F,       0x7F,       0xFF,
    0x1FF,     0x3FF,     0x7FF,     0xFFF,      0x1FFF,     0x3FFF,     0x7FFF,     0xFFFF,     0x1FFFF,
    0x3FFFF,   0x7FFFF,   0xFFFFF,   0x1FFFFF,   0x3FFFFF,   0x7FFFFF,   0xFFFFFF,   0x1FFFFFF,  0x3FFFFFF,
    0x7FFFFFF, 0xFFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

// Widest sample container the converters handle.
inline constexpr uint32_t kMaxContainerBits = 32;

// Bits of channel i when `total` bits are shared over n channels: the first channels
// take the remainder.
inline uint64_t share_of(uint64_t total, uint64_t n, uint64_t i) { return (total + n - i - 1) / n; }

// Container of a channel as the raw layout gives it (0 = precision rounded up to bytes).
inline uint32_t effective_container(const ImageChannel& c) {
    return c.container_bits ? c.container_bits : 8 * channel_bytes(c);
}

// Extent of a channel plane in a record of rows x cols: the plane's own rows and cols when it
// gives them, else ceil(rows / y subsampling) x ceil(cols / x subsampling). False when a factor
// is 0.
bool channel_extent(uint64_t rows, uint64_t cols, const ImageChannel& c, uint64_t* plane_rows, uint64_t* plane_cols);
// Samples of a channel plane, its extent's product. False when a factor is 0 or the count overflows.
bool channel_sample_count(uint64_t rows, uint64_t cols, const ImageChannel& c, uint64_t* count);
// Bytes of `count` samples of `bits` each, byte-aligned at the end; false on overflow.
bool packed_bytes(uint64_t count, uint64_t bits, uint64_t* bytes);

// Releases every plane of a record's channel array and leaves n zeroed entries.
void fresh_channel_array(CodecContext* ctx, ImageRecord* r, uint64_t n);

// One sample layout of the bit-level converter.
struct RawSampleFormat {
    uint8_t precision;  // low 7 bits depth, 0x80 signed
    uint32_t container;
    uint32_t shift;
    bool big_endian;
};

// Converts `count` samples of one channel from `src` to `dst`, both read and written
// most significant bit first and advanced past what was used. Nothing is done (false)
// unless both precisions agree and both containers hold the precision. The source is
// never read at or beyond `src_end` (missing bits read as 0) and the destination is
// never written at or beyond `dst_end`. A final partial byte is written.
bool copy_bit_data_1channel(const unsigned char** src, const unsigned char* src_end, uint64_t count,
                            const RawSampleFormat& from, unsigned char** dst, unsigned char* dst_end,
                            const RawSampleFormat& to, bool mask);

// Raw input into the decoded record D (types 64, 75, 76 and the copy of a source's planes).
void raw_decode_planar(CodecContext* ctx, const ImageRecord* S, ImageRecord* D);
void raw_decode_interleaved(CodecContext* ctx, const ImageRecord* S, ImageRecord* D);
void raw_decode_channel_blocks(CodecContext* ctx, const ImageRecord* S, ImageRecord* D);
void raw_copy_source_planes(CodecContext* ctx, const ImageRecord* S, ImageRecord* D);

// Writers of raw output. O's `data`, when set, is the caller's buffer with its capacity in
// O's `length`. Return 0, or OV_J2K_ERR_BUFFER_TOO_SMALL with the needed size in O's
// `length` and nothing written. `may_take_plane`: D's plane may be handed over instead of
// copied (the decoded image is rebuilt for the next retrieval).
uint32_t internal_encode_raw_noninterleaved(CodecContext* ctx, ImageRecord* D, ImageRecord* O, int32_t bits,
                                            bool may_take_plane);
uint32_t internal_encode_raw_interleaved(CodecContext* ctx, ImageRecord* D, ImageRecord* O, int32_t bits,
                                         bool may_take_plane);

// True when some channel's subsampling differs from channel 0's.
bool channels_differ_in_subsampling(const ImageRecord* r);
// Replicates subsampled channels up to the common grid of the record.
void upsample(CodecContext* ctx, int32_t arithmetic, ImageRecord* r);

