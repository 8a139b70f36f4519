// A tile of the encoder's coding parameters for tests: components, subband
// lists, precinct sizes and the code-block partition, made the way the encoder
// driver makes them, and released with the record.
#pragma once

#include <cstring>
#include <vector>

#include "image_info.h"
#include "packets_enc.h"
#include "params.h"
#include "test_util.h"
#include "xform.h"

namespace enctest {

struct ComponentSpec {
    uint32_t levels = 2;
    uint8_t depth = 8;
    uint32_t xr = 1, yr = 1;
    uint8_t wavelet = OV_J2K_WAVELET_9_7;
    uint32_t quant_style = OV_J2K_QUANT_EXPOUNDED;
    uint8_t xcb = 4, ycb = 4;
    uint8_t guard_bits = 2;
    float scale = 1.0f;
    uint8_t termall = 0, bypass = 0;
};

struct TileSpec {
    uint64_t width = 64, height = 64;  // image on the reference grid
    uint64_t x0 = 0, y0 = 0;           // tile origin (the tile runs to the image's end)
    uint16_t layers = 1;
    std::vector<ComponentSpec> comps = {ComponentSpec{}};
    std::vector<PrecinctSizeRecord> precincts;  // applied in order
    uint8_t component_transform = 0;
    uint16_t fixed_point = 0;
};

struct EncTile {
    CodecContext* ctx;
    CodingParams p;
    std::vector<PrecinctSizeRecord> records;

    EncTile(CodecContext* c, const TileSpec& s) : ctx(c) {
        std::memset(&p, 0, sizeof(p));
        params_init_marker_stacks(&p);
        p.image_width = s.width;
        p.image_height = s.height;
        p.nominal_tile_width = s.width;
        p.nominal_tile_height = s.height;
        p.tile_x0 = s.x0;
        p.tile_y0 = s.y0;
        p.tile_width = s.width - s.x0;
        p.tile_height = s.height - s.y0;
        p.tile_count = p.tiles_across = p.tiles_down = 1;
        p.layer_count = s.layers;
        p.component_transform = s.component_transform;
        p.fixed_point = s.fixed_point;
        p.resolution_level = p.quality_level = p.progression_level = p.color_level = 1;
        p.component_count = uint16_t(s.comps.size());
        p.components = tracked_new_array<TileComponent>(ctx, s.comps.size());
        for (size_t i = 0; i < s.comps.size(); ++i) {
            const ComponentSpec& cs = s.comps[i];
            TileComponent& tc = p.components[i];
            tc.levels = uint8_t(cs.levels);
            tc.depth = tc.coded_depth = cs.depth;
            tc.XRsiz = cs.xr;
            tc.YRsiz = cs.yr;
            tc.wavelet = cs.wavelet;
            tc.quant_style = cs.quant_style;
            tc.xcb = cs.xcb;
            tc.ycb = cs.ycb;
            tc.guard_bits = cs.guard_bits;
            tc.binwidth_scale = cs.scale;
            tc.termall = cs.termall;
            tc.bypass = cs.bypass;
            auto cdiv = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
            tc.width = cdiv(s.width, cs.xr) - cdiv(s.x0, cs.xr);
            tc.height = cdiv(s.height, cs.yr) - cdiv(s.y0, cs.yr);
            tc.output_width = tc.width;
            tc.output_height = tc.height;
            tc.subbands = make_subband_list(ctx, &p, uint32_t(i));
        }
        records = s.precincts;
        for (size_t i = 0; i + 1 < records.size(); ++i) records[i].next = &records[i + 1];
        if (!records.empty()) records.back().next = nullptr;
        assign_precincts(ctx, 0, &p, records.empty() ? nullptr : records.data());
        setup_code_blocks(ctx, &p, 0);
        for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) {
            cb.layers = tracked_new_array<LayerContribution>(ctx, p.layer_count);
        });
    }
    ~EncTile() {
        cleanup_code_blocks(ctx, &p);
        params_destroy(ctx, &p);
    }
    EncTile(const EncTile&) = delete;
    EncTile& operator=(const EncTile&) = delete;

    template <class F>
    void for_each_codeblock(F fn) {
        for (uint32_t c = 0; c < p.component_count; ++c) {
            TileComponent& tc = p.components[c];
            for (Subband* b = tc.subbands->next; b; b = b->next)
                for (uint32_t i = 0; i < b->cb_count; ++i) fn(c, b, b->codeblocks[i]);
        }
    }
    size_t codeblock_count() {
        size_t n = 0;
        for_each_codeblock([&](uint32_t, Subband*, CodeBlock&) { ++n; });
        return n;
    }
};

}  // namespace enctest
