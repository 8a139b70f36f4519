// Codestreams written by the codestream writer from made-up packets, without code-block
// coding: every packet empty (the codestream decodes to a flat image), or tagged with
// its own (component, resolution, precinct, layer) so that the packet order can be read
// back from the bytes.
#pragma once

#include <cstring>
#include <vector>

#include "../test_util.h"
#include "codestream_writer.h"
#include "tile_setup.h"
#include "tile_input.h"
#include "write_headers.h"

namespace synth {

using Bytes = std::vector<unsigned char>;

struct Spec {
    uint32_t w = 40, h = 32, comps = 1;
    uint8_t depth = 8;  // precision byte, 0x80 signed
    std::vector<std::pair<uint32_t, uint32_t>> sub;  // per component (empty: 1 x 1)
    std::vector<uint32_t> levels = {2};               // per component; the last repeats
    uint64_t tw = 0, th = 0, xo = 0, yo = 0, txo = 0, tyo = 0;
    uint32_t layers = 1, progression = OV_J2K_PROGRESSION_LRCP, tp_depth = 0;
    std::vector<std::pair<uint8_t, uint8_t>> pp;  // PPx, PPy per resolution (empty: 15)
    bool sop = false, eph = false, plt = false, tlm = false;
    bool tagged = false;      // packets carry their identity instead of being empty
    bool layer_path = false;  // write layer by layer (LRCP with tile-parts)
};

// Tag bytes of a packet: 0xAA, c, r, l, p in four 7-bit groups (never a marker).
inline void tag_of(uint32_t c, uint32_t r, uint32_t p, uint32_t l, unsigned char out[8]) {
    out[0] = 0xAA;
    out[1] = uint8_t(c & 0x7F);
    out[2] = uint8_t(r & 0x7F);
    out[3] = uint8_t(l & 0x7F);
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t((p >> (7 * (3 - i))) & 0x7F);
}

struct Tag {
    uint32_t c, r, p, l;
    bool operator==(const Tag&) const = default;
};
inline Tag read_tag(const unsigned char* b) {
    return Tag{b[1], b[2], (uint32_t(b[4]) << 21) | (uint32_t(b[5]) << 14) | (uint32_t(b[6]) << 7) | b[7], b[3]};
}

inline void fill_packet(CodecContext* ctx, PacketRecord* pr, bool tagged, uint32_t c, uint32_t r, uint32_t p,
                        uint32_t l) {
    if (!tagged) {
        pr->header = static_cast<unsigned char*>(SafeMallocInternal(ctx, 1));
        pr->header[0] = 0x00;
        pr->header_length = 1;
        return;
    }
    pr->header = static_cast<unsigned char*>(SafeMallocInternal(ctx, 8));
    tag_of(c, r, p, l, pr->header);
    pr->header_length = 8;
    // One body of (c + l) % 3 bytes, so packet lengths differ.
    const uint32_t n = (c + l + p) % 3;
    pr->bodies = tracked_new_array<unsigned char*>(ctx, 1);
    pr->body_lengths = tracked_new_array<uint32_t>(ctx, 1);
    static unsigned char body[3] = {0x11, 0x22, 0x33};
    pr->bodies[0] = body;
    pr->body_lengths[0] = n;
    pr->body_count = 1;
}

// The components of the current tile as the writer needs them: levels, precincts,
// subband lists with reversible exponents.
inline void set_tile(CodecContext* ctx, CodingParams* cp, const Spec& s, uint32_t t) {
    set_tile_rectangle(cp, t);
    for (uint32_t c = 0; c < s.comps; ++c) {
        TileComponent& tc = cp->components[c];
        tc.levels = uint8_t(s.levels[std::min<size_t>(c, s.levels.size() - 1)]);
        tc.wavelet = OV_J2K_WAVELET_5_3;
        tc.quant_style = OV_J2K_QUANT_NONE;
        if (tc.pp_owned) {
            tracked_release(ctx, tc.PPx);
            tracked_release(ctx, tc.PPy);
        }
        tc.PPx = tracked_new_array<uint8_t>(ctx, tc.levels + 1u);
        tc.PPy = tracked_new_array<uint8_t>(ctx, tc.levels + 1u);
        tc.pp_owned = 1;
        for (uint32_t r = 0; r <= tc.levels; ++r) {
            tc.PPx[r] = r < s.pp.size() ? s.pp[r].first : 15;
            tc.PPy[r] = r < s.pp.size() ? s.pp[r].second : 15;
        }
        const ComponentBounds b = tile_component_bounds(cp, &tc);
        tc.width = b.x1 - b.x0;
        tc.height = b.y1 - b.y0;
        tracked_release(ctx, tc.subbands);
        tc.subbands = make_subband_list(ctx, cp, c);
        for (Subband* sb = tc.subbands->next; sb; sb = sb->next)
            sb->exponent = (tc.depth & 0x7F) + get_subband_Rb_adjustment(sb->orientation);
    }
}

// Packets of layers [l0, l1) of every precinct of the current tile, as the packet
// assembly gives them.
inline PacketSet* make_packets(CodecContext* ctx, const CodingParams* cp, const PrecinctCounts& pc, bool tagged,
                               uint32_t l0, uint32_t l1) {
    auto* set = static_cast<PacketSet*>(SafeMallocInternal(ctx, sizeof(PacketSet)));
    *set = PacketSet{};
    const uint32_t C = cp->component_count;
    uint32_t R = 0;
    for (uint32_t c = 0; c < C; ++c) R = std::max<uint32_t>(R, cp->components[c].levels + 1u);
    set->component_count = C;
    set->resolution_maximum = R;
    set->layer_count = l1 - l0;
    set->resolutions = tracked_new_array<uint32_t>(ctx, C);
    set->precinct_counts = tracked_new_array<uint32_t>(ctx, size_t(C) * R);
    set->first_record = tracked_new_array<uint64_t>(ctx, size_t(C) * R);
    uint64_t n = 0;
    for (uint32_t c = 0; c < C; ++c) {
        set->resolutions[c] = cp->components[c].levels + 1u;
        for (uint32_t r = 0; r < set->resolutions[c]; ++r) {
            set->precinct_counts[c * R + r] = uint32_t(std::max(pc.table[c][r], 0));
            set->first_record[c * R + r] = n;
            n += uint64_t(set->precinct_counts[c * R + r]) * set->layer_count;
        }
    }
    set->records = tracked_new_array<PacketRecord>(ctx, size_t(n));
    set->record_count = n;
    for (uint32_t c = 0; c < C; ++c)
        for (uint32_t r = 0; r < set->resolutions[c]; ++r)
            for (uint32_t p = 0; p < set->precinct_counts[c * R + r]; ++p)
                for (uint32_t l = l0; l < l1; ++l) fill_packet(ctx, packet_at(set, c, r, p, l - l0), tagged, c, r, p, l);
    return set;
}

// Writes the codestream of `s` with the writer; `status` gets the failure, if any.
inline Bytes write(CodecHandle* h, const Spec& s, uint32_t* status = nullptr) {
    CodecContext* ctx = &h->context;
    ImageRecord* O = &h->output;
    ImageRecord* D = &h->decoded;
    O->tile_width = s.tw;
    O->tile_height = s.th;
    O->image_offset_x = s.xo;
    O->image_offset_y = s.yo;
    O->tile_offset_x = s.txo;
    O->tile_offset_y = s.tyo;
    O->layers = int32_t(s.layers);
    O->tile_part_depth = int32_t(s.tp_depth);
    O->sop = s.sop;
    O->eph = s.eph;
    O->plt = s.plt;
    O->tlm = s.tlm;
    ensure_channel_array(ctx, D, s.comps);
    D->channels = s.comps;
    D->rows = s.h;
    D->cols = s.w;
    for (uint32_t c = 0; c < s.comps; ++c) {
        D->channel_info[c].precision = s.depth;
        D->channel_info[c].x_subsampling = c < s.sub.size() ? s.sub[c].first : 1;
        D->channel_info[c].y_subsampling = c < s.sub.size() ? s.sub[c].second : 1;
    }
    CodingParams cp{};
    params_init_marker_stacks(&cp);
    cp.resolution_level = cp.progression_level = 1;
    ByteStream stream;
    bytestream_init(ctx, &stream);
    Bytes out;
    const uint32_t st = status_of([&] {
        auto init = [&](int32_t t) {
            params_init(ctx, &cp, t, s.comps, s.h, s.w, nullptr, D, O, 0, uint8_t(s.progression), 0, 1.0f);
        };
        init(-1);
        if (s.tlm) {
            std::vector<uint64_t> entries;
            for (int32_t t = 0; t < cp.tile_count; ++t) {
                init(t);
                set_tile(ctx, &cp, s, uint32_t(t));
                PrecinctCounts pc(ctx, &cp);
                entries.insert(entries.end(), tile_part_count(ctx, &cp, pc), tlm_entry(uint32_t(t), 0));
            }
            cp.offsets = tracked_new_array<uint64_t>(ctx, entries.size());
            std::copy(entries.begin(), entries.end(), cp.offsets);
            cp.offsets_count = uint32_t(entries.size());
        }
        CodestreamSink sink{&stream, nullptr, nullptr, 0};
        bool main = true;
        for (int32_t t = 0; t < cp.tile_count; ++t) {
            init(t);
            set_tile(ctx, &cp, s, uint32_t(t));
            PrecinctCounts pc(ctx, &cp);
            if (s.layer_path) {
                uint16_t sop = 0;
                uint32_t parts = 0;
                for (uint32_t l = 0; l < s.layers; ++l) {
                    const bool last = t + 1 == cp.tile_count && l + 1 == s.layers;
                    make_codestream_LRCP(ctx, &cp, make_packets(ctx, &cp, pc, s.tagged, l, l + 1), s.layers, &sink,
                                         uint32_t(t), main, last, true, s.tp_depth, l, &sop, &parts);
                    main = false;
                }
            } else {
                make_codestream(ctx, &cp, make_packets(ctx, &cp, pc, s.tagged, 0, s.layers), s.layers, &sink,
                                uint32_t(t), main, s.tp_depth);
                main = false;
            }
        }
        if (!s.layer_path) write_last_marker(ctx, &cp, &stream, true);
        out.assign(stream.data, stream.data + bytestream_length(&stream));
    });
    if (status) *status = st;
    EXPECT_EQ(status_of([&] {
                  tracked_release(ctx, cp.offsets);
                  drop_marker_frames(ctx, &cp);
                  params_destroy(ctx, &cp);
                  bytestream_free_output_buffer(ctx, &stream);
              }),
              0u);
    return out;
}

}  // namespace synth
