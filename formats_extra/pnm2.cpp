#include "pnm2.h"

#include <cstring>

#include "file_sink.h"
#include "img_util.h"
#include "my_utils.h"
#include "raw_text.h"

namespace {

// Header tokenizer: four states, six character classes.
enum CharClass : uint8_t { kLineFeed, kBlank, kDigit, kLetterP, kHash, kOther, kClassCount };
enum State : uint8_t { kBetween, kAfterP, kInNumber, kInComment, kStateCount };
enum Action : uint8_t { kNone, kStartNumber, kSawP, kNumberDone, kFail };

struct Transition {
    State next;
    Action action;
};

constexpr Transition kMachine[kStateCount][kClassCount] = {
    // line feed             blank/tab/CR           digit                       P                      #                      other
    {{kBetween, kNone}, {kBetween, kNone}, {kInNumber, kStartNumber}, {kAfterP, kSawP}, {kInComment, kNone}, {kBetween, kFail}},
    {{kBetween, kFail}, {kBetween, kFail}, {kInNumber, kStartNumber}, {kBetween, kFail}, {kBetween, kFail}, {kBetween, kFail}},
    {{kBetween, kNumberDone}, {kBetween, kNumberDone}, {kInNumber, kNone}, {kBetween, kFail}, {kBetween, kFail}, {kBetween, kFail}},
    {{kBetween, kNone}, {kInComment, kNone}, {kInComment, kNone}, {kInComment, kNone}, {kInComment, kNone}, {kInComment, kNone}},
};

constexpr CharClass classify(unsigned char c) {
    if (c == '\n') return kLineFeed;
    if (c == ' ' || c == '\t' || c == '\r') return kBlank;
    if (c >= '0' && c <= '9') return kDigit;
    if (c == 'P') return kLetterP;
    if (c == '#') return kHash;
    return kOther;
}

constexpr uint64_t kNumberLimit = 0xFFFFFFFFu;

bool digits_value(const unsigned char* d, uint64_t from, uint64_t to, uint64_t* value) {
    uint64_t v = 0;
    for (uint64_t i = from; i < to; ++i) {
        v = v * 10 + (d[i] - '0');
        if (v > kNumberLimit) return false;
    }
    *value = v;
    return true;
}

// Reads one number from *pos; on success *pos is one byte behind the separator that ended
// it. `first`: the letter P may lead the number. `end_completes`: the end of the data
// also ends a number (text samples; a header always needs its separator).
bool read_number(const unsigned char* d, uint64_t n, uint64_t* pos, bool first, bool end_completes, uint64_t* value,
                 bool* saw_p) {
    State state = kBetween;
    uint64_t start = 0;
    for (uint64_t i = *pos; i < n; ++i) {
        const Transition& t = kMachine[state][classify(d[i])];
        switch (t.action) {
            case kFail:
                return false;
            case kSawP:
                if (!first) return false;
                *saw_p = true;
                break;
            case kStartNumber:
                start = i;
                break;
            case kNumberDone:
                *pos = i + 1;
                return digits_value(d, start, i, value);
            case kNone:
                break;
        }
        state = t.next;
    }
    if (state == kInNumber && end_completes) {
        *pos = n;
        return digits_value(d, start, n, value);
    }
    return false;
}

uint64_t header_number(CodecContext* ctx, const unsigned char* d, uint64_t n, uint64_t* pos) {
    uint64_t v = 0;
    bool saw_p = false;
    if (!read_number(d, n, pos, false, false, &v, &saw_p)) ErrorExit(ctx, OV_J2K_ERR_UNKNOWN_TYPE);
    return v;
}

uint8_t precision_of(CodecContext* ctx, uint64_t maximum) {
    if (maximum == 0 || maximum > 65535) ErrorExit(ctx, OV_J2K_ERR_BAD_HEADER);
    return static_cast<uint8_t>(log2ceil(static_cast<uint32_t>(maximum)));
}

// Plain bitmaps: every 0 or 1 is one sample, with or without blanks between them.
bool read_bit_digit(const unsigned char* d, uint64_t n, uint64_t* pos, unsigned char* bit) {
    uint64_t i = *pos;
    while (i < n) {
        unsigned char c = d[i];
        if (c == '#') {
            while (i < n && d[i] != '\n') ++i;
        } else if (classify(c) == kLineFeed || classify(c) == kBlank) {
            ++i;
        } else if (c == '0' || c == '1') {
            *bit = static_cast<unsigned char>(c - '0');
            *pos = i + 1;
            return true;
        } else {
            return false;
        }
    }
    return false;
}

void store(unsigned char* plane, uint64_t i, bool wide, uint64_t v) {
    if (wide) {
        uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(plane + 2 * i, &s, 2);
    } else {
        plane[i] = static_cast<unsigned char>(v);
    }
}

uint64_t load(const unsigned char* plane, uint64_t i, bool wide) {
    if (!wide) return plane[i];
    uint16_t s;
    std::memcpy(&s, plane + 2 * i, 2);
    return s;
}

// Output of one writer call into memory: the caller's buffer or a new one, checked
// against the size the file will have.
struct MemoryOutput {
    static constexpr bool kNeedsSize = true;
    CodecContext* ctx;
    unsigned char** data;
    uint64_t* length;
    MemorySink sink{};
    MemorySink* open(uint64_t size) {
        if (*data && *length < size) {
            *length = size;
            return nullptr;
        }
        if (!*data) *data = static_cast<unsigned char*>(bs_malloc(ctx, size));
        *length = size;
        sink = MemorySink{*data, *data + size};
        return &sink;
    }
    void close() {}
};

// Output of one writer call into a named file; the size is only a hint there.
struct FileOutput {
    static constexpr bool kNeedsSize = false;
    FileSink* sink;
    FileSink* open(uint64_t size) {
        sink->begin(size);
        return sink;
    }
    void close() { sink->end(); }
};

unsigned char* header(unsigned char* p, const char* magic, uint64_t cols, uint64_t rows, const uint64_t* maximum) {
    p = append_text(p, magic);
    p = append_decimal(p, cols);
    *p++ = ' ';
    p = append_decimal(p, rows);
    *p++ = '\n';
    if (maximum) {
        p = append_decimal(p, *maximum);
        *p++ = '\n';
    }
    return p;
}

uint64_t header_size(uint64_t cols, uint64_t rows, const uint64_t* maximum) {
    uint64_t s = 3 + decimal_digits_u(cols) + 1 + decimal_digits_u(rows) + 1;
    if (maximum) s += decimal_digits_u(*maximum) + 1;
    return s;
}

// The magic, two numbers of up to 20 digits and the maximum with their separators.
constexpr size_t kHeaderMax = 3 + 3 * 21;

template <class Sink>
void put_header(Sink& out, const char* magic, uint64_t cols, uint64_t rows, const uint64_t* maximum) {
    unsigned char* p = out.room(kHeaderMax);
    out.commit(size_t(header(p, magic, cols, rows, maximum) - p));
}

template <class Output>
void write_bitmap(CodecContext* ctx, const unsigned char* plane, uint64_t rows, uint64_t cols, Output& output) {
    uint64_t stride = (cols + 7) / 8;
    uint64_t size = checked_add(ctx, header_size(cols, rows, nullptr), checked_mul(ctx, rows, stride));
    auto* out = output.open(size);
    if (!out) return;
    put_header(*out, "P4\n", cols, rows, nullptr);
    for (uint64_t y = 0; y < rows; ++y) {
        const unsigned char* row = plane + y * cols;
        for (uint64_t b = 0; b < stride;) {
            size_t avail;
            unsigned char* p = out->room(1, &avail);
            uint64_t m = stride - b < avail ? stride - b : avail;
            for (uint64_t j = 0; j < m; ++j, ++b) {
                unsigned char byte = 0;
                for (uint64_t k = 0; k < 8; ++k) {
                    uint64_t x = b * 8 + k;
                    if (x < cols) byte = static_cast<unsigned char>(byte | (row[x] & 1) << (7 - k));
                }
                p[j] = byte;
            }
            out->commit(size_t(m));
        }
    }
    output.close();
}

// One pixel of text samples: three values of up to five digits, each with its blank.
constexpr size_t kTextGroupMax = 3 * 6;

// Text samples: "v " items; a line longer than 70 characters ends at its last blank.
template <class Output>
void write_text(CodecContext* ctx, const unsigned char* const planes[3], const uint32_t maxima[3], uint64_t n,
                uint64_t rows, uint64_t cols, Output& output) {
    uint64_t count = checked_mul(ctx, rows, cols);
    bool wide[3];
    for (uint64_t c = 0; c < n; ++c) wide[c] = maxima[c] > 255;
    uint64_t maximum = maxima[0];
    uint64_t size = header_size(cols, rows, &maximum);
    if (Output::kNeedsSize) {
        for (uint64_t c = 0; c < n; ++c)
            for (uint64_t i = 0; i < count; ++i)
                size = checked_add(ctx, size, decimal_digits_u(load(planes[c], i, wide[c])) + 1);
    } else {
        size = 0;
    }
    auto* out = output.open(size);
    if (!out) return;
    put_header(*out, n == 1 ? "P2\n" : "P3\n", cols, rows, &maximum);
    uint64_t line = 0;  // bytes since the line began
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char* start = out->room(kTextGroupMax);
        unsigned char* p = start;
        for (uint64_t c = 0; c < n; ++c) {
            p = append_decimal(p, load(planes[c], i, wide[c]));
            *p++ = ' ';
        }
        line += uint64_t(p - start);
        if (line > 70) {
            p[-1] = '\n';
            line = 0;
        }
        // The last line ends with a line feed too.
        if (i + 1 == count && line) p[-1] = '\n';
        out->commit(size_t(p - start));
    }
    output.close();
}

template <class Output>
void write_binary(CodecContext* ctx, const unsigned char* const planes[3], const uint32_t maxima[3], uint64_t n,
                  uint64_t rows, uint64_t cols, Output& output, bool interleaved) {
    uint64_t count = checked_mul(ctx, rows, cols);
    uint64_t bytes = checked_mul(ctx, count, n);
    uint64_t maximum = maxima[0];
    uint64_t size = checked_add(ctx, header_size(cols, rows, &maximum), bytes);
    auto* out = output.open(size);
    if (!out) return;
    put_header(*out, n == 1 ? "P5\n" : "P6\n", cols, rows, &maximum);
    if (n == 1 || interleaved) {
        out->bytes(planes[0], bytes);
    } else {
        // Pixels are put together in as much room as the output has at a time.
        for (uint64_t i = 0; i < count;) {
            size_t avail;
            unsigned char* p = out->room(3, &avail);
            uint64_t m = count - i < avail / 3 ? count - i : avail / 3;
            for (uint64_t k = 0; k < m; ++k, ++i) {
                *p++ = planes[0][i];
                *p++ = planes[1][i];
                *p++ = planes[2][i];
            }
            out->commit(size_t(3 * m));
        }
    }
    output.close();
}

template <class Output>
void write_image(CodecContext* ctx, const void* const planes[3], const uint32_t maxima[3], uint64_t rows,
                 uint64_t cols, Output& output, bool interleaved) {
    if (!planes[0] || maxima[0] == 0) return;
    const unsigned char* p[3] = {static_cast<const unsigned char*>(planes[0]),
                                 static_cast<const unsigned char*>(planes[1]),
                                 static_cast<const unsigned char*>(planes[2])};
    if (maxima[0] < 2) {
        write_bitmap(ctx, p[0], rows, cols, output);
        return;
    }
    uint64_t n = (maxima[1] != 0 && maxima[2] != 0 && p[1] && p[2]) ? 3 : 1;
    if (maxima[0] >= 256)
        write_text(ctx, p, maxima, n, rows, cols, output);
    else
        write_binary(ctx, p, maxima, n, rows, cols, output, interleaved);
}

}  // namespace

const unsigned char* pnm_image_info(CodecContext* ctx, ImageRecord* r, const unsigned char* data, uint64_t length,
                                    PnmHeader* h) {
    if (!data) ErrorExit(ctx, OV_J2K_ERR_UNKNOWN_TYPE);
    uint64_t pos = 0, format = 0;
    bool saw_p = false;
    if (!read_number(data, length, &pos, true, false, &format, &saw_p) || !saw_p || format < 1 || format > 6)
        ErrorExit(ctx, OV_J2K_ERR_UNKNOWN_TYPE);
    PnmHeader hd{};
    hd.format = static_cast<int32_t>(format);
    hd.cols = header_number(ctx, data, length, &pos);
    hd.rows = header_number(ctx, data, length, &pos);
    if (hd.cols == 0 || hd.rows == 0) ErrorExit(ctx, OV_J2K_ERR_BAD_HEADER);
    if (format == 1 || format == 4) {
        hd.channels = 1;
        hd.precision[0] = 1;
    } else {
        uint8_t prec = precision_of(ctx, header_number(ctx, data, length, &pos));
        hd.channels = (format == 3 || format == 6) ? 3 : 1;
        for (uint64_t c = 0; c < hd.channels; ++c) hd.precision[c] = prec;
    }
    for (int c = 0; c < 3; ++c) hd.maxima[c] = hd.precision[c] ? (1u << hd.precision[c]) - 1 : 0;

    fresh_channel_array(ctx, r, hd.channels);
    for (uint64_t c = 0; c < hd.channels; ++c) {
        ImageChannel& ch = r->channel_info[c];
        ch.precision = hd.precision[c];
        ch.x_subsampling = ch.y_subsampling = 1;
    }
    r->rows = hd.rows;
    r->cols = hd.cols;
    if (h) *h = hd;
    return data + pos;
}

void pnm_record_info(CodecContext* ctx, ImageRecord* r) { pnm_image_info(ctx, r, r->data, r->length, nullptr); }

void pnm_load_image_mem(CodecContext* ctx, const unsigned char* data, uint64_t length, ImageRecord* input,
                        ImageRecord* decoded, uint32_t maxima[3], uint64_t* rows, uint64_t* cols) {
    PnmHeader hd;
    const unsigned char* p = pnm_image_info(ctx, input, data, length, &hd);
    uint64_t pos = static_cast<uint64_t>(p - data);
    uint64_t count = checked_mul(ctx, hd.rows, hd.cols);
    bool wide = hd.maxima[0] > 255;
    uint32_t bw = wide ? 2 : 1;
    // The data must hold the samples the header claims before planes are made for them: a
    // byte or more per sample in text, the exact size in binary.
    const uint64_t samples = checked_mul(ctx, count, hd.channels);
    const uint64_t least = hd.format == 4   ? checked_mul(ctx, (hd.cols + 7) / 8, hd.rows)
                           : hd.format >= 5 ? checked_mul(ctx, samples, bw)
                                            : samples;
    if (length - pos < least) ErrorExit(ctx, OV_J2K_ERR_MISSING_DATA);

    fresh_channel_array(ctx, decoded, hd.channels);
    unsigned char* planes[3] = {};
    for (uint64_t c = 0; c < hd.channels; ++c) {
        ImageChannel& ch = decoded->channel_info[c];
        ch.precision = hd.precision[c];
        ch.x_subsampling = ch.y_subsampling = 1;
        planes[c] = static_cast<unsigned char*>(SafeMallocInternal(ctx, checked_mul(ctx, count, bw)));
        ch.plane = planes[c];
    }
    uint64_t remaining = length - pos;
    switch (hd.format) {
        case 4: {
            uint64_t stride = (hd.cols + 7) / 8;
            if (remaining / stride < hd.rows) ErrorExit(ctx, OV_J2K_ERR_MISSING_DATA);
            for (uint64_t y = 0; y < hd.rows; ++y) {
                const unsigned char* row = p + y * stride;
                for (uint64_t x = 0; x < hd.cols; ++x)
                    planes[0][y * hd.cols + x] = static_cast<unsigned char>((row[x / 8] >> (7 - x % 8)) & 1);
            }
            break;
        }
        case 1:
            for (uint64_t i = 0; i < count; ++i)
                if (!read_bit_digit(data, length, &pos, &planes[0][i])) ErrorExit(ctx, OV_J2K_ERR_MISSING_DATA);
            break;
        case 2:
        case 3:
            for (uint64_t i = 0; i < count; ++i) {
                for (uint64_t c = 0; c < hd.channels; ++c) {
                    uint64_t v = 0;
                    bool saw_p = false;
                    if (!read_number(data, length, &pos, false, true, &v, &saw_p) || v > hd.maxima[c])
                        ErrorExit(ctx, OV_J2K_ERR_MISSING_DATA);
                    store(planes[c], i, wide, v);
                }
            }
            break;
        default: {  // 5 and 6: binary samples, two bytes most significant first above 255
            uint64_t need = checked_mul(ctx, count, hd.channels, bw);
            if (remaining < need) ErrorExit(ctx, OV_J2K_ERR_MISSING_DATA);
            if (hd.channels == 1 && !wide) {
                std::memcpy(planes[0], p, count);
                break;
            }
            for (uint64_t i = 0; i < count; ++i) {
                for (uint64_t c = 0; c < hd.channels; ++c) {
                    uint64_t v = wide ? (uint64_t(p[0]) << 8 | p[1]) : p[0];
                    p += bw;
                    store(planes[c], i, wide, v);
                }
            }
            break;
        }
    }
    decoded->channels = hd.channels;
    if (maxima)
        for (int c = 0; c < 3; ++c) maxima[c] = hd.maxima[c];
    *rows = hd.rows;
    *cols = hd.cols;
}

void pnm_write_image_mem(CodecContext* ctx, const void* const planes[3], const uint32_t maxima[3], uint64_t rows,
                         uint64_t cols, unsigned char** data, uint64_t* length, bool interleaved) {
    MemoryOutput output{ctx, data, length};
    write_image(ctx, planes, maxima, rows, cols, output, interleaved);
}

void pnm_write_image_file(CodecContext* ctx, const void* const planes[3], const uint32_t maxima[3], uint64_t rows,
                          uint64_t cols, FileSink* sink, bool interleaved) {
    FileOutput output{sink};
    write_image(ctx, planes, maxima, rows, cols, output, interleaved);
}

void pnm_load_record(CodecContext* ctx, ImageRecord* S, ImageRecord* D) {
    D->type = OV_J2K_TYPE_RAW;
    D->channels = 0;
    pnm_load_image_mem(ctx, S->data, S->length, S, D, nullptr, &D->rows, &D->cols);
    S->rows = D->rows;
    S->cols = D->cols;
    S->channels = D->channels;
}

// With `sink` the file is written from the planes as it goes and O keeps no data.
void pnm_write_record(CodecContext* ctx, ImageRecord* D, ImageRecord* O, FileSink* sink) {
    const ImageChannel* ch = D->channel_info;
    uint64_t n = D->channels >= 3 ? 3 : 1;
    const void* planes[3] = {};
    uint32_t maxima[3] = {};
    for (uint64_t c = 0; c < n; ++c) {
        if (!ch[c].plane) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        // Colour samples are read on channel 0's grid.
        if (ch[c].x_subsampling != ch[0].x_subsampling || ch[c].y_subsampling != ch[0].y_subsampling)
            ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        planes[c] = ch[c].plane;
        maxima[c] = (1u << channel_depth(ch[c])) - 1;
    }
    uint64_t rows = 0, cols = 0;  // the planes' own extent
    if (!channel_extent(D->rows, D->cols, ch[0], &rows, &cols)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    // Our planes are never pixel-interleaved, whatever layout the samples came in.
    if (sink) {
        pnm_write_image_file(ctx, planes, maxima, rows, cols, sink, false);
        O->length = sink->size();
        return;
    }
    pnm_write_image_mem(ctx, planes, maxima, rows, cols, &O->data, &O->length, false);
}

