// Faults of the encoder's outputs and paths, each shown where it used to go wrong: an output
// function beside a direct file output, length markers with an output function, the
// layer-at-a-time path with a raised region and termination on each pass (the most codeword
// segments), a file that cannot be mapped, decoded by us and the reference decoders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "decoder/interop_util.h"
#include "decoder/j2k_stream_util.h"
#include "encoder.h"
#include "raw_pipeline.h"

namespace {

using interop::Bytes;

Bytes grey(uint32_t w, uint32_t h) {
    Bytes b(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) b[size_t(y) * w + x] = uint8_t((x * 5 + y * 9 + (x * y) % 17) & 0xFF);
    return b;
}

class Faults : public ::testing::Test {
protected:
    CodecHandle* h = nullptr;
    const uint32_t w = 70, ht = 52;
    Bytes src = grey(w, ht);
    void SetUp() override {
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_image_raw(h, src.data(), ht, w, 1, 8, 0), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_5_3, 3), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_ratio(h, 0.0f), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    }
    void TearDown() override { EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK); }
    Bytes encode() {
        unsigned char* buf = nullptr;
        size_t len = 0;
        EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
        Bytes b(buf, buf + (buf ? len : 0));
        if (buf) ov_j2k_free(h, buf);
        return b;
    }
    ::testing::AssertionResult decodes_everywhere(const Bytes& b, const std::string& name) {
        const interop::Decoded d = interop::decode(b);
        if (!d.ok()) return ::testing::AssertionFailure() << "our decoder: status " << d.status;
        if (d.raw != src) return ::testing::AssertionFailure() << "our decoder's samples differ";
        const std::string p = interop::work_dir() + "fault_" + name + ".j2k";
        interop::write_file(p, b);
        const interop::Stream s{true, p, b};
        for (interop::Tool t : {interop::Tool::kOpj, interop::Tool::kGrk}) {
            if (!interop::have_tool(interop::decompressor(t))) continue;
            const interop::Planes* planes = interop::reference_decode(t, s, t == interop::Tool::kGrk ? "-H 1" : "");
            if (!planes || planes->size() != 1) return ::testing::AssertionFailure() << interop::decompressor(t) << " refused it";
            const interop::Plane& q = (*planes)[0];
            if (q.w != w || q.h != ht || !std::equal(src.begin(), src.end(), q.v.begin(), [](uint8_t a, int32_t v) { return a == v; }))
                return ::testing::AssertionFailure() << interop::decompressor(t) << ": samples differ";
        }
        return ::testing::AssertionSuccess();
    }
};

struct Pieces {
    std::vector<Bytes> got;
};
int keep_piece(void* c, unsigned char* d, size_t n) {
    static_cast<Pieces*>(c)->got.emplace_back(d, d + n);
    return OV_J2K_CALLBACK_RELEASE;
}

TEST_F(Faults, DirectFileOutputKeepsItsMappingBesideAnOutputFunction) {
    const Bytes in_memory = encode();
    const std::string p = interop::work_dir() + "fault_direct.j2k";
    Pieces pieces;
    h->output.output_function = keep_piece;
    h->output.output_context = &pieces;
    h->output.name = tracked_strdup(&h->context, p.c_str());
    EXPECT_EQ(status_of([&] {
                  internal_decode_image(h, 0, 0, &h->input, &h->decoded, &h->output, nullptr, 0);
                  internal_encode_j2k(&h->context, 0, OV_J2K_FLAG_OUTPUT_DIRECT, 0, &h->input, &h->decoded, &h->output,
                                      &h->roi_mask);
              }),
              0u);
    h->output.output_function = nullptr;
    h->output.output_context = nullptr;
    EXPECT_TRUE(pieces.got.empty()) << "the file output also went to the function";
    EXPECT_EQ(interop::read_file(p), in_memory);
    std::remove(p.c_str());
}

// A pipe cannot be sized or mapped: the direct file output falls back to writing tile by
// tile, and what comes through the pipe is the codestream the memory output holds.
TEST_F(Faults, UnmappableOutputFileIsWrittenTileByTile) {
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 32, 32), OV_J2K_OK);
    const Bytes in_memory = encode();
    const std::string p = interop::work_dir() + "fault_pipe.j2k";
    std::remove(p.c_str());
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // Held open for reading and writing, the pipe never blocks the writer's opens (one per
    // tile) nor ends between them.
    const int fd = open(p.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    Bytes through;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        unsigned char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) through.insert(through.end(), buf, buf + n);
            else if (done) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const OvJ2kStatus st = ov_j2k_get_output_image_file_type(h, p.c_str(), OV_J2K_TYPE_J2K);
    done = true;
    reader.join();
    close(fd);
    std::remove(p.c_str());
    ASSERT_EQ(st, OV_J2K_OK);
    EXPECT_EQ(through, in_memory);
}

TEST_F(Faults, LengthMarkersWithAnOutputFunction) {
    // The pieces are gone before the end: no TLM can be filled in, so none may claim lengths
    // that are not there.
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 32, 32), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_toc(h), OV_J2K_OK);
    Pieces pieces;
    ASSERT_EQ(ov_j2k_get_output_image_by_callback(h, keep_piece, &pieces), OV_J2K_OK);
    Bytes all;
    for (const Bytes& b : pieces.got) all.insert(all.end(), b.begin(), b.end());
    const j2ktest::Walk wk = j2ktest::walk(all);
    for (const auto& s : wk.main) {
        if (s.marker != 0xFF55) continue;
        for (size_t k = 0; k < wk.parts.size(); ++k) EXPECT_EQ(j2ktest::be32(all, s.pos + 6 + 4 * k), wk.parts[k].psot);
    }
    EXPECT_TRUE(decodes_everywhere(all, "tlm_function"));
    // The memory output of the same options has its TLM, filled in.
    const Bytes b = encode();
    const j2ktest::Walk wm = j2ktest::walk(b);
    bool tlm = false;
    for (const auto& s : wm.main) tlm = tlm || s.marker == 0xFF55;
    EXPECT_TRUE(tlm);
    EXPECT_TRUE(decodes_everywhere(b, "tlm_memory"));
}

TEST_F(Faults, LayerAtATimeWithARegionAndTerminationOnEachPass) {
    // The region's shift adds bit-planes, so passes and codeword segments, to every
    // code-block it raises: the packet headers of each layer must hold them all.
    ASSERT_EQ(ov_j2k_set_output_j2k_progression_order(h, OV_J2K_PROGRESSION_LRCP), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_partition_depth(h, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_layers(h, 3), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_layer_ratio(h, 0, 30.0f), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_layer_ratio(h, 1, 6.0f), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_arithmetic_coding_option(h, OV_J2K_CODING_TERMALL, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_codeblock_size(h, 4, 4), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_ELLIPSE, 12, 10, 40, 30), OV_J2K_OK);
    const Bytes b = encode();
    const j2ktest::Walk wk = j2ktest::walk(b);
    ASSERT_EQ(wk.parts.size(), 3u);
    bool rgn = false;
    for (const auto& s : wk.parts[0].header) rgn = rgn || s.marker == 0xFF5E;
    EXPECT_TRUE(rgn);
    EXPECT_TRUE(decodes_everywhere(b, "layers_roi_termall"));
    // The first layer alone decodes too, by us.
    interop::Controls first;
    first.quality = 2;
    EXPECT_TRUE(interop::decode(b, first).ok());
}

}  // namespace
