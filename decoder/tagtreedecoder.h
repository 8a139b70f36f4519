// Tag-tree decoding for packet headers (code-block inclusion and zero bit-planes).
#pragma once

#include <cstdint>

#include "bufferreader.h"
#include "utils.h"

// Deep enough for any grid: a precinct holds at most 2^13 + 1 code-blocks per side.
constexpr int32_t kTagTreeMaxLevels = 20;
// Bytes of node storage per node: value, lower bound (4 bytes each) and the known flag.
constexpr uint64_t kTagTreeNodeBytes = 9;
// Storage of a tree of `nodes` nodes, rounded so trees can lie back to back.
inline uint64_t tag_tree_storage_bytes(uint64_t nodes) { return (nodes * kTagTreeNodeBytes + 7) & ~uint64_t(7); }

// Levels run from the root (0) to the leaves (level_count - 1); level k is a
// row-major grid and the levels lie root first in three node arrays. The level
// sizes follow from the leaf grid: each level above has ceil(h / 2) x ceil(w / 2) nodes.
struct TagTreeDecoder {
    uint32_t* values;
    uint32_t* lower_bounds;
    uint8_t* known;
    int32_t leaf_rows;
    int32_t leaf_cols;
    int32_t level_count;
    uint8_t owns_storage;  // the node block was allocated for this tree
    uint64_t node_count;
    BufferReader* reader;
};

// Node count of a rows x cols grid with all its parent levels (0 for an empty
// grid); the level count goes to `levels_out` when given.
uint64_t tag_tree_node_count(int32_t rows, int32_t cols, int32_t* levels_out);

// Sets up `tree` for rows x cols leaves with nothing known. The leaf values are
// not used: a decoder learns them from the packet headers. The node block is
// allocated here, or taken from `storage` (tag_tree_storage_bytes of the node
// count, zeroed, 8-byte aligned) when that is given.
void initializeTagTreeDecoder(CodecContext* ctx, TagTreeDecoder* tree, const uint32_t* leaf_values, int32_t rows,
                              int32_t cols, BufferReader* reader, void* storage = nullptr);
// Frees the node block the tree allocated; the caller frees the record itself.
void freeTagTreeDecoder(CodecContext* ctx, TagTreeDecoder* tree);

TagTreeDecoder* createDecCodeBlockInclusionTagTree(CodecContext* ctx, BufferReader* reader,
                                                   const uint32_t* leaf_values, int32_t band_slot, int32_t across,
                                                   int32_t down);
TagTreeDecoder* createDecZeroBitPlanesTagTree(CodecContext* ctx, BufferReader* reader, const uint32_t* leaf_values,
                                              int32_t band_slot, int32_t across, int32_t down);

// Decodes the leaf (leaf_row, leaf_col) of `leaf_level` against `threshold`,
// walking from node (start_row, start_col) of `start_level`:
//   the leaf's value when it is at most the threshold;
//   a value above the threshold (OV_J2K_TAGTREE_INFINITY, or a known node value
//   above it) when the leaf's value is larger or the packet data ran out;
//   -1 when the leaf was already known before the call.
int64_t decodePartialIncrementally(CodecContext* ctx, TagTreeDecoder* tree, uint32_t threshold, int32_t start_level,
                                   int32_t start_row, int32_t start_col, int32_t leaf_row, int32_t leaf_col,
                                   int32_t leaf_level);
