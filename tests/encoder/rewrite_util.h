// A codestream rewritten through the public interface (a JPEG 2000 input to J2K or JP2
// output with no rate target), and a walk over the markers of a codestream.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "decoder/interop_util.h"

namespace rewrite_test {

using interop::Bytes;

struct Rewrite {
    int resolution = 1;           // decoding controls: 1 = all
    int quality = 1;
    int tile = -1;
    int first = -1, end = -1;     // component range
    int color_override = -1;      // 0/1 replaces the component transform
    bool tolerant = false;
    int progression = -1;         // output options: -1 = the input's
    int sop = -1, eph = -1;       // -1 = the input's
    bool tlm = false;
    int plt = -1;                 // -1 = the input's
    int plt_tile = -1;            // the tile the PLT option is for
    std::vector<std::array<uint32_t, 3>> precincts;  // resolution, ppy, ppx for every component
    std::vector<std::string> comments;               // main-header comments added
    bool clear_comments = false;
    int32_t type = OV_J2K_TYPE_J2K;
    int threads = 0;
};

struct Rewritten {
    OvJ2kStatus input_status = OV_J2K_OK;
    OvJ2kStatus status = OV_J2K_OK;
    Bytes bytes;
    uint64_t decoder_status = 0;
    bool ok() const { return input_status == OV_J2K_OK && status == OV_J2K_OK; }
};

inline Rewritten rewrite(const Bytes& in, const Rewrite& k) {
    Rewritten r;
    CodecHandle* h = nullptr;
    if (ov_j2k_create(&h) != OV_J2K_OK) {
        r.status = OV_J2K_ERR_GENERAL;
        return r;
    }
    if (k.threads) ov_j2k_set_internal_option(h, OV_J2K_OPTION_THREADS, k.threads);
    r.input_status = ov_j2k_set_input_image(h, in.data(), in.size());
    OvJ2kStatus st = r.input_status;
    auto step = [&](OvJ2kStatus s) {
        if (st == OV_J2K_OK) st = s;
    };
    if (k.tolerant) step(ov_j2k_set_input_j2k_error_handling(h, OV_J2K_ERRORS_TOLERANT));
    if (k.resolution != 1) step(ov_j2k_set_input_j2k_resolution_level(h, k.resolution, 0));
    if (k.quality != 1) step(ov_j2k_set_input_j2k_quality_level(h, k.quality));
    if (k.tile >= 0) step(ov_j2k_set_input_j2k_selected_tile(h, k.tile));
    if (k.first >= 0) step(ov_j2k_set_input_j2k_selected_channel_range(h, uint32_t(k.first), uint32_t(k.end)));
    if (k.color_override >= 0) step(ov_j2k_set_input_j2k_color_level(h, 1, k.color_override));
    if (k.progression >= 0) step(ov_j2k_set_output_j2k_progression_order(h, k.progression));
    if (k.sop >= 0 || k.eph >= 0)
        step(ov_j2k_set_output_j2k_error_resilience(h, uint8_t(k.sop > 0), uint8_t(k.eph > 0), 0));
    if (k.tlm) step(ov_j2k_set_output_j2k_tile_toc(h));
    if (k.plt >= 0) step(ov_j2k_set_output_j2k_tile_data_toc_ex(h, k.plt_tile, k.plt));
    for (const auto& p : k.precincts) step(ov_j2k_set_output_j2k_precinct_size_ex(h, -1, -1, p[0], p[1], p[2]));
    if (k.clear_comments) step(ov_j2k_set_output_j2k_clear_comments(h));
    for (const std::string& c : k.comments)
        step(ov_j2k_set_output_j2k_add_comment(h, reinterpret_cast<const unsigned char*>(c.data()),
                                               OV_J2K_COMMENT_LATIN, c.size(), -1));
    step(ov_j2k_set_output_type(h, k.type));
    if (st == OV_J2K_OK) {
        unsigned char* buf = nullptr;
        size_t len = 0;
        st = ov_j2k_get_output_image(h, &buf, &len);
        if (buf) {
            r.bytes.assign(buf, buf + len);
            ov_j2k_free(h, buf);
        }
        ov_j2k_get_input_j2k_decoder_status(h, &r.decoder_status);
    }
    r.status = st;
    ov_j2k_destroy(h);
    return r;
}

// The markers of a codestream up to its end: main header, tile-part headers (with Psot)
// and the markers inside tile data (SOP, EPH) found by a byte scan.
struct Marker {
    uint16_t code;
    size_t at;
    size_t length;  // segment length (0 for markers without one)
};

inline std::vector<Marker> header_markers(const Bytes& b) {
    std::vector<Marker> out;
    auto u16 = [&](size_t i) { return uint32_t(b[i]) << 8 | b[i + 1]; };
    size_t i = 2;
    while (i + 4 <= b.size()) {
        const uint16_t m = uint16_t(u16(i));
        if (m == 0xFF90) {
            const size_t psot = size_t(u16(i + 6)) << 16 | u16(i + 8);
            size_t j = i;
            while (j + 4 <= b.size() && u16(j) != 0xFF93) {
                out.push_back({uint16_t(u16(j)), j, u16(j + 2)});
                j += 2 + u16(j + 2);
            }
            out.push_back({0xFF93, j, 0});
            if (psot == 0) break;
            i += psot;
            continue;
        }
        if (m == 0xFFD9) {
            out.push_back({m, i, 0});
            break;
        }
        out.push_back({m, i, u16(i + 2)});
        i += 2 + u16(i + 2);
    }
    return out;
}

inline size_t count_markers(const Bytes& b, uint16_t code) {
    size_t n = 0;
    for (const Marker& m : header_markers(b)) n += m.code == code;
    return n;
}

}  // namespace rewrite_test
