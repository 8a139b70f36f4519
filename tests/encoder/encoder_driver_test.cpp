// The encoder driver through the interface: where the codestream goes (the output record,
// a caller's buffer, a file, an output function, one layer per call), the header options,
// progress and cancellation, the downsampled output, inputs read tile by tile, and requests
// it refuses.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "decoder/interop_util.h"
#include "decoder/j2k_stream_util.h"
#include "encoder.h"
#include "raw_pipeline.h"

namespace {

using interop::Bytes;

// A small grey ramp with some texture.
std::vector<unsigned char> grey(uint32_t w, uint32_t h) {
    std::vector<unsigned char> b(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) b[size_t(y) * w + x] = uint8_t((x * 7 + y * 3 + (x * y) % 13) & 0xFF);
    return b;
}

class Driver : public ::testing::Test {
protected:
    CodecHandle* h = nullptr;
    std::vector<unsigned char> src;
    uint32_t w = 61, ht = 47;
    void SetUp() override {
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        src = grey(w, ht);
        ASSERT_EQ(ov_j2k_set_input_image_raw(h, src.data(), ht, w, 1, 8, 0), OV_J2K_OK);
        lossless();
    }
    void TearDown() override { EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK); }
    void lossless() {
        ASSERT_EQ(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_5_3, 3), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_ratio(h, 0.0f), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    }
    Bytes encode(OvJ2kStatus* st = nullptr) {
        unsigned char* buf = nullptr;
        size_t len = 0;
        const OvJ2kStatus r = ov_j2k_get_output_image(h, &buf, &len);
        if (st) *st = r;
        else EXPECT_EQ(r, OV_J2K_OK);
        Bytes b(buf, buf + (buf ? len : 0));
        if (buf) ov_j2k_free(h, buf);
        return b;
    }
    // The codestream decodes to the source.
    ::testing::AssertionResult decodes_to_source(const Bytes& b) {
        const interop::Decoded d = interop::decode(b);
        if (!d.ok()) return ::testing::AssertionFailure() << "decode status " << d.status;
        if (d.raw != Bytes(src.begin(), src.end())) return ::testing::AssertionFailure() << "samples differ";
        return ::testing::AssertionSuccess();
    }
    // The command-line decoder, where installed, gives the source back from file `name`.
    ::testing::AssertionResult reference_decodes_to_source(const Bytes& b, const std::string& name) {
        if (!interop::have_tool("opj_decompress")) return ::testing::AssertionSuccess();
        const std::string p = path(name);
        write_file_bytes(p, b);
        const bool ran = interop::run_quiet("opj_decompress -i " + p + " -o " + p + ".pgm");
        const Bytes pgm = read_file_bytes(p + ".pgm");
        std::remove(p.c_str());
        std::remove((p + ".pgm").c_str());
        if (!ran) return ::testing::AssertionFailure() << "the reference decoder refused " << name;
        if (pgm.size() < src.size() || !std::equal(src.begin(), src.end(), pgm.end() - long(src.size())))
            return ::testing::AssertionFailure() << "the reference decoder's samples differ";
        return ::testing::AssertionSuccess();
    }
    std::string path(const std::string& name) {
        return ::testing::TempDir() + "ovj2k_driver_" + std::to_string(getpid()) + "_" + name;
    }
};

TEST_F(Driver, DefaultProgressionIsStoredAsResolutionFirst) {
    EXPECT_EQ(h->output.progression, OV_J2K_PROGRESSION_DEFAULT);
    const Bytes b = encode();
    EXPECT_TRUE(decodes_to_source(b));
    EXPECT_EQ(h->output.progression, OV_J2K_PROGRESSION_RLCP);
    const j2ktest::Walk wk = j2ktest::walk(b);
    for (const auto& s : wk.main) {
        if (s.marker == 0xFF52) {
            EXPECT_EQ(b[s.pos + 5], OV_J2K_PROGRESSION_RLCP);
        }
    }
}

TEST_F(Driver, CallersBufferTakesTheCodestreamWhenItFits) {
    const Bytes b = encode();
    std::vector<unsigned char> mine(b.size() + 10, 0xEE);
    unsigned char* buf = mine.data();
    size_t len = b.size();
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    EXPECT_EQ(buf, mine.data());
    EXPECT_EQ(len, b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), mine.begin()));
    EXPECT_EQ(mine[b.size()], 0xEE);
    // One byte less: the size needed comes back, and the buffer is not written.
    std::fill(mine.begin(), mine.end(), 0xEE);
    len = b.size() - 1;
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, b.size());
    EXPECT_EQ(mine[0], 0xEE);
}

TEST_F(Driver, OutputFunctionGetsTheMainHeaderWithTheFirstPartAndTheEndLast) {
    std::vector<Bytes> pieces;
    auto fn = [](void* c, unsigned char* d, size_t n) {
        static_cast<std::vector<Bytes>*>(c)->emplace_back(d, d + n);
        return int(OV_J2K_CALLBACK_RELEASE);
    };
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 32, 32), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_output_image_by_callback(h, fn, &pieces), OV_J2K_OK);
    ASSERT_EQ(pieces.size(), 5u);  // four tiles, then the end of the codestream
    EXPECT_EQ(pieces[0][1], 0x4F);
    EXPECT_EQ(pieces[4], (Bytes{0xFF, 0xD9}));
    Bytes all;
    for (auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    EXPECT_TRUE(decodes_to_source(all));
    EXPECT_EQ(all, encode());
    // A function that answers anything else cancels the call, and leaves nothing behind.
    auto refuse = [](void*, unsigned char*, size_t) { return 5; };
    EXPECT_EQ(ov_j2k_get_output_image_by_callback(h, refuse, nullptr), OV_J2K_ERR_ABORTED);
    EXPECT_EQ(h->output.data, nullptr);
}

TEST_F(Driver, CodestreamSpreadOverTwoCalls) {
    // The first call leaves the codestream open; the second writes only tile-parts and the end.
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 32, 64), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_header_option(h, 1, 0), OV_J2K_OK);
    const Bytes first = encode();
    EXPECT_NE(h->output.saved_cod, nullptr);
    ASSERT_GE(first.size(), 4u);
    EXPECT_NE(Bytes(first.end() - 2, first.end()), (Bytes{0xFF, 0xD9}));
    ASSERT_EQ(ov_j2k_set_output_j2k_header_option(h, 0, 1), OV_J2K_OK);
    const Bytes second = encode();
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[1], 0x90);  // no SOC or SIZ: a tile-part first
    EXPECT_EQ(h->output.saved_cod, nullptr);
    // Here both calls wrote every tile; the first call's tiles and the second's end make
    // one codestream.
    Bytes all = first;
    all.insert(all.end(), second.end() - 2, second.end());
    EXPECT_TRUE(decodes_to_source(all));
}

TEST_F(Driver, ProgressPerTile) {
    static std::vector<int> seen;
    seen.clear();
    ASSERT_EQ(ov_j2k_register_callbacks(h, nullptr, nullptr, nullptr, [](void*, int p) { seen.push_back(p); }, nullptr),
              OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 61, 16), OV_J2K_OK);
    encode();
    EXPECT_EQ(seen, (std::vector<int>{33, 66, 100}));
}

TEST_F(Driver, CancelEndsTheCallAndLeavesNoFile) {
    const std::string p = path("cancel.j2k");
    ASSERT_EQ(ov_j2k_register_callbacks(h, [](void*) { return 1; }, nullptr, nullptr, nullptr, nullptr), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_image_file(h, p.c_str()), OV_J2K_ERR_ABORTED);
    struct stat st;
    EXPECT_NE(stat(p.c_str(), &st), 0) << "a failed encode left its file";
    EXPECT_EQ(h->flags & OV_J2K_FLAG_OUTPUT_DIRECT, 0u);
}

TEST_F(Driver, FileOutputIsTheCodestream) {
    const std::string p = path("direct.j2k");
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_toc(h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_output_image_file(h, p.c_str()), OV_J2K_OK);
    const Bytes f = read_file_bytes(p);
    EXPECT_EQ(f, encode());
    EXPECT_TRUE(decodes_to_source(f));
    std::remove(p.c_str());
}

TEST_F(Driver, TileByTileFileOutputFillsTheLengthMarkers) {
    // What a file output falls back to when its file cannot be mapped.
    const std::string p = path("tiles.j2k");
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 16, 16), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_toc(h), OV_J2K_OK);
    const Bytes in_memory = encode();
    h->output.name = tracked_strdup(&h->context, p.c_str());
    EXPECT_EQ(status_of([&] {
                  internal_decode_image(h, 0, 0, &h->input, &h->decoded, &h->output, nullptr, 0);
                  internal_encode_j2k(&h->context, 0, OV_J2K_FLAG_TILE_TO_FILE, 0, &h->input, &h->decoded, &h->output,
                                      &h->roi_mask);
              }),
              0u);
    EXPECT_EQ(h->output.data, nullptr);
    const Bytes f = read_file_bytes(p);
    EXPECT_EQ(f, in_memory);
    const j2ktest::Walk wk = j2ktest::walk(f);
    size_t tlm = 0;
    for (const auto& s : wk.main) tlm += s.marker == 0xFF55;
    EXPECT_EQ(tlm, 1u);
    std::remove(p.c_str());
}

TEST_F(Driver, OutputOntoTheMappedInputIsRefused) {
    const std::string p = path("in.raw");
    write_file_bytes(p, src);
    ASSERT_EQ(ov_j2k_set_input_image_file_raw(h, p.c_str(), ht, w, 1, 8, 0), OV_J2K_OK);
    lossless();
    EXPECT_EQ(ov_j2k_get_output_image_file(h, p.c_str()), OV_J2K_ERR_OUTPUT_FILE);
    EXPECT_EQ(read_file_bytes(p), src) << "the input file was written";
    // Another name: the samples come from the mapped file tile by tile.
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 20, 20), OV_J2K_OK);
    EXPECT_TRUE(decodes_to_source(encode()));
    std::remove(p.c_str());
}

TEST_F(Driver, DownsampledOutputIsTheLowestBand) {
    unsigned char* buf = nullptr;
    size_t len = 0;
    uint64_t rows = 0, cols = 0, channels = 0;
    int32_t bits = 0;
    // A flat image gives its value; a ramp across gives a ramp.
    std::vector<unsigned char> ramp(size_t(w) * ht);
    for (uint32_t y = 0; y < ht; ++y)
        for (uint32_t x = 0; x < w; ++x) ramp[size_t(y) * w + x] = uint8_t(x < 32 ? 50 : 2 * x);
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, ramp.data(), ht, w, 1, 8, 0), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_downsampled_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, 0, 3), OV_J2K_OK);
    EXPECT_EQ(rows, (ht + 7) / 8u);
    EXPECT_EQ(cols, (w + 7) / 8u);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(bits, 8);
    ASSERT_EQ(len, rows * cols);
    for (uint64_t y = 0; y < rows; ++y) {
        EXPECT_NEAR(buf[y * cols], 50, 1);
        EXPECT_NEAR(buf[y * cols + 1], 50, 1);
        for (uint64_t x = 5; x < cols; ++x) EXPECT_GT(buf[y * cols + x], buf[y * cols + x - 1]);
    }
    ov_j2k_free(h, buf);
    EXPECT_EQ(h->arithmetic, OV_J2K_ARITH_FLOAT);
    EXPECT_EQ(h->output.downsampled, 0u);
    // Into a caller's buffer: it is written, never taken; one too small answers 32.
    std::vector<unsigned char> mine(len);
    buf = mine.data();
    size_t cap = len;
    ASSERT_EQ(ov_j2k_get_downsampled_image_raw(h, &buf, &cap, &rows, &cols, &channels, &bits, 0, 3), OV_J2K_OK);
    EXPECT_EQ(buf, mine.data());
    cap = len - 1;
    EXPECT_EQ(ov_j2k_get_downsampled_image_raw(h, &buf, &cap, &rows, &cols, &channels, &bits, 0, 3),
              OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cap, len);
    // The image itself is untouched: a full encode still gives it.
    lossless();
    src = ramp;
    EXPECT_TRUE(decodes_to_source(encode()));
}

TEST_F(Driver, OneLayerPerCall) {
    ASSERT_EQ(ov_j2k_set_output_j2k_layers(h, 3), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_progression_order(h, OV_J2K_PROGRESSION_LRCP), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_partition_depth(h, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 32, 32), OV_J2K_OK);
    const Bytes whole = encode();
    Bytes streamed;
    int32_t status = -1;
    std::vector<unsigned char> small(4);
    for (int expect : {OV_J2K_STREAM_MORE, OV_J2K_STREAM_MORE, OV_J2K_STREAM_DONE}) {
        // A buffer too small first: the same layer comes again with the next call.
        unsigned char* buf = small.data();
        size_t len = small.size();
        EXPECT_EQ(ov_j2k_get_output_image_j2k_tile_part(h, &buf, &len, &status), OV_J2K_ERR_BUFFER_TOO_SMALL);
        std::vector<unsigned char> room(len);
        buf = room.data();
        ASSERT_EQ(ov_j2k_get_output_image_j2k_tile_part(h, &buf, &len, &status), OV_J2K_OK);
        EXPECT_EQ(status, expect);
        streamed.insert(streamed.end(), room.begin(), room.begin() + len);
    }
    // The layers of the four tiles come in calls of their own: tile-parts interleaved.
    // One call shares the lossy layers' targets over the tiles; a call per layer, which
    // meets each tile's layer before the next tile's earlier layers are known, fits each
    // tile to its own: the same tile-parts, their bytes split a little differently.
    EXPECT_TRUE(decodes_to_source(streamed));
    EXPECT_NEAR(double(streamed.size()), double(whole.size()), 0.01 * double(whole.size()));
    int32_t enc = -1;
    ov_j2k_get_output_j2k_encoder_status(h, &enc);
    EXPECT_EQ(enc, OV_J2K_STREAM_DONE);
}

TEST_F(Driver, RegionInputSkipsTilesNoRegionMeets) {
    // Two regions cover the top half; the lower tiles are left out.
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 64, 64, 1, 8, 0), OV_J2K_OK);
    const std::vector<unsigned char> half = grey(64, 32);
    ASSERT_EQ(ov_j2k_set_input_image_raw_region(h, 0, 0, 32, 64, 1, half.data(), 0), OV_J2K_OK);
    lossless();
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 32, 32), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_toc(h), OV_J2K_OK);
    const Bytes b = encode();
    const j2ktest::Walk wk = j2ktest::walk(b);
    EXPECT_EQ(wk.parts.size(), 2u);
    EXPECT_TRUE(wk.has_eoc);
    size_t entries = 0;
    for (const auto& s : wk.main)
        if (s.marker == 0xFF55) entries = (s.length - 4) / (b[s.pos + 5] == 0x40 ? 4 : 6);
    EXPECT_EQ(entries, 2u);
    interop::Controls top;
    top.region = true;
    top.x0 = 0, top.y0 = 0, top.x1 = 64, top.y1 = 32;
    const interop::Decoded d = interop::decode(b, top);
    ASSERT_TRUE(d.ok()) << d.status;
    EXPECT_EQ(d.raw, half);
}

TEST_F(Driver, Jp2OutputWrapsTheCodestream) {
    const Bytes j2k = encode();
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_JP2), OV_J2K_OK);
    const Bytes jp2 = encode();
    ASSERT_GT(jp2.size(), j2k.size());
    EXPECT_EQ(std::vector<unsigned char>(jp2.begin() + 4, jp2.begin() + 8), (Bytes{'j', 'P', ' ', ' '}));
    EXPECT_TRUE(std::search(jp2.begin(), jp2.end(), j2k.begin(), j2k.end()) != jp2.end()) << "the codestream is not inside";
    EXPECT_TRUE(decodes_to_source(jp2));
    EXPECT_TRUE(reference_decodes_to_source(jp2, "out.jp2"));
    // Through an output function: the whole file at once.
    std::vector<Bytes> pieces;
    auto fn = [](void* c, unsigned char* d, size_t n) {
        static_cast<std::vector<Bytes>*>(c)->emplace_back(d, d + n);
        return int(OV_J2K_CALLBACK_RELEASE);
    };
    ASSERT_EQ(ov_j2k_get_output_image_by_callback(h, fn, &pieces), OV_J2K_OK);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], jp2);
}

TEST_F(Driver, RegionOfInterestIsCodedAndDecodes) {
    // A raised region, still lossless; every decoder takes the region's shift.
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_ELLIPSE, 10, 8, 30, 20), OV_J2K_OK);
    const Bytes b = encode();
    const j2ktest::Walk wk = j2ktest::walk(b);
    bool rgn = false;
    for (const auto& part : wk.parts)
        for (const auto& s : part.header) rgn = rgn || s.marker == 0xFF5E;
    EXPECT_TRUE(rgn);
    EXPECT_TRUE(decodes_to_source(b));
    EXPECT_TRUE(reference_decodes_to_source(b, "roi.j2k"));
}

TEST_F(Driver, RequestsItCannotWriteAreRefused) {
    // More tiles than a tile-part header can number.
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, grey(600, 600).data(), 600, 600, 1, 8, 0), OV_J2K_OK);
    lossless();
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 2, 2), OV_J2K_OK);
    OvJ2kStatus st;
    EXPECT_TRUE(encode(&st).empty());
    EXPECT_EQ(st, OV_J2K_ERR_INVALID_ARGUMENT);
    // More tile-parts in a tile than TPsot counts.
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, src.data(), ht, w, 1, 8, 0), OV_J2K_OK);
    lossless();
    ASSERT_EQ(ov_j2k_set_output_j2k_layers(h, 70), OV_J2K_OK);  // 4 resolutions x 70 layers: 280 packets
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_partition_depth(h, 4), OV_J2K_OK);
    EXPECT_TRUE(encode(&st).empty());
    EXPECT_EQ(st, OV_J2K_ERR_INVALID_ARGUMENT);
    // Layer streaming needs the layers in tile-parts of their own.
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_partition_depth(h, 0), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    int32_t status;
    EXPECT_EQ(ov_j2k_get_output_image_j2k_tile_part(h, &buf, &len, &status), OV_J2K_ERR_INVALID_ARGUMENT);
}

}  // namespace
