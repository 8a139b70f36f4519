// Code-block records built by hand, as the packet decoder would leave them, around one band of
// a component's sample matrix.
#pragma once

#include <cstring>
#include <vector>

#include "cbmcoder_dec.h"
#include "decoder/t1_model.h"
#include "matrix.h"
#include "test_util.h"

namespace t1rig {

inline int32_t orientation_of(t1model::Band b) {
    switch (b) {
        case t1model::kLH: return OV_J2K_BAND_LH;
        case t1model::kHL: return OV_J2K_BAND_HL;
        case t1model::kHH: return OV_J2K_BAND_HH;
        default: return OV_J2K_BAND_LL;
    }
}

// Coding-style flags of a component from the model's style.
inline void apply_style(TileComponent* tc, const t1model::Style& st, bool pterm = false) {
    tc->bypass = st.bypass;
    tc->reset = st.reset;
    tc->termall = st.termall;
    tc->vertically_causal = st.causal;
    tc->segmentation_symbols = st.segsym;
    tc->predictable_termination = pterm;
}

// The per-code-block records of one encoded block: layer data, contributions and pass records.
struct BlockData {
    std::vector<std::vector<uint8_t>> data;
    std::vector<LayerContribution> layers;
    std::vector<PassRecord> records;

    // Fills from a packaging; records follow the segment mode (none for one segment, lengths
    // only for termination on each pass, lengths and pass counts for bypass), `record_count` of
    // them (the full allocation is 3 Mb - 1).
    void fill(const t1model::Packaged& pk, const t1model::Style& st, int record_count) {
        data.clear();
        layers.clear();
        records.assign(size_t(std::max(record_count, 0)), PassRecord{});
        for (const auto& l : pk.layers) data.push_back(l.data);
        for (size_t l = 0; l < pk.layers.size(); ++l) {
            LayerContribution lc{};
            lc.bytes = uint32_t(data[l].size());
            lc.passes = pk.layers[l].passes;
            lc.data = data[l].empty() ? nullptr : data[l].data();
            layers.push_back(lc);
        }
        if (!st.termall && !st.bypass) {
            records.clear();
            return;
        }
        for (const auto& r : pk.records) {
            if (r.index >= record_count) continue;
            records[size_t(r.index)].bytes = r.bytes;
            records[size_t(r.index)].segment_passes = st.termall ? 0 : r.passes;
        }
    }
    void attach(CodeBlock* cb) {
        cb->layers = layers.data();
        cb->layer_first = 0;
        cb->layer_entries = uint32_t(layers.size());
        cb->passes = records.empty() ? nullptr : records.data();
        cb->pass_count = int32_t(records.size());
    }
};

enum class Out { kInt32, kInt16, kFloat, kFixed };

// One component with one band and one code-block placed in it.
struct Rig {
    CodecContext* ctx;
    CodingParams cp{};
    TileComponent tc{};
    Subband list[2]{};
    CodeBlock cb{};
    BlockData block;
    Out out = Out::kInt32;
    uint32_t rows = 0, cols = 0;
    uint8_t baseline_forms = 0;  // decode with the passes built for every processor

    Rig(CodecContext* c, uint32_t h, uint32_t w, t1model::Band band, Out o = Out::kInt32, uint32_t step = 1,
        uint32_t offset = 0)
        : ctx(c), out(o) {
        rows = step * h + offset;
        cols = step * w + offset;
        cp.layer_count = 1;
        cp.error_handling = OV_J2K_ERRORS_STRICT;
        cp.component_count = 1;
        cp.components = &tc;
        cp.fixed_point = o == Out::kFixed;
        tc.width = cols;
        tc.height = rows;
        tc.wavelet = (o == Out::kFloat || o == Out::kFixed) ? OV_J2K_WAVELET_9_7 : OV_J2K_WAVELET_5_3;
        tc.storage16 = o == Out::kInt16;
        const size_t elem = (o == Out::kInt16 || o == Out::kFixed) ? 2 : 4;
        tc.samples = Alloc2DInternal(ctx, rows, cols, elem, 1);
        list[0].orientation = -1;
        list[0].next = &list[1];
        list[1].previous = &list[0];
        list[1].orientation = orientation_of(band);
        list[1].rows = h;
        list[1].cols = w;
        list[1].row_step = list[1].col_step = step;
        list[1].row_offset = list[1].col_offset = offset;
        list[1].step = 1.0f;
        list[1].gain = 1.0f;
        list[1].cb_count = 1;
        list[1].codeblocks = &cb;
        tc.subbands = &list[0];
        cb.height = h;
        cb.width = w;
    }
    ~Rig() { Free2D(ctx, tc.samples); }

    // Sets every matrix element to a sentinel bit pattern.
    void prefill(uint8_t byte) {
        const size_t elem = (out == Out::kInt16 || out == Out::kFixed) ? 2 : 4;
        for (uint32_t i = 0; i < rows; ++i) std::memset(tc.samples[i], byte, cols * elem);
    }

    // Encodes `coef` with the model, packages it in layers and attaches it. Mb = N + zero.
    t1model::Encoded load(const std::vector<int64_t>& coef, const t1model::Style& st, int zero,
                          const std::vector<int>& layer_passes, int record_count = -1) {
        t1model::Tier1Encoder enc(int(cb.height), int(cb.width), band_of(list[1].orientation), st);
        t1model::Encoded e = enc.encode(coef);
        apply_style(&tc, st);
        const t1model::Packaged pk = t1model::package(e, layer_passes);
        cb.Mb = uint32_t(e.planes + zero);
        cb.zero_bitplanes = zero;
        block.fill(pk, st, record_count >= 0 ? record_count : 3 * int(cb.Mb) - 1);
        block.attach(&cb);
        cp.layer_count = uint16_t(block.layers.size());
        return e;
    }

    static t1model::Band band_of(int32_t o) {
        switch (o) {
            case OV_J2K_BAND_LH: return t1model::kLH;
            case OV_J2K_BAND_HL: return t1model::kHL;
            case OV_J2K_BAND_HH: return t1model::kHH;
            default: return t1model::kLL;
        }
    }

    // Decodes through the job interface; returns the status it ends with.
    uint32_t decode(CodeBlockWork* work = nullptr, const float* table = nullptr, uint32_t table_bits = 0) {
        CodeBlockDecodeJob job{};
        job.context = ctx;
        job.params = &cp;
        job.component = &tc;
        job.band = &list[1];
        job.codeblock = &cb;
        job.sample_bytes = codeblock_sample_bytes(ctx, cb.height, cb.width);
        job.state_bytes = codeblock_state_bytes(ctx, cb.height, cb.width);
        job.table = table;
        job.table_bits = table_bits;
        job.work = work;
        job.report_damage = 1;
        job.baseline_forms = baseline_forms;
        return status_of([&] { decode_one_codeblock(&job); });
    }

    // Value written for code-block sample (i, j).
    template <class T>
    T at(uint32_t i, uint32_t j) const {
        const Subband& b = list[1];
        return reinterpret_cast<T**>(tc.samples)[b.row_step * i + b.row_offset][b.col_step * j + b.col_offset];
    }
    int32_t ival(uint32_t i, uint32_t j) const {
        return out == Out::kInt16 ? at<int16_t>(i, j) : at<int32_t>(i, j);
    }
};

// The integer a reversible decoder writes for a model v with sign `neg`.
inline int64_t reversible_value(uint64_t v, bool neg) {
    const int64_t m = int64_t(v >> 1);
    return neg ? -m : m;
}

}  // namespace t1rig
