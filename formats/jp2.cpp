#include "jp2.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "img_util.h"
#include "j2k_jp2_options.h"
#include "jp2_color.h"
#include "my_utils.h"

namespace {

constexpr uint32_t box_type(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

constexpr uint32_t kSignature = box_type("jP  "), kFileType = box_type("ftyp"), kHeader = box_type("jp2h"),
                   kImageHeader = box_type("ihdr"), kBitsPerComponent = box_type("bpcc"),
                   kColour = box_type("colr"), kPalette = box_type("pclr"), kComponentMap = box_type("cmap"),
                   kChannelDefinition = box_type("cdef"), kResolution = box_type("res "),
                   kCaptureResolution = box_type("resc"), kDisplayResolution = box_type("resd"),
                   kCodestream = box_type("jp2c"), kIpr = box_type("jp2i"), kUuid = box_type("uuid"),
                   kUuidInfo = box_type("uinf"), kUrl = box_type("url "), kXml = box_type("xml "),
                   kBrandJp2 = box_type("jp2 "), kBrandJpx = box_type("jpx ");

// Box types of the metadata kinds, by OvJ2kMetadataKind.
constexpr uint32_t kMetadataTypes[] = {0, kIpr, kUuid, kUuidInfo, kUrl, kXml};

constexpr uint32_t kUuidBytes = 16;
constexpr uint32_t kUrlPrefix = 4;  // VERS and FLAG in front of a URL
constexpr uint32_t kMaxPaletteDepth = 16;  // planes hold at most 16 bits a sample

uint32_t u32(const unsigned char* p) {
    uint32_t v;
    read_integer_bigendian(&v, p);
    return v;
}
uint16_t u16(const unsigned char* p) {
    uint16_t v;
    read_word_bigendian(&v, p);
    return v;
}

// One box of data[0, end): its first byte, its content and one past its end.
struct Box {
    uint64_t start, content, end;
    uint32_t type;
    uint64_t size() const { return end - content; }
};

// The box at `pos`: false when its header or its length does not fit before `end`. LBox 0
// runs to `end`; LBox 1 takes the 64-bit XLBox that follows, whose header is 16 bytes.
bool read_box(const unsigned char* d, uint64_t pos, uint64_t end, Box* b) {
    if (pos > end || end - pos < 8) return false;
    const uint32_t lbox = u32(d + pos);
    uint64_t header = 8, length = lbox;
    if (lbox == 1) {
        if (end - pos < 16) return false;
        length = uint64_t(u32(d + pos + 8)) << 32 | u32(d + pos + 12);
        header = 16;
    } else if (lbox == 0) {
        length = end - pos;
    }
    if (length < header || length > end - pos) return false;
    b->start = pos;
    b->content = pos + header;
    b->end = pos + length;
    b->type = u32(d + pos + 4);
    return true;
}

// A precision byte from a box's depth byte: the depth minus one, bit 7 the sign.
uint8_t precision_from_box(uint8_t b) { return uint8_t(int8_t(b) + 1); }

void read_image_header(CodecContext* ctx, ImageRecord* r, const unsigned char* c, uint64_t size) {
    if (size < 14) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    r->rows = u32(c);
    r->cols = u32(c + 4);
    const uint16_t nc = u16(c + 8);
    fresh_channel_array(ctx, r, nc);
    for (uint32_t i = 0; i < nc; ++i) {
        ImageChannel& ch = r->channel_info[i];
        ch.x_subsampling = ch.y_subsampling = 1;
        ch.precision = precision_from_box(c[10]);
    }
    r->channels = nc;
}

// Depths beyond the channels the image header described are not used.
void read_bits_per_component(ImageRecord* r, const unsigned char* c, uint64_t size) {
    if (!r->channel_info) return;
    const uint64_t n = std::min<uint64_t>(size, r->channels);
    for (uint64_t i = 0; i < n; ++i) r->channel_info[i].precision = precision_from_box(c[i]);
}

uint32_t entry_bytes(uint8_t depth_byte) { return ((depth_byte & 0x7Fu) + 1 + 7) / 8; }

// Palette rows of 16-bit entries, each read with the bytes its column's depth takes and sign-
// extended when the column is signed.
void read_palette(CodecContext* ctx, Jp2Info* j, const unsigned char* c, uint64_t size) {
    if (size < 3) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    const uint16_t ne = u16(c);
    const uint8_t npc = c[2];
    if (ne == 0 || npc == 0 || size - 3 < npc) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    const unsigned char* depth = c + 3;
    uint64_t row_bytes = 0;
    for (uint32_t k = 0; k < npc; ++k) {
        if ((depth[k] & 0x7Fu) + 1 > kMaxPaletteDepth) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FORMAT);
        row_bytes += entry_bytes(depth[k]);
    }
    if ((size - 3 - npc) / row_bytes < ne) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    auto* table = tracked_new_array<uint16_t>(ctx, size_t(ne) * npc, false);
    tracked_release(ctx, j->palette);
    j->palette = table;
    const unsigned char* p = depth + npc;
    for (uint32_t e = 0; e < ne; ++e)
        for (uint32_t k = 0; k < npc; ++k) {
            const uint32_t bytes = entry_bytes(depth[k]), bits = (depth[k] & 0x7Fu) + 1;
            uint32_t v = bytes == 1 ? p[0] : u16(p);
            p += bytes;
            v &= (1u << bits) - 1;
            if ((depth[k] & 0x80) && (v >> (bits - 1))) v |= ~((1u << bits) - 1);
            table[size_t(e) * npc + k] = uint16_t(v);
        }
    j->palette_entries = ne;
    j->palette_columns = npc;
    j->palette_from_pclr = 1;
    for (uint32_t k = 0; k < npc; ++k) j->palette_depths[k] = precision_from_box(depth[k]);
}

void read_channel_definitions(CodecContext* ctx, Jp2Info* j, const unsigned char* c, uint64_t size) {
    if (size < 2) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    const uint16_t n = u16(c);
    if ((size - 2) / 6 < n) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    auto* defs = reinterpret_cast<uint16_t(*)[3]>(tracked_new_array<uint16_t>(ctx, size_t(n) * 3 + 1));
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t f = 0; f < 3; ++f) defs[i][f] = u16(c + 2 + 6 * i + 2 * f);
    tracked_release(ctx, j->cdef);
    j->cdef = defs;
    j->cdef_count = n;
}

// n x 10^e as a fraction: a positive power multiplies the numerator, a negative one the
// denominator. False when it does not fit in 64 bits.
bool scaled_fraction(uint64_t n, uint64_t d, int32_t e, uint64_t* num, uint64_t* den) {
    uint64_t* side = e >= 0 ? &n : &d;
    for (int32_t k = 0; k < (e >= 0 ? e : -e); ++k)
        if (__builtin_mul_overflow(*side, 10, side)) return false;
    *num = n;
    *den = d;
    return true;
}

// Capture resolution in dots per inch, N / D x 10^E per metre times 0.0254.
void read_capture_resolution(CodecContext* ctx, ImageRecord* r, const unsigned char* c, uint64_t size) {
    if (size < 10) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    const int32_t ve = int8_t(c[8]), he = int8_t(c[9]);
    ResolutionInfo res{};
    res.unit = OV_J2K_RES_UNIT_INCH;
    // Exponents too large for 64-bit fractions leave the resolution unknown.
    if (!scaled_fraction(uint64_t(u16(c + 4)) * 254, u16(c + 6), he - 4, &res.x_numerator, &res.x_denominator) ||
        !scaled_fraction(uint64_t(u16(c)) * 254, u16(c + 2), ve - 4, &res.y_numerator, &res.y_denominator))
        return;
    r->resolution = res;
}

// The children of a resolution box up to the first that is neither capture nor display.
void read_resolution(CodecContext* ctx, ImageRecord* r, const unsigned char* d, const Box& res) {
    for (uint64_t pos = res.content; pos < res.end;) {
        Box b;
        if (!read_box(d, pos, res.end, &b)) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
        if (b.type == kCaptureResolution)
            read_capture_resolution(ctx, r, d + b.content, b.size());
        else if (b.type != kDisplayResolution)
            return;
        pos = b.end;
    }
}

// A metadata box's content as the list keeps it; boxes too short for their kind's prefix, or
// too long for the list's 32-bit lengths, are not collected.
void collect_metadata(CodecContext* ctx, Jp2Info* j, uint64_t kind, const unsigned char* c, uint64_t size) {
    if (size > UINT32_MAX - 8 - kUuidBytes) return;
    if (kind == OV_J2K_METADATA_UUID) {
        if (size < kUuidBytes) return;
        internal_add_jp2_metadata(ctx, j, kind, c + kUuidBytes, size - kUuidBytes, c, kUuidBytes);
    } else if (kind == OV_J2K_METADATA_URL) {
        if (size < kUrlPrefix) return;
        internal_add_jp2_metadata(ctx, j, kind, c + kUrlPrefix, size - kUrlPrefix, nullptr, 0);
    } else {
        internal_add_jp2_metadata(ctx, j, kind, c, size, nullptr, 0);
    }
}

uint64_t metadata_kind(uint32_t type) {
    for (uint64_t k = OV_J2K_METADATA_IPR; k <= OV_J2K_METADATA_XML; ++k)
        if (kMetadataTypes[k] == type) return k;
    return 0;
}

// ---- Restricted ICC profiles ----

constexpr uint32_t kIccHeader = 128;
constexpr uint32_t kCurveType = box_type("curv"), kXyzType = box_type("XYZ ");
constexpr uint32_t kGreyTrc = box_type("kTRC");
constexpr uint32_t kColourTrc[3] = {box_type("rTRC"), box_type("gTRC"), box_type("bTRC")};
constexpr uint32_t kColourXyz[3] = {box_type("rXYZ"), box_type("gXYZ"), box_type("bXYZ")};

// The `need` bytes of a tag's data; 204 when they lie past the profile.
const unsigned char* tag_data(CodecContext* ctx, const unsigned char* profile, uint64_t length, uint32_t offset,
                              uint64_t need) {
    if (offset > length || length - offset < need) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    return profile + offset;
}

// A tone curve: no entry is the identity, one a gamma (unsigned 8.8), more a sampled curve
// over [0, 1] with both ends included.
struct ToneCurve {
    const unsigned char* values;
    uint32_t count;
    double gamma;
    double at(double x) const {
        if (count == 0) return x;
        if (count == 1) return std::pow(x, gamma);
        const double pos = x * (count - 1);
        uint32_t k = uint32_t(pos);
        if (k > count - 2) k = count - 2;
        const double a = u16(values + 2 * k), b = u16(values + 2 * k + 2);
        return (a + (b - a) * (pos - k)) / 65535.0;
    }
};

// A curve tag, or false when the tag is of another type.
bool read_curve(CodecContext* ctx, const unsigned char* profile, uint64_t length, uint32_t offset, ToneCurve* c) {
    const unsigned char* t = tag_data(ctx, profile, length, offset, 12);
    if (u32(t) != kCurveType) return false;
    c->count = u32(t + 8);
    c->values = tag_data(ctx, profile, length, offset, 12 + 2 * uint64_t(c->count));
    c->values += 12;
    c->gamma = c->count == 1 ? u16(c->values) / 256.0 : 1.0;
    return true;
}

double s15_16(const unsigned char* p) { return int32_t(u32(p)) / 65536.0; }

}  // namespace

void read_ICC_Profile(CodecContext* ctx, ImageRecord* r, const unsigned char* profile, uint64_t length, uint32_t bits) {
    Jp2Info* j = &r->jp2;
    if (length < 4 || u32(profile) > length) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    auto* copy = static_cast<unsigned char*>(SafeMallocInternal(ctx, length));
    std::memcpy(copy, profile, length);
    tracked_release(ctx, j->icc_profile);
    j->icc_profile = copy;
    j->icc_length = length;

    if (length < kIccHeader + 4) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    const uint32_t tags = u32(profile + kIccHeader);
    if (tags > (length - kIccHeader - 4) / 12) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
    // Tables are made for the samples' codes; planes hold at most 16 bits.
    const bool tables = bits >= 1 && bits <= 16;
    const uint32_t codes = tables ? 1u << bits : 0;
    const double top = double(codes) - 1;

    uint32_t colour_curves = 0, colour_rows = 0;
    ToneCurve curves[3] = {};
    float matrix[3][3] = {};
    for (uint32_t i = 0; i < tags; ++i) {
        const unsigned char* e = profile + kIccHeader + 4 + 12 * i;
        const uint32_t sig = u32(e), offset = u32(e + 4);
        if (offset > length) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
        if (sig == kGreyTrc) {
            ToneCurve c;
            if (!read_curve(ctx, profile, length, offset, &c) || !tables || j->palette_from_pclr) continue;
            // A grey table in the palette's place: the curve's linear value in the sRGB encoding.
            auto* lut = tracked_new_array<uint16_t>(ctx, codes, false);
            for (uint32_t v = 0; v < codes; ++v) lut[v] = uint16_t(srgb_encode(c.at(v / top), top));
            tracked_release(ctx, j->palette);
            j->palette = lut;
            // The table's size follows from its depth: NE cannot count 2^16 entries.
            j->palette_entries = uint16_t(codes > 0xFFFF ? 0xFFFF : codes);
            j->palette_columns = 1;
            j->palette_depths[0] = uint8_t(bits);
            j->icc_bits = bits;
            continue;
        }
        for (uint32_t k = 0; k < 3; ++k) {
            if (sig == kColourTrc[k] && read_curve(ctx, profile, length, offset, &curves[k])) colour_curves |= 1u << k;
            if (sig == kColourXyz[k]) {
                const unsigned char* t = tag_data(ctx, profile, length, offset, 20);
                if (u32(t) != kXyzType) continue;
                const double X = s15_16(t + 8), Y = s15_16(t + 12), Z = s15_16(t + 16);
                matrix[k][0] = float(3.1337 * X - 1.6173 * Y - 0.4907 * Z);
                matrix[k][1] = float(-0.9785 * X + 1.9162 * Y + 0.0334 * Z);
                matrix[k][2] = float(0.072 * X - 0.229 * Y + 1.4056 * Z);
                colour_rows |= 1u << k;
            }
        }
    }
    // A colour conversion needs all three curves and all three primaries.
    if (!tables || colour_curves != 7 || colour_rows != 7) return;
    auto* table = tracked_new_array<float>(ctx, size_t(codes) * 3, false);
    for (uint32_t v = 0; v < codes; ++v)
        for (uint32_t k = 0; k < 3; ++k) table[size_t(v) * 3 + k] = float(curves[k].at(v / top) * 65535.0);
    auto* m = reinterpret_cast<float(*)[3]>(tracked_new_array<float>(ctx, 9, false));
    std::memcpy(m, matrix, sizeof(matrix));
    tracked_release(ctx, j->icc_table);
    tracked_release(ctx, j->icc_matrix);
    j->icc_table = table;
    j->icc_matrix = m;
    j->icc_bits = bits;
}

void image_info_from_jp2(CodecContext* ctx, ImageRecord* r, uint64_t flags) {
    const unsigned char* d = (flags & OV_J2K_FLAG_INPUT_MAPPED) ? r->mapping.base : r->data;
    const uint64_t n = (flags & OV_J2K_FLAG_INPUT_MAPPED) ? r->mapping.length : r->length;
    Jp2Info* j = &r->jp2;
    release_jp2_info(ctx, j);
    // The record describes this file: a resolution only when it has one.
    r->resolution = ResolutionInfo{};
    if (!d) ErrorExit(ctx, OV_J2K_ERR_NO_INPUT);

    Box b, ftyp;
    if (!read_box(d, 0, n, &b) || b.type != kSignature || !read_box(d, b.end, n, &ftyp) || ftyp.type != kFileType ||
        ftyp.size() < 4)
        ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FORMAT);
    const uint32_t brand = u32(d + ftyp.content);
    if (brand != kBrandJp2 && brand != kBrandJpx) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FORMAT);

    // Up to the header box, or straight to the codestream, the boxes between are not read.
    uint64_t pos = ftyp.end;
    for (;;) {
        if (!read_box(d, pos, n, &b)) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
        if (b.type == kHeader || b.type == kCodestream) break;
        pos = b.end;
    }
    // From the header's first child on, one flat walk to the codestream: the header's boxes,
    // then the boxes that follow it.
    bool colour_seen = false, palette_seen = false;
    const unsigned char* icc = nullptr;
    uint64_t icc_size = 0;
    for (pos = b.content; b.type != kCodestream; pos = b.end) {
        if (!read_box(d, pos, n, &b)) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
        const unsigned char* c = d + b.content;
        const uint64_t size = b.size();
        if (b.type == kCodestream) break;
        if (b.type == kImageHeader) {
            read_image_header(ctx, r, c, size);
        } else if (b.type == kBitsPerComponent) {
            read_bits_per_component(r, c, size);
        } else if (b.type == kColour && !colour_seen) {
            colour_seen = true;
            if (size < 3 || (c[0] == 1 && size < 7)) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);
            if (c[0] == 1) {
                j->enum_colorspace = int32_t(u32(c + 3));
            } else if (c[0] == 2) {
                // Parsed once the walk has met the depths its tables are made for.
                icc = c + 3;
                icc_size = size - 3;
            }
        } else if (b.type == kPalette) {
            read_palette(ctx, j, c, size);
            palette_seen = true;
        } else if (b.type == kComponentMap) {
            j->cmap_length = uint32_t(std::min<uint64_t>(b.end - b.start, UINT32_MAX));
        } else if (b.type == kChannelDefinition) {
            read_channel_definitions(ctx, j, c, size);
        } else if (b.type == kResolution) {
            read_resolution(ctx, r, d, b);
        } else if (uint64_t kind = metadata_kind(b.type)) {
            collect_metadata(ctx, j, kind, c, size);
        }
    }
    // The codestream follows the box header, which is 16 bytes with an XLBox.
    r->start = b.content;
    j->codestream_count = 1;
    for (pos = b.end; read_box(d, pos, n, &b); pos = b.end)
        if (b.type == kCodestream) ++j->codestream_count;

    if (icc) {
        const uint32_t bits = r->channel_info && r->channels ? channel_depth(r->channel_info[0]) : 0;
        read_ICC_Profile(ctx, r, icc, icc_size, bits);
    }
    // A grey table does not apply to a colour image.
    if (!palette_seen && j->palette_columns == 1 && r->channels > 1) j->palette_columns = 0;
    if (j->cdef_count >= 3) {
        const uint16_t a = j->cdef[0][2], b1 = j->cdef[1][2], c2 = j->cdef[2][2];
        if (a == b1 || a == c2 || b1 == c2) ErrorExit(ctx, OV_J2K_ERR_JP2_CDEF);
    }
}

// ---- Writer ----

namespace {

// What the image header takes from the codestream's size segment.
struct SizeSegment {
    uint32_t rows, cols;
    uint16_t components;
    const unsigned char* depths;  // Ssiz of each component, 3 bytes apart
};

bool read_size_segment(const unsigned char* cs, uint64_t n, SizeSegment* s) {
    if (n < 42 || u16(cs) != 0xFF4F || u16(cs + 2) != 0xFF51) return false;
    const uint32_t xsiz = u32(cs + 8), ysiz = u32(cs + 12), x0 = u32(cs + 16), y0 = u32(cs + 20);
    s->components = u16(cs + 40);
    if (x0 >= xsiz || y0 >= ysiz || s->components == 0 || n - 42 < 3 * uint64_t(s->components)) return false;
    s->cols = xsiz - x0;
    s->rows = ysiz - y0;
    s->depths = cs + 42;
    return true;
}

struct CaptureResolution {
    uint16_t n[2], d[2];  // vertical, horizontal
    int8_t e[2];
};

uint64_t gcd64(uint64_t a, uint64_t b) {
    while (b) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// One direction of a capture resolution as resc fields (per metre, 16-bit numerator and
// denominator, a power of ten); false when it cannot be written (a zero term).
bool resc_direction(uint64_t unit, uint64_t num, uint64_t den, uint16_t* N, uint16_t* D, int8_t* E) {
    if (num == 0 || den == 0) return false;
    int32_t e = 0;
    unsigned __int128 dd = den;
    if (unit == OV_J2K_RES_UNIT_INCH) {
        dd *= 254;
        e = 4;
    } else if (unit == OV_J2K_RES_UNIT_CM) {
        e = 2;
    }
    unsigned __int128 nn = num;
    if (nn > 0xFFFF || dd > 0xFFFF) {
        // Both fit 64 bits once divided by their common divisor whenever the fraction can.
        const uint64_t g = dd <= UINT64_MAX ? gcd64(num, uint64_t(dd)) : 1;
        nn /= g;
        dd /= g;
    }
    for (; nn > 0xFFFF; nn /= 10) ++e;
    for (; dd > 0xFFFF; dd /= 10) --e;
    if (nn == 0 || dd == 0 || e < -128 || e > 127) return false;
    *N = uint16_t(nn);
    *D = uint16_t(dd);
    *E = int8_t(e);
    return true;
}

bool capture_resolution(const ResolutionInfo& r, CaptureResolution* c) {
    return resc_direction(r.unit, r.y_numerator, r.y_denominator, &c->n[0], &c->d[0], &c->e[0]) &&
           resc_direction(r.unit, r.x_numerator, r.x_denominator, &c->n[1], &c->d[1], &c->e[1]);
}

// Bytes a metadata box takes in the file: a URL box gets back its VERS and FLAG.
uint64_t metadata_box_size(const MetadataBox& m) {
    return 8 + uint64_t(m.length) + (m.kind == OV_J2K_METADATA_URL ? kUrlPrefix : 0);
}

bool known_kind(const MetadataBox& m) { return m.kind >= OV_J2K_METADATA_IPR && m.kind <= OV_J2K_METADATA_XML; }

template <class F>
void for_metadata(const ImageRecord* O, const ImageRecord* source, F&& f) {
    for (const ImageRecord* r : {O, source}) {
        if (!r || !r->jp2.metadata) continue;
        for (uint32_t i = 0; i < r->jp2.metadata_count; ++i)
            if (known_kind(r->jp2.metadata[i])) f(r->jp2.metadata[i]);
    }
}

void put_u32(ByteStream* s, uint32_t v) {
    unsigned char b[4];
    write_integer_bigendian(v, b);
    bytestream_write_buffer(s, b, 4);
}
void put_u16(ByteStream* s, uint16_t v) {
    unsigned char b[2];
    write_word_bigendian(v, b);
    bytestream_write_buffer(s, b, 2);
}

}  // namespace

void JP2_write_box_type(ByteStream* s, uint32_t type, uint32_t length) {
    put_u32(s, length);
    put_u32(s, type);
}

void JP2_write_codestream(ByteStream* s, ImageRecord* O, const ImageRecord* source) {
    CodecContext* ctx = s->context;
    const unsigned char* cs = O->data;
    const uint64_t cs_length = O->length;
    SizeSegment siz;
    if (!cs || !read_size_segment(cs, cs_length, &siz)) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    const Jp2Info& j = O->jp2;

    // Components of differing depths are described one by one.
    bool same_depth = true;
    for (uint32_t c = 1; c < siz.components; ++c) same_depth = same_depth && siz.depths[3 * c] == siz.depths[0];
    const bool icc = j.icc_profile && j.icc_length;
    int32_t enumcs = j.enum_colorspace;
    if (enumcs == OV_J2K_ENUMCS_AUTO) enumcs = siz.components == 1 ? OV_J2K_ENUMCS_GREYSCALE : OV_J2K_ENUMCS_SRGB;

    const ImageRecord* res_from = O->resolution.x_denominator ? O : source;
    CaptureResolution resc{};
    const bool with_res = res_from && res_from->resolution.x_denominator && capture_resolution(res_from->resolution, &resc);

    const uint32_t bpcc = same_depth ? 0 : 8 + siz.components;
    const uint64_t colr = icc ? 11 + j.icc_length : 15;
    const uint64_t jp2h = 8 + 22 + bpcc + colr + (with_res ? 26 : 0);
    if (jp2h > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_BAD_ICC);  // a profile too long for its box
    uint64_t total = 32 + jp2h + 8;
    bool ipr_box = false;
    for_metadata(O, source, [&](const MetadataBox& m) {
        total += metadata_box_size(m);
        ipr_box = ipr_box || m.kind == OV_J2K_METADATA_IPR;
    });
    bytestream_increase_size(ctx, s, checked_add(ctx, total, cs_length));

    JP2_write_box_type(s, kSignature, 12);
    put_u32(s, 0x0D0A870A);
    JP2_write_box_type(s, kFileType, 20);
    put_u32(s, kBrandJp2);
    put_u32(s, 0);
    put_u32(s, kBrandJp2);

    JP2_write_box_type(s, kHeader, uint32_t(jp2h));
    JP2_write_box_type(s, kImageHeader, 22);
    put_u32(s, siz.rows);
    put_u32(s, siz.cols);
    put_u16(s, siz.components);
    bytestream_write_byte(s, same_depth ? siz.depths[0] : 0xFF);
    bytestream_write_byte(s, 7);                      // compression type
    bytestream_write_byte(s, icc ? 0 : 1);            // colour space unknown
    bytestream_write_byte(s, (j.ipr || ipr_box) ? 1 : 0);
    if (bpcc) {
        JP2_write_box_type(s, kBitsPerComponent, bpcc);
        for (uint32_t c = 0; c < siz.components; ++c) bytestream_write_byte(s, siz.depths[3 * c]);
    }
    JP2_write_box_type(s, kColour, uint32_t(colr));
    const unsigned char method[3] = {uint8_t(icc ? 2 : 1), 0, 0};
    bytestream_write_buffer(s, method, 3);
    if (icc)
        bytestream_write_buffer(s, j.icc_profile, j.icc_length);
    else
        put_u32(s, uint32_t(enumcs));
    if (with_res) {
        JP2_write_box_type(s, kResolution, 26);
        JP2_write_box_type(s, kCaptureResolution, 18);
        put_u16(s, resc.n[0]);
        put_u16(s, resc.d[0]);
        put_u16(s, resc.n[1]);
        put_u16(s, resc.d[1]);
        bytestream_write_byte(s, uint8_t(resc.e[0]));
        bytestream_write_byte(s, uint8_t(resc.e[1]));
    }

    for_metadata(O, source, [&](const MetadataBox& m) {
        JP2_write_box_type(s, kMetadataTypes[m.kind], uint32_t(metadata_box_size(m)));
        if (m.kind == OV_J2K_METADATA_URL) put_u32(s, 0);  // VERS and FLAG
        bytestream_write_buffer(s, m.data, m.length);
    });

    JP2_write_box_type(s, kCodestream, 0);
    bytestream_write_buffer(s, cs, cs_length);
}
