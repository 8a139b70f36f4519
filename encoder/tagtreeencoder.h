// Tag-tree encoding for packet headers (code-block inclusion and zero
// bit-planes). A tree keeps what the decoder has been told, so one tree serves
// all layers of a precinct.
#pragma once

#include <cstdint>

#include "bufferwriter.h"

// Levels run from the root (0) to the leaves (level_count - 1), each level the
// one below halved (rounding up); the node arrays hold the levels root first,
// each row-major.
struct TagTreeEncoder {
    uint8_t* known;         // 1 once the node's value has been coded
    uint32_t* values;       // leaves: the leaf values; above: the smallest child
    int32_t* rows;          // per level
    int32_t* columns;       // per level
    const uint32_t* leaf_source;  // the leaf values the tree was built from, row-major
    int32_t leaf_rows, leaf_columns;
    int32_t level_count;
    uint32_t* states;       // lower bound coded so far per node
    BufferWriter* writer;
    uint64_t* level_offset; // first node of each level
};

// Sets the tree up over rows x columns leaves taken from `leaf_values`
// (row-major) with nothing coded yet.
void initializeTagTreeEncoder(CodecContext* ctx, TagTreeEncoder* tree, const uint32_t* leaf_values, int32_t rows,
                              int32_t columns, BufferWriter* writer);
// Node values from the leaf source: leaves copied, every node above the
// minimum of its (up to 2 x 2) children.
void calculateTagTreeValues(CodecContext* ctx, TagTreeEncoder* tree);
// New leaf values; what has been coded stays.
void updateTagTreeEncoder(CodecContext* ctx, TagTreeEncoder* tree, const uint32_t* leaf_values);
// Releases the tree's arrays (not the record).
void freeTagTreeEncoder(CodecContext* ctx, TagTreeEncoder* tree);

// Writes what tells the decoder whether the leaf's value is at most
// `threshold`, and the value itself when it is.
void encodeEnoughIncrementally(CodecContext* ctx, TagTreeEncoder* tree, uint32_t threshold, int32_t leaf_row,
                               int32_t leaf_column);

// A new tree whose leaves are one band's values laid out as `down` rows of
// `across` code-blocks (first-inclusion layers, or zero bit-planes).
TagTreeEncoder* createEncCodeBlockInclusionTagTree(CodecContext* ctx, BufferWriter* writer,
                                                   const uint32_t* values, int32_t band, int32_t across,
                                                   int32_t down);
TagTreeEncoder* createEncZeroBitPlanesTagTree(CodecContext* ctx, BufferWriter* writer, const uint32_t* values,
                                              int32_t band, int32_t across, int32_t down);
// Refreshes the tree in `slot` from the band's current values (coding state
// kept), or creates it there.
void updateEncCodeBlockInclusionTagTree(CodecContext* ctx, TagTreeEncoder** slot, BufferWriter* writer,
                                        const uint32_t* values, int32_t band, int32_t across, int32_t down);
// Frees a tree made by one of the create functions, record included.
void destroyEncTagTree(CodecContext* ctx, TagTreeEncoder** slot);
