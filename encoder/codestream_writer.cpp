#include "codestream_writer.h"

#include <algorithm>
#include <cstring>

#include "matrix.h"
#include "my_utils.h"
#include "precinct_steps.h"
#include "write_headers.h"

namespace {

struct PacketPos {
    uint32_t c, r, p, l;
};

struct TileWalk {
    const CodingParams* cp;
    const PrecinctCounts* pc;
    PrecinctSteps* steps;  // [c * R + r]
    uint32_t R;
    uint64_t tx0, ty0, tx1, ty1;
    const PrecinctSteps& at(uint32_t c, uint32_t r) const { return steps[size_t(c) * R + r]; }
    bool has(uint32_t c, uint32_t r) const {
        return r <= cp->components[c].levels && pc->table[c][r] > 0;
    }
};

void compute_steps(TileWalk& w) {
    const CodingParams* cp = w.cp;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        for (uint32_t r = 0; r <= tc.levels && r < w.R; ++r)
            w.steps[size_t(c) * w.R + r] = precinct_steps(tc.XRsiz, tc.YRsiz, tc.levels, r, tc.PPx ? tc.PPx[r] : 15,
                                                          tc.PPy ? tc.PPy[r] : 15, w.tx0, w.ty0, w.tx1);
    }
}

// The positions of the tile where some pair's precinct starts.
template <class Pairs, class At>
void walk_positions(const TileWalk& w, Pairs pairs, At at) {
    ::walk_positions(
        w.tx0, w.ty0, w.tx1, w.ty1, pairs, [&](uint32_t c, uint32_t r) -> const PrecinctSteps& { return w.at(c, r); },
        at, [] {}, [] { return false; });
}

// The packets of precinct (x, y) of (c, r), layers [l0, l1), when a precinct starts there.
template <class Visit>
void visit_position(const TileWalk& w, uint32_t c, uint32_t r, uint64_t x, uint64_t y, uint32_t l0, uint32_t l1,
                    Visit& visit) {
    if (!w.has(c, r)) return;
    const PrecinctSteps& g = w.at(c, r);
    if (!starts_at(x, w.tx0, g.xstep, g.partial_x) || !starts_at(y, w.ty0, g.ystep, g.partial_y)) return;
    const uint64_t k = precinct_at(g, x, y);
    if (k >= uint64_t(w.pc->table[c][r])) return;
    for (uint32_t l = l0; l < l1; ++l) visit(PacketPos{c, r, uint32_t(k), l});
}

// Every packet of layers [l0, l1) of the current tile, in its progression order.
template <class Visit>
void walk_packets(CodecContext* ctx, const CodingParams* cp, const PrecinctCounts& pc, uint32_t l0, uint32_t l1,
                  Visit visit) {
    const uint32_t K = cp->component_count, Lmax = pc.max_levels;
    auto precincts = [&](uint32_t c, uint32_t r, uint32_t l) {
        if (r > cp->components[c].levels) return;
        for (int32_t p = 0; p < pc.table[c][r]; ++p) visit(PacketPos{c, r, uint32_t(p), l});
    };
    switch (cp->progression) {
        case OV_J2K_PROGRESSION_LRCP:
            for (uint32_t l = l0; l < l1; ++l)
                for (uint32_t r = 0; r <= Lmax; ++r)
                    for (uint32_t c = 0; c < K; ++c) precincts(c, r, l);
            return;
        case OV_J2K_PROGRESSION_RLCP:
            for (uint32_t r = 0; r <= Lmax; ++r)
                for (uint32_t l = l0; l < l1; ++l)
                    for (uint32_t c = 0; c < K; ++c) precincts(c, r, l);
            return;
        default:
            break;
    }
    TileWalk w{cp, &pc, nullptr, Lmax + 1, cp->tile_x0, cp->tile_y0, cp->tile_x0 + cp->tile_width,
               cp->tile_y0 + cp->tile_height};
    TrackedPtr<PrecinctSteps> steps(ctx, tracked_new_array<PrecinctSteps>(ctx, checked_mul(ctx, K, w.R)));
    w.steps = steps.get();
    compute_steps(w);
    switch (cp->progression) {
        case OV_J2K_PROGRESSION_RPCL:
            for (uint32_t r = 0; r <= Lmax; ++r) {
                auto pairs = [&](auto fn) {
                    for (uint32_t c = 0; c < K; ++c)
                        if (w.has(c, r)) fn(c, r);
                };
                walk_positions(w, pairs, [&](uint64_t x, uint64_t y) {
                    for (uint32_t c = 0; c < K; ++c) visit_position(w, c, r, x, y, l0, l1, visit);
                });
            }
            return;
        case OV_J2K_PROGRESSION_PCRL: {
            auto pairs = [&](auto fn) {
                for (uint32_t c = 0; c < K; ++c)
                    for (uint32_t r = 0; r <= cp->components[c].levels; ++r)
                        if (w.has(c, r)) fn(c, r);
            };
            walk_positions(w, pairs, [&](uint64_t x, uint64_t y) {
                for (uint32_t c = 0; c < K; ++c)
                    for (uint32_t r = 0; r <= cp->components[c].levels; ++r) visit_position(w, c, r, x, y, l0, l1, visit);
            });
            return;
        }
        case OV_J2K_PROGRESSION_CPRL:
            for (uint32_t c = 0; c < K; ++c) {
                auto pairs = [&](auto fn) {
                    for (uint32_t r = 0; r <= cp->components[c].levels; ++r)
                        if (w.has(c, r)) fn(c, r);
                };
                walk_positions(w, pairs, [&](uint64_t x, uint64_t y) {
                    for (uint32_t r = 0; r <= cp->components[c].levels; ++r) visit_position(w, c, r, x, y, l0, l1, visit);
                });
            }
            return;
        default:
            ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    }
}

// The tile-part group of a packet: packets with equal keys share a tile-part.
struct GroupKey {
    uint64_t a = UINT64_MAX, b = 0, c = 0;
    bool operator==(const GroupKey&) const = default;
};

GroupKey group_key(const CodingParams* cp, uint32_t depth, const PacketPos& q, uint64_t serial) {
    const bool lrcp = cp->progression == OV_J2K_PROGRESSION_LRCP;
    if (depth == 0 || (!lrcp && cp->progression != OV_J2K_PROGRESSION_RLCP)) return GroupKey{0, 0, 0};
    if (depth >= 4) return GroupKey{serial, 0, 0};
    const uint64_t outer = lrcp ? q.l : q.r, inner = lrcp ? q.r : q.l;
    return GroupKey{outer, depth >= 2 ? inner : 0, depth >= 3 ? q.c : 0};
}

uint64_t write_position(const ByteStream* s) { return bytestream_length(s); }

std::span<const uint64_t> tlm_entries(const CodingParams* cp) {
    return cp->offsets ? std::span<const uint64_t>(cp->offsets, cp->offsets_count) : std::span<const uint64_t>();
}

// Overwrites four bytes at `at` with v, big-endian.
void patch32(ByteStream* s, uint64_t at, uint32_t v) { write_integer_bigendian(v, s->data + at); }

// The tile-part being written.
struct OpenPart {
    bool open = false;
    uint64_t sot = 0;  // position of its SOT in the stream
};

// Closes the open tile-part: Psot, its TLM entry, the counters. The caller hands over.
void close_part(CodecContext* ctx, CodingParams* cp, CodestreamSink* sink, OpenPart* part, uint32_t* part_counter) {
    ByteStream* s = sink->stream;
    const uint64_t psot = write_position(s) - part->sot;
    if (psot > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);  // Psot is 32 bits
    patch32(s, part->sot + 6, uint32_t(psot));
    if (cp->offsets) {
        // The plan gave every entry its tile.
        if (sink->parts_written >= cp->offsets_count || (cp->offsets[sink->parts_written] >> 32) != cp->current_tile)
            ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        cp->offsets[sink->parts_written] = tlm_entry(cp->current_tile, psot);
    }
    ++sink->parts_written;
    ++*part_counter;
    part->open = false;
}

void hand_over(CodecContext* ctx, CodestreamSink* sink) {
    if (sink->function) call_output_callback(ctx, sink->stream, write_position(sink->stream), sink->function,
                                             sink->function_context);
}

void write_comments(CodecContext* ctx, ByteStream* s, const CodingParams* cp, int32_t placement) {
    for (int32_t i = 0; i < cp->comment_count; ++i)
        if (cp->comments[i].placement == placement) write_COM_marker(ctx, s, cp->comments[i]);
}

uint64_t comments_bytes(const CodingParams* cp, int32_t placement) {
    uint64_t n = 0;
    for (int32_t i = 0; i < cp->comment_count; ++i)
        if (cp->comments[i].placement == placement) n += 6 + uint64_t(cp->comments[i].length);
    return n;
}

uint64_t rgn_bytes(const CodingParams* cp) {
    uint64_t n = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        if (cp->components[c].roi_shift) n += cp->component_count > 256 ? 8 : 7;
    return n;
}

// The main header with its comments; the main coding-style and quantisation sets are
// pushed from the current tile first.
void main_header(CodecContext* ctx, CodingParams* cp, ByteStream* s) {
    push_minimal_QCx_set(ctx, cp, -1);
    push_minimal_COx_set(ctx, cp, -1);
    bytestream_increase_size(ctx, s, 200 + scope_segments_bytes(cp, -1) + tlm_segments_bytes(tlm_entries(cp)) +
                                         comments_bytes(cp, -1) + 4 * uint64_t(cp->component_count));
    write_main_header(ctx, s, cp, tlm_entries(cp), &cp->tlm_position);
    write_comments(ctx, s, cp, -1);
}

// SOT of a tile's first tile-part with the tile's header segments, PLT when given, SOD.
void open_first_part(CodecContext* ctx, CodingParams* cp, ByteStream* s, uint32_t tile, uint32_t part,
                     uint32_t tnsot, std::span<const uint64_t> plt, OpenPart* open) {
    write_SOT_marker(s, tile, 0, part, tnsot, &open->sot);
    write_scope_segments(s, cp, int32_t(tile));
    if (!plt.empty()) write_PLT_marker(ctx, s, plt);
    write_comments(ctx, s, cp, int32_t(tile));
    for (uint32_t c = 0; c < cp->component_count; ++c)
        if (cp->components[c].roi_shift) write_RGN_marker(s, cp->components[c].roi_shift, cp->component_count, c);
    write_SOD_marker(s);
    open->open = true;
}

void open_part(CodecContext* ctx, ByteStream* s, uint32_t tile, uint32_t part, uint32_t tnsot,
               std::span<const uint64_t> plt, OpenPart* open) {
    write_SOT_marker(s, tile, 0, part, tnsot, &open->sot);
    if (!plt.empty()) write_PLT_marker(ctx, s, plt);
    write_SOD_marker(s);
    open->open = true;
}

// Releases the packets not written and the set.
struct SetRelease {
    CodecContext* ctx;
    PacketSet* set;
    ~SetRelease() {
        try {
            release_packets(ctx, &set);
        } catch (...) {
        }
    }
};

// The packet at a walk position; layer `l` of a set that holds layers from `first`.
PacketRecord* set_packet(CodecContext* ctx, PacketSet* set, const PacketPos& q, uint32_t first) {
    if (!set || q.c >= set->component_count || q.r >= set->resolutions[q.c] || q.l < first ||
        q.l - first >= set->layer_count ||
        uint32_t(q.p) >= set->precinct_counts[uint64_t(q.c) * set->resolution_maximum + q.r])
        ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    return packet_at(set, q.c, q.r, uint32_t(q.p), q.l - first);
}

// The packet lengths of layers [l0, l1) in codestream order, split where a tile-part
// begins: `parts` gets the index of every group's first length.
template <class Lookup>
void packet_lengths(CodecContext* ctx, const CodingParams* cp, const PrecinctCounts& pc, uint32_t l0, uint32_t l1,
                    uint32_t depth, Lookup lookup, TrackedPtr<uint64_t>& lengths, uint64_t* count,
                    TrackedPtr<uint64_t>& starts, uint64_t* groups) {
    uint64_t n = 0;
    walk_packets(ctx, cp, pc, l0, l1, [&](const PacketPos&) { ++n; });
    lengths.reset(tracked_new_array<uint64_t>(ctx, size_t(n) + 1, false));
    starts.reset(tracked_new_array<uint64_t>(ctx, size_t(n) + 1, false));
    uint64_t i = 0, g = 0;
    GroupKey last;
    walk_packets(ctx, cp, pc, l0, l1, [&](const PacketPos& q) {
        const GroupKey key = group_key(cp, depth, q, i);
        if (i == 0 || !(key == last)) starts[g++] = i;
        last = key;
        lengths[i++] = packet_length(lookup(q), cp->sop, cp->eph);
    });
    starts[g] = n;
    *count = n;
    *groups = g;
}

}  // namespace

PrecinctCounts::PrecinctCounts(CodecContext* c, const CodingParams* cp) : ctx(c) {
    for (uint32_t k = 0; k < cp->component_count; ++k)
        max_levels = std::max<uint32_t>(max_levels, std::min<uint32_t>(cp->components[k].levels, kMaxDecompositionLevels));
    table = alloc_2d<int32_t>(ctx, std::max<uint32_t>(cp->component_count, 1), size_t(max_levels) + 1);
    set_num_precincts(cp, table);
}

PrecinctCounts::~PrecinctCounts() {
    if (table) {
        TryFreeInternal(ctx, table[0]);
        TryFreeInternal(ctx, table);
    }
}

uint32_t tile_part_count(CodecContext* ctx, const CodingParams* cp, const PrecinctCounts& pc) {
    const uint32_t depth = cp->tilepart_depth;
    if (depth == 0 || (cp->progression != OV_J2K_PROGRESSION_LRCP && cp->progression != OV_J2K_PROGRESSION_RLCP))
        return 1;
    uint64_t groups = 0, serial = 0;
    GroupKey last;
    walk_packets(ctx, cp, pc, 0, cp->layer_count, [&](const PacketPos& q) {
        const GroupKey key = group_key(cp, depth, q, serial);
        if (serial++ == 0 || !(key == last)) ++groups;
        last = key;
    });
    // TPsot runs from 0 to 254.
    if (groups > 255) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    return groups ? uint32_t(groups) : 1;
}

void make_codestream(CodecContext* ctx, CodingParams* cp, PacketSet* packets, uint32_t layers,
                     CodestreamSink* sink, uint32_t tile, bool write_main, uint32_t depth) {
    ByteStream* s = sink->stream;
    PrecinctCounts pc(ctx, cp);
    SetRelease release{ctx, packets};
    auto lookup = [&](const PacketPos& q) { return set_packet(ctx, packets, q, 0); };
    const uint32_t saved_depth = cp->tilepart_depth;
    cp->tilepart_depth = depth;
    const uint32_t tnsot = tile_part_count(ctx, cp, pc);
    cp->tilepart_depth = saved_depth;

    TrackedPtr<uint64_t> lengths(ctx), starts(ctx);
    uint64_t count = 0, groups = 0;
    packet_lengths(ctx, cp, pc, 0, layers, depth, lookup, lengths, &count, starts, &groups);
    const std::span<const uint64_t> all(lengths.get(), size_t(count));

    if (write_main) main_header(ctx, cp, s);
    push_minimal_QCx_set(ctx, cp, int32_t(tile));
    push_minimal_COx_set(ctx, cp, int32_t(tile));

    // Room for the whole tile, so its packets are copied in without growing the stream.
    uint64_t body = 0;
    for (uint64_t v : all) body += v;
    bytestream_increase_size(ctx, s,
                             body + 14 * uint64_t(tnsot) + scope_segments_bytes(cp, int32_t(tile)) +
                                 (cp->plt ? plt_segments_bytes(all) : 0) + comments_bytes(cp, int32_t(tile)) +
                                 rgn_bytes(cp) + 2);

    uint32_t part = 0;
    OpenPart open;
    uint16_t sop_counter = 0;
    open_first_part(ctx, cp, s, tile, part, tnsot, cp->plt ? all : std::span<const uint64_t>(), &open);
    uint64_t i = 0, g = 0;
    walk_packets(ctx, cp, pc, 0, layers, [&](const PacketPos& q) {
        if (g < groups && starts[g] == i) {
            if (g > 0) {
                close_part(ctx, cp, sink, &open, &part);
                hand_over(ctx, sink);
                open_part(ctx, s, tile, part, tnsot, {}, &open);
            }
            ++g;
        }
        write_packet(ctx, s, lookup(q), cp->sop, &sop_counter, cp->eph);
        ++i;
    });
    close_part(ctx, cp, sink, &open, &part);
    if (part != tnsot) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    hand_over(ctx, sink);
    drop_scope_frames(ctx, cp, int32_t(tile));
}

void make_codestream_LRCP(CodecContext* ctx, CodingParams* cp, PacketSet* packets, uint32_t layers,
                          CodestreamSink* sink, uint32_t tile, bool write_main, bool last_part, bool whole,
                          uint32_t depth, uint32_t layer, uint16_t* sop_counter, uint32_t* part_counter) {
    ByteStream* s = sink->stream;
    PrecinctCounts pc(ctx, cp);
    SetRelease release{ctx, packets};
    auto lookup = [&](const PacketPos& q) { return set_packet(ctx, packets, q, layer); };
    const uint32_t saved_order = cp->progression, saved_depth = cp->tilepart_depth, saved_layers = cp->layer_count;
    cp->progression = OV_J2K_PROGRESSION_LRCP;
    cp->tilepart_depth = depth;
    cp->layer_count = uint16_t(layers);
    const uint32_t tnsot = tile_part_count(ctx, cp, pc);
    cp->progression = uint8_t(saved_order);
    cp->tilepart_depth = saved_depth;
    cp->layer_count = uint16_t(saved_layers);

    TrackedPtr<uint64_t> lengths(ctx), starts(ctx);
    uint64_t count = 0, groups = 0;
    packet_lengths(ctx, cp, pc, layer, layer + 1, depth, lookup, lengths, &count, starts, &groups);
    auto group_lengths = [&](uint64_t g) {
        return std::span<const uint64_t>(lengths.get() + starts[g], size_t(starts[g + 1] - starts[g]));
    };

    if (write_main) main_header(ctx, cp, s);
    if (layer == 0) {
        push_minimal_QCx_set(ctx, cp, int32_t(tile));
        push_minimal_COx_set(ctx, cp, int32_t(tile));
    }
    uint64_t body = 0, plt = 0;
    for (uint64_t g = 0; g < groups; ++g) {
        for (uint64_t v : group_lengths(g)) body += v;
        if (cp->plt) plt += plt_segments_bytes(group_lengths(g));
    }
    uint64_t header = layer == 0 ? scope_segments_bytes(cp, int32_t(tile)) + comments_bytes(cp, int32_t(tile)) + rgn_bytes(cp) : 0;
    bytestream_increase_size(ctx, s, body + plt + 14 * (groups + 1) + header + (last_part ? 2 : 0));

    // Each tile-part carries the lengths of its own packets: they are known when it opens.
    OpenPart open;
    auto open_group = [&](uint64_t g) {
        const std::span<const uint64_t> lens = cp->plt && g < groups ? group_lengths(g) : std::span<const uint64_t>();
        if (layer == 0 && g == 0)
            open_first_part(ctx, cp, s, tile, *part_counter, tnsot, lens, &open);
        else
            open_part(ctx, s, tile, *part_counter, tnsot, lens, &open);
    };
    if (layer == 0 && groups == 0) open_group(0);  // a tile without packets still has its tile-part
    uint64_t i = 0, g = 0;
    walk_packets(ctx, cp, pc, layer, layer + 1, [&](const PacketPos& q) {
        if (g < groups && starts[g] == i) {
            if (open.open) {
                close_part(ctx, cp, sink, &open, part_counter);
                hand_over(ctx, sink);
            }
            open_group(g);
            ++g;
        }
        write_packet(ctx, s, lookup(q), cp->sop, sop_counter, cp->eph);
        ++i;
    });
    if (open.open) close_part(ctx, cp, sink, &open, part_counter);
    if (last_part) {
        if (*part_counter != tnsot) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        write_last_marker(ctx, cp, s, whole);
    }
    hand_over(ctx, sink);
    if (layer + 1 == layers) drop_scope_frames(ctx, cp, int32_t(tile));
}

void write_final_tlm(ByteStream* stream, const CodingParams* cp) { write_TLM_marker(stream, tlm_entries(cp), nullptr); }

void write_last_marker(CodecContext* ctx, CodingParams* cp, ByteStream* s, bool whole) {
    write_EOC_marker(s);
    if (!whole || !cp->tlm || !cp->offsets) return;
    const uint64_t end = write_position(s), at = cp->tlm_position;
    if (at + tlm_segments_bytes(tlm_entries(cp)) > end) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    // Back to the reserved segments, the same size, then on to the end again.
    s->free_bytes = s->capacity - at;
    write_final_tlm(s, cp);
    s->free_bytes = s->capacity - end;
}
