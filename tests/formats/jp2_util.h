// Test-side JP2 tools: boxes built byte by byte, restricted ICC profiles, an independent box
// walker and the validator.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../test_util.h"

namespace jp2test {

using Bytes = std::vector<unsigned char>;

inline void put8(Bytes& b, uint32_t v) { b.push_back(static_cast<unsigned char>(v)); }
inline void put16(Bytes& b, uint32_t v) {
    put8(b, v >> 8);
    put8(b, v);
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v);
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline uint32_t be16(const Bytes& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
inline uint32_t be32(const Bytes& b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// A box: LBox counting the header, the type, the content.
inline Bytes box(const std::string& type, const Bytes& content) {
    Bytes b;
    put32(b, uint32_t(content.size() + 8));
    append(b, text(type));
    append(b, content);
    return b;
}
// The same with LBox 1 and a 64-bit XLBox.
inline Bytes xl_box(const std::string& type, const Bytes& content) {
    Bytes b;
    put32(b, 1);
    append(b, text(type));
    put32(b, 0);
    put32(b, uint32_t(content.size() + 16));
    append(b, content);
    return b;
}

inline Bytes signature() { return box("jP  ", {0x0D, 0x0A, 0x87, 0x0A}); }
inline Bytes file_type(const std::string& brand = "jp2 ") {
    Bytes c = text(brand);
    put32(c, 0);
    append(c, text("jp2 "));
    return box("ftyp", c);
}
inline Bytes image_header(uint32_t rows, uint32_t cols, uint32_t nc, uint8_t bpc) {
    Bytes c;
    put32(c, rows);
    put32(c, cols);
    put16(c, nc);
    put8(c, bpc);
    put8(c, 7);
    put8(c, 1);
    put8(c, 0);
    return box("ihdr", c);
}
inline Bytes colour_enum(uint32_t cs) {
    Bytes c{1, 0, 0};
    put32(c, cs);
    return box("colr", c);
}
inline Bytes colour_icc(const Bytes& profile) {
    Bytes c{2, 0, 0};
    append(c, profile);
    return box("colr", c);
}
// pclr: NE rows of entries for columns of the given depth bytes (one byte each up to 8 bits,
// two above).
inline Bytes palette(const std::vector<uint8_t>& depths, const std::vector<std::vector<uint32_t>>& rows) {
    Bytes c;
    put16(c, uint32_t(rows.size()));
    put8(c, uint32_t(depths.size()));
    for (uint8_t d : depths) put8(c, d);
    for (const auto& row : rows)
        for (size_t k = 0; k < depths.size(); ++k) {
            if ((depths[k] & 0x7F) + 1 > 8) put16(c, row[k]);
            else put8(c, row[k]);
        }
    return box("pclr", c);
}
// cmap: every channel from palette column i of component 0.
inline Bytes component_map(uint32_t columns) {
    Bytes c;
    for (uint32_t i = 0; i < columns; ++i) {
        put16(c, 0);
        put8(c, 1);
        put8(c, i);
    }
    return box("cmap", c);
}
inline Bytes channel_definitions(const std::vector<std::array<uint16_t, 3>>& defs) {
    Bytes c;
    put16(c, uint32_t(defs.size()));
    for (const auto& d : defs)
        for (uint16_t v : d) put16(c, v);
    return box("cdef", c);
}
inline Bytes capture_resolution(uint16_t vn, uint16_t vd, uint16_t hn, uint16_t hd, int8_t ve, int8_t he) {
    Bytes c;
    put16(c, vn);
    put16(c, vd);
    put16(c, hn);
    put16(c, hd);
    put8(c, uint8_t(ve));
    put8(c, uint8_t(he));
    return box("res ", box("resc", c));
}
inline Bytes uuid_box(uint8_t fill, const Bytes& payload) {
    Bytes c(16, fill);
    append(c, payload);
    return box("uuid", c);
}

// A JP2 file: signature, file type, `before` boxes, the header box with `header` children,
// `after` boxes, the codestream box and `trailer`.
inline Bytes jp2_file(const Bytes& header, const Bytes& codestream, const Bytes& before = {}, const Bytes& after = {},
                      const Bytes& trailer = {}) {
    Bytes f = signature();
    append(f, file_type());
    append(f, before);
    append(f, box("jp2h", header));
    append(f, after);
    append(f, box("jp2c", codestream));
    append(f, trailer);
    return f;
}

// The image header and a colour box for a codestream of `nc` components of 8 bits.
inline Bytes plain_header(uint32_t rows, uint32_t cols, uint32_t nc) {
    Bytes h = image_header(rows, cols, nc, 7);
    append(h, colour_enum(nc == 1 ? 17 : 16));
    return h;
}

// ---- Restricted ICC profiles ----

struct Xyz {
    double X, Y, Z;
};

inline void put_s15_16(Bytes& b, double v) { put32(b, uint32_t(int32_t(std::lround(v * 65536.0)))); }

inline Bytes xyz_tag(const Xyz& v) {
    Bytes t = text("XYZ ");
    put32(t, 0);
    put_s15_16(t, v.X);
    put_s15_16(t, v.Y);
    put_s15_16(t, v.Z);
    return t;
}
// A curve of one gamma (unsigned 8.8), or of sampled values.
inline Bytes curve_tag(const std::vector<uint16_t>& values) {
    Bytes t = text("curv");
    put32(t, 0);
    put32(t, uint32_t(values.size()));
    for (uint16_t v : values) put16(t, v);
    if (t.size() % 4) put16(t, 0);
    return t;
}

// A profile of the given class and colour space holding `tags` (signature, data).
inline Bytes icc_profile(const std::string& colour_space, const std::vector<std::pair<std::string, Bytes>>& tags) {
    Bytes data;
    std::vector<std::array<uint32_t, 2>> where;
    const uint32_t table = 128 + 4 + 12 * uint32_t(tags.size());
    for (const auto& t : tags) {
        where.push_back({table + uint32_t(data.size()), uint32_t(t.second.size())});
        append(data, t.second);
    }
    Bytes p;
    put32(p, table + uint32_t(data.size()));
    append(p, text("none"));
    put32(p, 0x02100000);  // version 2.1
    append(p, text("mntr"));
    append(p, text(colour_space));
    append(p, text("XYZ "));
    p.resize(36, 0);  // date
    append(p, text("acsp"));
    p.resize(68, 0);
    put_s15_16(p, 0.9642);  // D50
    put_s15_16(p, 1.0);
    put_s15_16(p, 0.8249);
    p.resize(128, 0);
    put32(p, uint32_t(tags.size()));
    for (size_t i = 0; i < tags.size(); ++i) {
        append(p, text(tags[i].first));
        put32(p, where[i][0]);
        put32(p, where[i][1]);
    }
    append(p, data);
    return p;
}

// Primaries (D50) of a wide-gamut RGB space, so that the conversion to sRGB is no identity.
inline Bytes rgb_profile(uint16_t gamma_8_8) {
    const Xyz r{0.6097, 0.3111, 0.0195}, g{0.2053, 0.6257, 0.0609}, b{0.1492, 0.0632, 0.7446};
    const Bytes trc = curve_tag({gamma_8_8});
    return icc_profile("RGB ", {{"rXYZ", xyz_tag(r)},
                                {"gXYZ", xyz_tag(g)},
                                {"bXYZ", xyz_tag(b)},
                                {"wtpt", xyz_tag({0.9642, 1.0, 0.8249})},
                                {"rTRC", trc},
                                {"gTRC", trc},
                                {"bTRC", trc}});
}
inline Bytes grey_profile(const std::vector<uint16_t>& curve) {
    return icc_profile("GRAY", {{"wtpt", xyz_tag({0.9642, 1.0, 0.8249})}, {"kTRC", curve_tag(curve)}});
}

// ---- Reading files back ----

struct BoxInfo {
    std::string type;
    size_t start, content, end;
};

// The boxes of [from, to), descending into the header and resolution superboxes.
inline std::vector<BoxInfo> boxes(const Bytes& f, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<BoxInfo> out;
    to = std::min(to, f.size());
    for (size_t pos = from; pos + 8 <= to;) {
        uint64_t len = be32(f, pos);
        size_t header = 8;
        if (len == 1) {
            len = uint64_t(be32(f, pos + 8)) << 32 | be32(f, pos + 12);
            header = 16;
        } else if (len == 0) {
            len = to - pos;
        }
        if (len < header || len > to - pos) break;
        BoxInfo b{std::string(f.begin() + long(pos) + 4, f.begin() + long(pos) + 8), pos, pos + header,
                  pos + size_t(len)};
        out.push_back(b);
        if (b.type == "jp2h" || b.type == "res ") {
            auto inner = boxes(f, b.content, b.end);
            out.insert(out.end(), inner.begin(), inner.end());
        }
        pos = b.end;
    }
    return out;
}

inline const BoxInfo* find_box(const std::vector<BoxInfo>& list, const std::string& type) {
    for (const BoxInfo& b : list)
        if (b.type == type) return &b;
    return nullptr;
}

// The validator's verdict on a file, with its failed tests when it is not valid.
inline ::testing::AssertionResult valid_for_validator(const std::string& path) {
    const std::string report = path + ".xml";
    std::system(("jpylyzer " + path + " > " + report + " 2>/dev/null").c_str());
    const Bytes b = read_file_bytes(report);
    const std::string xml(b.begin(), b.end());
    if (xml.find("<isValid format=\"jp2\">True</isValid>") != std::string::npos) return ::testing::AssertionSuccess();
    const size_t t = xml.find("<tests>");
    return ::testing::AssertionFailure() << "not valid: "
                                         << (t == std::string::npos ? xml : xml.substr(t, xml.find("</tests>") - t));
}

}  // namespace jp2test
