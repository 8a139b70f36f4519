#include "tagtreedecoder.h"

#include <cstring>

namespace {

// True when the reader's next bit would come from beyond its end.
inline bool reader_exhausted(const BufferReader* r) { return r->bit < 0 && r->index >= r->end; }

}  // namespace

uint64_t tag_tree_node_count(int32_t rows, int32_t cols, int32_t* levels_out) {
    int32_t levels = 0;
    uint64_t nodes = 0;
    if (rows > 0 && cols > 0) {
        uint64_t h = static_cast<uint64_t>(rows), w = static_cast<uint64_t>(cols);
        for (;;) {
            nodes += h * w;
            ++levels;
            if (h < 2 && w < 2) break;
            h = (h + 1) / 2;
            w = (w + 1) / 2;
        }
    }
    if (levels_out) *levels_out = levels;
    return nodes;
}

void initializeTagTreeDecoder(CodecContext* ctx, TagTreeDecoder* tree, const uint32_t*, int32_t rows, int32_t cols,
                              BufferReader* reader, void* storage) {
    std::memset(tree, 0, sizeof(*tree));
    tree->reader = reader;
    if (rows <= 0 || cols <= 0) return;
    int32_t levels = 0;
    uint64_t nodes = tag_tree_node_count(rows, cols, &levels);
    if (levels > kTagTreeMaxLevels) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    tree->leaf_rows = rows;
    tree->leaf_cols = cols;
    tree->level_count = levels;
    tree->node_count = nodes;
    unsigned char* block = static_cast<unsigned char*>(storage);
    if (!block) {
        if (nodes > (uint64_t(1) << 40)) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
        block = static_cast<unsigned char*>(SafeCallocInternal(ctx, tag_tree_storage_bytes(nodes)));
        tree->owns_storage = 1;
    }
    tree->values = reinterpret_cast<uint32_t*>(block);
    tree->lower_bounds = tree->values + nodes;
    tree->known = reinterpret_cast<uint8_t*>(tree->lower_bounds + nodes);
}

void freeTagTreeDecoder(CodecContext* ctx, TagTreeDecoder* tree) {
    if (!tree) return;
    if (tree->owns_storage && tree->values) SafeFreeInternal(ctx, tree->values);
    std::memset(tree, 0, sizeof(*tree));
}

TagTreeDecoder* createDecCodeBlockInclusionTagTree(CodecContext* ctx, BufferReader* reader,
                                                   const uint32_t* leaf_values, int32_t, int32_t across,
                                                   int32_t down) {
    auto* tree = static_cast<TagTreeDecoder*>(SafeCallocInternal(ctx, sizeof(TagTreeDecoder)));
    try {
        initializeTagTreeDecoder(ctx, tree, leaf_values, down, across, reader);
    } catch (...) {
        TryFreeInternal(ctx, tree);
        throw;
    }
    return tree;
}

TagTreeDecoder* createDecZeroBitPlanesTagTree(CodecContext* ctx, BufferReader* reader, const uint32_t* leaf_values,
                                              int32_t band_slot, int32_t across, int32_t down) {
    return createDecCodeBlockInclusionTagTree(ctx, reader, leaf_values, band_slot, across, down);
}

int64_t decodePartialIncrementally(CodecContext*, TagTreeDecoder* tree, uint32_t threshold, int32_t start_level,
                                   int32_t start_row, int32_t start_col, int32_t leaf_row, int32_t leaf_col,
                                   int32_t leaf_level) {
    constexpr int64_t kInfinity = OV_J2K_TAGTREE_INFINITY;
    const int32_t levels = tree->level_count;
    if (leaf_level < 0 || leaf_level >= levels || start_level < 0 || start_level > leaf_level) return kInfinity;
    // Level sizes and node offsets, root first.
    int64_t h[kTagTreeMaxLevels], w[kTagTreeMaxLevels];
    uint64_t offset[kTagTreeMaxLevels];
    h[levels - 1] = tree->leaf_rows;
    w[levels - 1] = tree->leaf_cols;
    for (int32_t k = levels - 2; k >= 0; --k) {
        h[k] = (h[k + 1] + 1) / 2;
        w[k] = (w[k + 1] + 1) / 2;
    }
    offset[0] = 0;
    for (int32_t k = 1; k < levels; ++k) offset[k] = offset[k - 1] + static_cast<uint64_t>(h[k - 1] * w[k - 1]);
    if (leaf_row < 0 || leaf_col < 0 || leaf_row >= h[leaf_level] || leaf_col >= w[leaf_level]) return kInfinity;
    // Node index of the path on every level from the start level to the leaf.
    uint64_t path[kTagTreeMaxLevels];
    {
        int64_t row = leaf_row, col = leaf_col;
        for (int32_t k = leaf_level; k >= start_level; --k) {
            if (k == start_level && (row != start_row || col != start_col)) return kInfinity;
            path[k] = offset[k] + static_cast<uint64_t>(row * w[k] + col);
            row >>= 1;
            col >>= 1;
        }
    }
    int32_t k = start_level;
    while (k <= leaf_level && tree->known[path[k]]) ++k;
    if (k > leaf_level) return -1;
    uint32_t parent_bound = 0;
    if (k > start_level) {
        uint32_t above = tree->values[path[k - 1]];
        if (above > threshold) return kInfinity;
        parent_bound = above;
    }
    BufferReader* r = tree->reader;
    for (;;) {
        uint32_t& bound = tree->lower_bounds[path[k]];
        if (bound < parent_bound) bound = parent_bound;
        if (bound > threshold) return kInfinity;
        bool exhausted = reader_exhausted(r);
        if (readBit(r)) {
            tree->values[path[k]] = bound;
            tree->known[path[k]] = 1;
            if (k == leaf_level) return bound;
            parent_bound = bound;
            ++k;
        } else {
            if (exhausted) return kInfinity;
            ++bound;
        }
    }
}
