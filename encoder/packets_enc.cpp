#include "packets_enc.h"

#include <algorithm>
#include <cstring>

#include "image_info.h"
#include "params.h"

namespace {

constexpr uint32_t kNotYetIncluded = 0x01010101u;
constexpr uint32_t kHeaderCapacity = 128;
constexpr uint8_t kUnsetExponent = 255;
constexpr uint32_t kMaxPrecinctExponent = 15;

// The bands of resolution r: slot 0 the LL band (r = 0), slots 1 to 3 the HL,
// LH and HH bands of level levels - r + 1.
void resolution_bands(const TileComponent* tc, uint32_t r, Subband* out[kBandSlots]) {
    for (int s = 0; s < kBandSlots; ++s) out[s] = nullptr;
    if (!tc->subbands) return;
    const uint32_t level = tc->levels - r + 1;
    for (Subband* b = tc->subbands->next; b; b = b->next) {
        if (r == 0) {
            if (b->orientation == OV_J2K_BAND_LL) out[0] = b;
        } else if (b->level == level) {
            if (b->orientation == OV_J2K_BAND_HL) out[1] = b;
            else if (b->orientation == OV_J2K_BAND_LH) out[2] = b;
            else if (b->orientation == OV_J2K_BAND_HH) out[3] = b;
        }
    }
}

uint32_t resolution_precincts(Subband* const bands[kBandSlots]) {
    uint32_t n = 0;
    for (int s = 0; s < kBandSlots; ++s)
        if (bands[s]) n = std::max(n, bands[s]->prec_count);
    return n;
}

const SubbandPrecinct* band_precinct(const Subband* b, uint32_t p) {
    if (!b || !b->precincts || p >= b->prec_count) return nullptr;
    return &b->precincts[p];
}

uint32_t band_codeblocks(const Subband* b, uint32_t p) {
    const SubbandPrecinct* sp = band_precinct(b, p);
    return sp && sp->cb_count > 0 ? uint32_t(sp->cb_count) : 0;
}

// A tracked block of `bytes`, keeping what `block` (if any) held.
template <class T>
T* regrow(CodecContext* ctx, T* block, size_t bytes) {
    return static_cast<T*>(block ? SafeReallocInternal(ctx, block, bytes) : SafeMallocInternal(ctx, bytes));
}

void push_segment(CodecContext* ctx, SegmentPool* pool, uint32_t passes, uint32_t length) {
    if (pool->used == pool->capacity) {
        const uint64_t cap = pool->capacity ? 2 * pool->capacity : 256;
        pool->data = regrow(ctx, pool->data, checked_mul(ctx, size_t(cap), sizeof(PacketSegment)));
        pool->capacity = cap;
    }
    pool->data[pool->used++] = {length, passes};
}

bool transcoding(const CodingParams* cp) { return cp->parse_mode == OV_J2K_PARSE_TRANSCODE; }

// A code-block's contribution to layer L: the encoder keeps one record per
// layer, the packet reader the records of the layers that include it.
const LayerContribution* contribution_of(const CodingParams* cp, const CodeBlock* cb, uint32_t L) {
    if (!cb || !cb->layers) return nullptr;
    return transcoding(cp) ? layer_record(cb, L) : &cb->layers[L];
}

// Whether a code-block takes part in layer L. A rewritten contribution counts
// by its passes too: passes that brought no bytes still advance the decoder.
bool contributes(const CodingParams* cp, const CodeBlock* cb, uint32_t L) {
    const LayerContribution* lc = contribution_of(cp, cb, L);
    return lc && (lc->bytes > 0 || (transcoding(cp) && lc->passes > 0));
}

// Codeword segments of code-block cb's contribution to layer L into `pool`,
// and the address of its bytes (when `body` is given).
void contribution_segments(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc, const CodeBlock* cb,
                           uint32_t L, SegmentPool* pool, uint8_t** body) {
    const LayerContribution& lc = *contribution_of(cp, cb, L);
    uint64_t P = 0, offset = 0;
    for (uint32_t j = 0; j < L; ++j) {
        if (const LayerContribution* e = contribution_of(cp, cb, j)) {
            P += e->passes;
            offset += e->bytes;
        }
    }
    const uint32_t n = lc.passes;
    const uint8_t mode = component_segment_mode(tc);
    const uint64_t first_segment = pool->used;
    // Pass records P + 1 ... P + n hold the layer's passes (one record per
    // segment for a rewritten contribution); one segment needs none of them.
    const bool records_needed = !transcoding(cp) || mode != SEGMENT_MODE_NORMAL;
    if (n == 0 || (records_needed && (!cb->passes || P + n >= uint64_t(std::max(cb->pass_count, 0)))))
        ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    if (transcoding(cp)) {
        if (body) *body = lc.data;
        if (mode == SEGMENT_MODE_NORMAL) {
            push_segment(ctx, pool, n, lc.bytes);
        } else if (mode == SEGMENT_MODE_TERMALL) {
            for (uint32_t k = 0; k < n; ++k) push_segment(ctx, pool, 1, uint32_t(cb->passes[P + k + 1].bytes));
        } else {
            // The decoder keeps one record per codeword segment, at the first
            // records after the earlier layers' passes.
            uint32_t split[200];
            const uint32_t count = bypass_segments(uint32_t(P), n, split);
            for (uint32_t k = 0; k < count; ++k) {
                const PassRecord& rec = cb->passes[P + k + 1];
                if (rec.segment_passes != split[k]) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
                push_segment(ctx, pool, split[k], uint32_t(rec.bytes));
            }
        }
    } else {
        if (body) {
            if (!cb->data || offset + lc.bytes > cb->byte_count) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
            *body = cb->data + offset;
        }
        uint32_t passes = 0, length = 0;
        for (uint64_t k = P + 1; k <= P + n; ++k) {
            ++passes;
            length += uint32_t(cb->passes[k].bytes);
            if (cb->passes[k].terminated || k == P + n) {
                push_segment(ctx, pool, passes, length);
                passes = length = 0;
            }
        }
        // The decoders read as many segments as the coding style implies.
        uint32_t expected = 1;
        if (mode == SEGMENT_MODE_TERMALL) {
            expected = n;
        } else if (mode == SEGMENT_MODE_BYPASS) {
            uint32_t split[200];
            expected = bypass_segments(uint32_t(P), n, split);
        }
        if (pool->used - first_segment != expected) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    }
    uint64_t total = 0;
    for (uint64_t k = first_segment; k < pool->used; ++k) total += pool->data[k].length;
    if (total != lc.bytes) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
}

// Makes room for `more` bodies in a packet record.
void grow_bodies(CodecContext* ctx, PacketRecord* rec, uint32_t more) {
    if (!more) return;
    const size_t n = checked_add(ctx, size_t(rec->body_count), more);
    rec->bodies = regrow(ctx, rec->bodies, checked_mul(ctx, n, sizeof(uint8_t*)));
    rec->body_lengths = regrow(ctx, rec->body_lengths, checked_mul(ctx, n, sizeof(uint32_t)));
}

void add_body(PacketRecord* rec, uint8_t* body, uint32_t length) {
    rec->bodies[rec->body_count] = body;
    rec->body_lengths[rec->body_count] = length;
    ++rec->body_count;
}

uint32_t zero_bitplanes_of(const CodeBlock* cb) { return cb->zero_bitplanes > 0 ? uint32_t(cb->zero_bitplanes) : 0; }

// Resolutions of the component with the most levels.
uint32_t resolution_maximum(const CodingParams* cp) {
    uint32_t rmax = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        rmax = std::max<uint32_t>(rmax, uint32_t(cp->components[c].levels) + 1);
    return rmax;
}

// Precinct counts [c * resolution_maximum + r] of the tile and, `per_precinct`
// entries to a precinct, where each (component, resolution) starts in one
// array of them all; returns the entries in all and the largest count.
uint64_t lay_out_precincts(CodecContext* ctx, const CodingParams* cp, uint64_t per_precinct, uint32_t** counts,
                           uint64_t** first, uint32_t* largest) {
    const uint32_t rmax = resolution_maximum(cp);
    const size_t cr = std::max<size_t>(checked_mul(ctx, cp->component_count, rmax), 1);
    *counts = tracked_new_array<uint32_t>(ctx, cr);
    *first = tracked_new_array<uint64_t>(ctx, cr);
    uint64_t total = 0;
    *largest = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent* tc = &cp->components[c];
        for (uint32_t r = 0; r <= tc->levels; ++r) {
            Subband* bands[kBandSlots];
            resolution_bands(tc, r, bands);
            const size_t k = size_t(c) * rmax + r;
            (*counts)[k] = resolution_precincts(bands);
            (*first)[k] = total;
            total += uint64_t((*counts)[k]) * per_precinct;
            *largest = std::max(*largest, (*counts)[k]);
        }
    }
    return total;
}

PacketSet* new_packet_set(CodecContext* ctx, CodingParams* cp, uint32_t layers) {
    const uint32_t C = cp->component_count;
    auto* set = tracked_new_array<PacketSet>(ctx, 1);
    set->component_count = C;
    set->resolution_maximum = resolution_maximum(cp);
    set->layer_count = layers;
    set->resolutions = tracked_new_array<uint32_t>(ctx, std::max<size_t>(C, 1));
    for (uint32_t c = 0; c < C; ++c) set->resolutions[c] = uint32_t(cp->components[c].levels) + 1;
    uint32_t largest;
    const uint64_t total = lay_out_precincts(ctx, cp, layers, &set->precinct_counts, &set->first_record, &largest);
    set->record_count = total;
    set->records = tracked_new_array<PacketRecord>(ctx, std::max<size_t>(size_t(total), 1));
    return set;
}

// Largest code-block count of one band of one precinct in the tile.
uint32_t largest_precinct_band(const CodingParams* cp) {
    uint32_t m = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent* tc = &cp->components[c];
        if (!tc->subbands) continue;
        for (const Subband* b = tc->subbands->next; b; b = b->next)
            for (uint32_t p = 0; b->precincts && p < b->prec_count; ++p) m = std::max(m, band_codeblocks(b, p));
    }
    return m;
}

// The header of one packet into `rec`.
void write_header(CodecContext* ctx, PacketRecord* rec, uint32_t layer, bool empty, bool ll_only,
                  const EncoderBandView* views) {
    BufferWriter w;
    initializeBufferWriter(ctx, &w, kHeaderCapacity);
    rec->header = w.buffer;
    PacketHeaderEncoderContext hc;
    initializePacketHeaderEncoder(ctx, &hc, layer, empty, ll_only, views, &w);
    encodePacketHeader(ctx, &hc);
    rec->header = w.buffer;
    rec->header_length = getBufferLength(&w);
    freeBufferWriter(ctx, &w);
}

void alloc_work(CodecContext* ctx, PrecinctBandWork* w, uint32_t capacity, uint32_t layers) {
    std::memset(w, 0, sizeof(*w));
    const size_t cap = std::max<uint32_t>(capacity, 1);
    w->capacity = uint32_t(cap);
    w->layers = layers;
    w->included = tracked_new_array<uint8_t>(ctx, checked_mul(ctx, cap, layers));
    w->included_layer = tracked_new_array<uint8_t>(ctx, cap);
    w->first_inclusion = tracked_new_array<uint32_t>(ctx, cap);
    w->zero_bitplanes = tracked_new_array<uint32_t>(ctx, cap);
    w->lblock = tracked_new_array<uint8_t>(ctx, cap);
    w->segment_first = tracked_new_array<uint32_t>(ctx, checked_mul(ctx, cap, layers));
    w->segment_count = tracked_new_array<uint32_t>(ctx, checked_mul(ctx, cap, layers));
}

void free_work(CodecContext* ctx, PrecinctBandWork* w) {
    tracked_release(ctx, w->included);
    tracked_release(ctx, w->included_layer);
    tracked_release(ctx, w->first_inclusion);
    tracked_release(ctx, w->zero_bitplanes);
    tracked_release(ctx, w->lblock);
    tracked_release(ctx, w->segment_first);
    tracked_release(ctx, w->segment_count);
}

// Releases what an assembly left behind when it fails.
struct AssemblyScope {
    CodecContext* ctx;
    PacketSet* set = nullptr;
    PrecinctBandWork work[kBandSlots] = {};
    SegmentPool pool = {};
    TagTreeEncoder* trees[2 * kBandSlots] = {};
    uint32_t* counts[kBandSlots] = {};
    void release_precinct() {
        for (auto*& t : trees) destroyEncTagTree(ctx, &t);
        for (auto*& c : counts) tracked_release(ctx, c);
    }
    ~AssemblyScope() {
        try {
            release_precinct();
            for (auto& w : work) free_work(ctx, &w);
            tracked_release(ctx, pool.data);
            release_packets(ctx, &set);
        } catch (...) {
        }
    }
};

}  // namespace

void release_packet_record(CodecContext* ctx, PacketRecord* rec) {
    tracked_release(ctx, rec->header);
    tracked_release(ctx, rec->bodies);
    tracked_release(ctx, rec->body_lengths);
    rec->header_length = 0;
    rec->body_count = 0;
}

void release_packets(CodecContext* ctx, PacketSet** set) {
    PacketSet* s = *set;
    if (!s) return;
    *set = nullptr;
    for (uint64_t i = 0; s->records && i < s->record_count; ++i) release_packet_record(ctx, &s->records[i]);
    tracked_release(ctx, s->records);
    tracked_release(ctx, s->resolutions);
    tracked_release(ctx, s->precinct_counts);
    tracked_release(ctx, s->first_record);
    SafeFreeInternal(ctx, s);
}

namespace {

// The all-layers gathering; without `records` only the headers' arrays are filled.
uint32_t* gather_band(CodecContext* ctx, CodingParams* cp, Subband* subband, uint32_t precinct, uint32_t layers,
                      PrecinctBandWork* w, SegmentPool* pool, PacketRecord* records) {
    const TileComponent* tc = &cp->components[cp->current_component];
    const SubbandPrecinct* sp = band_precinct(subband, precinct);
    const uint32_t n = band_codeblocks(subband, precinct);
    if (n > w->capacity) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    TrackedPtr<uint32_t> counts(ctx, tracked_new_array<uint32_t>(ctx, std::max<uint32_t>(layers, 1)));
    for (uint32_t i = 0; i < n; ++i) {
        const CodeBlock* cb = sp->codeblocks[i];
        uint32_t first = layers;
        for (uint32_t L = 0; L < layers; ++L) {
            const bool inc = contributes(cp, cb, L);
            w->included[size_t(i) * layers + L] = inc;
            if (!inc) continue;
            if (first == layers) first = L;
            ++counts[L];
        }
        w->first_inclusion[i] = first;
        w->zero_bitplanes[i] = zero_bitplanes_of(cb);
        w->lblock[i] = 3;
    }
    if (records)
        for (uint32_t L = 0; L < layers; ++L) grow_bodies(ctx, &records[L], counts[L]);
    for (uint32_t i = 0; i < n; ++i) {
        const CodeBlock* cb = sp->codeblocks[i];
        for (uint32_t L = 0; L < layers; ++L) {
            const size_t k = size_t(L) * w->capacity + i;
            w->segment_first[k] = uint32_t(pool->used);
            w->segment_count[k] = 0;
            if (!w->included[size_t(i) * layers + L]) continue;
            uint8_t* body = nullptr;
            contribution_segments(ctx, cp, tc, cb, L, pool, records ? &body : nullptr);
            w->segment_count[k] = uint32_t(pool->used - w->segment_first[k]);
            if (records) add_body(&records[L], body, contribution_of(cp, cb, L)->bytes);
        }
    }
    return counts.release();
}

// All layers of the tile; without bodies the records hold the headers alone.
PacketSet* assemble_all_layers(CodecContext* ctx, CodingParams* cp, bool bodies);

}  // namespace

uint32_t* collect_subband_data(CodecContext* ctx, CodingParams* cp, Subband* subband, int, uint32_t precinct,
                               uint32_t layers, PrecinctBandWork* w, SegmentPool* pool, PacketRecord* records) {
    return gather_band(ctx, cp, subband, precinct, layers, w, pool, records);
}

PacketSet* encode_packet_headers(CodecContext* ctx, CodingParams* cp, uint32_t) {
    return assemble_all_layers(ctx, cp, true);
}

namespace {

PacketSet* assemble_all_layers(CodecContext* ctx, CodingParams* cp, bool bodies) {
    const uint32_t Ln = cp->layer_count;
    AssemblyScope scope{ctx};
    scope.set = new_packet_set(ctx, cp, Ln);
    const uint32_t cbmax = largest_precinct_band(cp);
    for (auto& w : scope.work) alloc_work(ctx, &w, cbmax, Ln);
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        cp->current_component = int32_t(c);
        const TileComponent* tc = &cp->components[c];
        for (uint32_t r = 0; r <= tc->levels; ++r) {
            Subband* bands[kBandSlots];
            resolution_bands(tc, r, bands);
            const uint32_t nprec = resolution_precincts(bands);
            const int first = r == 0 ? 0 : 1, last = r == 0 ? 0 : 3;
            for (uint32_t p = 0; p < nprec; ++p) {
                PacketRecord* recs = packet_at(scope.set, c, r, p, 0);
                scope.pool.used = 0;
                EncoderBandView views[kBandSlots] = {};
                for (int s = first; s <= last; ++s) {
                    if (!bands[s]) continue;
                    PrecinctBandWork& w = scope.work[s];
                    scope.counts[s] = gather_band(ctx, cp, bands[s], p, Ln, &w, &scope.pool, bodies ? recs : nullptr);
                    const SubbandPrecinct* sp = band_precinct(bands[s], p);
                    if (!sp || band_codeblocks(bands[s], p) == 0) continue;
                    EncoderBandView& v = views[s];
                    v.across = sp->cb_across;
                    v.down = sp->cb_down;
                    v.included = w.included_layer;
                    v.first_inclusion = w.first_inclusion;
                    v.lblock = w.lblock;
                    scope.trees[2 * s] = createEncCodeBlockInclusionTagTree(ctx, nullptr, w.first_inclusion, s,
                                                                            int32_t(v.across), int32_t(v.down));
                    scope.trees[2 * s + 1] = createEncZeroBitPlanesTagTree(ctx, nullptr, w.zero_bitplanes, s,
                                                                           int32_t(v.across), int32_t(v.down));
                    v.inclusion = scope.trees[2 * s];
                    v.zero_bitplanes = scope.trees[2 * s + 1];
                }
                for (uint32_t L = 0; L < Ln; ++L) {
                    bool empty = true;
                    for (int s = first; s <= last; ++s) {
                        EncoderBandView& v = views[s];
                        if (scope.counts[s] && scope.counts[s][L]) empty = false;
                        if (!v.across) continue;
                        const PrecinctBandWork& w = scope.work[s];
                        for (uint32_t i = 0; i < v.across * v.down; ++i)
                            w.included_layer[i] = w.included[size_t(i) * Ln + L];
                        v.segment_first = w.segment_first + size_t(L) * w.capacity;
                        v.segment_count = w.segment_count + size_t(L) * w.capacity;
                        v.segments = scope.pool.data;
                    }
                    write_header(ctx, &recs[L], L, empty, r == 0, views);
                }
                scope.release_precinct();
            }
        }
    }
    PacketSet* set = scope.set;
    scope.set = nullptr;
    return set;
}

}  // namespace

uint64_t packet_overhead_bytes(CodecContext* ctx, CodingParams* cp, uint32_t layers) {
    const uint16_t all = cp->layer_count;
    cp->layer_count = uint16_t(std::min<uint32_t>(layers, all));
    PacketSet* set = nullptr;
    try {
        set = assemble_all_layers(ctx, cp, false);
    } catch (...) {
        cp->layer_count = all;
        throw;
    }
    cp->layer_count = all;
    const uint64_t markers = (cp->sop ? 6 : 0) + (cp->eph ? 2 : 0);
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < set->record_count; ++i) bytes += set->records[i].header_length + markers;
    release_packets(ctx, &set);
    return bytes;
}

PacketHeaderEncoderState* packet_header_encoder_init(CodecContext* ctx, CodingParams* cp, uint32_t max_segments) {
    auto* s = tracked_new_array<PacketHeaderEncoderState>(ctx, 1);
    try {
        const uint32_t C = cp->component_count;
        const uint32_t rmax = resolution_maximum(cp);
        s->component_count = C;
        s->resolution_maximum = rmax;
        s->segment_maximum = std::max<uint32_t>(max_segments, 1);
        const uint64_t total = lay_out_precincts(ctx, cp, 1, &s->precinct_counts, &s->first_precinct, &s->precinct_maximum);
        s->precinct_total = total;
        s->precincts = tracked_new_array<PrecinctHeaderState>(ctx, std::max<size_t>(size_t(total), 1));
        for (uint32_t c = 0; c < C; ++c) {
            const TileComponent* tc = &cp->components[c];
            for (uint32_t r = 0; r <= tc->levels; ++r) {
                Subband* bands[kBandSlots];
                resolution_bands(tc, r, bands);
                const size_t k = size_t(c) * rmax + r;
                for (uint32_t p = 0; p < s->precinct_counts[k]; ++p) {
                    PrecinctHeaderState& ps = s->precincts[s->first_precinct[k] + p];
                    for (int slot = 0; slot < kBandSlots; ++slot) {
                        const uint32_t n = band_codeblocks(bands[slot], p);
                        if (!n) continue;
                        const SubbandPrecinct* sp = band_precinct(bands[slot], p);
                        PrecinctBandState& bs = ps.bands[slot];
                        bs.across = sp->cb_across;
                        bs.down = sp->cb_down;
                        bs.first_inclusion = tracked_new_array<uint32_t>(ctx, n);
                        bs.zero_bitplanes = tracked_new_array<uint32_t>(ctx, n);
                        bs.lblock = tracked_new_array<uint8_t>(ctx, n);
                        s->codeblock_maximum = std::max(s->codeblock_maximum, n);
                    }
                }
            }
        }
        const size_t scratch = checked_mul(ctx, kBandSlots, std::max<uint32_t>(s->codeblock_maximum, 1));
        s->included = tracked_new_array<uint8_t>(ctx, scratch);
        s->segment_first = tracked_new_array<uint32_t>(ctx, scratch);
        s->segment_count = tracked_new_array<uint32_t>(ctx, scratch);
    } catch (...) {
        packet_header_encoder_destroy(ctx, cp, s);
        throw;
    }
    return s;
}

uint32_t collect_subband_data_new(CodecContext* ctx, CodingParams* cp, Subband* subband, int band, uint32_t precinct,
                                  uint32_t layers, PacketHeaderEncoderState* state, PrecinctBandState* bs,
                                  PacketRecord* record, uint32_t layer) {
    const TileComponent* tc = &cp->components[cp->current_component];
    const SubbandPrecinct* sp = band_precinct(subband, precinct);
    const uint32_t n = band_codeblocks(subband, precinct);
    if (n > state->codeblock_maximum) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    const size_t at = size_t(band) * state->codeblock_maximum;
    uint8_t* included = state->included + at;
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const CodeBlock* cb = sp->codeblocks[i];
        included[i] = contributes(cp, cb, layer);
        if (included[i]) {
            ++count;
            if (bs->first_inclusion[i] > layers) bs->first_inclusion[i] = layer;
        }
        bs->zero_bitplanes[i] = zero_bitplanes_of(cb);
        if (layer == 0) bs->lblock[i] = 3;
    }
    grow_bodies(ctx, record, count);
    for (uint32_t i = 0; i < n; ++i) {
        state->segment_first[at + i] = uint32_t(state->pool.used);
        state->segment_count[at + i] = 0;
        if (!included[i]) continue;
        const CodeBlock* cb = sp->codeblocks[i];
        uint8_t* body = nullptr;
        contribution_segments(ctx, cp, tc, cb, layer, &state->pool, &body);
        state->segment_count[at + i] = uint32_t(state->pool.used - state->segment_first[at + i]);
        add_body(record, body, contribution_of(cp, cb, layer)->bytes);
    }
    return count;
}

PacketSet* packet_header_encoder_encode_headers_for_layer(CodecContext* ctx, CodingParams* cp,
                                                          PacketHeaderEncoderState* state, uint32_t layer, uint32_t) {
    const uint32_t Ln = cp->layer_count;
    if (layer >= Ln || cp->component_count != state->component_count) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    AssemblyScope scope{ctx};
    scope.set = new_packet_set(ctx, cp, 1);
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        cp->current_component = int32_t(c);
        const TileComponent* tc = &cp->components[c];
        for (uint32_t r = 0; r <= tc->levels; ++r) {
            Subband* bands[kBandSlots];
            resolution_bands(tc, r, bands);
            const size_t k = size_t(c) * state->resolution_maximum + r;
            const uint32_t nprec = state->precinct_counts[k];
            if (nprec != scope.set->precinct_counts[k]) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
            const int first = r == 0 ? 0 : 1, last = r == 0 ? 0 : 3;
            for (uint32_t p = 0; p < nprec; ++p) {
                PrecinctHeaderState& ps = state->precincts[state->first_precinct[k] + p];
                PacketRecord* rec = packet_at(scope.set, c, r, p, 0);
                state->pool.used = 0;
                EncoderBandView views[kBandSlots] = {};
                for (int s = first; s <= last; ++s) {
                    PrecinctBandState& bs = ps.bands[s];
                    ps.included_count[s] = 0;
                    if (!bands[s] || !bs.across) continue;
                    const uint32_t n = bs.across * bs.down;
                    if (layer == 0) std::fill(bs.first_inclusion, bs.first_inclusion + n, kNotYetIncluded);
                    ps.included_count[s] = collect_subband_data_new(ctx, cp, bands[s], s, p, Ln, state, &bs, rec, layer);
                    updateEncCodeBlockInclusionTagTree(ctx, &bs.inclusion, nullptr, bs.first_inclusion, s,
                                                       int32_t(bs.across), int32_t(bs.down));
                    if (layer == 0) {
                        destroyEncTagTree(ctx, &bs.zero_bitplane_tree);
                        bs.zero_bitplane_tree = createEncZeroBitPlanesTagTree(ctx, nullptr, bs.zero_bitplanes, s,
                                                                              int32_t(bs.across), int32_t(bs.down));
                    }
                    EncoderBandView& v = views[s];
                    const size_t at = size_t(s) * state->codeblock_maximum;
                    v.across = bs.across;
                    v.down = bs.down;
                    v.included = state->included + at;
                    v.first_inclusion = bs.first_inclusion;
                    v.lblock = bs.lblock;
                    v.segment_first = state->segment_first + at;
                    v.segment_count = state->segment_count + at;
                    v.inclusion = bs.inclusion;
                    v.zero_bitplanes = bs.zero_bitplane_tree;
                }
                bool empty = true;
                for (int s = first; s <= last; ++s) {
                    views[s].segments = state->pool.data;
                    if (ps.included_count[s]) empty = false;
                }
                write_header(ctx, rec, layer, empty, r == 0, views);
            }
        }
    }
    PacketSet* set = scope.set;
    scope.set = nullptr;
    return set;
}

void packet_header_encoder_destroy(CodecContext* ctx, CodingParams*, PacketHeaderEncoderState* s) {
    if (!s) return;
    for (uint64_t i = 0; s->precincts && i < s->precinct_total; ++i) {
        for (PrecinctBandState& bs : s->precincts[i].bands) {
            destroyEncTagTree(ctx, &bs.inclusion);
            destroyEncTagTree(ctx, &bs.zero_bitplane_tree);
            tracked_release(ctx, bs.first_inclusion);
            tracked_release(ctx, bs.zero_bitplanes);
            tracked_release(ctx, bs.lblock);
        }
    }
    tracked_release(ctx, s->precincts);
    tracked_release(ctx, s->precinct_counts);
    tracked_release(ctx, s->first_precinct);
    tracked_release(ctx, s->included);
    tracked_release(ctx, s->segment_first);
    tracked_release(ctx, s->segment_count);
    tracked_release(ctx, s->pool.data);
    SafeFreeInternal(ctx, s);
}

namespace {

// Drops a component's precinct exponents, releasing them when it owns them.
void release_exponents(CodecContext* ctx, TileComponent* tc) {
    if (tc->pp_owned) {
        tracked_release(ctx, tc->PPx);
        tracked_release(ctx, tc->PPy);
    }
    tc->PPx = tc->PPy = nullptr;
    tc->pp_owned = 0;
}

}  // namespace

void assign_precincts(CodecContext* ctx, int32_t tile, CodingParams* cp, const PrecinctSizeRecord* list) {
    const uint32_t C = cp->component_count;
    uint32_t M = 33;
    for (uint32_t c = 0; c < C; ++c) {
        TileComponent* tc = &cp->components[c];
        release_exponents(ctx, tc);
        tc->pp_owned = 1;
        tc->PPx = tracked_new_array<uint8_t>(ctx, size_t(tc->levels) + 1, false);
        tc->PPy = tracked_new_array<uint8_t>(ctx, size_t(tc->levels) + 1, false);
        std::memset(tc->PPx, kUnsetExponent, size_t(tc->levels) + 1);
        std::memset(tc->PPy, kUnsetExponent, size_t(tc->levels) + 1);
        M = std::min<uint32_t>(M, tc->levels);
    }
    for (const PrecinctSizeRecord* rec = list; rec; rec = rec->next) {
        if (rec->tile != -1 && rec->tile != tile) continue;
        const int32_t comp = rec->component;
        if (comp != -1 && (comp < 0 || uint32_t(comp) >= C)) ErrorExit(ctx, OV_J2K_ERR_PRECINCT_SIZE);
        const int64_t res = int32_t(rec->resolution), ppx = int32_t(rec->ppx), ppy = int32_t(rec->ppy);
        const int64_t limit = comp == -1 ? int64_t(M) : int64_t(cp->components[comp].levels);
        if (res < 0 || res > limit) ErrorExit(ctx, OV_J2K_ERR_PRECINCT_SIZE);
        if (ppx < 0 || ppx > kMaxPrecinctExponent || ppy < 0 || ppy > kMaxPrecinctExponent)
            ErrorExit(ctx, OV_J2K_ERR_PRECINCT_SIZE);
        if (res > 0 && (ppx == 0 || ppy == 0)) ErrorExit(ctx, OV_J2K_ERR_PRECINCT_SIZE);
        for (uint32_t c = 0; c < C; ++c) {
            if (comp != -1 && uint32_t(comp) != c) continue;
            cp->components[c].PPx[res] = uint8_t(ppx);
            cp->components[c].PPy[res] = uint8_t(ppy);
        }
    }
    auto fill = [](uint8_t* a, uint32_t n) {
        uint32_t r0 = 0;
        while (r0 < n && a[r0] == kUnsetExponent) ++r0;
        if (r0 == n) {
            std::fill(a, a + n, uint8_t(kMaxPrecinctExponent));
            return;
        }
        for (uint32_t r = r0; r-- > 0;) a[r] = uint8_t(std::max<int32_t>(int32_t(a[r + 1]) - 1, r > 0 ? 1 : 0));
        for (uint32_t r = r0 + 1; r < n; ++r)
            if (a[r] == kUnsetExponent) a[r] = uint8_t(std::min<uint32_t>(a[r - 1] + 1u, kMaxPrecinctExponent));
    };
    for (uint32_t c = 0; c < C; ++c) {
        TileComponent* tc = &cp->components[c];
        fill(tc->PPx, uint32_t(tc->levels) + 1);
        fill(tc->PPy, uint32_t(tc->levels) + 1);
    }
}

void delete_precinct_size_arrays(CodecContext* ctx, CodingParams* cp) {
    for (uint32_t c = 0; cp->components && c < cp->component_count; ++c) release_exponents(ctx, &cp->components[c]);
}
