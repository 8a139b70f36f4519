#include "pgx.h"

#include <cstring>

#include "file_sink.h"
#include "img_util.h"
#include "my_utils.h"
#include "raw_text.h"

namespace {

bool is_separator(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

struct Cursor {
    CodecContext* ctx;
    const unsigned char* d;
    uint64_t n;
    uint64_t pos = 0;

    [[noreturn]] void fail() const { ErrorExit(ctx, OV_J2K_ERR_GENERAL); }
    bool more() const { return pos < n; }
    unsigned char peek() const { return d[pos]; }
    void skip_separators() {
        while (more() && is_separator(peek())) ++pos;
    }
    void expect(unsigned char c) {
        if (!more() || peek() != c) fail();
        ++pos;
    }
    uint64_t number() {
        if (!more() || peek() < '0' || peek() > '9') fail();
        uint64_t v = 0;
        while (more() && peek() >= '0' && peek() <= '9') {
            v = v * 10 + (peek() - '0');
            if (v > 0xFFFFFFFFu) fail();
            ++pos;
        }
        return v;
    }
};

uint32_t sample_bytes(uint8_t precision) { return (precision & 0x7F) > 8 ? 2 : 1; }

}  // namespace

void pgx_load_image_mem(CodecContext* ctx, const unsigned char* data, uint64_t length, uint8_t* precision,
                        uint64_t* rows, uint64_t* cols, void** plane) {
    if (!data) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    Cursor c{ctx, data, length};
    c.skip_separators();
    c.expect('P');
    c.expect('G');
    if (!c.more() || !is_separator(c.peek())) c.fail();
    c.skip_separators();
    bool big_endian;
    if (c.more() && c.peek() == 'M') {
        ++c.pos;
        c.expect('L');
        big_endian = true;
    } else if (c.more() && c.peek() == 'L') {
        ++c.pos;
        c.expect('M');
        big_endian = false;
    } else {
        c.fail();
    }
    c.skip_separators();
    bool is_signed = false;
    if (c.more() && (c.peek() == '-' || c.peek() == '+')) {
        is_signed = c.peek() == '-';
        ++c.pos;
    }
    c.skip_separators();
    uint64_t depth = c.number();
    c.skip_separators();
    uint64_t width = c.number();
    c.skip_separators();
    uint64_t height = c.number();
    if (c.more() && c.peek() == '\r') ++c.pos;
    c.expect('\n');
    if (depth < 1 || depth > 16 || width == 0 || height == 0) c.fail();

    uint8_t prec = static_cast<uint8_t>(depth | (is_signed ? 0x80 : 0));
    *precision = prec;
    *rows = height;
    *cols = width;
    if (!plane) return;
    uint32_t bw = sample_bytes(prec);
    uint64_t bytes = checked_mul(ctx, height, width, bw);
    if (length - c.pos < bytes) ErrorExit(ctx, OV_J2K_ERR_MISSING_DATA);
    auto* out = static_cast<unsigned char*>(SafeMallocInternal(ctx, bytes));
    const unsigned char* src = data + c.pos;
    if (bw == 2 && big_endian) {
        for (uint64_t i = 0; i < bytes; i += 2) {
            out[i] = src[i + 1];
            out[i + 1] = src[i];
        }
    } else {
        std::memcpy(out, src, bytes);
    }
    *plane = out;
}

void pgx_record_info(CodecContext* ctx, ImageRecord* r) {
    ImageChannel* ch = ensure_channel_array(ctx, r, 1);
    r->channels = 1;
    ch[0].x_subsampling = ch[0].y_subsampling = 1;
    pgx_load_image_mem(ctx, r->data, r->length, &ch[0].precision, &r->rows, &r->cols, nullptr);
}

uint64_t pgx_get_output_filesize(CodecContext* ctx, uint64_t rows, uint64_t cols, uint8_t precision) {
    uint32_t depth = precision & 0x7F;
    uint64_t n = checked_mul(ctx, rows, cols, (depth + 7) / 8);
    // "PG LM ", the sign, two blanks and the line feed; with no data one byte is kept for
    // the terminating zero of the header's formatting.
    uint64_t size = 10 + decimal_digits(depth) + decimal_digits_u(rows) + decimal_digits_u(cols);
    return checked_add(ctx, size, n > 0 ? n : 1);
}

namespace {

// "PG LM", the sign, the depth and the size, then the plane's bytes; with no samples a
// zero byte stands where they would be.
template <class Sink>
void put_pgx(Sink& out, const void* plane, uint8_t precision, uint64_t rows, uint64_t cols, uint64_t n) {
    uint32_t depth = precision & 0x7F;
    unsigned char* start = out.room(64);
    unsigned char* p = append_text(start, "PG LM ");
    *p++ = (precision & 0x80) ? '-' : '+';
    p = append_decimal(p, depth);
    *p++ = ' ';
    p = append_decimal(p, cols);
    *p++ = ' ';
    p = append_decimal(p, rows);
    *p++ = '\n';
    if (n == 0) *p++ = 0;
    out.commit(size_t(p - start));
    if (n > 0) out.bytes(plane, n);
}

}  // namespace

void pgx_write_image_mem(CodecContext* ctx, const void* plane, uint8_t precision, uint64_t rows, uint64_t cols,
                         unsigned char** data, uint64_t* length) {
    uint32_t depth = precision & 0x7F;
    uint64_t n = checked_mul(ctx, rows, cols, (depth + 7) / 8);
    uint64_t size = pgx_get_output_filesize(ctx, rows, cols, precision);
    if (*data && *length < size) {
        *length = size;
        return;
    }
    if (!*data) *data = static_cast<unsigned char*>(bs_malloc(ctx, size));
    *length = size;
    MemorySink out{*data, *data + size};
    put_pgx(out, plane, precision, rows, cols, n);
}

void pgx_write_image_file(CodecContext* ctx, const void* plane, uint8_t precision, uint64_t rows, uint64_t cols,
                          FileSink* sink) {
    uint32_t depth = precision & 0x7F;
    uint64_t n = checked_mul(ctx, rows, cols, (depth + 7) / 8);
    sink->begin(pgx_get_output_filesize(ctx, rows, cols, precision));
    put_pgx(*sink, plane, precision, rows, cols, n);
    sink->end();
}

void pgx_load_record(CodecContext* ctx, ImageRecord* S, ImageRecord* D) {
    // Negative (implied) type: the plane is ours and every reset releases it.
    D->type = -OV_J2K_TYPE_PGX;
    fresh_channel_array(ctx, D, 1);
    D->raw_endianness = OV_J2K_ENDIAN_DEFAULT;
    ImageChannel& c0 = D->channel_info[0];
    c0.x_subsampling = c0.y_subsampling = 1;
    pgx_load_image_mem(ctx, S->data, S->length, &c0.precision, &D->rows, &D->cols, &c0.plane);
    S->rows = D->rows;
    S->cols = D->cols;
    S->channels = D->channels;
}

// With `sink` the file is written from the plane as it goes and O keeps no data.
void pgx_write_record(CodecContext* ctx, ImageRecord* D, ImageRecord* O, FileSink* sink) {
    const ImageChannel& c0 = D->channel_info[0];
    uint64_t rows = 0, cols = 0;  // the plane's own extent
    if (!c0.plane || !channel_extent(D->rows, D->cols, c0, &rows, &cols)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    if (sink) {
        pgx_write_image_file(ctx, c0.plane, c0.precision, rows, cols, sink);
        O->length = sink->size();
        return;
    }
    pgx_write_image_mem(ctx, c0.plane, c0.precision, rows, cols, &O->data, &O->length);
}
