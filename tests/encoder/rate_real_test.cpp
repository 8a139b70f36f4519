// Rate allocation over code-blocks coded from photographs: every stage of the
// encoder up to the packets (samples, forward wavelet, partition, quantiser,
// code-block coding, rate allocation, packet headers), the codestream read back
// by our decoder and by the external decoders.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cbencode_threads.h"
#include "decoder/interop_util.h"
#include "encoder/codestream_util.h"
#include "matrix.h"
#include "rate_alloc.h"
#include "uquant.h"

namespace {

using namespace enctest;

interop::Planes photo(const std::string& name) {
    interop::Planes p;
    EXPECT_TRUE(interop::read_pnm(read_file_bytes(std::string(OVJ2K_TEST_DATA) + "/photo/" + name), &p)) << name;
    return p;
}

struct PhotoSetup {
    uint16_t layers = 1;
    bool reversible = false;
    uint8_t levels = 3;
    uint8_t xcb = 5;
    uint8_t progression = OV_J2K_PROGRESSION_LRCP;
    bool sop = false, eph = false;
    int32_t threads = 0;
    bool layer_at_a_time = false;  // the layer-first path with tile-parts per layer
    bool mct = false;              // the colour transform of the first three components
};

LayerTarget target(uint32_t layer, uint32_t kind, double value) {
    LayerTarget t{};
    t.layer = layer;
    t.tile = uint32_t(-1);
    t.kind = kind;
    if (kind == OV_J2K_TARGET_SIZE) t.value.bytes = uint64_t(value);
    else t.value.f = float(value);
    return t;
}

// One photograph as one tile of the encoder's coding parameters.
struct PhotoTile {
    CodecContext* ctx;
    const interop::Planes& img;
    PhotoSetup s;
    CodingParams p;
    std::vector<LayerTarget> nodes;
    std::vector<float> slopes, psnr;
    std::vector<double> mse;
    float* targets = nullptr;
    std::vector<PacketSet*> packets;  // one set of all layers, or one per layer

    PhotoTile(CodecContext* c, const interop::Planes& image, const PhotoSetup& setup, std::vector<LayerTarget> list)
        : ctx(c), img(image), s(setup), nodes(std::move(list)) {
        std::memset(&p, 0, sizeof(p));
        params_init_marker_stacks(&p);
        const uint32_t w = img[0].w, h = img[0].h, C = uint32_t(img.size());
        p.image_width = p.nominal_tile_width = p.tile_width = w;
        p.image_height = p.nominal_tile_height = p.tile_height = h;
        p.tile_count = p.tiles_across = p.tiles_down = 1;
        p.layer_count = s.layers;
        p.resolution_level = p.quality_level = p.progression_level = p.color_level = 1;
        p.progression = s.progression;
        p.sop = s.sop;
        p.eph = s.eph;
        p.predictor_offset = 1;
        p.worker_threads = s.threads;
        p.tilepart_depth = s.layer_at_a_time ? 1 : 0;
        p.component_count = uint16_t(C);
        p.component_transform = s.mct && C >= 3;
        p.components = tracked_new_array<TileComponent>(ctx, C);
        const std::vector<std::vector<double>> pix = coded_samples();
        for (uint32_t c = 0; c < C; ++c) {
            TileComponent& tc = p.components[c];
            tc.levels = s.levels;
            tc.depth = tc.coded_depth = 8;
            tc.XRsiz = tc.YRsiz = 1;
            tc.wavelet = s.reversible ? OV_J2K_WAVELET_5_3 : OV_J2K_WAVELET_9_7;
            tc.quant_style = s.reversible ? OV_J2K_QUANT_NONE : OV_J2K_QUANT_EXPOUNDED;
            tc.xcb = tc.ycb = s.xcb;
            tc.guard_bits = 2;
            tc.binwidth_scale = 1.0f;
            tc.width = w;
            tc.height = h;
            tc.peak = 255;
            // The samples DC-shifted, in the working format of the component's wavelet.
            tc.samples = Alloc2DInternal(ctx, h, s.reversible ? w + (w & 1) : w, 4, 1);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const double v = pix[c][size_t(y) * w + x];
                    if (s.reversible) samples_i32(&tc)[y][x] = int32_t(v);
                    else samples_f32(&tc)[y][x] = float(v);
                }
        }
        transform_analysis(ctx, &p);
        assign_precincts(ctx, 0, &p, nullptr);
        setup_code_blocks(ctx, &p, 0);
        choose_binwidths(ctx, &p);
        for (uint32_t c = 0; c < C; ++c)
            for (Subband* b = p.components[c].subbands->next; b; b = b->next)
                for (uint32_t i = 0; i < b->cb_count; ++i)
                    b->codeblocks[i].layers = tracked_new_array<LayerContribution>(ctx, s.layers);
        for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
        if (!nodes.empty()) nodes.back().next = nullptr;
        p.layer_targets = nodes.empty() ? nullptr : nodes.data();
        targets = compute_layer_target_array(ctx, &p, 0);
        p.layer_rate_targets = targets;
        slopes.assign(s.layers, float(OV_J2K_RD_SLOPE_AUTO));
        psnr.assign(s.layers, 0.0f);
        mse.assign(size_t(s.layers) * C, 0.0);
        p.layer_slopes = slopes.data();
        p.psnr_estimates = psnr.data();
        p.mse_estimates = mse.data();
    }
    // The samples DC-shifted, through the colour transform when it is on.
    std::vector<std::vector<double>> coded_samples() const {
        const uint32_t w = img[0].w, h = img[0].h, C = uint32_t(img.size());
        std::vector<std::vector<double>> pix(C, std::vector<double>(size_t(w) * h));
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            for (uint32_t k = 0; k < C; ++k) pix[k][i] = img[k].v[i] - 128;
            if (!p.component_transform) continue;
            const double R = pix[0][i], G = pix[1][i], B = pix[2][i];
            if (s.reversible) {
                pix[0][i] = std::floor((R + 2 * G + B) / 4);
                pix[1][i] = B - G;
                pix[2][i] = R - G;
            } else {
                pix[0][i] = 0.299 * R + 0.587 * G + 0.114 * B;
                pix[1][i] = -0.16875 * R - 0.33126 * G + 0.5 * B;
                pix[2][i] = 0.5 * R - 0.41869 * G - 0.08131 * B;
            }
        }
        return pix;
    }
    ~PhotoTile() {
        for (PacketSet*& set : packets) release_packets(ctx, &set);
        tracked_release(ctx, targets);
        cleanup_code_blocks(ctx, &p);
        params_destroy(ctx, &p);
    }

    // Code-block coding, rate allocation and packets, down either path.
    uint32_t code() {
        return status_of([&] {
            if (!s.layer_at_a_time) {
                encode_codeblocks(ctx, &p, p.layer_count - 1);
                const uint32_t segments = layerize_codeblocks(ctx, &p);
                packets.push_back(encode_packet_headers(ctx, &p, segments));
                return;
            }
            PacketHeaderEncoderState* state = packet_header_encoder_init(ctx, &p, 1);
            try {
                for (uint32_t L = 0; L < p.layer_count; ++L) {
                    encode_codeblocks(ctx, &p, int32_t(L));
                    layerize_codeblocks_LRCP(ctx, &p, L);
                    packets.push_back(packet_header_encoder_encode_headers_for_layer(ctx, &p, state, L, 1));
                }
            } catch (...) {
                packet_header_encoder_destroy(ctx, &p, state);
                throw;
            }
            packet_header_encoder_destroy(ctx, &p, state);
        });
    }

    const PacketRecord* packet(uint32_t c, uint32_t r, uint32_t q, uint32_t l) const {
        return s.layer_at_a_time ? packet_at(packets[l], c, r, q, 0) : packet_at(packets[0], c, r, q, l);
    }

    // The codestream of layers 0 to `layers` - 1 (all by default).
    Bytes codestream(uint32_t layers = 0) const {
        std::vector<j2ktest::ModelPacket> order = j2ktest::model_packets(stream_model(p), 0);
        if (layers) order.erase(std::remove_if(order.begin(), order.end(), [&](auto& k) { return k.l >= layers; }),
                                order.end());
        // One set to serialize from: the records of every layer side by side.
        PacketSet view = *packets[0];
        std::vector<PacketRecord> all;
        std::vector<uint64_t> first;
        if (s.layer_at_a_time) {
            const PacketSet& one = *packets[0];
            view.layer_count = p.layer_count;
            all.resize(size_t(one.record_count) * p.layer_count);
            first.assign(one.first_record, one.first_record + size_t(p.component_count) * one.resolution_maximum);
            for (uint64_t& f : first) f *= p.layer_count;
            view.first_record = first.data();
            view.records = all.data();
            for (uint32_t c = 0; c < p.component_count; ++c)
                for (uint32_t r = 0; r <= p.components[c].levels; ++r)
                    for (uint32_t q = 0; q < one.precinct_counts[size_t(c) * one.resolution_maximum + r]; ++q)
                        for (uint32_t l = 0; l < p.layer_count; ++l) *packet_at(&view, c, r, q, l) = *packet(c, r, q, l);
        }
        const Serialized ser = serialize(&view, order, p.sop, p.eph);
        Bytes cs;
        write_codestream(p, ser, &cs);
        if (p.component_transform)  // the COD segment's transform byte
            for (size_t i = 0; i + 8 < cs.size(); ++i)
                if (cs[i] == 0xFF && cs[i + 1] == 0x52) {
                    cs[i + 8] = 1;
                    break;
                }
        return cs;
    }

    // Bytes of layers 0 to L: their packets and the main header as the rate
    // objective counts it.
    double spent(uint32_t L) const {
        double bytes = 0;
        const uint64_t markers = (p.sop ? 6 : 0) + (p.eph ? 2 : 0);
        for (const auto& k : j2ktest::model_packets(stream_model(p), 0)) {
            if (k.l > L) continue;
            const PacketRecord* rec = packet(k.c, k.r, k.p, k.l);
            bytes += double(rec->header_length + markers);
            for (int32_t i = 0; i < rec->body_count; ++i) bytes += rec->body_lengths[i];
        }
        return bytes + double(main_header_share(&p));
    }
};

// Mean squared error of decoded planes against the photograph, per component.
std::vector<double> mse_of(const interop::Planes& got, const interop::Planes& img) {
    std::vector<double> mse;
    for (size_t c = 0; c < img.size() && got.size() == img.size(); ++c) {
        double e = 0;
        for (size_t i = 0; i < img[c].v.size(); ++i) {
            const double diff = double(got[c].v[i] - img[c].v[i]);
            e += diff * diff;
        }
        mse.push_back(e / double(img[c].v.size()));
    }
    return mse;
}

// The same for a codestream decoded by our decoder.
std::vector<double> decoded_mse(const Bytes& cs, const interop::Planes& img, int quality = 1) {
    interop::Controls k;
    k.quality = quality;
    const interop::Decoded d = interop::decode(cs, k);
    EXPECT_TRUE(d.ok()) << d.status;
    interop::Planes got;
    if (!d.ok() || !interop::split_planes(d, img, &got)) return {};
    return mse_of(got, img);
}

// The external decoders found here, each with the per-component MSE of the
// codestream's layers 0 to `layers` - 1 (all when 0) as it decodes them.
std::vector<std::pair<std::string, std::vector<double>>> external_mse(const Bytes& cs, const interop::Planes& img,
                                                                      const std::string& name, uint32_t layers = 0) {
    std::vector<std::pair<std::string, std::vector<double>>> out;
    const std::string base = interop::work_dir() + "rate_" + name;
    write_file_bytes(base + ".j2k", cs);
    for (const char* tool : {"opj_decompress", "grk_decompress"}) {
        if (!interop::have_tool(tool)) continue;
        const std::string file = base + "_" + tool + (img.size() == 3 ? ".ppm" : ".pgm");
        std::string cmd = std::string(tool) + " -i " + base + ".j2k -o " + file;
        if (std::string(tool) == "grk_decompress") cmd += " -H 1";
        if (layers) cmd += " -l " + std::to_string(layers);
        std::remove(file.c_str());
        EXPECT_TRUE(interop::run_quiet(cmd)) << cmd;
        interop::Planes got;
        EXPECT_TRUE(interop::read_pnm(read_file_bytes(file), &got)) << cmd;
        out.emplace_back(tool, mse_of(got, img));
    }
    return out;
}

double psnr_of(const std::vector<double>& mse) {
    double m = 0;
    for (double v : mse) m += v;
    return 10 * std::log10(255.0 * 255.0 / (m / double(mse.size())));
}

const char* const kPhotos[] = {"camera_128x96.pgm", "astronaut_96x80.ppm"};

using RateOnPhotos = CodecFixture;

// Size targets: never above; within 1%, or else the next truncation point in
// slope order would pass the target, or every coded pass is in already (the
// code-block coder stops the passes it predicts no layer takes). The
// codestream decodes.
TEST_F(RateOnPhotos, SizeTargets) {
    for (const char* name : kPhotos) {
        const interop::Planes img = photo(name);
        const double pixels = double(img[0].w) * img[0].h;
        for (uint8_t xcb : {4, 5})
            for (double bpp : {0.25, 0.5, 1.0, 2.0}) {
                const double size = bpp * pixels / 8;
                PhotoSetup s;
                s.xcb = xcb;
                PhotoTile t(ctx, img, s, {target(uint32_t(-1), OV_J2K_TARGET_SIZE, size)});
                ASSERT_EQ(t.code(), 0u);
                const double got = t.spent(0);
                std::printf("  %s, %u x %u code-blocks, %.0f bytes: %.0f (%+.2f%%)\n", name, 1u << xcb, 1u << xcb,
                            size, got, 100 * (got - size) / size);
                EXPECT_LE(got, size) << name << " " << bpp;
                if (got < 0.99 * size) {
                    auto spent_at = [&](double lambda) {
                        t.p.current_layer = 0;
                        select_layer_from_lambda(&t.p, lambda);
                        release_packets(ctx, &t.packets[0]);
                        t.packets[0] = encode_packet_headers(ctx, &t.p, 1);
                        return t.spent(0);
                    };
                    // Below the slope by the search's tolerance.
                    const double below = std::max(double(t.slopes[0]) * (1 - 1e-6) - 2e-8, 0.0);
                    if (spent_at(0) > got) {
                        EXPECT_GT(spent_at(below), size) << name << " " << bpp;
                    }
                    continue;
                }
                EXPECT_EQ(decoded_mse(t.codestream(), img).size(), img.size());
            }
    }
}

std::string label(const char* photo, const PhotoSetup& s) {
    return std::string(photo) + (s.reversible ? " 5/3" : " 9/7") + (s.mct ? " colour" : "") + " levels " +
           std::to_string(s.levels) + " blocks " + std::to_string(1u << s.xcb);
}

// The codings the estimates and targets are checked on: both wavelets, one and
// three components, with and without the colour transform, shallow and deep
// decompositions, small and large code-blocks.
std::vector<std::pair<const char*, PhotoSetup>> photo_codings() {
    std::vector<std::pair<const char*, PhotoSetup>> v;
    for (const char* name : kPhotos)
        for (bool reversible : {false, true})
            for (bool mct : {false, true})
                for (uint8_t levels : {2, 5})
                    for (uint8_t xcb : {4, 6}) {
                        if (mct && std::string(name).find(".ppm") == std::string::npos) continue;
                        PhotoSetup s;
                        s.reversible = reversible;
                        s.mct = mct;
                        s.levels = levels;
                        s.xcb = xcb;
                        v.emplace_back(name, s);
                    }
    return v;
}

// The MSE estimates of size targets against the MSE of the decoded photograph:
// the distortion model measures each pass on the coefficients against the
// decoders' reconstruction, with the correlation of neighbouring errors
// through the synthesis and the rounding of the output, so that the estimate
// of every component, and their sum, lies within 18% (0.7 dB) of what our
// decoder and the external decoders decode. The widest gaps are the colour
// transform at low rates (up to 16%) and the reversible path near lossless
// (MSE below 1: up to 17% above where code-blocks take passes beyond the
// layer's slope, the rounding of the reversible lifting, which the model takes
// per code-block); 9/7 without the colour transform stays within a few percent.
TEST_F(RateOnPhotos, MseEstimatesAgainstTheDecodedImage) {
    double worst = 0, worst_sum = 0;
    for (const auto& [name, s] : photo_codings())
        for (double bpp : {0.5, 1.5, 3.0}) {
            const interop::Planes img = photo(name);
            PhotoTile t(ctx, img, s, {target(uint32_t(-1), OV_J2K_TARGET_BITRATE, bpp * img.size())});
            ASSERT_EQ(t.code(), 0u);
            const Bytes cs = t.codestream();
            auto decoders = external_mse(cs, img, "estimate");
            decoders.emplace(decoders.begin(), "ours", decoded_mse(cs, img));
            for (const auto& [tool, real] : decoders) {
                ASSERT_EQ(real.size(), img.size()) << tool;
                double est_sum = 0, real_sum = 0;
                for (size_t c = 0; c < img.size(); ++c) {
                    const double est = t.mse[c], off = (est - real[c]) / real[c];
                    est_sum += est;
                    real_sum += real[c];
                    worst = std::max(worst, std::fabs(off));
                    if (tool == "ours")
                        std::printf("  %s %.1f bpp, component %zu: estimate %.3f, decoded %.3f (%+.1f%%)\n",
                                    label(name, s).c_str(), bpp, c, est, real[c], 100 * off);
                    EXPECT_NEAR(est, real[c], 0.18 * real[c]) << label(name, s) << " " << bpp << " " << tool;
                }
                worst_sum = std::max(worst_sum, std::fabs(est_sum - real_sum) / real_sum);
                EXPECT_NEAR(est_sum, real_sum, 0.18 * real_sum) << label(name, s) << " " << bpp << " " << tool;
            }
        }
    std::printf("  largest difference of a component: %.1f%%, of the sum: %.1f%%\n", 100 * worst, 100 * worst_sum);
}

// PSNR targets: the decoded photograph meets or exceeds the target, whether
// our decoder or an external one decodes it, and never by much more than the
// step of one more pass; the estimate (the mean of the components' PSNRs) is
// that of the decoded tile.
TEST_F(RateOnPhotos, PsnrTargets) {
    double lowest = INFINITY, highest = -INFINITY;
    for (const auto& [name, s] : photo_codings())
        for (float db : {28.0f, 33.0f, 40.0f}) {
            const interop::Planes img = photo(name);
            PhotoTile t(ctx, img, s, {target(uint32_t(-1), OV_J2K_TARGET_PSNR, db)});
            ASSERT_EQ(t.code(), 0u);
            const Bytes cs = t.codestream();
            const std::vector<double> ours = decoded_mse(cs, img);
            ASSERT_EQ(ours.size(), img.size());
            const double real = psnr_of(ours);
            // The estimate's peaks: through the colour transform the range of each
            // channel of the photograph, else the one the tile was given.
            double mean = 0;
            for (size_t c = 0; c < ours.size(); ++c) {
                double peak = 255;
                if (s.mct) {
                    const auto [lo, hi] = std::minmax_element(img[c].v.begin(), img[c].v.end());
                    peak = double(*hi - *lo);
                }
                mean += 10 * std::log10(peak * peak / ours[c]) / double(ours.size());
            }
            std::printf("  %s %.0f dB: decoded %.2f dB, estimate %.2f dB\n", label(name, s).c_str(), db, real,
                        t.psnr[0]);
            lowest = std::min(lowest, real - db);
            highest = std::max(highest, real - db);
            EXPECT_GE(real, db) << label(name, s);
            EXPECT_LE(real, db + 1.0) << label(name, s);
            EXPECT_NEAR(t.psnr[0], mean, 0.01) << label(name, s);
            for (const auto& [tool, mse] : external_mse(cs, img, "psnr")) {
                ASSERT_EQ(mse.size(), img.size()) << tool;
                // Their irreversible synthesis rounds a sample differently now and then.
                EXPECT_GE(psnr_of(mse), db - (s.reversible ? 0.0 : 0.05)) << label(name, s) << " " << tool;
            }
        }
    std::printf("  decoded against the target: %+.2f to %+.2f dB\n", lowest, highest);
}

// Several PSNR layers, down both paths: each layer's decoded image meets its
// target.
TEST_F(RateOnPhotos, PsnrLayers) {
    for (const char* name : kPhotos)
        for (bool at_a_time : {false, true})
            for (bool reversible : {false, true}) {
                const interop::Planes img = photo(name);
                PhotoSetup s;
                s.layers = 3;
                s.reversible = reversible;
                s.mct = img.size() == 3;
                s.layer_at_a_time = at_a_time;
                const float dbs[] = {26.0f, 32.0f, 38.0f};
                PhotoTile t(ctx, img, s, {target(0, OV_J2K_TARGET_PSNR, dbs[0]), target(1, OV_J2K_TARGET_PSNR, dbs[1]),
                                          target(2, OV_J2K_TARGET_PSNR, dbs[2])});
                ASSERT_EQ(t.code(), 0u);
                const Bytes cs = t.codestream();
                for (uint32_t L = 0; L < 3; ++L) {
                    const double real = psnr_of(decoded_mse(cs, img, int(3 - L)));
                    std::printf("  %s%s layer %u, %.0f dB: decoded %.2f dB\n", label(name, s).c_str(),
                                at_a_time ? " layer at a time" : "", L, dbs[L], real);
                    EXPECT_GE(real, dbs[L]) << label(name, s) << " layer " << L;
                    for (const auto& [tool, mse] : external_mse(cs, img, "psnr_layers", L + 1))
                        EXPECT_GE(psnr_of(mse), dbs[L] - (reversible ? 0.0 : 0.05)) << tool << " layer " << L;
                }
            }
}

// A slope found for an earlier tile serves a PSNR layer only where the decoded
// tile meets the target with it: the photograph coded at 40 dB with the slope
// of 28 dB, and at 28 dB with the slope of 40 dB, meets both targets.
TEST_F(RateOnPhotos, PsnrTargetWithAnEarlierTilesSlope) {
    for (const char* name : kPhotos)
        for (bool reversible : {false, true}) {
            const interop::Planes img = photo(name);
            PhotoSetup s;
            s.reversible = reversible;
            float slope[2];
            const float dbs[2] = {28.0f, 40.0f};
            for (int i = 0; i < 2; ++i) {
                PhotoTile t(ctx, img, s, {target(uint32_t(-1), OV_J2K_TARGET_PSNR, dbs[i])});
                ASSERT_EQ(t.code(), 0u);
                slope[i] = t.slopes[0];
            }
            for (int i = 0; i < 2; ++i) {
                PhotoTile t(ctx, img, s, {target(uint32_t(-1), OV_J2K_TARGET_PSNR, dbs[i])});
                t.slopes[0] = slope[1 - i];
                ASSERT_EQ(t.code(), 0u);
                const double real = psnr_of(decoded_mse(t.codestream(), img));
                std::printf("  %s %.0f dB with the slope of %.0f dB: decoded %.2f dB\n", label(name, s).c_str(), dbs[i],
                            dbs[1 - i], real);
                EXPECT_GE(real, dbs[i]) << label(name, s);
            }
        }
}

// Several layers down both paths, orders and markers: every layer within its
// size, quality growing layer by layer, and the external decoders read the
// same samples as ours (exactly for the reversible path, within 1 otherwise).
TEST_F(RateOnPhotos, LayersOrdersAndExternalDecoders) {
    struct Case {
        const char* photo;
        PhotoSetup s;
    };
    std::vector<Case> cases;
    PhotoSetup a;
    a.layers = 3;
    cases.push_back({"camera_128x96.pgm", a});
    PhotoSetup b = a;
    b.layer_at_a_time = true;
    b.sop = b.eph = true;
    cases.push_back({"astronaut_96x80.ppm", b});
    PhotoSetup c = a;
    c.reversible = true;
    c.progression = OV_J2K_PROGRESSION_RPCL;
    c.layers = 4;
    c.threads = 3;
    cases.push_back({"astronaut_96x80.ppm", c});
    PhotoSetup d = a;
    d.progression = OV_J2K_PROGRESSION_CPRL;
    d.sop = true;
    cases.push_back({"astronaut_96x80.ppm", d});
    PhotoSetup e = c;
    e.layer_at_a_time = true;
    e.progression = OV_J2K_PROGRESSION_LRCP;
    cases.push_back({"camera_128x96.pgm", e});
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(n));
        const interop::Planes img = photo(k.photo);
        const double pixels = double(img[0].w) * img[0].h;
        std::vector<LayerTarget> list;
        std::vector<double> sizes;
        for (uint32_t L = 0; L < k.s.layers; ++L) {
            sizes.push_back(pixels * 0.15 * (1 << L) * img.size() / 8);
            list.push_back(target(L, OV_J2K_TARGET_SIZE, sizes.back()));
        }
        PhotoTile t(ctx, img, k.s, list);
        ASSERT_EQ(t.code(), 0u);
        const Bytes cs = t.codestream();
        double last_mse = INFINITY;
        for (uint32_t L = 0; L < k.s.layers; ++L) {
            EXPECT_LE(t.spent(L), sizes[L] * 1.0000001) << "layer " << L;
            const std::vector<double> mse = decoded_mse(cs, img, int(k.s.layers - L));
            ASSERT_EQ(mse.size(), img.size());
            double m = 0;
            for (double v : mse) m += v;
            EXPECT_LT(m, last_mse) << "layer " << L;
            last_mse = m;
        }
        const interop::Decoded ours = interop::decode(cs);
        ASSERT_TRUE(ours.ok());
        const std::string base = interop::work_dir() + "rate_photo_" + std::to_string(n++);
        write_file_bytes(base + ".j2k", cs);
        for (const char* tool : {"opj_decompress", "grk_decompress"}) {
            if (!interop::have_tool(tool)) continue;
            const std::string out = base + "_" + tool + (img.size() == 3 ? ".ppm" : ".pgm");
            const std::string threads = std::string(tool) == "grk_decompress" ? " -H 1" : "";
            ASSERT_TRUE(interop::run_quiet(std::string(tool) + " -i " + base + ".j2k -o " + out + threads)) << tool;
            interop::Planes theirs, mine;
            ASSERT_TRUE(interop::read_pnm(read_file_bytes(out), &theirs)) << tool;
            ASSERT_TRUE(interop::split_planes(ours, img, &mine));
            EXPECT_TRUE(interop::planes_near(theirs, mine, k.s.reversible ? 0 : 1)) << tool;
        }
    }
}

}  // namespace
