/*
 * Reads the packets of a tile in progression order and hangs their data on the code-blocks.
 * read_tile_packets sets up a PacketWalk and runs one volume per POC entry, or one for the whole
 * tile; the volume loops call visit, which picks the next unread layer and calls read_packet for
 * header and body. Before that, packet_header_decoder_init, prepare_tile_read_values and, with PPM
 * or PPT, gather_packed_headers must have run. Bodies are not copied: layer records point into the
 * codestream. The walk's stop flag ends the nested loops when the tile's data is used up or a
 * packet fails.
 */
#include "packets_dec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "my_utils.h"
#include "params.h"
#include "precinct_steps.h"
#include "read_headers2.h"
#include "tile_setup.h"
#include "tileparts.h"

namespace {

// Checked in packet_header_decoder_init before the per-precinct array is allocated, so that header
// fields alone cannot demand an array of unbounded size.
constexpr uint64_t kMaxTilePrecincts = uint64_t(1) << 31;

// Takes null, so that a half-built state can be destroyed. The caller's pointer is not cleared.
void release(CodecContext* ctx, void* block) {
    if (block) TryFreeInternal(ctx, block);
}

// Pass records (record 0 is the start point) of a code-block, made at its first data.
void ensure_pass_records(CodecContext* ctx, CodeBlock* cb, const TileComponent* tc) {
    if (cb->passes) return;
    // One more than the passes, because record 0 is not a pass: a code-block that can hold 22
    // passes gets 23 records, and pass_count is then 23, the bound for record indices.
    uint64_t n = static_cast<uint64_t>(codeblock_max_passes(cb, tc)) + 1;
    cb->passes = tracked_new_array<PassRecord>(ctx, static_cast<size_t>(n));
    cb->pass_count = static_cast<int32_t>(n);
}

// Layer records a code-block starts with: as many as the layers left, up to this many.
constexpr uint64_t kFirstLayerRecords = 8;

// The record of layer l of a code-block that layer l includes. The records run from the
// code-block's first inclusion and grow as later layers include it: every record stands for at
// least the inclusion bit of a packet header read, whatever layer count the header declares.
LayerContribution& layer_record_for(CodecContext* ctx, CodeBlock* cb, uint32_t l, uint32_t layer_count) {
    if (!cb->layers) {
        cb->layer_first = l;
        cb->layer_entries = 0;
    }
    // Without this the unsigned difference below would wrap to a huge index.
    if (l < cb->layer_first) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);  // a precinct's layers come in order
    const uint64_t i = l - cb->layer_first;
    if (i >= cb->layer_entries) {
        // Growth doubles but stops at the layers that can still come. With 100 layers and a first
        // inclusion in layer 5, the array starts with 8 records; layer 13 needs index 8 and grows
        // it to 16. With 12 layers it starts with 7 and never grows. Growth replaces the array, so
        // a reference returned earlier is dead after it.
        const uint64_t left = layer_count > l ? uint64_t(layer_count) - cb->layer_first : i + 1;
        const uint64_t n = std::min(std::max({i + 1, 2 * uint64_t(cb->layer_entries), kFirstLayerRecords}), left);
        auto* grown = tracked_new_array<LayerContribution>(ctx, static_cast<size_t>(n));
        if (cb->layers) {
            std::memcpy(grown, cb->layers, size_t(cb->layer_entries) * sizeof(LayerContribution));
            SafeFreeInternal(ctx, cb->layers);
        }
        cb->layers = grown;
        cb->layer_entries = static_cast<uint32_t>(n);
    }
    return cb->layers[i];
}

void zero_contribution(LayerContribution& lc) {
    // Clearing passes matters beyond this layer: disperse_subband_data adds up the passes of
    // earlier records to find where the next ones go.
    lc.bytes = 0;
    lc.passes = 0;
    lc.data = nullptr;
    lc.truncated = 0;
}

// Moves past the segments of a code-block's packet contribution, never beyond `end`.
void skip_segments(const PacketHeaderDecoderState* s, uint32_t local, uint64_t end, uint64_t* pos) {
    uint32_t first = s->segment_first[local];
    for (uint32_t k = 0; k < s->segment_count[local]; ++k) {
        // A length that reaches past the data stops at end, so the position never overshoots and
        // the difference never wraps.
        uint64_t len = s->segments[first + k].length;
        *pos = (end - *pos < len) ? end : *pos + len;
    }
}

PackedHeaderRecord* gathered_record(CodingParams* p, int32_t tile_key, int32_t tile_part) {
    // Records are found through their list link, which works because the StackFrame is their first
    // member. Key -1 is the main header's scope (PPM), where the tile-part is ignored; key 0 is
    // the tile's scope (PPT), where it must match.
    for (StackFrame* f = p->packed_header_stack.next; f; f = f->next) {
        auto* r = reinterpret_cast<PackedHeaderRecord*>(f);
        if (r->gathered && f->tile == tile_key && (tile_key == -1 || r->tile_part == tile_part)) return r;
    }
    return nullptr;
}

bool has_raw_records(const CodingParams* p, int32_t tile_key, int32_t tile_part) {
    // Raw records still refer to marker segments in the codestream by offset; gathered ones own a
    // joined copy of the bytes.
    for (const StackFrame* f = p->packed_header_stack.next; f; f = f->next) {
        auto* r = reinterpret_cast<const PackedHeaderRecord*>(f);
        if (!r->gathered && f->tile == tile_key && (tile_key == -1 || r->tile_part == tile_part)) return true;
    }
    return false;
}

// Gathers the raw segments of one scope into a single record: PPM split into
// one run per tile-part by its Nppm fields, PPT one run.
PackedHeaderRecord* gather(CodecContext* ctx, CodingParams* p, const unsigned char* data, int32_t tile_key,
                           int32_t tile_part) {
    // Works in passes: add up the sizes, join the bytes, count the runs, build the gathered
    // record, then swap it for the raw ones. Joining comes before splitting because an Nppm field
    // or its headers may continue in the next marker segment.
    uint64_t total = 0;
    for (StackFrame* f = p->packed_header_stack.next; f; f = f->next) {
        auto* r = reinterpret_cast<PackedHeaderRecord*>(f);
        if (!r->gathered && f->tile == tile_key && (tile_key == -1 || r->tile_part == tile_part))
            total += r->segment_end - r->read_offset;
    }
    // Run bounds and segment_end are 32-bit, so a larger total could not be described.
    if (total > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    // The segments' data back to back, in stack order (ascending Z).
    TrackedPtr<unsigned char> bytes(ctx, total ? static_cast<unsigned char*>(SafeMallocInternal(ctx, total)) : nullptr);
    uint64_t at = 0;
    for (StackFrame* f = p->packed_header_stack.next; f; f = f->next) {
        auto* r = reinterpret_cast<PackedHeaderRecord*>(f);
        if (!r->gathered && f->tile == tile_key && (tile_key == -1 || r->tile_part == tile_part)) {
            uint64_t n = r->segment_end - r->read_offset;
            if (n) std::memcpy(bytes.get() + at, data + r->read_offset, n);
            at += n;
        }
    }
    // PPM: one run per Nppm field; PPT: one run.
    uint32_t runs = 1;
    if (tile_key == -1) {
        runs = 0;
        at = 0;
        // Counts the runs so that the table can be allocated together with the bytes. With 20
        // bytes and two Nppm fields of 6, at goes from 0 to 10 to 20 and runs is 2.
        while (total - at >= 4) {
            uint32_t n;
            read_integer_bigendian(&n, bytes.get() + at);
            ++runs;
            at += 4 + static_cast<uint64_t>(n);
            // A length beyond the data puts at past total, where total - at would wrap and the
            // loop would go on reading.
            if (at >= total) break;
        }
    }
    size_t size = checked_add(ctx, sizeof(PackedHeaderRecord),
                              checked_add(ctx, checked_mul(ctx, runs, sizeof(PackedRun)), total));
    auto* g = static_cast<PackedHeaderRecord*>(SafeCallocInternal(ctx, size));
    g->header.tile = tile_key;
    g->header.component = 0;
    g->tile_part = tile_part;
    g->gathered = 1;
    // Record, run table and bytes share one block, so freeing the record frees everything. No runs
    // are possible when PPM data is shorter than one Nppm.
    g->runs = runs ? reinterpret_cast<PackedRun*>(g + 1) : nullptr;
    g->bytes = reinterpret_cast<unsigned char*>(g + 1) + static_cast<size_t>(runs) * sizeof(PackedRun);
    g->run_count = runs;
    g->segment_end = static_cast<uint32_t>(total);
    if (total) std::memcpy(g->bytes, bytes.get(), total);
    bool damaged = false;
    if (tile_key == -1) {
        at = 0;
        for (uint32_t k = 0; k < runs; ++k) {
            uint32_t n;
            // Takes the same steps as the counting loop, so the four bytes of each field are known
            // to be there. A field of 6 at offset 0 gives the run 4 to 10.
            read_integer_bigendian(&n, g->bytes + at);
            uint64_t start = at + 4, end = start + n;
            // Only the last run can be cut like this, because the counting loop ended at the same
            // field.
            if (end > total) {  // an Nppm beyond the gathered data
                end = total;
                damaged = true;
            }
            g->runs[k].start = static_cast<uint32_t>(start);
            g->runs[k].end = static_cast<uint32_t>(end);
            at = end;
        }
        if (at < total) damaged = true;  // fewer than four bytes left for an Nppm
    } else {
        g->runs[0].start = 0;
        g->runs[0].end = static_cast<uint32_t>(total);
    }
    // Drop the raw records of the scope and keep the gathered one in their place.
    StackFrame* prev = &p->packed_header_stack;
    // prev moves on only when its successor stays; after a removal it already points at the next
    // frame. Removing the raw records is also what lets the loop in gather_packed_headers come to
    // an end.
    while (StackFrame* f = prev->next) {
        auto* r = reinterpret_cast<PackedHeaderRecord*>(f);
        if (!r->gathered && f->tile == tile_key && (tile_key == -1 || r->tile_part == tile_part)) {
            prev->next = f->next;
            SafeFreeInternal(ctx, f);
        } else {
            prev = f;
        }
    }
    push_generic_stack(&p->packed_header_stack, &g->header);
    // Reported last, once the stack owns the record, so that leaving from here loses no memory and
    // keeps the list whole.
    if (damaged) note_damage(ctx, p, OV_J2K_ERR_SYNTAX);
    return g;
}

// The run of packed headers for the current tile-part; null when it has none.
PackedRun* current_run(CodingParams* p, const unsigned char** base) {
    // Looks for the tile-part's own PPT record first and falls back to PPM, whose runs are picked
    // by tile-part index. Since just gathered records are searched, gather_packed_headers must
    // have run before. The returned run is the live one: read_packet moves its start forward.
    if (p->tp_index < 0) return nullptr;
    if (PackedHeaderRecord* g = gathered_record(p, 0, p->tp_index)) {
        *base = g->bytes;
        return &g->runs[0];
    }
    PackedHeaderRecord* g = gathered_record(p, -1, -1);
    if (!g) return nullptr;
    *base = g->bytes;
    return static_cast<uint32_t>(p->tp_index) < g->run_count ? &g->runs[p->tp_index] : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- state

PacketHeaderDecoderState* packet_header_decoder_init(CodecContext* ctx, CodingParams* p, uint16_t* layers,
                                                     int32_t** nprec, const KeptCodeBlocks* kept) {
    auto* s = tracked_new_array<PacketHeaderDecoderState>(ctx, 1);
    try {
        const uint32_t C = p->component_count;
        uint32_t lmax = 0;
        for (uint32_t c = 0; c < C; ++c)
            if (p->components[c].levels > lmax) lmax = p->components[c].levels;
        // Tables are laid out for the component with the most levels. For a component with fewer,
        // the resolutions above its own keep a precinct count of zero, which makes precinct_state
        // return null there.
        const uint32_t R = lmax + 1;
        s->component_count = C;
        s->resolution_count = R;
        s->layer_count = *layers;
        const size_t cr = checked_mul(ctx, C, R);
        s->precinct_base = tracked_new_array<uint64_t>(ctx, cr);
        s->precinct_counts = tracked_new_array<uint32_t>(ctx, cr);
        s->bands = tracked_new_array<Subband*>(ctx, checked_mul(ctx, cr, kBandSlots));
        s->segment_modes = tracked_new_array<uint8_t>(ctx, C);
        s->components = p->components;
        if (kept && kept->count) {
            s->kept = kept;
            s->kept_index = tracked_new_array<uint32_t>(ctx, checked_mul(ctx, cr, kBandSlots), false);
            std::fill_n(s->kept_index, cr * kBandSlots, UINT32_MAX);
        }
        uint64_t precincts = 0, band_index = 0;
        for (uint32_t c = 0; c < C; ++c) {
            TileComponent& tc = p->components[c];
            s->segment_modes[c] = component_segment_mode(&tc);
            const uint32_t L = tc.levels;
            // The list's head is not a band, so the walk starts at its successor. band_index runs
            // over all components and also counts the bands skipped below, because it must stay in
            // step with the kept layouts.
            for (Subband* b = tc.subbands ? tc.subbands->next : nullptr; b; b = b->next, ++band_index) {
                uint32_t r, slot;
                if (b->orientation == OV_J2K_BAND_LL) {
                    r = 0;
                    slot = 0;
                } else {
                    if (b->level == 0 || b->level > L) continue;
                    // Levels count down as resolutions go up: with L = 5, the bands of level 5
                    // belong to resolution 1 and those of level 1 to resolution 5.
                    r = L - b->level + 1;
                    slot = b->orientation == OV_J2K_BAND_HL ? 1 : b->orientation == OV_J2K_BAND_LH ? 2 : 3;
                }
                const size_t at = (static_cast<size_t>(c) * R + r) * kBandSlots + slot;
                s->bands[at] = b;
                if (s->kept_index && band_index < kept->count) s->kept_index[at] = static_cast<uint32_t>(band_index);
            }
            for (uint32_t r = 0; r <= L; ++r) {
                int32_t n = nprec ? nprec[c][r] : 0;
                size_t k = static_cast<size_t>(c) * R + r;
                s->precinct_counts[k] = n > 0 ? static_cast<uint32_t>(n) : 0;
                // Bases are running sums over components and resolutions: counts of 1, 4 and 12
                // give bases 0, 1 and 5, so precinct 3 of the third has index 8.
                s->precinct_base[k] = precincts;
                precincts += s->precinct_counts[k];
                if (s->precinct_counts[k] > s->precinct_maximum) s->precinct_maximum = s->precinct_counts[k];
            }
        }
        if (precincts > kMaxTilePrecincts) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
        s->precinct_total = precincts;
        s->precincts = precincts ? tracked_new_array<PrecinctCodingState>(ctx, static_cast<size_t>(precincts)) : nullptr;
    } catch (...) {
        // Destroying a partly built state works because fields not reached yet must be null, which
        // release accepts.
        packet_header_decoder_destroy(ctx, p, s, 0);
        throw;
    }
    return s;
}

void packet_header_decoder_destroy(CodecContext* ctx, CodingParams*, PacketHeaderDecoderState* s, uint32_t) {
    if (!s) return;
    // Header states go first, as they are reached through the precinct array. The array itself is
    // tested because precinct_total is set before it is allocated.
    for (uint64_t i = 0; s->precincts && i < s->precinct_total; ++i) release(ctx, s->precincts[i].header);
    release(ctx, s->precincts);
    release(ctx, s->precinct_base);
    release(ctx, s->precinct_counts);
    release(ctx, s->bands);
    release(ctx, s->segment_modes);
    release(ctx, s->kept_index);
    release(ctx, s->passes_added);
    release(ctx, s->segment_first);
    release(ctx, s->segment_count);
    release(ctx, s->segments);
    release(ctx, s);
}

void LayerInfoController(CodecContext* ctx, PacketHeaderDecoderState* s, uint32_t, uint32_t, uint32_t c, uint32_t,
                         uint32_t r, uint32_t, uint32_t p, int, int) {
    // Trees and pass counts are kept per precinct for the whole tile, which gives
    // every order (and every component range) the lifetimes it needs.
    SetLayerInfo(ctx, s, c, r, p);
}

void LayerInfoControllerPOC(CodecContext* ctx, PacketHeaderDecoderState* s, uint32_t order, uint32_t l, uint32_t c,
                            uint32_t component_count, uint32_t r, uint32_t max_levels, uint32_t p, int lowest) {
    // A POC volume needs no reset of its own: SetLayerInfo keeps an existing state, so a precinct
    // goes on at the layer where the previous volume left it.
    LayerInfoController(ctx, s, order, l, c, component_count, r, max_levels, p, lowest, 0);
}

// ---------------------------------------------------------------- packet bodies

bool disperse_subband_data(CodecContext* ctx, PacketHeaderDecoderState* s, CodingParams* params,
                           const unsigned char* base, uint64_t end, uint64_t* position, uint32_t l, uint32_t c,
                           PrecinctCodingState* ps, int slot, bool truncated) {
    // Hands the body bytes of one band slot to its code-blocks, in the order in which the header
    // listed them. Returns true once the data has run out; the position is then at end and the
    // remaining code-blocks of the slot contribute nothing.
    const TileComponent* tc = &params->components[c];
    const uint8_t mode = s->segment_modes[c];
    const PrecinctReadState* h = ps->header;
    const uint32_t count = h->across[slot] * h->down[slot];
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t local = h->slot_start[slot] + i;
        CodeBlock* cb = h->codeblocks[local];
        if (cb) {
            uint32_t z = h->zero_bitplanes[local];
            // The header's count is unsigned and the code-block's signed, so large values stop at
            // INT32_MAX instead of turning negative.
            cb->zero_bitplanes = z > INT32_MAX ? INT32_MAX : static_cast<int32_t>(z);
        }
        if (s->passes_added[local] == kNotIncluded) continue;
        if (truncated) {
            if (LayerContribution* r = layer_record(cb, l)) zero_contribution(*r);
            continue;
        }
        // A code-block the decode keeps no record for (one a window does not need): its segments
        // meet the same checks against the data and are passed over, so the status is the
        // whole decode's.
        const bool keep = cb != nullptr;
        LayerContribution* lc = keep ? &layer_record_for(ctx, cb, l, params->layer_count) : nullptr;
        uint64_t P = 0;
        if (lc) {
            lc->truncated = 0;
            lc->bytes = 0;
            lc->passes = s->passes_added[local];
            // P is the number of passes from earlier layers. Layers that left the code-block out
            // are summed as well, so their records must hold zero passes.
            for (uint32_t j = 0; j < l - cb->layer_first; ++j) P += cb->layers[j].passes;
        }
        const uint64_t pos = *position;
        // A position at or past the end gives 0 rather than a wrapped difference.
        const uint64_t avail = end > pos ? end - pos : 0;
        const PacketSegment* seg = &s->segments[s->segment_first[local]];
        const uint32_t nseg = s->segment_count[local];
        uint64_t bytes = 0;
        if (mode == SEGMENT_MODE_NORMAL) {
            uint64_t len = nseg ? seg[0].length : 0;
            if (len <= avail) {
                bytes = len;
            } else {
                // With one segment per packet, tolerant mode keeps the bytes that are there and
                // the full pass count, and marks the contribution as truncated.
                if (!tolerant_mode(params)) ErrorExit(ctx, OV_J2K_ERR_DATA_PAST_END);
                bytes = avail;
                if (lc) lc->truncated = 1;
                // Set only while the status is still OK, so an earlier and possibly different
                // status is not overwritten.
                if (params->decoder_status == OV_J2K_DECODER_OK) params->decoder_status = OV_J2K_DECODER_DATA_DAMAGED;
                truncated = true;
            }
        } else {
            if (keep) ensure_pass_records(ctx, cb, tc);
            uint32_t kept_passes = 0;
            for (uint32_t k = 0; k < nseg; ++k) {
                uint64_t len = seg[k].length;
                // Record 0 is the start point, hence the 1. Each segment fills one record, however
                // many passes it has: in bypass mode with P = 10 and segments of 2 and 1 passes,
                // records 11 and 12 get segment_passes 2 and 1.
                uint64_t rec = P + k + 1;
                if (keep && rec >= static_cast<uint64_t>(cb->pass_count)) {  // bounded by the header; kept as a guard
                    note_damage(ctx, params, OV_J2K_ERR_SYNTAX);
                    truncated = true;
                    break;
                }
                // bytes never exceeds avail, so the subtraction cannot wrap. Unlike in normal
                // mode, a segment that does not fit is dropped whole.
                if (len > avail - bytes) {
                    if (!tolerant_mode(params)) {
                        if (mode == SEGMENT_MODE_TERMALL) {
                            // On the error stream: a host program's standard output stays its own.
                            std::fprintf(stderr, "error %llu %d %d %llu\n", static_cast<unsigned long long>(pos),
                                         static_cast<int>(bytes), static_cast<int>(len),
                                         static_cast<unsigned long long>(avail));
                        }
                        ErrorExit(ctx, OV_J2K_ERR_DATA_PAST_END);
                    }
                    if (params->decoder_status == OV_J2K_DECODER_OK)
                        params->decoder_status = OV_J2K_DECODER_DATA_DAMAGED;
                    truncated = true;
                    break;
                }
                if (keep) {
                    PassRecord& pr = cb->passes[rec];
                    pr.bytes = static_cast<int32_t>(len);
                    pr.segment_passes = seg[k].passes;
                }
                bytes += len;
                kept_passes += seg[k].passes;
            }
            // Passes of dropped segments must not count, neither for this layer nor in the sum P
            // of later ones.
            if (truncated && lc) lc->passes = kept_passes;
        }
        if (lc) {
            lc->bytes = static_cast<uint32_t>(bytes);
            // Points into the codestream buffer, which therefore has to outlive the use of the
            // code-block. The segments of one contribution lie back to back from here.
            lc->data = const_cast<uint8_t*>(base + pos);
        }
        *position = truncated ? end : pos + bytes;
    }
    return truncated;
}

void packet_header_decoder_decode_data(CodecContext* ctx, PacketHeaderDecoderState* s, CodingParams* params,
                                       const unsigned char* base, uint64_t end, uint64_t* position, uint16_t*,
                                       uint32_t l, int lowest, uint32_t r, uint32_t c, uint32_t p, Subband*, Subband*,
                                       Subband*, Subband*, int skip) {
    PrecinctCodingState* ps = precinct_state(s, c, r, p);
    // An empty packet has no body, and after a damaged header the lengths mean nothing; in both
    // cases the position stays where it is.
    if (!ps || !ps->header || s->empty || s->damaged) return;
    const PrecinctReadState* h = ps->header;
    const int first = lowest ? 0 : 1, last = lowest ? 0 : 3;
    bool truncated = false;
    for (int slot = first; slot <= last; ++slot) {
        // Unwanted packets still need their lengths added up, as that is how the next packet is
        // found. After a truncation the position is already at end and stays there, while
        // contributions in later slots are cleared.
        if (skip || truncated) {
            const uint32_t count = h->across[slot] * h->down[slot];
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t local = h->slot_start[slot] + i;
                if (s->passes_added[local] == kNotIncluded) continue;
                if (LayerContribution* r = layer_record(h->codeblocks[local], l)) zero_contribution(*r);
                skip_segments(s, local, end, position);
            }
            continue;
        }
        truncated = disperse_subband_data(ctx, s, params, base, end, position, l, c, ps, slot, truncated);
    }
}

// ---------------------------------------------------------------- packed headers, PLT

void gather_packed_headers(CodecContext* ctx, CodingParams* p, const unsigned char* data) {
    // All PPM segments form one scope, so a single call covers them.
    if (has_raw_records(p, -1, -1)) gather(ctx, p, data, -1, -1);
    for (;;) {
        // PPT segments, one tile-part at a time.
        const PackedHeaderRecord* raw = nullptr;
        for (StackFrame* f = p->packed_header_stack.next; f && !raw; f = f->next) {
            auto* r = reinterpret_cast<PackedHeaderRecord*>(f);
            if (!r->gathered && f->tile == 0) raw = r;
        }
        if (!raw) break;
        // gather frees the record raw points to. It gets tile_part by value, and raw is declared
        // anew in each round, so nothing stale is used. Each round removes at least the record it
        // found.
        gather(ctx, p, data, 0, raw->tile_part);
    }
}

bool packed_headers_present(const CodingParams* p) {
    // A data-bin carries its packet headers itself, so packed headers are not looked at for JPIP.
    if (p->decode_kind == OV_J2K_DECODE_JPIP_CACHE) return false;
    for (const StackFrame* f = p->packed_header_stack.next; f; f = f->next) {
        auto* r = reinterpret_cast<const PackedHeaderRecord*>(f);
        // True tells where headers come from, not that some are left. A PPM record answers for
        // every tile-part, a PPT record for its own.
        if (f->tile == -1) return true;
        if (r->tile_part == p->tp_index) return true;
    }
    return false;
}

uint64_t packed_header_bytes(const CodingParams* p) {
    uint64_t total = 0;
    for (const StackFrame* f = p->packed_header_stack.next; f; f = f->next) {
        auto* r = reinterpret_cast<const PackedHeaderRecord*>(f);
        // Covers raw and gathered records alike, since a gathered one has read_offset 0 and its
        // total in segment_end. For PPM the Nppm fields are part of the sum.
        if (r->segment_end > r->read_offset) total += r->segment_end - r->read_offset;
    }
    return total;
}

bool packed_headers_pending(CodecContext*, CodingParams* p) {
    const unsigned char* base = nullptr;
    PackedRun* run = current_run(p, &base);
    // read_packet moves start past each header it reads, so the run is used up when start meets
    // end.
    return run && run->start < run->end;
}

int64_t next_plt_length(CodecContext* ctx, CodingParams* p) {
    for (;;) {
        auto* rec = reinterpret_cast<PltRecord*>(p->plt_stack.next);
        if (!rec) return -1;
        // Records with no bytes left are dropped before reading, so the loop either finds a length
        // or ends with -1 on an empty stack.
        if (rec->read_index >= static_cast<uint32_t>(rec->count)) {
            p->plt_stack.next = rec->header.next;
            SafeFreeInternal(ctx, rec);
            continue;
        }
        uint64_t value = 0;
        while (rec->read_index < static_cast<uint32_t>(rec->count)) {
            uint8_t b = rec->bytes[rec->read_index++];
            // Lengths come in groups of seven bits, highest first, with the top bit set on all but
            // the last byte: 0x81 0x00 gives 1 * 128 + 0 = 128. Once the value reaches 2^40,
            // further bytes are consumed but not added, which keeps the result below 2^47 and
            // apart from the -1 for "none".
            if (value < (uint64_t(1) << 40)) value = (value << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
        }
        if (rec->read_index >= static_cast<uint32_t>(rec->count)) {
            p->plt_stack.next = rec->header.next;
            SafeFreeInternal(ctx, rec);
        }
        return static_cast<int64_t>(value);
    }
}

// ---------------------------------------------------------------- packet reading

int read_packet(CodecContext* ctx, ByteStream* stream, CodingParams* p, PacketHeaderDecoderState* s, uint32_t c,
                uint32_t r, uint32_t l, uint16_t* layers, uint32_t q, TileReadValues* tile, int skip,
                uint64_t* packet_start) {
    const bool jpip = p->decode_kind == OV_J2K_DECODE_JPIP_CACHE;
    // The result 1 tells the caller to stop reading, 0 to go on. For JPIP the stream is a single
    // data-bin, so the tile-part check does not apply.
    if (!jpip && check_for_end_of_tile(ctx, stream, p)) return 1;
    const uint64_t len = stream_len(stream);
    *packet_start = stream_pos(stream);
    // The next length is taken only once the packet is known to lie in the
    // current tile-part, so the lengths of a later tile-part stay in step.
    int64_t plt = next_plt_length(ctx, p);
    PrecinctCodingState* ps = precinct_state(s, c, r, q);
    const bool packed = packed_headers_present(p);
    // An unwanted packet can be jumped over by its length alone, but only when its header lies in
    // the stream: a packed header would stay unread and shift all that follow. The packet counter
    // still moves on, and the precinct is marked because its tag trees and Lblock have missed an
    // update.
    if (skip && p->plm_seen && plt >= 0 && !packed) {
        tile->sop_counter = static_cast<uint16_t>(tile->sop_counter + 1);
        if (ps) ps->header_state_lost = 1;
        uint64_t at = stream_pos(stream);
        // Compares with the bytes left instead of adding first, so a bad length ends at the
        // stream's end.
        stream_seek(stream, static_cast<uint64_t>(plt) > len - at ? len : at + static_cast<uint64_t>(plt));
        return stream_pos(stream) >= len ? 1 : 0;
    }
    if (p->tp_index >= 0 && static_cast<uint64_t>(p->tp_index) < p->tile_part_capacity)
        p->tile_parts[p->tp_index].consumed = 1;
    if (p->current_tile < static_cast<uint32_t>(p->tile_count)) p->tiles[p->current_tile].decoded = 1;
    check_abort(ctx);
    // A precinct that does not exist has no packet, so the stream stays where it is and the walk
    // goes on.
    if (!ps) return 0;
    Subband* ll = nullptr;
    Subband* hl = nullptr;
    Subband* lh = nullptr;
    Subband* hh = nullptr;
    {
        Subband** b = &s->bands[(static_cast<size_t>(c) * s->resolution_count + r) * kBandSlots];
        if (r == 0) {
            ll = b[0];
        } else {
            hl = b[1];
            lh = b[2];
            hh = b[3];
        }
    }
    const bool poc = p->tile_poc_head || p->main_poc_head;
    if (poc)
        LayerInfoControllerPOC(ctx, s, p->progression, l, c, p->component_count, r, tile->max_levels, q, r == 0);
    else
        LayerInfoController(ctx, s, p->progression, l, c, p->component_count, r, tile->max_levels, q, r == 0,
                            c == 0 || static_cast<int32_t>(c) == p->component_first);
    if (ps->header_state_lost) {
        // An earlier packet of this precinct was passed over by its length, so
        // its header state is gone and this header cannot be read.
        note_damage(ctx, p, OV_J2K_ERR_SYNTAX);
        return 1;
    }
    if (p->sop) {
        uint64_t at = stream_pos(stream);
        // An SOP segment is six bytes: marker, the length 4 and a 16-bit packet number. When sop
        // is set, each packet has to start with one.
        if (len - at < 6) {
            note_damage(ctx, p, OV_J2K_ERR_SYNTAX);
            return 1;
        }
        uint16_t m = stream_u16(stream);
        uint16_t lsop = stream_u16(stream);
        uint16_t nsop = stream_u16(stream);
        if (m != MARKER_SOP || lsop != 4) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        // A widely used encoder numbers the packets of later tile-parts with gaps;
        // the marker and its length already prove the packet starts here, so the
        // count follows the codestream's number.
        if (nsop != tile->sop_counter) tile->sop_counter = nsop;
    }
    // Wraps from 65535 to 0, as the 16-bit number in the codestream does.
    tile->sop_counter = static_cast<uint16_t>(tile->sop_counter + 1);
    if (packed) {
        const unsigned char* base = nullptr;
        PackedRun* run = current_run(p, &base);
        // A run that is used up while packets are still expected leaves no header to read, so the
        // tile ends here.
        if (!run || run->start >= run->end) {
            note_damage(ctx, p, OV_J2K_ERR_SYNTAX);
            return 1;
        }
        uint64_t hp = run->start;
        packet_header_decoder_decode_header(ctx, s, p, base, run->end, &hp, layers, l, r == 0, r, c, q, p->eph);
        // The run keeps the position between packets, because the stream itself holds nothing but
        // bodies in this case.
        run->start = static_cast<uint32_t>(hp);
    } else {
        uint64_t hp = stream_pos(stream);
        packet_header_decoder_decode_header(ctx, s, p, stream->data, len, &hp, layers, l, r == 0, r, c, q, p->eph);
        // Tested before the seek, so the stream is not moved on the word of a damaged header.
        if (s->damaged) return 1;
        stream_seek(stream, hp);
        if (hp >= len) {
            if (jpip) {
                mark_data_damaged(p);
                return 1;
            }
            note_damage(ctx, p, OV_J2K_ERR_SYNTAX);
            return 1;
        }
    }
    if (s->damaged) return 1;
    // Body bytes come from the stream in both cases: after the header just read, or directly at
    // the packet's start when headers are packed.
    uint64_t bp = stream_pos(stream);
    packet_header_decoder_decode_data(ctx, s, p, stream->data, len, &bp, layers, l, r == 0, r, c, q, ll, hl, lh, hh,
                                      skip);
    stream_seek(stream, bp);
    return 0;
}

namespace {

// Levels count from 1, where 1 means no reduction; an unset 0 is read the same way.
uint64_t level_or_one(uint64_t v) { return v == 0 ? 1 : v; }

// Geometry of one (component, resolution) for the position-driven orders and the region window.
struct ResolutionGeometry : PrecinctSteps {
    bool valid;        // r <= L_c and at least one precinct
    // Counted in precinct columns and rows from the tile's first precinct at this resolution, so
    // they compare directly with q % npx and q / npx.
    int64_t px0, px1, py0, py1;  // region window, inclusive
};

// One walk lives for one tile. The volume fields le to ce are set anew by run_volume, with
// exclusive ends; the rest is shared by all volumes.
struct PacketWalk {
    CodecContext* ctx;
    ByteStream* stream;
    CodingParams* p;
    PacketHeaderDecoderState* s;
    TileReadValues* t;
    uint16_t* layers;
    ResolutionGeometry* geo;  // [c * R + r]
    uint32_t R;
    uint64_t tx0, ty0, tx1, ty1;
    // Once set it stays set: the loops test it at every level, and run_volume starts no further
    // volume.
    bool stop;
    bool record_ends;
    // Starts at -1 for "none yet" and is used to pick the offset entry at the end of a row in the
    // PCRL order.
    int64_t last_precinct;
    // current volume
    uint32_t le, rs, re, cs, ce;
};

ResolutionGeometry& geometry(PacketWalk& w, uint32_t c, uint32_t r) { return w.geo[static_cast<size_t>(c) * w.R + r]; }

void compute_geometry(PacketWalk& w) {
    CodingParams* p = w.p;
    for (uint32_t c = 0; c < p->component_count; ++c) {
        const TileComponent& tc = p->components[c];
        const uint64_t xr = tc.XRsiz ? tc.XRsiz : 1, yr = tc.YRsiz ? tc.YRsiz : 1;
        // Entries above a component's own level count are not filled, so readers go through
        // component_has first.
        for (uint32_t r = 0; r <= tc.levels && r < w.R; ++r) {
            ResolutionGeometry& g = geometry(w, c, r);
            const uint32_t sh = tc.levels - r;
            // Without explicit precinct sizes the exponent is 15, the standard's largest, which
            // stands for undivided resolutions.
            static_cast<PrecinctSteps&>(g) = precinct_steps(xr, yr, tc.levels, r, tc.PPx ? tc.PPx[r] : 15,
                                                            tc.PPy ? tc.PPy[r] : 15, w.tx0, w.ty0, w.tx1);
            g.valid = w.t->nprec[c][r] >= 1;
            // The region's reach on this resolution's grid. Every synthesis level makes its
            // samples from coefficients up to m places beyond them (m = 2 for the 5/3 lifting,
            // 4 for the 9/7), so on the way down the window widens by m at each level: the
            // region alone would leave out precincts that its samples depend on. Resolution 0
            // is the LL band of level L; resolution r > 0 holds the bands of level L - r + 1.
            const int64_t m = tc.wavelet == OV_J2K_WAVELET_5_3 ? 2 : 4;
            auto reach = [&](uint64_t v0, uint64_t v1, uint64_t f, uint32_t pp, uint64_t origin, int64_t* first,
                             int64_t* last) {
                // Example for the 5/3 with L = 2, r = 1 and the region 64 to 128: two rounds take
                // a from 64 to 31 to 14 and b from 128 to 65 to 34, and doubling gives 28 to 68.
                // With precincts of 16 and origin 0 that is columns 1 to 4; the bare region, 32 to
                // 64 on this grid, would give 2 to 3.
                int64_t a = static_cast<int64_t>(ceil_div(v0, f)), b = static_cast<int64_t>(ceil_div(v1, f));
                for (uint32_t j = 0; j < (r == 0 ? sh : sh + 1); ++j) {
                    // C++ division rounds toward zero, so negative values need their own form: a =
                    // -1 and m = 2 give -(4 / 2) = -2, the floor of -1.5.
                    a = a - m >= 0 ? (a - m) / 2 : -((m - a + 1) / 2);  // floor((a - m) / 2)
                    b = (b + m + 1) / 2;                                // ceil((b + m) / 2)
                }
                // The rounds of r > 0 end on the grid of a subband, which has half the
                // resolution's density; doubling brings the window back to the resolution, where
                // precincts are counted.
                if (r > 0) a *= 2, b *= 2;
                a = std::max<int64_t>(a, 0);
                // Keeps at least one sample in the window, so b - 1 does not fall below a.
                b = std::max<int64_t>(b, a + 1);
                *first = (a >> pp) - static_cast<int64_t>(origin >> pp);
                *last = ((b - 1) >> pp) - static_cast<int64_t>(origin >> pp);
            };
            reach(p->region_x0, p->region_x1, xr, g.ppx, g.trx0, &g.px0, &g.px1);
            reach(p->region_y0, p->region_y1, yr, g.ppy, g.try0, &g.py0, &g.py1);
        }
    }
}

bool wanted(PacketWalk& w, uint32_t l, uint32_t r, uint32_t c, uint32_t q) {
    CodingParams* p = w.p;
    // False does not end the walk. The packet is then read with skip set, so that its length is
    // known and the precinct's header state stays current.
    if (l >= w.t->layers_to_decode) return false;
    if (static_cast<int64_t>(c) >= w.t->components_wanted) return false;
    if (p->progression == OV_J2K_PROGRESSION_CPRL) {
        // In this order the limit is relative to each component's own levels: 3 levels and
        // resolution level 2 give the bound 2, so resolution 3 is left out. The other orders share
        // one bound for the tile.
        int64_t bound = static_cast<int64_t>(p->components[c].levels) -
                        static_cast<int64_t>(level_or_one(p->resolution_level)) + 1;
        if (static_cast<int64_t>(r) > bound) return false;
    } else if (static_cast<int64_t>(r) > w.t->resolution_bound) {
        return false;
    }
    const ResolutionGeometry& g = geometry(w, c, r);
    // Guards the division. Precincts are numbered row by row: with npx = 5, precinct 13 is at
    // column 3, row 2.
    if (g.npx) {
        int64_t col = q % g.npx, row = q / g.npx;
        if (col < g.px0 || col > g.px1 || row < g.py0 || row > g.py1) return false;
    }
    // Under the wavelet multi-component transform the driver's marks name the components the
    // inverse needs: those of a component range's collections, or the low-pass components of a
    // coarser component resolution.
    if (p->mct_kind == OV_J2K_MCT_WAVELET && p->mct_decode_marks) {
        if (!p->mct_decode_marks[c]) return false;
    } else if (p->component_first >= 0 &&
               (static_cast<int32_t>(c) < p->component_first || static_cast<int32_t>(c) >= p->component_end)) {
        return false;
    }
    // In that parse mode no packet is wanted; the walk then serves to find the packet positions.
    return p->parse_mode != OV_J2K_PARSE_PROGRESSION_INFO;
}

void visit(PacketWalk& w, uint32_t c, uint32_t r, uint32_t l, uint32_t q) {
    if (w.stop) return;
    CodingParams* p = w.p;
    PrecinctCodingState* ps = precinct_state(w.s, c, r, q);
    // POC volumes may overlap, and a packet appears in the codestream just once. Skipping the
    // layers already visited keeps the walk in step with the stream and the header state in layer
    // order.
    if (!ps || l < ps->next_layer) return;  // done already (POC volumes)
    w.last_precinct = q;
    uint64_t start = 0;
    int res;
    if (p->decode_kind == OV_J2K_DECODE_LOCATE_PRECINCT) {
        uint64_t k = q;
        // k numbers the precinct within its component, counting those of all lower resolutions
        // first.
        for (uint32_t rr = 0; rr < r; ++rr) k += static_cast<uint64_t>(w.t->nprec[c][rr] > 0 ? w.t->nprec[c][rr] : 0);
        // Identifiers run over tiles first, then components, then precincts. With 3 components,
        // component 1, k = 5 and tile 2 of 4 the result is (3 * 5 + 1) * 4 + 2 = 66.
        uint64_t id = (static_cast<uint64_t>(p->component_count) * k + c) * static_cast<uint64_t>(p->tile_count) +
                      p->current_tile;
        res = read_packet(w.ctx, w.stream, p, w.s, c, r, l, w.layers, q, w.t, 1, &start);
        // One range is stored per layer of the wanted precinct, and the count is checked against
        // the layer count before each write.
        if (!res && l < w.t->layers_to_decode && id == p->locate_precinct && p->located &&
            p->located_count < p->layer_count) {
            LocatedRange& lr = p->located[p->located_count++];
            lr.offset = static_cast<uint32_t>(start);
            lr.length = static_cast<uint32_t>(stream_pos(w.stream) - start);
        }
    } else {
        res = read_packet(w.ctx, w.stream, p, w.s, c, r, l, w.layers, q, w.t, !wanted(w, l, r, c, q), &start);
    }
    ps->next_layer = l + 1;
    // No later layer can come, so the memory goes back at once. next_layer now keeps visit from
    // returning to this precinct and making a fresh state.
    if (ps->next_layer >= p->layer_count) DeleteNominalLayerInfo(w.ctx, ps);
    if (res == 1 || stream_pos(w.stream) >= stream_len(w.stream)) w.stop = true;
}

void record_end(PacketWalk& w, int64_t entry) {
    CodingParams* p = w.p;
    // The table is sized for the default progression while a POC volume may follow another order,
    // so the entry is checked against the count.
    if (w.record_ends && p->offsets && entry >= 0 && static_cast<uint64_t>(entry) < p->offsets_count)
        p->offsets[entry] = stream_pos(w.stream);
}

bool component_has(const PacketWalk& w, uint32_t c, uint32_t r) {
    return r <= w.p->components[c].levels && r < w.R && w.t->nprec[c][r] >= 1;
}

// The position-driven orders: the positions where some pair of `pairs` starts a precinct.
template <class Pairs, class At, class RowDone>
void walk_positions(PacketWalk& w, Pairs pairs, At at, RowDone row_done) {
    ::walk_positions(
        w.tx0, w.ty0, w.tx1, w.ty1, pairs,
        [&](uint32_t c, uint32_t r) -> const PrecinctSteps& { return geometry(w, c, r); }, at, row_done,
        [&] { return w.stop; });
}

void visit_position(PacketWalk& w, uint32_t c, uint32_t r, uint64_t x, uint64_t y) {
    if (!component_has(w, c, r)) return;
    const ResolutionGeometry& g = geometry(w, c, r);
    // A position counts only if the precinct starts there in both directions; the tile's own edge
    // also counts where the first precinct is cut by it. Otherwise a precinct would be visited
    // from several positions.
    if (!starts_at(x, w.tx0, g.xstep, g.partial_x) || !starts_at(y, w.ty0, g.ystep, g.partial_y)) return;
    const uint64_t q = precinct_at(g, x, y);
    if (q >= static_cast<uint64_t>(w.t->nprec[c][r])) return;
    // Layers are innermost in all position-driven orders, so a precinct is finished within one
    // visit to its position.
    for (uint32_t l = 0; l < w.le && !w.stop; ++l) visit(w, c, r, l, static_cast<uint32_t>(q));
}

void read_volume(PacketWalk& w, uint32_t order) {
    CodingParams* p = w.p;
    switch (order) {
        case OV_J2K_PROGRESSION_LRCP:
            for (uint32_t l = 0; l < w.le && !w.stop; ++l) {
                // Layers are outermost here, so nothing later in this volume can be wanted and the
                // rest need not be parsed.
                if (l >= w.t->layers_to_decode) break;
                for (uint32_t r = w.rs; r < w.re && !w.stop; ++r)
                    for (uint32_t c = w.cs; c < w.ce && !w.stop; ++c) {
                        if (!component_has(w, c, r)) continue;
                        for (int32_t q = 0; q < w.t->nprec[c][r] && !w.stop; ++q) visit(w, c, r, l, q);
                    }
                record_end(w, l);
            }
            break;
        case OV_J2K_PROGRESSION_RLCP:
            for (uint32_t r = w.rs; r < w.re && !w.stop; ++r) {
                // Resolutions are outermost, so all that follow lie above the bound as well.
                if (static_cast<int64_t>(r) > w.t->resolution_bound) break;
                for (uint32_t l = 0; l < w.le && !w.stop; ++l)
                    for (uint32_t c = w.cs; c < w.ce && !w.stop; ++c) {
                        if (!component_has(w, c, r)) continue;
                        for (int32_t q = 0; q < w.t->nprec[c][r] && !w.stop; ++q) visit(w, c, r, l, q);
                    }
                record_end(w, r);
            }
            break;
        case OV_J2K_PROGRESSION_RPCL:
            for (uint32_t r = w.rs; r < w.re && !w.stop; ++r) {
                if (static_cast<int64_t>(r) > w.t->resolution_bound) break;
                // Names the component and resolution pairs whose precinct grids decide where the
                // walk stops; the callback after it then visits those positions.
                auto pairs = [&](auto fn) {
                    for (uint32_t c = w.cs; c < w.ce; ++c)
                        if (component_has(w, c, r)) fn(c, r);
                };
                walk_positions(
                    w, pairs,
                    [&](uint64_t x, uint64_t y) {
                        for (uint32_t c = w.cs; c < w.ce && !w.stop; ++c) visit_position(w, c, r, x, y);
                    },
                    [] {});
                record_end(w, r);
            }
            break;
        case OV_J2K_PROGRESSION_PCRL: {
            auto pairs = [&](auto fn) {
                for (uint32_t c = w.cs; c < w.ce; ++c)
                    for (uint32_t r = w.rs; r < w.re; ++r)
                        if (component_has(w, c, r)) fn(c, r);
            };
            walk_positions(
                w, pairs,
                [&](uint64_t x, uint64_t y) {
                    for (uint32_t c = w.cs; c < w.ce && !w.stop; ++c)
                        for (uint32_t r = w.rs; r < w.re && !w.stop; ++r) visit_position(w, c, r, x, y);
                },
                [&] {
                    // Positions have no index of their own, so the end of a row is stored under
                    // the precinct read last.
                    if (w.last_precinct >= 0 && static_cast<uint64_t>(w.last_precinct) < w.t->precinct_maximum)
                        record_end(w, w.last_precinct);
                });
            break;
        }
        case OV_J2K_PROGRESSION_CPRL:
            for (uint32_t c = w.cs; c < w.ce && !w.stop; ++c) {
                // Components are outermost, so the first one beyond the limit ends the volume.
                if (static_cast<int64_t>(c) >= w.t->components_wanted) break;
                auto pairs = [&](auto fn) {
                    for (uint32_t r = w.rs; r < w.re; ++r)
                        if (component_has(w, c, r)) fn(c, r);
                };
                walk_positions(
                    w, pairs,
                    [&](uint64_t x, uint64_t y) {
                        for (uint32_t r = w.rs; r < w.re && !w.stop; ++r) visit_position(w, c, r, x, y);
                    },
                    [] {});
                record_end(w, c);
            }
            break;
        default:
            break;  // an order above 4 reads nothing
    }
    (void)p;
}

// Decode kind 5: every packet of a precinct comes from its JPIP data-bin.
void read_volume_jpip(PacketWalk& w) {
    CodingParams* p = w.p;
    const uint32_t tile = p->current_tile;
    // Without data-bins for this tile there is nothing to read, which is not treated as damage.
    if (!p->databins || !p->databin_counts || !p->databins[tile]) return;
    JpipDataBin* bins = p->databins[tile];
    const uint32_t nbins = p->databin_counts[tile];
    ByteStream* outer = w.stream;
    for (uint32_t c = w.cs; c < w.ce && !w.stop; ++c) {
        if (static_cast<int64_t>(c) >= w.t->components_wanted) break;
        auto pairs = [&](auto fn) {
            for (uint32_t r = w.rs; r < w.re; ++r)
                if (component_has(w, c, r)) fn(c, r);
        };
        walk_positions(
            w, pairs,
            [&](uint64_t x, uint64_t y) {
                for (uint32_t r = w.rs; r < w.re; ++r) {
                    if (!component_has(w, c, r)) continue;
                    const ResolutionGeometry& g = geometry(w, c, r);
                    if (!starts_at(x, w.tx0, g.xstep, g.partial_x) || !starts_at(y, w.ty0, g.ystep, g.partial_y))
                        continue;
                    const uint64_t at = precinct_at(g, x, y);
                    if (at >= static_cast<uint64_t>(w.t->nprec[c][r])) continue;
                    const uint32_t q = static_cast<uint32_t>(at);
                    // Asked for layer 0, since a bin holds all layers of its precinct and is
                    // opened or passed over as a whole.
                    if (!wanted(w, 0, r, c, q)) continue;
                    uint64_t k = q;
                    for (uint32_t rr = 0; rr < r; ++rr) k += static_cast<uint64_t>(w.t->nprec[c][rr]);
                    uint64_t entry = static_cast<uint64_t>(p->component_count) * k + c;
                    // A bin that has not arrived or is empty leaves its precinct without data, and
                    // the walk goes on with the next.
                    if (entry >= nbins || !bins[entry].data || bins[entry].length == 0) continue;
                    ByteStream bin;
                    bytestream_init(w.ctx, &bin);
                    bytestream_open_for_read(&bin, bins[entry].data, bins[entry].length);
                    w.stream = &bin;
                    PrecinctCodingState* ps = precinct_state(w.s, c, r, q);
                    for (uint32_t l = 0; l < w.le && ps; ++l) {
                        if (l < ps->next_layer) continue;
                        uint64_t start;
                        int res = read_packet(w.ctx, &bin, p, w.s, c, r, l, w.layers, q, w.t, 0, &start);
                        ps->next_layer = l + 1;
                        // A bin that ends early ends just this precinct. stop is left alone,
                        // because other bins are independent of it.
                        if (res == 1 || stream_pos(&bin) >= stream_len(&bin)) break;
                    }
                    // bin lives only in this scope, so the walk must not keep pointing at it.
                    w.stream = outer;
                }
            },
            [] {});
    }
}

}  // namespace

void prepare_tile_read_values(CodecContext*, CodingParams* p, TileReadValues* t, int32_t** nprec) {
    std::memset(t, 0, sizeof(*t));
    // The table is referenced, not copied, so it has to stay alive until the tile's packets are
    // read.
    t->nprec = nprec;
    uint32_t lmax = 0, lmin = UINT32_MAX;
    for (uint32_t c = 0; c < p->component_count; ++c) {
        uint32_t L = p->components[c].levels;
        if (L > lmax) lmax = L;
        if (L < lmin) lmin = L;
        for (uint32_t r = 0; r <= L; ++r)
            if (nprec && nprec[c][r] > 0 && static_cast<uint32_t>(nprec[c][r]) > t->precinct_maximum)
                t->precinct_maximum = static_cast<uint32_t>(nprec[c][r]);
    }
    if (lmin == UINT32_MAX) lmin = 0;
    t->max_levels = lmax;
    t->min_levels = lmin;
    uint64_t Q = level_or_one(p->quality_level), R = level_or_one(p->resolution_level);
    uint64_t K = level_or_one(p->color_level), P = level_or_one(p->progression_level);
    const bool res_order = p->progression == OV_J2K_PROGRESSION_RLCP || p->progression == OV_J2K_PROGRESSION_RPCL;
    if (p->full_size == 0) {
        // No reduction beyond the smallest level count of the tile.
        if (R - 1 > lmin) R = lmin + 1;
        if (res_order && P != 1 && P - 1 > lmin) P = lmin + 1;
    }
    switch (p->progression) {
        case OV_J2K_PROGRESSION_LRCP:
            // The progression level reduces along the outermost axis of the order, so it is merged
            // with that axis's own level and the stronger reduction holds for both.
            Q = P = Q > P ? Q : P;
            break;
        case OV_J2K_PROGRESSION_RLCP:
        case OV_J2K_PROGRESSION_RPCL:
            R = P = R > P ? R : P;
            break;
        case OV_J2K_PROGRESSION_CPRL:
            K = P = K > P ? K : P;
            break;
        default:
            break;
    }
    // The adjusted levels are written back because wanted reads resolution_level from the
    // parameters for the CPRL order.
    p->quality_level = Q;
    p->resolution_level = R;
    p->color_level = K;
    p->progression_level = P;
    // Level 1 keeps everything: 10 layers at quality level 4 give 7, and 5 levels at resolution
    // level 3 give the bound 3, so resolutions 0 to 3 are decoded.
    int64_t layers = static_cast<int64_t>(p->layer_count) - static_cast<int64_t>(Q) + 1;
    t->layers_to_decode = layers > 0 ? static_cast<uint32_t>(layers) : 0;
    int64_t rb = static_cast<int64_t>(lmax) - static_cast<int64_t>(R) + 1;
    t->resolution_bound = rb > 0 ? rb : 0;
    // Stays signed: a color level above the component count gives 0 or less, and the signed
    // comparisons then find no component wanted.
    t->components_wanted = static_cast<int64_t>(p->component_count) - static_cast<int64_t>(K) + 1;
    t->sop_counter = 0;
}

void read_tile_packets(CodecContext* ctx, ByteStream* stream, CodingParams* p, PacketHeaderDecoderState* s,
                       TileReadValues* t, uint16_t* layers) {
    PacketWalk w{};
    w.ctx = ctx;
    w.stream = stream;
    w.p = p;
    w.s = s;
    w.t = t;
    w.layers = layers;
    w.R = t->max_levels + 1;
    w.tx0 = p->tile_x0;
    w.ty0 = p->tile_y0;
    w.tx1 = p->tile_x0 + p->tile_width;
    w.ty1 = p->tile_y0 + p->tile_height;
    w.last_precinct = -1;
    const bool jpip = p->decode_kind == OV_J2K_DECODE_JPIP_CACHE;
    TrackedPtr<ResolutionGeometry> geo(
        ctx, tracked_new_array<ResolutionGeometry>(ctx, checked_mul(ctx, p->component_count, w.R)));
    w.geo = geo.get();
    compute_geometry(w);

    // End offsets of the outer progression steps, made anew for each tile.
    tracked_release(ctx, p->offsets);
    p->offsets_count = 0;
    uint64_t ends = 0;
    switch (p->progression) {
        case OV_J2K_PROGRESSION_LRCP: ends = p->layer_count; break;
        case OV_J2K_PROGRESSION_RLCP:
        case OV_J2K_PROGRESSION_RPCL: ends = w.R; break;
        case OV_J2K_PROGRESSION_CPRL: ends = p->component_count; break;
        case OV_J2K_PROGRESSION_PCRL: ends = t->precinct_maximum; break;
        default: break;
    }
    if (ends) {
        p->offsets = tracked_new_array<uint64_t>(ctx, static_cast<size_t>(ends));
        p->offsets_count = static_cast<uint32_t>(ends);
    }

    // Volumes: the tile's POC entries, else the main header's, else the whole tile.
    PocRecord* list = nullptr;
    // A list counts as soon as one of its records has entries; one made of empty records is passed
    // over in favor of the next source.
    for (PocRecord* r = p->tile_poc_head; r && !list; r = r->next)
        if (r->count > 0) list = p->tile_poc_head;
    if (!list)
        for (PocRecord* r = p->main_poc_head; r && !list; r = r->next)
            if (r->count > 0) list = p->main_poc_head;
    const uint32_t C = p->component_count;
    bool first = true;
    auto run_volume = [&](uint32_t le, uint32_t rs, uint32_t re, uint32_t cs, uint32_t ce, uint32_t order) {
        if (w.stop) return;
        if (!jpip && check_for_end_of_tile(ctx, w.stream, p)) {
            w.stop = true;
            return;
        }
        // POC ends may exceed what the tile has, so they are cut to its layers, resolutions and
        // components. The loops treat them as exclusive.
        w.le = le < p->layer_count ? le : p->layer_count;
        w.rs = rs;
        w.re = re < w.R ? re : w.R;
        w.cs = cs;
        w.ce = ce < C ? ce : C;
        // Only the first volume stores end offsets; a later one would overwrite the same entries
        // with positions further on.
        w.record_ends = first;
        first = false;
        if (jpip)
            read_volume_jpip(w);
        else
            read_volume(w, order);
    };
    if (!list) {
        run_volume(p->layer_count, 0, w.R, 0, C, p->progression);
    } else {
        for (PocRecord* r = list; r && !w.stop; r = r->next)
            for (int32_t i = 0; i < r->count && !w.stop; ++i) {
                const PocEntry& e = r->entries[i];
                // Each entry brings its own order, which replaces the default progression for this
                // volume.
                run_volume(e.lye, e.rs, e.re, e.cs, e.ce, e.order);
            }
    }
}
