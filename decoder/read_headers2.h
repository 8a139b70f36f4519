// Codestream parser: the marker loop, the marker segment readers and the records
// they leave on the coding parameters' stacks.
//
// This header only forward-declares CodingParams so the coding-parameter record
// can hold the records below by value.
#pragma once

#include <cstdint>

#include "bytestream.h"
#include "stack.h"
#include "xform.h"  // kMaxDecompositionLevels

struct CodingParams;

// Parse context: the last structural marker met.
enum ParseContext : uint16_t {
    PARSE_CONTEXT_START = 0,
    PARSE_CONTEXT_SOC = 0xFF4F,
    PARSE_CONTEXT_MAIN = 0xFF51,
    PARSE_CONTEXT_TILE_HEADER = 0xFF90,
    PARSE_CONTEXT_TILE_DATA = 0xFF93,
    PARSE_CONTEXT_DONE = 0xFFFF,
};

// Marker codes the parser knows by name.
enum MarkerCode : uint16_t {
    MARKER_SOC = 0xFF4F,
    MARKER_SIZ = 0xFF51,
    MARKER_COD = 0xFF52,
    MARKER_COC = 0xFF53,
    MARKER_TLM = 0xFF55,
    MARKER_PLM = 0xFF57,
    MARKER_PLT = 0xFF58,
    MARKER_QCD = 0xFF5C,
    MARKER_QCC = 0xFF5D,
    MARKER_RGN = 0xFF5E,
    MARKER_POC = 0xFF5F,
    MARKER_PPM = 0xFF60,
    MARKER_PPT = 0xFF61,
    MARKER_CRG = 0xFF63,
    MARKER_COM = 0xFF64,
    MARKER_MCC = 0xFF75,
    MARKER_CBD = 0xFF78,
    MARKER_SOT = 0xFF90,
    MARKER_SOP = 0xFF91,
    MARKER_EPH = 0xFF92,
    MARKER_SOD = 0xFF93,
    MARKER_EOC = 0xFFD9,
};

// COD / COC. Precinct exponents are kept inline (levels + 1 entries used), so a
// record is one tracked block and a component can link to its arrays.
struct CodingStyleRecord {
    StackFrame header;
    uint8_t sop;
    uint8_t eph;
    uint8_t termall;
    uint8_t predictable;
    uint8_t reset;
    uint8_t levels;
    uint8_t progression;
    uint8_t causal;
    uint16_t layers;
    uint8_t bypass;
    uint8_t xcb;  // exponent, xcb + 2 as coded
    uint8_t ycb;
    uint8_t segsym;
    uint8_t wavelet;
    uint8_t color_transform;
    uint8_t mct;
    uint8_t ppx[kMaxDecompositionLevels + 1];
    uint8_t ppy[kMaxDecompositionLevels + 1];
};

// QCD / QCC. The two value arrays live in the same tracked block as the record.
struct QuantRecord {
    StackFrame header;
    uint32_t style;
    uint8_t guard_bits;
    uint64_t value_count;
    uint16_t* exponents;
    uint16_t* mantissas;  // null for style 0
    float scale;
};

// RGN.
struct RoiRecord {
    StackFrame header;
    uint8_t shift;
};

struct PocEntry {
    uint8_t rs;
    uint16_t cs;
    uint16_t lye;
    uint8_t re;
    uint16_t ce;
    uint8_t order;
};

// POC; not a stack frame but a list node. The entries follow the record.
struct PocRecord {
    PocRecord* next;
    int32_t count;
    PocEntry* entries;
};

// One tile-part's run of packed packet headers inside a gathered record.
struct PackedRun {
    uint32_t start;   // next header byte
    uint32_t end;     // one past the run
};

// PPM / PPT. As read, offsets are codestream positions of one segment. Before
// the first packet header is taken from them, the segments of a scope are
// gathered into one record (`gathered` set) whose `bytes` hold their data back
// to back, so a header may cross segments: for PPM split into one run per
// tile-part in codestream order (by its Nppm fields), for PPT one run for the
// tile-part whose header held them.
struct PackedHeaderRecord {
    StackFrame header;
    uint32_t read_offset;
    uint32_t segment_end;
    int32_t index;
    uint32_t run_end;    // PPM only: end of the current Nppm run, 0 = read Nppm next
    int32_t tile_part;   // PPT: list index of its tile-part; PPM: -1
    uint8_t gathered;
    unsigned char* bytes;  // gathered data (same tracked block)
    uint32_t run_count;
    PackedRun* runs;       // gathered runs (same tracked block)
};

// PLT. The Iplt bytes follow the record in the same block.
struct PltRecord {
    StackFrame header;
    unsigned char* bytes;
    int32_t count;
    uint32_t read_index;
    uint32_t zplt;
};

// Whole-codestream entry. `layers` points at the layer count of `params`.
void parse_j2k_file(CodecContext* ctx, const unsigned char* data, uint64_t length, CodingParams* params,
                    uint16_t* layers);

// Marker segment readers; `stream` stands just after the marker code.
void read_QCD_marker(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t marker, uint16_t* context,
                     uint16_t* layers);
void read_POC_marker(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t marker, uint16_t* context,
                     uint16_t* layers);
void read_PLM_marker(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t marker, uint16_t* context,
                     uint16_t* layers);
void read_PPM_marker(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t marker, uint16_t* context,
                     uint16_t* layers);
void read_COM_marker(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t marker, uint16_t* context,
                     uint16_t* layers);
void read_CBD_marker(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t marker, uint16_t* context,
                     uint16_t* layers);
void read_MCC_marker(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t marker, uint16_t* context,
                     uint16_t* layers);

// Moves past a segment by its length field. Never beyond the end of the data.
void skip_unknown_marker_segment(ByteStream* stream);

// Tile-part comment scan of the header-information mode.
void find_comments_in_tps(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t marker,
                          uint16_t* context);

// Releases every marker record the parser keeps (also after a failed parse).
void free_marker_records(CodecContext* ctx, CodingParams* params);

// ---- Stream helpers shared by the decoder's readers ----

inline uint64_t stream_pos(const ByteStream* s) { return s->free_bytes; }
inline uint64_t stream_len(const ByteStream* s) { return s->capacity; }
// Moves the read position; never beyond the end of the data.
inline void stream_seek(ByteStream* s, uint64_t pos) { s->free_bytes = pos < s->capacity ? pos : s->capacity; }
inline uint8_t stream_u8(ByteStream* s) { return bytestream_read(s); }
inline uint16_t stream_u16(ByteStream* s) {
    uint16_t hi = bytestream_read(s);
    return static_cast<uint16_t>((hi << 8) | bytestream_read(s));
}
inline uint32_t stream_u32(ByteStream* s) {
    uint32_t hi = stream_u16(s);
    return (hi << 16) | stream_u16(s);
}

// Damage found in the codestream: strict mode ends the call with `strict_code`;
// tolerant mode records OV_J2K_DECODER_DATA_DAMAGED (unless data was already
// lost) and returns so the caller can skip the damaged part.
void note_damage(CodecContext* ctx, CodingParams* params, uint32_t strict_code);
// True when the segment whose length field stands at the position runs past
// the end of the data (the position is not moved).
inline bool segment_runs_past_end(const ByteStream* s) {
    uint64_t at = stream_pos(s);
    if (stream_len(s) - at < 2) return true;
    uint64_t length = (uint64_t(s->data[at]) << 8) | s->data[at + 1];
    return at + length > stream_len(s);
}
// Records OV_J2K_DECODER_DATA_DAMAGED unless the status already says data was lost.
void mark_data_damaged(CodingParams* params);
bool tolerant_mode(const CodingParams* params);
