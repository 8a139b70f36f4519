// Input set-up (memory, files, raw layouts, raw channels and regions, channels and
// regions from other images) and the decoding controls of the interface.
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "img_util.h"
#include "my_utils.h"
#include "raw_pipeline.h"

namespace {

// Upper limit, in bytes, of what is read from a file when its head alone is wanted; a smaller file
// is read whole. The head serves to detect the type before the choice between mapping and loading.
constexpr uint64_t kHeadBytes = 100000;

// Caller-named input types of the typed memory setter.
constexpr int32_t kMemoryTypes[] = {OV_J2K_TYPE_TIFF,      OV_J2K_TYPE_PNM, OV_J2K_TYPE_DICOM, OV_J2K_TYPE_BMP,
                                    OV_J2K_TYPE_TGA,       OV_J2K_TYPE_JPEG, OV_J2K_TYPE_J2K,  OV_J2K_TYPE_JP2,
                                    OV_J2K_TYPE_DICOM_J2K, OV_J2K_TYPE_PGX, OV_J2K_TYPE_DICOM_JPEG,
                                    OV_J2K_TYPE_TGA_COLORMAPPED};
// ... and of the typed file setter, which also takes raw planar files.
constexpr int32_t kFileTypes[] = {OV_J2K_TYPE_RAW,       OV_J2K_TYPE_TIFF, OV_J2K_TYPE_PNM, OV_J2K_TYPE_DICOM,
                                  OV_J2K_TYPE_BMP,       OV_J2K_TYPE_TGA,  OV_J2K_TYPE_JPEG, OV_J2K_TYPE_J2K,
                                  OV_J2K_TYPE_JP2,       OV_J2K_TYPE_DICOM_J2K, OV_J2K_TYPE_PGX,
                                  OV_J2K_TYPE_DICOM_JPEG, OV_J2K_TYPE_TGA_COLORMAPPED};

// The list is taken as a reference to an array, so its length is deduced and entries can be added
// to either list without a separate count to keep in step.
template <size_t N>
bool listed(const int32_t (&list)[N], int32_t type) {
    for (int32_t t : list)
        if (t == type) return true;
    return false;
}

void reset_all(CodecHandle* h) {
    reset_input_records(h);
    reset_output_records(h);
}

// The sign of a bit total is a marker, not part of the width. The negation is done in 64 bits
// because INT32_MIN has no positive int32_t counterpart: -2147483648 gives 2147483648.
uint64_t magnitude(int32_t v) { return v < 0 ? uint64_t(-int64_t(v)) : uint64_t(v); }

// A raw layout as the setters describe it: totals shared over the channels.
struct RawLayout {
    uint64_t rows, cols, channels;
    // Totals over all channels, not per channel: 24 bits over 3 channels mean 8 each. A negative
    // precision_bits puts the 0x80 mark on each channel's precision; the sign of container_bits
    // plays no part in the checks and sizes below.
    int32_t container_bits, precision_bits;
    bool interleaved;
    // Left empty, the samples are taken to sit at the low end of their containers and
    // describe_channels stores a shift of 0.
    std::optional<int32_t> msb;  // most significant bit of a sample in its container
    uint8_t flag;
    uint64_t max_container_share;  // 16 for mapped files, which are read a sample at a time
};

uint64_t precision_share(const RawLayout& l, uint64_t c) { return share_of(magnitude(l.precision_bits), l.channels, c); }
uint64_t container_share(const RawLayout& l, uint64_t c) { return share_of(magnitude(l.container_bits), l.channels, c); }

// Every channel gets 1 to 16 bits of precision in a container that holds them; the first
// channel has the largest share, the last the smallest.
uint32_t check_layout(const RawLayout& l) {
    // This test has to come first: with zero channels, l.channels - 1 further down would wrap to
    // the largest uint64_t.
    if (l.channels == 0) return OV_J2K_ERR_INVALID_ARGUMENT;
    // Comparing totals is enough. Both are spread over the channels by the same rule, so a
    // container total that is not below the precision total cannot leave a single channel with a
    // container narrower than its precision.
    if (magnitude(l.container_bits) < magnitude(l.precision_bits)) return OV_J2K_ERR_INVALID_ARGUMENT;
    // Since the shares never grow from the first channel to the last, testing the two ends covers
    // those between. 5 bits over 8 channels fail here, because the last channel would get 0 bits.
    if (precision_share(l, 0) > 16 || precision_share(l, l.channels - 1) == 0) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (container_share(l, 0) > l.max_container_share) return OV_J2K_ERR_INVALID_ARGUMENT;
    // shift = msb - precision + 1 must be at least 0 for the deepest channel (the first) and
    // leave the sample inside the narrowest container (the last).
    if (l.msb && (int64_t(*l.msb) + 1 < int64_t(precision_share(l, 0)) ||
                  int64_t(*l.msb) + 1 > int64_t(container_share(l, l.channels - 1))))
        return OV_J2K_ERR_INVALID_ARGUMENT;
    return 0;
}

// Bytes of a raw image of this layout: planes one after the other, each starting on a
// byte boundary, or pixels of all channels packed back to back. False on overflow.
bool layout_bytes(const RawLayout& l, uint64_t* bytes) {
    uint64_t count;
    if (mul_overflows(l.rows, l.cols, &count)) return false;
    uint64_t c_total = magnitude(l.container_bits);
    // Padding is what separates the two orders. 5 pixels of 2 channels in 12-bit containers take 5
    // * 24 = 120 bits or 15 bytes interleaved, but as planes each channel takes 60 bits, rounded
    // up to 8 bytes, 16 in all.
    if (l.interleaved && l.channels > 1) return packed_bytes(count, c_total, bytes);
    // Shares take two values at most, so sum the two groups.
    uint64_t big = c_total / l.channels + 1, small = c_total / l.channels, n_big = c_total % l.channels;
    // With 26 bits over 3 channels, n_big is 2: two planes have 9-bit containers and one has 8-bit
    // ones. Counting by group keeps the cost the same however many channels the caller names.
    uint64_t b_big = 0, b_small = 0, t1, t2, sum;
    // Skipped when the total divides evenly, so that a width no channel has cannot make a valid
    // layout fail as too large.
    if (n_big && !packed_bytes(count, big, &b_big)) return false;
    if (!packed_bytes(count, small, &b_small)) return false;
    if (mul_overflows(b_big, n_big, &t1) || mul_overflows(b_small, l.channels - n_big, &t2) ||
        __builtin_add_overflow(t1, t2, &sum))
        return false;
    *bytes = sum;
    return true;
}

// The channel array of a described layout.
void describe_channels(CodecContext* ctx, ImageRecord* S, const RawLayout& l) {
    fresh_channel_array(ctx, S, l.channels);
    S->rows = l.rows;
    S->cols = l.cols;
    for (uint64_t c = 0; c < l.channels; ++c) {
        ImageChannel& ch = S->channel_info[c];
        uint64_t p = precision_share(l, c);
        // The low 7 bits hold the depth and the top bit the sign mark, so a total of -12 for one
        // channel is stored as 0x8C. The layout must have passed check_layout, which keeps the
        // depth between 1 and 16 and so clear of the mark.
        ch.precision = static_cast<uint8_t>(p | (l.precision_bits < 0 ? 0x80 : 0));
        ch.container_bits = static_cast<uint8_t>(container_share(l, c));
        // The shift is the number of container bits below the sample. 12-bit samples with msb 15
        // get 15 - 12 + 1 = 4, and with msb 11 they get 0. If the depths differ between channels,
        // so do the shifts. check_layout has already ruled out negative results.
        ch.shift = l.msb ? static_cast<uint8_t>(*l.msb - int64_t(p) + 1) : 0;
        ch.channel_flag = l.flag;
        // Full resolution is the starting point; ov_j2k_set_input_raw_channel_subsampling changes
        // it per channel afterwards.
        ch.x_subsampling = ch.y_subsampling = 1;
    }
    S->channels = l.channels;
}

// Describes an image without storing samples. The channel and region setters rely on a channel
// array such as the one made here and answer OV_J2K_ERR_NO_INPUT without one, so a caller that
// delivers an image piece by piece describes it first. A refused layout returns before either
// record is touched.
uint32_t internal_set_input_raw_information_ex(CodecHandle* h, const RawLayout& l) {
    if (uint32_t st = check_layout(l)) return st;
    reset_output_records(h);
    ImageRecord* S = &h->input;
    // With a single channel, interleaved and planar order are the same thing, so the type is plain
    // raw whatever the caller passed.
    S->type = (l.channels > 1 && l.interleaved) ? -OV_J2K_TYPE_RAW_INTERLEAVED : -OV_J2K_TYPE_RAW;
    describe_channels(&h->context, S, l);
    return 0;
}

// Largest per-channel share of a total, rounded up to whole bytes, in bits.
uint64_t byte_rounded_share(int32_t bits, uint64_t channels) {
    // 36 bits over 3 channels give 12 each, and (12 + 7) / 8 = 2 bytes make 16 bits. Shares of 1
    // to 8 bits give 8.
    return 8 * ((share_of(magnitude(bits), channels, 0) + 7) / 8);
}

// The caller's pointer may sit in the input record only while it is converted; it leaves
// on every way out, so that no reset ever releases it.
template <class F>
void with_caller_data(CodecHandle* h, const unsigned char* data, uint64_t length, F&& convert) {
    ImageRecord* S = &h->input;
    // The cast only fits the pointer to the type of the record's field; the memory still belongs
    // to the caller and is needed no longer than this call.
    S->data = const_cast<unsigned char*>(data);
    S->length = length;
    try {
        convert();
    } catch (...) {
        // The pointer has to go before the reset. In the other order the reset would find the
        // caller's memory in the record and could try to release it.
        S->data = nullptr;
        S->length = 0;
        internal_reset_image(&h->context, S);
        throw;
    }
    S->data = nullptr;
    S->length = 0;
}

// Takes samples from memory in one of two ways: byte-sized samples in a plain colour order are
// converted into the decoded record at once, anything else is copied and kept until later. The
// arguments are checked before the first reset, so a refused call leaves the earlier input in
// place. No length comes with data, so the caller must supply at least the number of bytes
// layout_bytes computes.
uint32_t set_raw_memory(CodecHandle* h, const unsigned char* data, const RawLayout& l, bool extended) {
    if (l.channels == 0) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (!data) return OV_J2K_ERR_NULL_ARGUMENT;
    CodecContext* ctx = &h->context;
    ImageRecord* S = &h->input;
    ImageRecord* D = &h->decoded;
    if (uint32_t st = check_layout(l)) return st;
    uint64_t size;
    if (!layout_bytes(l, &size)) return OV_J2K_ERR_INVALID_ARGUMENT;
    // The reset comes before the description, because afterwards it would wipe the channel array
    // that has just been made.
    internal_reset_image(ctx, S);
    if (uint32_t st = internal_set_input_raw_information_ex(h, l)) return st;
    h->flags &= ~uint64_t(OV_J2K_FLAG_INPUT_MAPPED);

    // True when the containers average at most 8 bits per channel: 24 bits over 3 channels
    // qualify, 48 do not.
    bool small_containers = magnitude(l.container_bits) <= 8 * l.channels;
    if (extended) {
        // An extended layout is not converted here even with byte containers; apart from this
        // colour order it goes straight on to the copy below.
        if (small_containers && D->raw_color_space != OV_J2K_RAW_CS_BGR_PACKED) D->raw_color_space = OV_J2K_RAW_CS_RGB_PACKED;
    } else {
        // Three interleaved 8-bit channels count as packed RGB, and that choice also rules out the
        // immediate conversion further down. So 24-bit RGB pixels are kept as a copy, while a
        // single 8-bit channel with the RGB setting is converted at once.
        if (l.precision_bits == 24 && l.channels == 3 && l.interleaved && D->raw_color_space == OV_J2K_RAW_CS_RGB)
            D->raw_color_space = OV_J2K_RAW_CS_RGB_PACKED;
        int32_t cs = D->raw_color_space;
        if (small_containers && cs != OV_J2K_RAW_CS_RGB_PACKED && cs != OV_J2K_RAW_CS_BGR_PACKED &&
            cs != OV_J2K_RAW_CS_BGR) {
            // Byte samples are converted at once, straight from the caller's memory.
            with_caller_data(h, data, size, [&] {
                // The earlier decoded image goes first, since the conversion fills the same
                // record.
                internal_free_image(ctx, D);
                internal_decode_image(h, h->arithmetic, h->flags, S, D, &h->output, nullptr, 0);
            });
            // From here on the input record holds the description but no samples; the decoded
            // record has the only copy. ov_j2k_set_input_raw_channel_bpp tests for this state.
            return 0;
        }
    }
    auto* copy = static_cast<unsigned char*>(SafeMallocInternal(ctx, size));
    // size is 0 when rows or cols is 0; there is then nothing to copy.
    if (size) std::memcpy(copy, data, size);
    // The record now owns the copy, so the caller may free or reuse its memory once the setter
    // returns.
    S->data = copy;
    S->length = size;
    return 0;
}

// Reads a regular file, or just its head, into a block that the caller then owns. If file is not
// null, the stream is handed over open and the caller must close it; otherwise it is closed here.
// The outputs are written only on success. Failures leave through ErrorExit, and the code after
// each such call relies on it not returning.
void load_file(CodecContext* ctx, const char* path, FILE** file, uint64_t* length, unsigned char** buffer,
               bool head_only) {
    struct stat st;
    // Directories, devices and empty files are refused like missing ones, so at least one byte is
    // asked for below.
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) ErrorExit(ctx, OV_J2K_ERR_FILE_OPEN);
    FILE* f = std::fopen(path, "rb");
    if (!f) ErrorExit(ctx, OV_J2K_ERR_FILE_OPEN);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file of 250000 bytes yields 100000 when only the head is wanted, and one of 4000 yields
    // 4000. The length handed back is this count, not the file size.
    uint64_t n = head_only && size > kHeadBytes ? kHeadBytes : size;
    unsigned char* block = nullptr;
    try {
        // The allocation can throw, and a plain FILE pointer has no destructor to close it, hence
        // the catch.
        block = static_cast<unsigned char*>(SafeMallocInternal(ctx, n));
    } catch (...) {
        std::fclose(f);
        throw;
    }
    // A short count is an error even without a read failure, for example when the file shrank
    // after stat. Stream and block must be given back before ErrorExit, as nothing after it runs.
    if (std::fread(block, 1, n, f) != n) {
        std::fclose(f);
        SafeFreeInternal(ctx, block);
        ErrorExit(ctx, OV_J2K_ERR_FILE_READ);
    }
    if (file)
        *file = f;
    else
        std::fclose(f);
    *length = n;
    *buffer = block;
}

// Whether an input file is read tile by tile from a mapping rather than whole. BMP and TIFF
// inputs of the builds that hold those formats join this choice with their readers.
bool reads_tile_wise(int32_t type) {
    // Expects the positive type number; set_input_file therefore passes its signed record type
    // through abs_type first.
    return type == OV_J2K_TYPE_RAW || type == OV_J2K_TYPE_J2K || type == OV_J2K_TYPE_JP2;
}

// Exchanges the head bytes held in the record for a mapping of the entire file, so that S->data
// and S->length then describe the full contents.
void map_input(CodecHandle* h, const char* path) {
    ImageRecord* S = &h->input;
    h->flags |= OV_J2K_FLAG_INPUT_MAPPED;
    // The head block has to be released before S->data is overwritten, because the record holds
    // the only pointer to it. The length is zeroed along with it, so that a mapping that fails
    // leaves no stale size behind.
    tracked_release(&h->context, S->data);
    S->length = 0;
    S->data = internal_set_memory_mapped_input_file_UNIX(&h->context, path, &S->mapping);
    S->length = S->mapping.length;
}

// The counterpart of map_input for formats that are loaded in full. It drops the head and reads
// the file again from its start, since the stream used for the head is already closed.
void read_input_whole(CodecHandle* h, const char* path) {
    ImageRecord* S = &h->input;
    h->flags &= ~uint64_t(OV_J2K_FLAG_INPUT_MAPPED);
    tracked_release(&h->context, S->data);
    S->length = 0;
    // The result goes into locals first, so the record gets its pointer and length together and
    // only after the read has succeeded.
    uint64_t length = 0;
    unsigned char* whole = nullptr;
    internal_load_file(&h->context, path, nullptr, &length, &whole, false);
    S->data = whole;
    S->length = length;
}

// Reset, then the first bytes of the file for its type and the name kept.
void start_file_input(CodecHandle* h, const char* path) {
    CodecContext* ctx = &h->context;
    // The reset precedes the opening of the file, so a path that cannot be opened still costs the
    // handle its earlier input.
    reset_all(h);
    uint64_t length = 0;
    unsigned char* head = nullptr;
    internal_load_file(ctx, path, nullptr, &length, &head, true);
    h->input.data = head;
    h->input.length = length;
    h->input.name = tracked_strdup(ctx, path);
}

// Runs in two passes: the head gives a provisional type, which decides between mapping and
// loading, and the full contents then settle the type before the header is interpreted.
uint32_t set_input_file(CodecHandle* h, const char* path) {
    if (!path) return OV_J2K_ERR_NULL_ARGUMENT;
    ImageRecord* S = &h->input;
    start_file_input(h, path);
    // A negative type marks one that was detected rather than named by the caller. A head that
    // yields 0 is not yet an error: the file is read whole and tried again below.
    S->type = -image_info_get_type(S->data, S->length);
    if (reads_tile_wise(abs_type(S)))
        map_input(h, path);
    else
        read_input_whole(h, path);
    reset_output_records(h);
    int32_t t = abs_type(S);
    if (t != OV_J2K_TYPE_RAW && t != OV_J2K_TYPE_RAW_INTERLEAVED) {
        // This time the detection sees the complete file, not just its first 100000 bytes. Raw
        // types skip the step and keep the type they have.
        int32_t detected = image_info_get_type(S->data, S->length);
        if (!detected) return OV_J2K_ERR_UNKNOWN_TYPE;
        S->type = -detected;
    }
    image_info_from_type(&h->context, h->flags, S);
    return 0;
}

// Maps a raw file of a described layout. Layout and path are checked before the reset, so refusing
// them leaves the old input alone. The size of the file can be compared only once it is mapped, so
// that failure clears the new record again.
uint32_t set_input_file_raw(CodecHandle* h, const char* path, const RawLayout& l, bool packed_rgb_check) {
    if (uint32_t st = check_layout(l)) return st;
    if (!path) return OV_J2K_ERR_NULL_ARGUMENT;
    CodecContext* ctx = &h->context;
    ImageRecord* S = &h->input;
    ImageRecord* D = &h->decoded;
    reset_all(h);
    S->name = tracked_strdup(ctx, path);
    S->data = internal_set_memory_mapped_input_file_UNIX(ctx, path, &S->mapping);
    S->length = S->mapping.length;
    // Applies to three interleaved channels of exactly 8 bits, and only while the colour order is
    // still plain RGB; an order chosen earlier is respected.
    if (packed_rgb_check && precision_share(l, 0) == 8 && magnitude(l.precision_bits) == 8 * l.channels &&
        l.interleaved && l.channels == 3 && D->raw_color_space == OV_J2K_RAW_CS_RGB)
        D->raw_color_space = OV_J2K_RAW_CS_RGB_PACKED;
    S->type = (l.channels >= 2 && l.interleaved) ? -OV_J2K_TYPE_RAW_INTERLEAVED : -OV_J2K_TYPE_RAW;
    describe_channels(ctx, S, l);
    // The samples are reached through the mapping, so a stream still held by the record is closed.
    if (S->file) {
        std::fclose(S->file);
        S->file = nullptr;
    }
    // The file must hold what either reader takes from it: whole samples of channel 0's
    // width per channel (the encoder's tile reader), or the layout's containers.
    uint64_t by_layout = 0, by_samples = 0;
    // Either size can be the larger. 10 samples of one channel with 12-bit precision and container
    // take 15 bytes as packed containers but 20 as two-byte samples, so the file needs 20. With
    // 8-bit precision in 16-bit containers it is 20 against 10. The product of channels and sample
    // bytes cannot overflow, since each channel holds at least one bit of a 32-bit total.
    uint64_t count;
    bool sizes = layout_bytes(l, &by_layout) && !mul_overflows(l.rows, l.cols, &count) &&
                 !mul_overflows(count, l.channels * channel_bytes(S->channel_info[0]), &by_samples);
    // A file longer than needed is accepted. The mapping and the channel array are already in the
    // record at this point, so it is reset before the error is returned.
    if (!sizes || S->length < by_layout || S->length < by_samples) {
        internal_reset_image(ctx, S);
        return OV_J2K_ERR_INVALID_ARGUMENT;
    }
    bool plain_channel = false;
    for (uint64_t c = 0; c < S->channels; ++c)
        plain_channel = plain_channel || (S->channel_info[c].shift == 0 && S->channel_info[c].channel_flag == 0);
    // S->data points at the mapping on both branches; only the flag differs.
    if (plain_channel)
        h->flags |= OV_J2K_FLAG_INPUT_MAPPED;
    else
        h->flags &= ~uint64_t(OV_J2K_FLAG_INPUT_MAPPED);
    return 0;
}

// A temporary object that reads another image and hands its samples out as raw planes.
struct OtherImage {
    // Owned by this object and destroyed with it. Nothing here frees samples, and they are used
    // only while the object lives; the callers pass them to raw_channel or raw_region, which copy
    // them before returning.
    CodecHandle* h = nullptr;
    unsigned char* samples = nullptr;
    size_t length = 0;
    ~OtherImage() {
        // The handle is null if read was not called or could not create one.
        if (h) ov_j2k_destroy(h);
    }
    // A non-null path selects the file, and data and size are then ignored. The first failing step
    // ends the chain and its status is returned. The work happens on a separate handle, so an
    // image that cannot be read leaves the caller's handle unchanged.
    uint32_t read(const unsigned char* data, size_t size, const char* path) {
        if (OvJ2kStatus st = ov_j2k_create(&h)) return static_cast<uint32_t>(st);
        OvJ2kStatus st = path ? ov_j2k_set_input_image_file(h, path) : ov_j2k_set_input_image(h, data, size);
        if (!st) st = ov_j2k_set_output_type(h, OV_J2K_TYPE_RAW);
        if (!st) st = ov_j2k_get_output_image(h, &samples, &length);
        return static_cast<uint32_t>(st);
    }
    // This and the two accessors below follow h without a test, so they may be called only after
    // read has returned 0.
    uint64_t channels() const { return h->output.channels; }
    uint64_t rows() const { return h->output.rows; }
    uint64_t cols() const { return h->output.cols; }
};

// Stores a private copy of one channel's plane. The size test uses the channel's depth and
// subsampling as they stand now, so those have to be set before the samples are given. A 100 by
// 100 channel of 12 bits without subsampling needs 20000 bytes; more is accepted and copied as
// well, less is refused.
uint32_t raw_channel(CodecHandle* h, uint32_t channel, const unsigned char* data, uint64_t size) {
    if (!data) return OV_J2K_ERR_NULL_ARGUMENT;
    CodecContext* ctx = &h->context;
    ImageRecord* S = &h->input;
    if (!S->channel_info) return OV_J2K_ERR_NO_INPUT;
    if (channel >= S->channels) return OV_J2K_ERR_INVALID_ARGUMENT;
    ImageChannel& ch = S->channel_info[channel];
    uint64_t count, need;
    if (!channel_sample_count(S->rows, S->cols, ch, &count) || mul_overflows(count, channel_bytes(ch), &need) ||
        size < need)
        return OV_J2K_ERR_INVALID_ARGUMENT;
    h->flags &= ~uint64_t(OV_J2K_FLAG_INPUT_MAPPED);
    S->type = -OV_J2K_TYPE_RAW_CHANNELS;
    // The new plane is allocated and filled before the old one is released, so a failed allocation
    // leaves the channel as it was.
    void* plane = SafeMallocInternal(ctx, size);
    if (size) std::memcpy(plane, data, size);
    tracked_release(ctx, ch.plane);  // a channel given again replaces the earlier plane
    ch.plane = plane;
    return 0;
}

// Empties the list of stored regions with their planes, so that the next one starts a new list.
void release_region_list(CodecContext* ctx, ImageRecord* S) {
    RegionBuffer* r = S->regions;
    // Unhooked first, so the record does not point at nodes that are being freed.
    S->regions = nullptr;
    while (r) {
        // The link has to be read before the node that holds it is freed.
        RegionBuffer* next = r->next;
        if (r->planes) {
            for (uint64_t c = 0; c < r->channels; ++c) tracked_release(ctx, r->planes[c].plane);
            SafeFreeInternal(ctx, r->planes);
        }
        SafeFreeInternal(ctx, r);
        r = next;
    }
    // Bit 0 asks for the list to be dropped; with that done, raw_region appends again instead of
    // dropping each time.
    S->region_flags &= ~uint64_t(1);
}

// `available`: bytes the data is known to hold (the caller's memory has no length).
uint32_t raw_region(CodecHandle* h, uint64_t row, uint64_t col, uint64_t height, uint64_t width, uint64_t channels,
                    const unsigned char* data, bool interleaved, uint64_t available) {
    if (!data) return OV_J2K_ERR_NULL_ARGUMENT;
    // The work goes in two stages: first the size is computed and compared, then a node with its
    // own planes is built and linked. The checks come before the first change, so a refused region
    // leaves the stored ones intact.
    CodecContext* ctx = &h->context;
    ImageRecord* S = &h->input;
    if (!S->channel_info) return OV_J2K_ERR_NO_INPUT;
    // Fewer channels than the image has are allowed; the data then belongs to the first ones.
    if (channels == 0 || channels > S->channels || height == 0 || width == 0) return OV_J2K_ERR_INVALID_ARGUMENT;
    uint64_t count;
    if (mul_overflows(height, width, &count)) return OV_J2K_ERR_INVALID_ARGUMENT;
    uint64_t need = 0;
    for (uint64_t c = 0; c < channels; ++c) {
        // Interleaved data has one sample width for all channels, that of channel 0, while each
        // plane has its own. A planar region of 4 by 5 with channels of 8 and 12 bits needs 20 +
        // 40 = 60 bytes.
        uint32_t bw = interleaved ? channel_bytes(S->channel_info[0]) : channel_bytes(S->channel_info[c]);
        uint64_t bytes;
        if (mul_overflows(count, bw, &bytes) || __builtin_add_overflow(need, bytes, &need))
            return OV_J2K_ERR_INVALID_ARGUMENT;
    }
    // ov_j2k_set_input_image_raw_region passes UINT64_MAX, with which this cannot fail; a region
    // from another image passes the real length of its samples.
    if (need > available) return OV_J2K_ERR_INVALID_ARGUMENT;

    // With bit 0 set, the regions stored so far are finished with and this one begins a new list;
    // otherwise it joins them.
    if (S->region_flags & 1) release_region_list(ctx, S);
    // The TrackedPtr keeps the node until it is linked, so an exception during the allocations
    // below cannot leave a half-filled node in the list.
    TrackedPtr<RegionBuffer> node(ctx, tracked_new_array<RegionBuffer>(ctx, 1));
    node->row = row;
    node->col = col;
    node->height = height;
    node->width = width;
    node->planes = tracked_new_array<ImageChannel>(ctx, channels);
    node->channels = channels;
    if (interleaved) {
        uint32_t bw = channel_bytes(S->channel_info[0]);
        for (uint64_t c = 0; c < channels; ++c)
            node->planes[c].plane = SafeMallocInternal(ctx, checked_mul(ctx, count, bw));
        // p runs straight through the data while i * bw is the place in each plane. With 3
        // channels of 2 bytes, pixel 1 of channel 2 is read at byte (1 * 3 + 2) * 2 = 10 and
        // written at byte 2 of plane 2.
        const unsigned char* p = data;
        for (uint64_t i = 0; i < count; ++i)
            for (uint64_t c = 0; c < channels; ++c, p += bw)
                std::memcpy(static_cast<unsigned char*>(node->planes[c].plane) + i * bw, p, bw);
    } else {
        const unsigned char* p = data;
        for (uint64_t c = 0; c < channels; ++c) {
            // The same product already passed the overflow test in the size loop above.
            uint64_t bytes = checked_mul(ctx, count, channel_bytes(S->channel_info[c]));
            node->planes[c].plane = SafeMallocInternal(ctx, bytes);
            std::memcpy(node->planes[c].plane, p, bytes);
            p += bytes;
        }
    }
    // Walking the links rather than the nodes makes an empty list no special case: tail then still
    // points at S->regions itself. Regions stay in the order in which they were given.
    RegionBuffer** tail = &S->regions;
    while (*tail) tail = &(*tail)->next;
    *tail = node.release();
    S->type = OV_J2K_TYPE_RAW_REGIONS;
    return 0;
}

uint32_t channel_from_other(CodecHandle* h, uint32_t channel, const unsigned char* data, size_t length,
                            const char* path) {
    OtherImage other;
    if (uint32_t st = other.read(data, length, path)) return st;
    // The image must have exactly one channel; a colour image is refused rather than reduced to
    // one of its channels.
    if (other.channels() != 1) return OV_J2K_ERR_UNSUPPORTED_FORMAT;
    // The samples are not converted to the depth of the target channel. An 8-bit image of 100 by
    // 100 brings 10000 bytes, which raw_channel refuses for a 12-bit channel of that size, as it
    // needs 20000.
    return raw_channel(h, channel, other.samples, other.length);
}

// Copies the leading channels of another image into channels first to last, both included. With
// first 2 and last 4, its channels 0, 1 and 2 become channels 2, 3 and 4. An error part of the way
// through leaves the channels already replaced as they are. The callers guarantee that first is
// below last.
uint32_t internal_set_input_channel_range(CodecHandle* h, uint32_t first, uint32_t last, const unsigned char* data,
                                          size_t length, const char* path) {
    OtherImage other;
    if (uint32_t st = other.read(data, length, path)) return st;
    // Widened before the subtraction so that adding 1 cannot wrap: the range 0 to UINT32_MAX gives
    // 4294967296, not 0.
    uint64_t wanted = uint64_t(last) - first + 1;
    uint64_t n = other.channels();
    if (n == 0 || wanted > n) return OV_J2K_ERR_INVALID_ARGUMENT;
    // The planes lie one after the other and are taken to be of equal size, so 30000 bytes for 3
    // channels put a plane every 10000 bytes.
    uint64_t part = other.length / n;
    // Only channels first .. last are written.
    for (uint64_t k = 0; k < wanted; ++k)
        if (uint32_t st = raw_channel(h, static_cast<uint32_t>(first + k), other.samples + k * part, part)) return st;
    return 0;
}

uint32_t internal_set_input_image_region(CodecHandle* h, uint64_t row, uint64_t col, const unsigned char* data,
                                         size_t length, const char* path) {
    OtherImage other;
    if (uint32_t st = other.read(data, length, path)) return st;
    if (other.channels() > h->input.channels || other.rows() < 1 || other.cols() < 1)
        return OV_J2K_ERR_INVALID_ARGUMENT;
    // The region takes its height, width and channel count from the other image; the caller
    // chooses only its position. Passing the real length lets raw_region reject samples narrower
    // than the target channels expect.
    return raw_region(h, row, col, other.rows(), other.cols(), other.channels(), other.samples, false, other.length);
}

// Gives the limit for tile numbers in ov_j2k_set_input_j2k_selected_tile. For compressed input, a
// count already in the record takes precedence over one computed from the geometry.
uint64_t input_tile_count(const ImageRecord* S) {
    int32_t t = abs_type(S);
    if ((t == OV_J2K_TYPE_J2K || t == OV_J2K_TYPE_JP2 || t == OV_J2K_TYPE_DICOM_J2K) && S->tile_count) return S->tile_count;
    // Without a tile size the image counts as a single tile, and this also keeps zero out of the
    // divisions below.
    if (S->tile_width == 0 || S->tile_height == 0) return 1;
    // Right and lower edge of the image, measured from the same origin as the tile offsets. With
    // no offsets, 1000 columns and 600 rows in tiles of 256 by 256 give 4 across and 3 down, 12 in
    // all.
    uint64_t x = S->image_offset_x + S->cols, y = S->image_offset_y + S->rows;
    // An edge that does not reach past the tile origin gives 0, which also avoids an unsigned
    // subtraction below zero.
    uint64_t across = x > S->tile_offset_x ? ceil_div(x - S->tile_offset_x, S->tile_width) : 0;
    uint64_t down = y > S->tile_offset_y ? ceil_div(y - S->tile_offset_y, S->tile_height) : 0;
    return across * down;
}

}  // namespace

void internal_load_file(CodecContext* ctx, const char* path, FILE** file, uint64_t* length, unsigned char** buffer,
                        bool head_only) {
    load_file(ctx, path, file, length, buffer, head_only);
}

// Takes a char path like internal_load_file and behaves the same in every respect.
void internal_load_file_w(CodecContext* ctx, const char* path, FILE** file, uint64_t* length,
                          unsigned char** buffer, bool head_only) {
    load_file(ctx, path, file, length, buffer, head_only);
}

extern "C" {

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image64(CodecHandle* h, const unsigned char* data, uint64_t length) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!data || length == 0) return OV_J2K_ERR_NULL_ARGUMENT;
        ImageRecord* S = &h->input;
        // A type above 0 already in the record is used as it stands to choose the branch below;
        // otherwise the type is detected from the data.
        if (S->type < 1) S->type = -image_info_get_type(data, length);
        h->flags &= ~uint64_t(OV_J2K_FLAG_INPUT_MAPPED);
        switch (abs_type(S)) {
            case OV_J2K_TYPE_J2K:
            case OV_J2K_TYPE_JP2:
            case OV_J2K_TYPE_PNG:
            case OV_J2K_TYPE_JPEG:
            case OV_J2K_TYPE_DICOM_J2K:
            case OV_J2K_TYPE_DICOM:
            case OV_J2K_TYPE_RAW:
            case OV_J2K_TYPE_DICOM_JPEG:
            case OV_J2K_TYPE_RAW_INTERLEAVED:
            case OV_J2K_TYPE_RAW_CHANNELS: {
                // Kept compressed (or raw) until an output is asked for.
                TrackedPtr<unsigned char> copy(ctx, static_cast<unsigned char*>(SafeMallocInternal(ctx, length)));
                // The copy is complete before the reset, so running out of memory does not discard
                // the input data the handle already holds.
                std::memcpy(copy.get(), data, length);
                reset_all(h);
                // The reset has just cleared the record, so the type is detected afresh. An
                // earlier type only led to this branch.
                int32_t detected = image_info_get_type(copy.get(), length);
                if (!detected) return OV_J2K_ERR_UNKNOWN_TYPE;
                S->type = -detected;
                // Ownership passes from the TrackedPtr to the record here; on the unknown-type
                // return above, the TrackedPtr still holds the copy and frees it.
                S->data = copy.release();
                S->length = length;
                image_info_from_type(ctx, h->flags, S);
                return 0;
            }
            case 0:
                return OV_J2K_ERR_UNKNOWN_TYPE;
            default:
                // Decoded now, straight from the caller's memory.
                with_caller_data(h, data, length, [&] {
                    // Only the output side is reset, because the input record is holding the
                    // caller's pointer and the type for the conversion that follows.
                    reset_output_records(h);
                    internal_free_image(ctx, &h->decoded);
                    internal_decode_image(h, h->arithmetic, h->flags, S, &h->decoded, &h->output, nullptr, 0);
                });
                return 0;
        }
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image(CodecHandle* h, const unsigned char* data, size_t length) {
    return ov_j2k_set_input_image64(h, data, length);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_type(CodecHandle* h, int32_t type, const unsigned char* data,
                                                   size_t length) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!data || length == 0) return OV_J2K_ERR_NULL_ARGUMENT;
        // The reset comes before the type is checked, so naming an unlisted type also drops the
        // earlier input.
        reset_all(h);
        h->flags &= ~uint64_t(OV_J2K_FLAG_INPUT_MAPPED);
        if (!listed(kMemoryTypes, type)) return OV_J2K_ERR_UNKNOWN_TYPE;
        ImageRecord* S = &h->input;
        // Kept positive, which tells a type named by the caller from a detected one. The data is
        // not examined to confirm it before the header is read.
        S->type = type;
        auto* copy = static_cast<unsigned char*>(SafeMallocInternal(ctx, length));
        std::memcpy(copy, data, length);
        S->data = copy;
        S->length = length;
        image_info_from_type(ctx, h->flags, S);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file(CodecHandle* h, const char* path) {
    return guarded_call(h, [&](CodecContext*) { return set_input_file(h, path); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_w(CodecHandle* h, const char* path) {
    return guarded_call(h, [&](CodecContext*) { return set_input_file(h, path); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_type(CodecHandle* h, const char* path, int32_t type) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        // Type and path are checked ahead of the reset, so a refused call leaves the earlier input
        // as it was.
        if (!listed(kFileTypes, type)) return OV_J2K_ERR_UNKNOWN_TYPE;
        if (!path) return OV_J2K_ERR_NULL_ARGUMENT;
        start_file_input(h, path);
        ImageRecord* S = &h->input;
        S->type = type;
        if (reads_tile_wise(type))
            map_input(h, path);
        else
            read_input_whole(h, path);
        // A raw file needs its layout: the raw file setters describe it.
        if (type == OV_J2K_TYPE_RAW) return OV_J2K_ERR_UNKNOWN_TYPE;
        image_info_from_type(ctx, h->flags, S);
        return 0;
    });
}

// For samples whose container may be wider than their precision. They sit at the low end of the
// container; a different position needs ov_j2k_set_input_image_raw_extended.
OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_ex(CodecHandle* h, const unsigned char* data, uint64_t rows,
                                                     uint64_t cols, uint64_t channels, int32_t container_bits,
                                                     int32_t precision_bits, uint8_t interleaved) {
    return guarded_call(h, [&](CodecContext*) {
        RawLayout l{rows, cols, channels, container_bits, precision_bits, interleaved != 0, std::nullopt, 0,
                    kMaxContainerBits};
        return set_raw_memory(h, data, l, false);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw(CodecHandle* h, const unsigned char* data, uint64_t rows,
                                                  uint64_t cols, uint64_t channels, int32_t bits, uint8_t interleaved) {
    // Tested ahead of the arguments, so an invalid handle is reported as such even if the channel
    // count is wrong too.
    if (!handle_valid(h)) return OV_J2K_ERR_INVALID_HANDLE;
    if (channels == 0) return OV_J2K_ERR_INVALID_ARGUMENT;
    // Each channel's container is the largest precision share rounded up to whole bytes.
    uint64_t container = channels * byte_rounded_share(bits, channels);
    // The container total travels on as an int32_t, so a larger one is refused before the cast.
    // For 36 bits over 3 channels it is 3 * 16 = 48.
    if (share_of(magnitude(bits), channels, 0) > 16 || container > INT32_MAX) return OV_J2K_ERR_INVALID_ARGUMENT;
    return ov_j2k_set_input_image_raw_ex(h, data, rows, cols, channels, static_cast<int32_t>(container), bits,
                                         interleaved);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_cs(CodecHandle* h, const unsigned char* data, uint64_t rows,
                                                     uint64_t cols, uint64_t channels, int32_t bits,
                                                     int32_t color_space, uint8_t interleaved) {
    // The colour order must be stored before the samples are passed on, because set_raw_memory
    // reads it to decide between converting and copying. A value it does not know counts as plain
    // RGB, without an error. The step has its own guarded_call, since the raw setter called
    // afterwards opens another.
    OvJ2kStatus st = guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (channels == 0) return OV_J2K_ERR_INVALID_ARGUMENT;
        bool known = color_space == OV_J2K_RAW_CS_RGB_PACKED || color_space == OV_J2K_RAW_CS_BGR_PACKED ||
                     color_space == OV_J2K_RAW_CS_BGR;
        h->decoded.raw_color_space = known ? color_space : OV_J2K_RAW_CS_RGB;
        return 0;
    });
    if (st) return st;
    return ov_j2k_set_input_image_raw(h, data, rows, cols, channels, bits, interleaved);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_extended(CodecHandle* h, const unsigned char* data, uint64_t rows,
                                                           uint64_t cols, uint64_t channels, int32_t container_bits,
                                                           int32_t precision_bits, int32_t msb, uint8_t interleaved,
                                                           uint8_t flag) {
    return guarded_call(h, [&](CodecContext*) {
        RawLayout l{rows, cols, channels, container_bits, precision_bits, interleaved != 0, msb, flag,
                    kMaxContainerBits};
        return set_raw_memory(h, data, l, true);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_information_ex(CodecHandle* h, uint64_t rows, uint64_t cols,
                                                           uint64_t channels, int32_t container_bits,
                                                           int32_t precision_bits, uint8_t interleaved) {
    return guarded_call(h, [&](CodecContext*) {
        RawLayout l{rows, cols, channels, container_bits, precision_bits, interleaved != 0, std::nullopt, 0,
                    kMaxContainerBits};
        return internal_set_input_raw_information_ex(h, l);
    });
}

// Describes the layout that ov_j2k_set_input_image_raw would assume, for samples that follow by
// channel or region.
OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_information(CodecHandle* h, uint64_t rows, uint64_t cols,
                                                        uint64_t channels, int32_t bits, uint8_t interleaved) {
    if (!handle_valid(h)) return OV_J2K_ERR_INVALID_HANDLE;
    if (channels == 0) return OV_J2K_ERR_INVALID_ARGUMENT;
    uint64_t container = channels * byte_rounded_share(bits, channels);
    if (share_of(magnitude(bits), channels, 0) > 16 || container > INT32_MAX) return OV_J2K_ERR_INVALID_ARGUMENT;
    int32_t c = static_cast<int32_t>(container);
    // The container takes the sign of the precision: -12 bits for one channel become a container
    // of -16. check_layout compares magnitudes, so the sign does not affect the result.
    return ov_j2k_set_input_raw_information_ex(h, rows, cols, channels, bits < 0 ? -c : c, bits, interleaved);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_raw(CodecHandle* h, const char* path, uint64_t rows,
                                                       uint64_t cols, uint64_t channels, int32_t bits,
                                                       uint8_t interleaved) {
    return guarded_call(h, [&](CodecContext*) {
        // Precision and container are the same total, so the file is taken as packed without
        // padding: three interleaved channels of 12 bits take 36 bits per pixel.
        RawLayout l{rows, cols, channels, bits, bits, interleaved != 0, std::nullopt, 0, 16};
        return set_input_file_raw(h, path, l, true);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_raw_ex(CodecHandle* h, const char* path, uint64_t rows,
                                                          uint64_t cols, uint64_t channels, int32_t container_bits,
                                                          int32_t precision_bits, uint8_t interleaved) {
    return guarded_call(h, [&](CodecContext*) {
        RawLayout l{rows, cols, channels, container_bits, precision_bits, interleaved != 0, std::nullopt, 0, 16};
        return set_input_file_raw(h, path, l, false);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_file_raw_extended(CodecHandle* h, const char* path, uint64_t rows,
                                                                uint64_t cols, uint64_t channels,
                                                                int32_t container_bits, int32_t precision_bits,
                                                                int32_t msb, uint8_t interleaved, uint8_t flag) {
    return guarded_call(h, [&](CodecContext*) {
        // msb says where the top bit of each sample lies in its container, and flag is copied
        // unchanged to each channel. The colour order is left as it was, since the packed RGB
        // check is off.
        RawLayout l{rows, cols, channels, container_bits, precision_bits, interleaved != 0, msb, flag, 16};
        return set_input_file_raw(h, path, l, false);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_channel(CodecHandle* h, uint32_t channel, const unsigned char* data,
                                                          size_t size) {
    return guarded_call(h, [&](CodecContext*) { return raw_channel(h, channel, data, size); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_channel_bpp(CodecHandle* h, uint32_t channel, int32_t bpp) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        ImageRecord* S = &h->input;
        ImageRecord* D = &h->decoded;
        if (!S->channel_info) return OV_J2K_ERR_NO_INPUT;
        if (channel >= S->channels) return OV_J2K_ERR_INVALID_ARGUMENT;
        if (bpp < -16 || bpp > 16 || bpp == 0) return OV_J2K_ERR_INVALID_ARGUMENT;
        // Sign mark and depth are packed as in describe_channels: -12 becomes 0x8C and 12 stays
        // 0x0C.
        uint8_t prec = static_cast<uint8_t>(bpp < 0 ? (-bpp | 0x80) : bpp);
        // The decoded record matters when it is the only copy of the samples (converted
        // when they were set); otherwise it is made again from the input.
        bool only_copy = !S->data && !S->regions && D->channel_info && D->channels == S->channels;
        // A plane stored in the input means the decoded record is not the only copy, so the search
        // ends at the first one found.
        for (uint64_t c = 0; only_copy && c < S->channels; ++c) only_copy = !S->channel_info[c].plane;
        ImageChannel* dc = (only_copy && channel < D->channels && D->channel_info[channel].precision)
                               ? &D->channel_info[channel]
                               : nullptr;
        // A decoded plane keeps its sample width: a new depth must fit it.
        if (dc && dc->plane && channel_bytes(*dc) != ((prec & 0x7F) > 8 ? 2u : 1u)) return OV_J2K_ERR_INVALID_ARGUMENT;
        // Written only after the tests above, so a refused depth changes neither record. An 8-bit
        // decoded plane can be declared as 5 bits but not as 12, which would need two bytes per
        // sample.
        S->channel_info[channel].precision = prec;
        if (dc) dc->precision = prec;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_channel_subsampling(CodecHandle* h, uint32_t channel, uint32_t y_factor,
                                                                uint32_t x_factor) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        ImageRecord* S = &h->input;
        if (!S->channel_info) return OV_J2K_ERR_NO_INPUT;
        if (channel >= S->channels) return OV_J2K_ERR_INVALID_ARGUMENT;
        if (y_factor < 1 || y_factor > 255 || x_factor < 1 || x_factor > 255) return OV_J2K_ERR_INVALID_ARGUMENT;
        // Counts for the size test when the channel's samples arrive, so it belongs before them:
        // with factors 2 and 2, a 100 by 100 image has 2500 samples in this channel.
        S->channel_info[channel].y_subsampling = y_factor;
        S->channel_info[channel].x_subsampling = x_factor;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_raw_region(CodecHandle* h, uint64_t row, uint64_t col, uint64_t height,
                                                         uint64_t width, uint64_t channels, const unsigned char* data,
                                                         uint8_t interleaved) {
    return guarded_call(h, [&](CodecContext*) {
        // No length is passed for data, so the caller must make sure it holds height * width
        // samples for each channel at the widths already described.
        return raw_region(h, row, col, height, width, channels, data, interleaved != 0, UINT64_MAX);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_raw_endianness(CodecHandle* h, uint32_t endianness) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (endianness > OV_J2K_ENDIAN_BIG) return OV_J2K_ERR_INVALID_ARGUMENT;
        // Only recorded here; samples already stored are not rearranged.
        h->input.raw_endianness = endianness;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_channel(CodecHandle* h, uint32_t channel, const unsigned char* data,
                                                      size_t length) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!data) return OV_J2K_ERR_NULL_ARGUMENT;
        return channel_from_other(h, channel, data, length, nullptr);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_channel_file(CodecHandle* h, uint32_t channel, const char* path) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        // A missing path has to be caught here, because OtherImage::read takes a null path to mean
        // input from memory.
        if (!path) return OV_J2K_ERR_NO_NAME;
        return channel_from_other(h, channel, nullptr, 0, path);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_channel_range(CodecHandle* h, uint32_t first, uint32_t last,
                                                            const unsigned char* data, size_t length) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!data) return OV_J2K_ERR_NULL_ARGUMENT;
        // Both ends are included and must differ, so a range covers two channels or more. A single
        // channel goes through ov_j2k_set_input_image_channel.
        if (first >= last) return OV_J2K_ERR_INVALID_ARGUMENT;
        return internal_set_input_channel_range(h, first, last, data, length, nullptr);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_channel_range_file(CodecHandle* h, uint32_t first, uint32_t last,
                                                                 const char* path) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!path) return OV_J2K_ERR_NO_NAME;
        if (first >= last) return OV_J2K_ERR_INVALID_ARGUMENT;
        return internal_set_input_channel_range(h, first, last, nullptr, 0, path);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_region(CodecHandle* h, uint64_t row, uint64_t col,
                                                     const unsigned char* data, size_t length) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!data) return OV_J2K_ERR_NULL_ARGUMENT;
        return internal_set_input_image_region(h, row, col, data, length, nullptr);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_image_region_file(CodecHandle* h, uint64_t row, uint64_t col,
                                                          const char* path) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (!path) return OV_J2K_ERR_INVALID_ARGUMENT;
        return internal_set_input_image_region(h, row, col, nullptr, 0, path);
    });
}

// ---- Decoding controls ----

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_selected_channel_range(CodecHandle* h, uint32_t first, uint32_t end) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        ImageRecord* D = &h->decoded;
        if (!h->input.channel_info) return OV_J2K_ERR_NO_INPUT;
        if (first >= end) return OV_J2K_ERR_INVALID_ARGUMENT;
        // end is exclusive, so 1 and 3 select channels 1 and 2, unlike the inclusive range used
        // for channels from another image. While the input's channel count is 0, the upper limit
        // is not tested.
        if (h->input.channels && end > h->input.channels) {
            // A range beyond the last channel also wipes the earlier selection; one that is merely
            // empty or reversed leaves it alone.
            D->first_channel = -1;
            return OV_J2K_ERR_INVALID_ARGUMENT;
        }
        // The decoded record's channel count stays that of its channel array; the range
        // alone tells the decoder and the writers what to take.
        D->first_channel = first;
        D->end_channel = end;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_selected_channel(CodecHandle* h, uint32_t channel) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        ImageRecord* D = &h->decoded;
        if (!h->input.channel_info) return OV_J2K_ERR_NO_INPUT;
        if (h->input.channels && channel >= h->input.channels) {
            D->first_channel = -1;
            return OV_J2K_ERR_INVALID_ARGUMENT;
        }
        D->first_channel = channel;
        // Stored as a range of one channel in the same two fields as above. Widening before adding
        // 1 keeps the largest channel number from wrapping to 0.
        D->end_channel = uint64_t(channel) + 1;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_progression_level(CodecHandle* h, int32_t level) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        // Levels count from 1 in this and the following controls. They are only stored in the
        // decoded record, and nothing is decoded at this point.
        if (level < 1) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->decoded.progression_level = level;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_resolution_level(CodecHandle* h, int32_t level, uint32_t option) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (level < 1) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->decoded.levels = level;
        h->decoded.resolution_option = option;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_quality_level(CodecHandle* h, int32_t level) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (level < 1) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->decoded.layers = level;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_color_level(CodecHandle* h, int32_t level, int32_t option) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        // The level is kept in 16 bits.
        if (level < 1 || level > 0xFFFF) return OV_J2K_ERR_INVALID_ARGUMENT;
        // The cast loses nothing, because values above 65535 were turned away above.
        h->decoded.color_level = static_cast<uint16_t>(level);
        h->decoded.color_transform = option;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_mct_resolution_level(CodecHandle* h, int32_t level, uint32_t option) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (level < 1) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->decoded.mct_levels = level;
        h->decoded.mct_option = option;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_region_level(CodecHandle* h, uint64_t x0, uint64_t y0, uint64_t x1,
                                                         uint64_t y1) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        // Four zeros are stored and so overwrite an earlier region, yet the call still returns
        // OV_J2K_ERR_INVALID_ARGUMENT. Other empty or reversed regions are refused before the
        // stored one is touched.
        bool zeros = x0 == 0 && y0 == 0 && x1 == 0 && y1 == 0;
        if (!zeros && !(x0 < x1 && y0 < y1)) return OV_J2K_ERR_INVALID_ARGUMENT;
        uint64_t* r = h->decoded.region;
        // The record keeps the two x values first and then the two y values, unlike the parameter
        // order: 10, 20, 110, 70 is stored as 10, 110, 20, 70.
        r[0] = x0;
        r[1] = x1;
        r[2] = y0;
        r[3] = y1;
        return zeros ? OV_J2K_ERR_INVALID_ARGUMENT : 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_selected_tile(CodecHandle* h, int32_t tile) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        // Tiles are numbered from 0, so an input of 12 tiles accepts 0 to 11. The count comes from
        // the input record, so the input has to be set first; one without a tile size accepts only
        // 0.
        if (tile < 0 || uint64_t(tile) >= input_tile_count(&h->input)) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->decoded.selected_tile = tile;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_dcm_frame_index(CodecHandle* h, int32_t index) {
    return guarded_call(h, [&](CodecContext*) {
        // Stored as given, with no range test at this point.
        h->decoded.dicom_frame = index;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_rvalue(CodecHandle* h) {
    return guarded_call(h, [&](CodecContext*) { return 0; });
}

}  // extern "C"
