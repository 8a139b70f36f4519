#include "tagtreeencoder.h"

#include <algorithm>
#include <cstring>

#include "tagtreedecoder.h"

void initializeTagTreeEncoder(CodecContext* ctx, TagTreeEncoder* tree, const uint32_t* leaf_values, int32_t rows,
                              int32_t columns, BufferWriter* writer) {
    std::memset(tree, 0, sizeof(*tree));
    tree->writer = writer;
    tree->leaf_source = leaf_values;
    if (rows <= 0 || columns <= 0) return;
    int32_t levels = 0;
    const uint64_t nodes = tag_tree_node_count(rows, columns, &levels);
    if (levels > kTagTreeMaxLevels) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    tree->leaf_rows = rows;
    tree->leaf_columns = columns;
    tree->level_count = levels;
    tree->values = tracked_new_array<uint32_t>(ctx, nodes);
    tree->states = tracked_new_array<uint32_t>(ctx, nodes);
    tree->known = tracked_new_array<uint8_t>(ctx, nodes);
    tree->rows = tracked_new_array<int32_t>(ctx, size_t(levels));
    tree->columns = tracked_new_array<int32_t>(ctx, size_t(levels));
    tree->level_offset = tracked_new_array<uint64_t>(ctx, size_t(levels));
    tree->rows[levels - 1] = rows;
    tree->columns[levels - 1] = columns;
    for (int32_t k = levels - 2; k >= 0; --k) {
        tree->rows[k] = (tree->rows[k + 1] + 1) / 2;
        tree->columns[k] = (tree->columns[k + 1] + 1) / 2;
    }
    for (int32_t k = 1; k < levels; ++k)
        tree->level_offset[k] = tree->level_offset[k - 1] + uint64_t(tree->rows[k - 1]) * uint64_t(tree->columns[k - 1]);
    calculateTagTreeValues(ctx, tree);
}

void calculateTagTreeValues(CodecContext*, TagTreeEncoder* tree) {
    if (tree->level_count == 0 || !tree->leaf_source) return;
    const int32_t leaf = tree->level_count - 1;
    std::memcpy(tree->values + tree->level_offset[leaf], tree->leaf_source,
                size_t(tree->leaf_rows) * size_t(tree->leaf_columns) * sizeof(uint32_t));
    for (int32_t k = leaf - 1; k >= 0; --k) {
        const int32_t rows = tree->rows[k], cols = tree->columns[k];
        const int32_t crows = tree->rows[k + 1], ccols = tree->columns[k + 1];
        uint32_t* up = tree->values + tree->level_offset[k];
        const uint32_t* down = tree->values + tree->level_offset[k + 1];
        for (int32_t i = 0; i < rows; ++i)
            for (int32_t j = 0; j < cols; ++j) {
                uint32_t m = UINT32_MAX;
                for (int32_t di = 0; di < 2 && 2 * i + di < crows; ++di)
                    for (int32_t dj = 0; dj < 2 && 2 * j + dj < ccols; ++dj)
                        m = std::min(m, down[size_t(2 * i + di) * size_t(ccols) + size_t(2 * j + dj)]);
                up[size_t(i) * size_t(cols) + size_t(j)] = m;
            }
    }
}

void updateTagTreeEncoder(CodecContext* ctx, TagTreeEncoder* tree, const uint32_t* leaf_values) {
    tree->leaf_source = leaf_values;
    calculateTagTreeValues(ctx, tree);
}

void freeTagTreeEncoder(CodecContext* ctx, TagTreeEncoder* tree) {
    if (!tree) return;
    tracked_release(ctx, tree->values);
    tracked_release(ctx, tree->states);
    tracked_release(ctx, tree->known);
    tracked_release(ctx, tree->rows);
    tracked_release(ctx, tree->columns);
    tracked_release(ctx, tree->level_offset);
    tree->level_count = 0;
}

void encodeEnoughIncrementally(CodecContext* ctx, TagTreeEncoder* tree, uint32_t threshold, int32_t leaf_row,
                               int32_t leaf_column) {
    const int32_t levels = tree->level_count;
    if (levels == 0 || leaf_row < 0 || leaf_column < 0 || leaf_row >= tree->leaf_rows ||
        leaf_column >= tree->leaf_columns)
        ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    uint64_t path[kTagTreeMaxLevels];
    for (int32_t k = 0; k < levels; ++k) {
        const int32_t s = levels - 1 - k;
        path[k] = tree->level_offset[k] + uint64_t(leaf_row >> s) * uint64_t(tree->columns[k]) + uint64_t(leaf_column >> s);
    }
    int32_t k = 0;
    while (k < levels && tree->known[path[k]]) ++k;
    if (k == levels) return;
    if (k > 0 && tree->values[path[k - 1]] > threshold) return;
    for (; k < levels; ++k) {
        uint32_t& state = tree->states[path[k]];
        if (k > 0) state = std::max(state, tree->states[path[k - 1]]);
        const uint32_t value = tree->values[path[k]];
        while (value > state) {
            if (state > threshold) return;
            writeBit(ctx, tree->writer, 0);
            ++state;
        }
        if (state > threshold) return;
        writeBit(ctx, tree->writer, 1);
        tree->known[path[k]] = 1;
    }
}

TagTreeEncoder* createEncCodeBlockInclusionTagTree(CodecContext* ctx, BufferWriter* writer, const uint32_t* values,
                                                   int32_t, int32_t across, int32_t down) {
    auto* tree = tracked_new_array<TagTreeEncoder>(ctx, 1);
    try {
        initializeTagTreeEncoder(ctx, tree, values, down, across, writer);
    } catch (...) {
        freeTagTreeEncoder(ctx, tree);
        TryFreeInternal(ctx, tree);
        throw;
    }
    return tree;
}

TagTreeEncoder* createEncZeroBitPlanesTagTree(CodecContext* ctx, BufferWriter* writer, const uint32_t* values,
                                              int32_t band, int32_t across, int32_t down) {
    return createEncCodeBlockInclusionTagTree(ctx, writer, values, band, across, down);
}

void updateEncCodeBlockInclusionTagTree(CodecContext* ctx, TagTreeEncoder** slot, BufferWriter* writer,
                                        const uint32_t* values, int32_t band, int32_t across, int32_t down) {
    if (*slot) {
        (*slot)->writer = writer;
        updateTagTreeEncoder(ctx, *slot, values);
    } else {
        *slot = createEncCodeBlockInclusionTagTree(ctx, writer, values, band, across, down);
    }
}

void destroyEncTagTree(CodecContext* ctx, TagTreeEncoder** slot) {
    if (!*slot) return;
    freeTagTreeEncoder(ctx, *slot);
    tracked_release(ctx, *slot);
}
