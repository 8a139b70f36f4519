// One code-block in one band of a component's sample matrix, coded by the library's code-block
// encoder and decoded back by the library's decoder.
#pragma once

#include <cstring>
#include <vector>

#include "cbmcoder_enc.h"
#include "decoder/t1_rig.h"

namespace t1enc {

using t1rig::Out;

// Model style and the coding-style flags of a component.
inline t1model::Style model_style(bool reset, bool termall, bool causal, bool segsym) {
    t1model::Style st;
    st.reset = reset;
    st.termall = termall;
    st.causal = causal;
    st.segsym = segsym;
    return st;
}

// The decoder's rig with zeroed samples, coded by the encoder instead.
struct EncRig : t1rig::Rig {
    std::vector<uint8_t*> mask_rows;
    std::vector<uint8_t> mask;

    EncRig(CodecContext* c, uint32_t h, uint32_t w, t1model::Band band, Out o = Out::kInt32, uint32_t step = 1,
           uint32_t offset = 0)
        : Rig(c, h, w, band, o, step, offset) {
        cp.predictor_offset = 1;
        list[1].weight = 1.0f;
        prefill(0);
    }

    void style(const t1model::Style& st, bool pterm = false) { t1rig::apply_style(&tc, st, pterm); }

    // A writable sample of the code-block.
    template <class T>
    T& at(uint32_t i, uint32_t j) {
        const Subband& b = list[1];
        return reinterpret_cast<T**>(tc.samples)[b.row_step * i + b.row_offset][b.col_step * j + b.col_offset];
    }

    // Reversible coefficients in raster order; Mb = their planes + `zero`.
    void load(const std::vector<int64_t>& coef, uint32_t zero = 0) {
        uint64_t all = 0;
        for (uint32_t i = 0; i < cb.height; ++i)
            for (uint32_t j = 0; j < cb.width; ++j) {
                const int64_t v = coef[size_t(i) * cb.width + j];
                at<int32_t>(i, j) = static_cast<int32_t>(v);
                all |= uint64_t(v < 0 ? -v : v);
            }
        uint32_t planes = 0;
        while (planes < 64 && (all >> planes)) ++planes;
        cb.Mb = planes + zero;
    }

    // A mask over the whole matrix, `inside(i, j)` for the code-block's samples.
    template <class F>
    void set_mask(F inside) {
        mask.assign(size_t(rows) * cols, 0);
        mask_rows.resize(rows);
        for (uint32_t r = 0; r < rows; ++r) mask_rows[r] = mask.data() + size_t(r) * cols;
        const Subband& b = list[1];
        for (uint32_t i = 0; i < cb.height; ++i)
            for (uint32_t j = 0; j < cb.width; ++j)
                mask_rows[b.row_step * i + b.row_offset][b.col_step * j + b.col_offset] = inside(i, j) ? 1 : 0;
        cp.roi_mask = mask_rows.data();
    }

    CodeBlockEncodeJob job(double threshold = 0.0, int32_t layer = 0) {
        CodeBlockEncodeJob j{};
        j.context = ctx;
        j.params = &cp;
        j.component = &tc;
        j.band = &list[1];
        j.codeblock = &cb;
        j.zc_table = zero_coding_table(list[1].orientation);
        j.layer = layer;
        j.threshold = threshold;
        return j;
    }

    // One call; returns the status it ends with.
    uint32_t encode(double threshold = 0.0, int32_t layer = 0, CodeBlockEncodeScratch* scratch = nullptr,
                    double* distortion = nullptr) {
        CodeBlockEncodeJob j = job(threshold, layer);
        j.scratch = scratch;
        const uint32_t st = status_of([&] { encode_one_codeblock(&j); });
        if (distortion) *distortion = j.distortion;
        return st;
    }

    // Sum of the bytes of records 1..n.
    int64_t prefix(uint32_t n) const {
        int64_t t = 0;
        for (uint32_t j = 1; j <= n; ++j) t += cb.passes[j].bytes;
        return t;
    }
};

// Decodes the first `bytes` bytes of a coded block as `passes` passes, one layer, with the
// segment records the style needs (termination on each pass: the encoder's record lengths).
struct DecodeBack {
    t1rig::Rig rig;
    std::vector<uint8_t> data;
    std::vector<uint8_t> tail;

    DecodeBack(const EncRig& e, t1model::Band band)
        : rig(e.ctx, e.cb.height, e.cb.width, band, e.out) {
        rig.list[1].step = e.list[1].step;
        rig.list[1].gain = e.list[1].gain;
        rig.tc.termall = e.tc.termall;
        rig.tc.vertically_causal = e.tc.vertically_causal;
        rig.tc.segmentation_symbols = e.tc.segmentation_symbols;
        rig.tc.reset = e.tc.reset;
        rig.tc.roi_shift = e.tc.roi_shift;
        rig.cb.Mb = e.cb.Mb;
        rig.cb.zero_bitplanes = e.cb.zero_bitplanes;
    }

    // `garbage` bytes follow the data as a layer without passes.
    uint32_t run(const EncRig& e, size_t bytes, uint32_t passes, const std::vector<uint8_t>& garbage = {}) {
        data.assign(e.cb.data, e.cb.data + bytes);
        tail = garbage;
        rig.block.data = {data};
        rig.block.layers.clear();
        LayerContribution lc{};
        lc.bytes = uint32_t(data.size());
        lc.passes = passes;
        lc.data = data.empty() ? nullptr : rig.block.data[0].data();
        rig.block.layers.push_back(lc);
        if (!tail.empty()) {
            rig.block.data.push_back(tail);
            LayerContribution g{};
            g.bytes = uint32_t(tail.size());
            g.data = rig.block.data[1].data();
            rig.block.layers.push_back(g);
        }
        rig.block.layers[0].data = rig.block.data[0].empty() ? nullptr : rig.block.data[0].data();
        rig.block.records.assign(size_t(std::max(e.cb.pass_count, 2)), PassRecord{});
        if (e.tc.termall)
            for (int32_t j = 1; j < e.cb.pass_count; ++j) rig.block.records[size_t(j)].bytes = e.cb.passes[j].bytes;
        rig.block.attach(&rig.cb);
        if (!e.tc.termall) {
            rig.cb.passes = nullptr;
            rig.cb.pass_count = 0;
        }
        rig.cp.layer_count = uint16_t(rig.block.layers.size());
        return rig.decode();
    }
};

}  // namespace t1enc
