/*
 * Round-trip tests for the code-block decoder. A model encoder turns coefficients into coded
 * layers plus a snapshot of the magnitudes after each pass; a Rig wraps those layers as the
 * structures the decoder takes, decodes them into a matrix, and the tests compare that matrix with
 * the coefficients or with a snapshot. The usual order is load, then adjust fields of the rig to
 * set up the case, then prefill, then decode. Later tests call single passes and the sample writer
 * directly on hand-made arrays, compare two forms of the same code with each other, and decode
 * streams read from disk. Magnitudes inside the decoder carry one extra low bit as a mid-point, so
 * an exact m appears as 2m + 1.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "decoder/single_block_stream.h"
#include "decoder/t1_rig.h"
#include "test_util.h"

namespace {

using t1model::Band;
using t1model::Style;
using t1rig::Out;
using t1rig::Rig;

// Bit 16 has no field in Style and is dropped here: callers that test it set
// predictable_termination on the tile component themselves. For example 0x2A = 2 + 8 + 32 gives
// reset, causal and segsym.
Style style_from_bits(unsigned b) {
    Style s;
    s.bypass = b & 1;
    s.reset = b & 2;
    s.termall = b & 4;
    s.causal = b & 8;
    s.segsym = b & 32;
    return s;
}

std::string describe(uint32_t h, uint32_t w, Band band, unsigned style, uint64_t seed) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%ux%u band %d style 0x%02x seed %llu", h, w, int(band), style,
                  static_cast<unsigned long long>(seed));
    return buf;
}

// Random layer split: up to four layers, some of them empty.
std::vector<int> random_layers(t1model::Rng& r, int total) {
    // The entries add up to total, because the last layer takes whatever is left. With total 10
    // and n = 3, draws of 4 and 0 give {4, 0, 6}. Once nothing is left the remaining layers are 0
    // and no random number is drawn for them.
    std::vector<int> l;
    const int n = int(r.range(1, 4));
    int left = total;
    for (int i = 0; i < n - 1; ++i) {
        const int take = left > 0 ? int(r.range(0, left)) : 0;
        l.push_back(take);
        left -= take;
    }
    l.push_back(left);
    return l;
}

// Checks the decoded area against the model's state after `passes` passes (all when -1).
void expect_matches(const Rig& rig, const std::vector<int64_t>& coef, const t1model::Encoded& e, int passes,
                    const std::string& what) {
    // A failed ASSERT_EQ returns from this helper, not from the test that called it, so the caller
    // goes on with its next step.
    const uint32_t h = rig.cb.height, w = rig.cb.width;
    for (uint32_t i = 0; i < h; ++i)
        for (uint32_t j = 0; j < w; ++j) {
            const size_t k = size_t(i) * w + j;
            int64_t want;
            // With every pass decoded the coefficients must come back exactly, so the snapshots
            // are not needed.
            if (passes < 0 || passes >= e.total_passes) {
                want = coef[k];
            } else if (passes == 0) {
                want = 0;
            } else {
                // snapshots[n] is the state after pass n, counted from 0, so the state after
                // `passes` passes has index passes - 1. Snapshots hold unsigned magnitudes, which
                // is why the sign comes from the coefficient.
                want = t1rig::reversible_value(e.snapshots[size_t(passes - 1)][k], coef[k] < 0);
            }
            ASSERT_EQ(rig.ival(i, j), want) << what << " passes " << passes << " at " << i << "," << j;
        }
}

// ORing the magnitudes keeps the highest bit set in any of them, which gives the number of planes.
// The top plane has just a cleanup pass and each lower one has three, hence 3 * planes - 2: a
// largest magnitude of 5 needs 3 planes and 7 passes. An all-zero block has none.
int total_passes(const std::vector<int64_t>& coef) {
    uint64_t all = 0;
    for (int64_t c : coef) all |= uint64_t(c < 0 ? -c : c);
    int planes = 0;
    while (all >> planes) ++planes;
    return planes ? 3 * planes - 2 : 0;
}

using Tier1Decode = CodecFixture;

// Every style combination, several shapes and every band orientation: the full decode gives the
// coefficients back, and a decode of the first layers only gives the model's partial state.
TEST_F(Tier1Decode, RoundTripsEveryStyleShapeAndBand) {
    struct Shape {
        uint32_t h, w;
        bool all_bands_and_styles;
    };
    const Shape shapes[] = {{4, 4, true},  {5, 7, true},  {1, 37, true}, {37, 1, true},  {2, 9, true},
                            {3, 64, true}, {32, 32, true}, {64, 64, false}, {16, 64, false}, {64, 16, false}};
    CodeBlockWork work{};
    codeblock_work_init(ctx, &work, codeblock_sample_bytes(ctx, 64, 64), codeblock_state_bytes(ctx, 64, 64));
    // The seed advances once per case that runs and also picks the block, spacing and output kind,
    // so adding or reordering shapes changes the cases that follow. A failure message prints it,
    // together with shape, band and style.
    uint64_t seed = 1;
    for (const Shape& sh : shapes) {
        for (unsigned style = 0; style < 64; ++style) {
            for (int b = 0; b < 4; ++b) {
                // The large shapes run one band per style, band style % 4, to keep the number of
                // cases down: 64 cases per shape instead of 256.
                if (!sh.all_bands_and_styles && b != int(style % 4)) continue;
                const Band band = Band(b);
                ++seed;
                t1model::Rng r(seed);
                const int bits = int(r.range(1, 14));
                auto coef = t1model::random_block(int(sh.h), int(sh.w), bits, seed);
                // Now and then an all-zero block, which has no pass at all and takes the early
                // exit below.
                if (seed % 29 == 0) std::fill(coef.begin(), coef.end(), 0);
                const Style st = style_from_bits(style);
                const bool pterm = style & 16;
                const std::string what = describe(sh.h, sh.w, band, style, seed);
                // Matrix positions as in an interleaved subband for some of the cases.
                const uint32_t step = (seed % 3 == 0) ? 2 : 1, offset = step == 2 ? 1 : 0;
                Rig rig(ctx, sh.h, sh.w, band, (seed % 5 == 0) ? Out::kInt16 : Out::kInt32, step, offset);
                // Empty planes above the coded ones; they must not change the decoded values.
                const int zero = int(r.range(0, 3));
                // A layering for the full decode, with the pass count of each layer random.
                auto layers = random_layers(r, total_passes(coef));
                const auto e = rig.load(coef, st, zero, layers);
                // Bit 16 of the style, which Style cannot carry, goes straight to the tile
                // component.
                rig.tc.predictable_termination = pterm;
                // A pattern no decode is expected to leave behind, so samples that were not
                // written show up.
                rig.prefill(0x5A);
                ASSERT_EQ(rig.decode(&work), 0u) << what;
                if (e.total_passes == 0) {
                    // Nothing coded: no byte, nothing written.
                    EXPECT_EQ(rig.ival(0, 0), rig.out == Out::kInt16 ? 0x5A5A : 0x5A5A5A5A) << what;
                    continue;
                }
                expect_matches(rig, coef, e, -1, what);
                // Only the first m layers.
                const int m = int(r.range(1, int(layers.size())));
                // Passes and bytes are added up over the layers kept: the passes select the
                // snapshot, the bytes tell whether there is anything to decode.
                int passes = 0;
                uint64_t bytes = 0;
                for (int l = 0; l < m; ++l) {
                    passes += int(rig.block.layers[size_t(l)].passes);
                    bytes += rig.block.layers[size_t(l)].bytes;
                }
                rig.cp.layer_count = uint16_t(m);
                // The area still holds the full decode, which could hide samples the partial
                // decode fails to write.
                rig.prefill(0);
                ASSERT_EQ(rig.decode(&work), 0u) << what;
                // Layers may hold passes but no byte. The decoder then leaves the area as it was,
                // so there is no model state to compare with.
                if (bytes) expect_matches(rig, coef, e, passes, what + " (layers " + std::to_string(m) + ")");
            }
        }
    }
    codeblock_work_release(ctx, &work);
}

// State of the model before plane p: after the cleanup of plane p + 1 (nothing for the top).
std::vector<uint64_t> state_before_plane(const t1model::Encoded& e, int p) {
    // No pass precedes the top plane, so its state is all zeros. The size is taken from the first
    // snapshot, so the block must have at least one pass.
    if (p >= e.planes - 1) return std::vector<uint64_t>(e.snapshots[0].size(), 0);
    // Snapshot 0 is the cleanup of the top plane, and each lower plane adds three, the last of
    // them its cleanup. With 10 planes and p = 6 the index is 3 * (10 - 2 - 6) = 6: plane 8 has
    // snapshots 1 to 3, plane 7 has 4 to 6.
    return e.snapshots[size_t(3 * (e.planes - 2 - p))];
}

void expect_state(const Rig& rig, const std::vector<int64_t>& coef, const std::vector<uint64_t>& v,
                  const std::string& what) {
    for (uint32_t i = 0; i < rig.cb.height; ++i)
        for (uint32_t j = 0; j < rig.cb.width; ++j) {
            const size_t k = size_t(i) * rig.cb.width + j;
            ASSERT_EQ(rig.ival(i, j), t1rig::reversible_value(v[k], coef[k] < 0)) << what << " at " << i << "," << j;
        }
}

// Same comparison as expect_state, but it returns the answer instead of failing, so a test can try
// several states in turn.
bool matches_state(const Rig& rig, const std::vector<int64_t>& coef, const std::vector<uint64_t>& v) {
    for (uint32_t i = 0; i < rig.cb.height; ++i)
        for (uint32_t j = 0; j < rig.cb.width; ++j) {
            const size_t k = size_t(i) * rig.cb.width + j;
            if (rig.ival(i, j) != t1rig::reversible_value(v[k], coef[k] < 0)) return false;
        }
    return true;
}

bool area_is(const Rig& rig, int32_t value) {
    for (uint32_t i = 0; i < rig.cb.height; ++i)
        for (uint32_t j = 0; j < rig.cb.width; ++j)
            if (rig.ival(i, j) != value) return false;
    return true;
}

// Cases where nothing is decoded and the area keeps what the matrix held.
TEST_F(Tier1Decode, NothingIsWrittenWithoutPlanesLayersOrBytes) {
    const auto coef = t1model::random_block(8, 8, 6, 3);
    struct Case {
        const char* what;
        // Overrides the value load was given. Mb is known only after load, so 99 stands in until
        // then.
        int zero;           // zero bit-planes given to the code-block; 99: Mb + 1
        bool drop_bytes;    // every contribution keeps its passes but no byte
        uint16_t layers;    // layer count (0xFFFF: as packaged)
    };
    const Case cases[] = {
        {"not included (Z = -1)", -1, false, 0xFFFF},
        {"zero bit-planes above Mb", 99, false, 0xFFFF},
        {"passes without bytes", 0, true, 0xFFFF},
        {"no layer", 0, false, 0},
    };
    for (const Case& c : cases) {
        Rig rig(ctx, 8, 8, t1model::kLL);
        // A pass count beyond what the block has, here 100 against at most 16 for six planes, puts
        // everything that remains into the last layer. Other tests use 1000 in the same way.
        rig.load(coef, Style{}, 0, {3, 100});
        rig.cb.zero_bitplanes = c.zero == 99 ? int32_t(rig.cb.Mb) + 1 : c.zero;
        if (c.drop_bytes)
            for (auto& l : rig.block.layers) l.bytes = 0;
        if (c.layers != 0xFFFF) rig.cp.layer_count = c.layers;
        rig.prefill(0x11);
        EXPECT_EQ(rig.decode(), 0u) << c.what;
        EXPECT_TRUE(area_is(rig, 0x11111111)) << c.what;
        // The decode call rewrites the field: -1, not included, becomes Mb, which means that all
        // planes are zero.
        if (c.zero == -1) {
            EXPECT_EQ(rig.cb.zero_bitplanes, int32_t(rig.cb.Mb)) << c.what;
        }
    }
}

TEST_F(Tier1Decode, PassesBeyondTheLastPlaneAreIgnored) {
    const auto coef = t1model::random_block(16, 16, 9, 4);
    Rig rig(ctx, 16, 16, t1model::kHL);
    const auto e = rig.load(coef, Style{}, 0, {1000});
    // Only the pass count grows, not the bytes. The seven extra passes would fall below plane 0,
    // so the decoder has to stop at the last real pass and still return the exact coefficients.
    rig.block.layers[0].passes += 7;  // the header claimed more passes than planes allow
    ASSERT_EQ(rig.decode(), 0u);
    expect_matches(rig, coef, e, -1, "extra passes");
}

TEST_F(Tier1Decode, RawSegmentSplitOverTwoLayersDecodesAsInOne) {
    Style st;
    st.bypass = true;
    auto coef = t1model::random_block(32, 32, 8, 21);
    // Fixes the plane count whatever the random block holds, because the layer lists below add up
    // to exactly 22.
    coef[5] = 255;  // eight planes, 22 passes
    // With bypass, passes 0 to 9 are arithmetic coded; after that the first two passes of each
    // plane are raw and share one segment. Raw segments are therefore passes 10-11, 13-14 and so
    // on. A first layer of 11 passes ends between 10 and 11, one of 14 between 13 and 14, and {11,
    // 0, 11} puts an empty layer in the middle of a segment.
    for (const std::vector<int>& layers : {std::vector<int>{22}, {11, 11}, {11, 0, 11}, {14, 8}}) {
        Rig rig(ctx, 32, 32, t1model::kLH);
        const auto e = rig.load(coef, st, 1, layers);
        ASSERT_EQ(e.total_passes, 22);
        ASSERT_EQ(rig.decode(), 0u);
        expect_matches(rig, coef, e, -1, "bypass layers " + std::to_string(layers[0]));
    }
}

// A contribution cut at the end of a tile-part: strict mode fails, tolerant mode keeps the
// planes above the one where the data ran out and reports damaged data.
TEST_F(Tier1Decode, TruncatedContributionIsConcealedOrRefused) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        auto coef = t1model::random_block(32, 32, 11, seed);
        for (const bool tolerant : {false, true}) {
            Rig rig(ctx, 32, 32, t1model::kHH);
            const auto e = rig.load(coef, Style{}, 0, {1000});
            auto& l = rig.block.layers[0];
            // Keeps two fifths of the bytes but leaves the pass count alone, so the data runs out
            // while passes are still due.
            l.bytes = l.bytes * 2 / 5;
            l.truncated = 1;
            rig.cp.error_handling = tolerant ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT;
            const uint32_t status = rig.decode();
            if (!tolerant) {
                EXPECT_EQ(status, uint32_t(OV_J2K_ERR_SYNTAX));
                continue;
            }
            ASSERT_EQ(status, 0u);
            EXPECT_EQ(rig.cp.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
            bool found = false;
            // Where the data runs out depends on the seed, so the state before any plane is
            // accepted, from the lowest plane up to the all-zero state before the top one. A
            // result that stops in the middle of a plane matches none of them.
            for (int p = 0; p < e.planes && !found; ++p) found = matches_state(rig, coef, state_before_plane(e, p));
            EXPECT_TRUE(found) << "seed " << seed << ": output is not the state before any plane";
        }
    }
}

TEST_F(Tier1Decode, WrongSegmentationSymbolKeepsThePlanesAbove) {
    auto coef = t1model::random_block(24, 20, 10, 77);
    // Magnitude 1000 lies between 512 and 1023 and so fixes the block at ten planes, which makes
    // plane 6 one with planes above and below it.
    coef[0] = -1000;
    Style st;
    st.segsym = true;
    const int bad = 6;
    st.bad_segsym_plane = bad;
    for (const bool tolerant : {false, true}) {
        for (const Out out : {Out::kInt32, Out::kFloat}) {
            Rig rig(ctx, 24, 20, t1model::kLL, out);
            // The cleanup of plane 6 is pass 3 * (9 - 6) = 9 counted from 0, the tenth pass, so
            // the wrong symbol comes at the very end of the second layer (4 + 6).
            const auto e = rig.load(coef, st, 2, {4, 6, 100});
            rig.cp.error_handling = tolerant ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT;
            const uint32_t status = rig.decode();
            if (!tolerant) {
                EXPECT_EQ(status, uint32_t(OV_J2K_ERR_SYNTAX));
                continue;
            }
            ASSERT_EQ(status, 0u);
            // A wrong symbol is reported as lost data, a different status from the damaged data of
            // a truncated contribution.
            EXPECT_EQ(rig.cp.decoder_status, OV_J2K_DECODER_DATA_LOST);
            // The symbol is read after the cleanup, when the three passes of plane 6 have already
            // changed samples. All of that has to be undone, which leaves the state after plane 7.
            const auto want = state_before_plane(e, bad);
            if (out == Out::kInt32) {
                expect_state(rig, coef, want, "segmentation symbol");
                continue;
            }
            // Float: step 1, gain 1 gives v / 2; samples undone to 0 are +0 whatever their sign.
            for (uint32_t i = 0; i < 24; ++i)
                for (uint32_t j = 0; j < 20; ++j) {
                    const size_t k = size_t(i) * 20 + j;
                    const float f = rig.at<float>(i, j);
                    const float expect = float(want[k]) * 0.5f * (coef[k] < 0 ? -1.0f : 1.0f);
                    ASSERT_EQ(f, expect) << i << "," << j;
                    // A sample that first became significant in the undone plane had its sign
                    // decoded already. -0.0f == 0.0f holds, so the comparison above cannot see a
                    // leftover sign and the sign bit is tested on its own.
                    if (want[k] == 0) {
                        ASSERT_FALSE(std::signbit(f)) << i << "," << j;
                    }
                }
        }
    }
}

TEST_F(Tier1Decode, RegionOfInterestSamplesAreScaledDown) {
    // Shift 3: magnitude 8 decodes to v = 17, an ROI sample giving 1; magnitude 6 to v = 13,
    // a background sample giving 6.
    const std::vector<int64_t> coef = {8, -6, 0, 7};
    Rig rig(ctx, 1, 4, t1model::kLL);
    rig.load(coef, Style{}, 1, {100});
    rig.tc.roi_shift = 3;
    ASSERT_EQ(rig.decode(), 0u);
    EXPECT_EQ(rig.ival(0, 0), 1);
    EXPECT_EQ(rig.ival(0, 1), -6);
    EXPECT_EQ(rig.ival(0, 2), 0);
    EXPECT_EQ(rig.ival(0, 3), 7);
    // Shifts that no sample can reach (62 and beyond) leave every sample a background sample.
    for (uint8_t s : {62, 63, 100, 255}) {
        for (const Out out : {Out::kInt32, Out::kFloat, Out::kFixed}) {
            Rig big(ctx, 1, 4, t1model::kLL, out);
            big.load(coef, Style{}, 0, {100});
            big.tc.roi_shift = s;
            ASSERT_EQ(big.decode(), 0u) << int(s);
            if (out == Out::kInt32) {
                EXPECT_EQ(big.ival(0, 0), 8) << int(s);
                EXPECT_EQ(big.ival(0, 1), -6) << int(s);
            } else if (out == Out::kFloat) {
                EXPECT_EQ(big.at<float>(0, 0), 8.5f) << int(s);  // (2*8 + 1) * 1 / 2
            }
        }
    }
}

TEST_F(Tier1Decode, IrreversibleValuesAndTheBandTableAgree) {
    {
        Rig rig(ctx, 1, 2, t1model::kHH, Out::kFloat);
        // Magnitude 1 is held as 2 * 1 + 1 = 3, and the output is 3 * step / (2 * gain) = 3 * 1 /
        // (2 * 0.5) = 3.
        rig.load({1, -1}, Style{}, 0, {100});
        rig.list[1].step = 1.0f;
        rig.list[1].gain = 0.5f;
        ASSERT_EQ(rig.decode(), 0u);
        EXPECT_EQ(rig.at<float>(0, 0), 3.0f);
        EXPECT_EQ(rig.at<float>(0, 1), -3.0f);
    }
    for (uint8_t roi : {0, 2, 5}) {
        const auto coef = t1model::random_block(16, 16, 7, 40 + roi);
        Rig a(ctx, 16, 16, t1model::kHL, Out::kFloat), b(ctx, 16, 16, t1model::kHL, Out::kFloat);
        // Both rigs get the same block and settings. They differ only in how decode is called: a
        // with the table, b computing the values itself.
        for (Rig* r : {&a, &b}) {
            r->load(coef, Style{}, 1, {5, 100});
            r->cp.layer_count = 1;  // a partial decode, so mid-points are exercised too
            r->list[1].step = 0.37f;
            r->list[1].gain = 1.3f;
            r->tc.roi_shift = roi;
        }
        uint32_t bits = 0;
        float* table = build_dequantisation_table(ctx, &a.tc, &a.list[1], &bits);
        ASSERT_NE(table, nullptr);
        // One bit for each plane that can hold data, Mb less the zero planes, plus the mid-point
        // bit.
        EXPECT_EQ(bits, a.cb.Mb - a.cb.zero_bitplanes + 1);
        ASSERT_EQ(a.decode(nullptr, table, bits), 0u);
        ASSERT_EQ(b.decode(), 0u);
        for (uint32_t i = 0; i < 16; ++i)
            for (uint32_t j = 0; j < 16; ++j) {
                const float x = a.at<float>(i, j), y = b.at<float>(i, j);
                // Compared as bytes, so that even a different sign on a zero or a difference in
                // the last bit of rounding counts.
                ASSERT_EQ(std::memcmp(&x, &y, 4), 0) << int(roi) << " " << i << "," << j << " " << x << " " << y;
            }
        SafeFreeInternal(ctx, table);
    }
    // Bands needing more than nine planes get no table.
    Rig deep(ctx, 4, 4, t1model::kLL, Out::kFloat);
    auto deep_coef = t1model::random_block(4, 4, 12, 2);
    // 4000 needs twelve planes (2048 to 4095), beyond the limit whatever the random values are.
    deep_coef[0] = 4000;
    deep.load(deep_coef, Style{}, 0, {100});
    // Starts non-zero to show that the call clears it when it returns no table.
    uint32_t bits = 7;
    EXPECT_EQ(build_dequantisation_table(ctx, &deep.tc, &deep.list[1], &bits), nullptr);
    EXPECT_EQ(bits, 0u);
}

// Fixed point, N = 20: only the top 16 planes are decoded, and magnitudes are pre-shifted by 5.
TEST_F(Tier1Decode, FixedPointDecodesTheTopSixteenPlanes) {
    auto coef = t1model::random_block(8, 8, 20, 8);
    // Bit 19 is the highest one set in both values, so the block has 20 planes. The low bits,
    // 12345 and 999, put ones in planes that are left undecoded.
    coef[9] = (1 << 19) + 12345;
    coef[10] = -((1 << 19) + 999);
    Rig rig(ctx, 8, 8, t1model::kLL, Out::kFixed);
    const auto e = rig.load(coef, Style{}, 0, {1000});
    ASSERT_EQ(e.planes, 20);
    ASSERT_EQ(rig.decode(), 0u);
    // Last pass decoded: the cleanup of plane 4, pass 3 * (20 - 1 - 4).
    const auto& v = e.snapshots[45];
    for (uint32_t k = 0; k < 64; ++k) {
        // Step 1, gain 1: multiplier 0x4000 and shift 14 - 5.
        const uint64_t x = (v[k] >> 5) * 0x4000;
        // For a negative sample, adding 512 before the shift by 9 makes the magnitude one larger,
        // the same as ~(x >> 9): 32 gives -33. Zero is handled first, or an insignificant sample
        // with a negative coefficient would come out as -1. The comparison then keeps the low 16
        // bits.
        const int64_t want = v[k] == 0 ? 0 : coef[k] < 0 ? -int64_t((x + 512) >> 9) : int64_t(x >> 9);
        ASSERT_EQ(rig.at<int16_t>(k / 8, k % 8), int16_t(want)) << k;
    }
}

// More bit-planes than 64-bit magnitudes can hold: refused, or concealed as an empty block.
TEST_F(Tier1Decode, MoreThanSixtyTwoPlanesAreRefusedOrConcealed) {
    for (const bool tolerant : {false, true}) {
        for (const uint32_t mb : {63u, 70u, 292u}) {
            Rig rig(ctx, 4, 4, t1model::kLL);
            rig.load(t1model::random_block(4, 4, 5, 1), Style{}, 0, {100});
            // The data stays that of a five-plane block. Only the declared depth changes, and with
            // no zero planes Mb is the number of planes to decode.
            rig.cb.Mb = mb;
            rig.cp.error_handling = tolerant ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT;
            rig.prefill(0x22);
            const uint32_t status = rig.decode();
            if (!tolerant) {
                EXPECT_EQ(status, uint32_t(OV_J2K_ERR_SYNTAX)) << mb;
                continue;
            }
            EXPECT_EQ(status, 0u) << mb;
            EXPECT_EQ(rig.cp.decoder_status, OV_J2K_DECODER_DATA_DAMAGED) << mb;
            // Unlike a block with nothing to decode, which keeps the prefill, a concealed one is
            // written as zeros.
            EXPECT_TRUE(area_is(rig, 0)) << mb;
        }
    }
    // 62 planes still decode exactly.
    std::vector<int64_t> coef = {int64_t(1) << 61, -((int64_t(1) << 61) + 5), 3, 0};
    Rig rig(ctx, 1, 4, t1model::kLL, Out::kFloat);
    const auto e = rig.load(coef, Style{}, 0, {1000});
    ASSERT_EQ(e.planes, 62);
    ASSERT_EQ(rig.decode(), 0u);
    EXPECT_EQ(rig.at<float>(0, 0), std::ldexp(1.0f, 61));
}

// Blocks of up to 30 planes are decoded with 32-bit magnitudes, deeper ones with 64-bit: both
// sides of the boundary, every pass kind, full and cut decodes.
TEST_F(Tier1Decode, DecodesAlikeOnBothSidesOfTheNarrowMagnitudeLimit) {
    CodeBlockWork work{};
    codeblock_work_init(ctx, &work, codeblock_sample_bytes(ctx, 64, 64), codeblock_state_bytes(ctx, 64, 64));
    uint64_t seed = 900;
    // A 30-plane magnitude with its mid-point bit takes 31 bits, while 31 planes take 32.
    for (const int planes : {29, 30, 31}) {
        // No option, bypass alone, termination on each pass with vertically causal contexts (4 +
        // 8), and all options together.
        for (const unsigned style : {0u, 1u, 12u, 63u}) {
            ++seed;
            auto coef = t1model::random_block(13, 21, planes, seed);
            // Sets bit planes - 1, so the block has exactly the depth being tested.
            coef[0] = -((int64_t(1) << (planes - 1)) + 3);
            const Style st = style_from_bits(style);
            const std::string what = describe(13, 21, t1model::kHH, style, seed);
            Rig rig(ctx, 13, 21, t1model::kHH);
            t1model::Rng r(seed);
            auto layers = random_layers(r, total_passes(coef));
            const auto e = rig.load(coef, st, 0, layers);
            rig.tc.predictable_termination = style & 16;
            ASSERT_EQ(e.planes, planes) << what;
            ASSERT_EQ(rig.decode(&work), 0u) << what;
            expect_matches(rig, coef, e, -1, what);
            rig.cp.layer_count = 1;
            // Decodes the same block again with the same work arrays, so neither may keep anything
            // from the first run that changes the second.
            ASSERT_EQ(rig.decode(&work), 0u) << what;
            if (rig.block.layers[0].bytes)
                expect_matches(rig, coef, e, int(rig.block.layers[0].passes), what + " (first layer)");
        }
    }
    codeblock_work_release(ctx, &work);
}

// With termination on each pass, pass k reads record k + 1; the last pass of a full decode needs
// record 3 Mb - 2, one more than a 3 Mb - 2 entry array holds.
TEST_F(Tier1Decode, MissingPassRecordIsDamageNotAnOverread) {
    Style st;
    st.termall = true;
    const auto coef = t1model::random_block(16, 16, 9, 12);
    for (const bool tolerant : {false, true}) {
        Rig rig(ctx, 16, 16, t1model::kLL);
        auto e = rig.load(coef, st, 0, {1000}, -1);
        // Passes are numbered 0 to 3P - 3 for P planes, and pass k reads record k + 1, so the
        // highest index is 3P - 2 and the array needs 3P - 1 entries. For nine planes: 25 passes,
        // 26 records.
        ASSERT_EQ(rig.block.records.size(), size_t(3 * e.planes - 1));
        ASSERT_EQ(rig.decode(), 0u);
        expect_matches(rig, coef, e, -1, "full record array");
        // The short array of earlier versions.
        rig.block.records.resize(size_t(3 * e.planes - 2));
        // The code-block has to be attached again after the record array changes, or it would
        // still describe the old one.
        rig.block.attach(&rig.cb);
        rig.cp.error_handling = tolerant ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT;
        const uint32_t status = rig.decode();
        if (!tolerant) {
            EXPECT_EQ(status, uint32_t(OV_J2K_ERR_SYNTAX));
            continue;
        }
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(rig.cp.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
        // The pass without a record is the cleanup of plane 0. Its two earlier passes decoded
        // properly, but the plane is undone as a whole, so they do not survive.
        expect_state(rig, coef, state_before_plane(e, 0), "short record array");
    }
}

// Bypass contributions always carry segment records; bytes without any are damage too.
TEST_F(Tier1Decode, BypassDataWithoutRecordsIsDamage) {
    Style st;
    st.bypass = true;
    const auto coef = t1model::random_block(8, 8, 6, 31);
    for (const bool tolerant : {false, true}) {
        Rig rig(ctx, 8, 8, t1model::kHH);
        rig.load(coef, st, 0, {100});
        // The bytes and pass counts of the layers stay, so the block still looks as if it had
        // data.
        rig.block.records.clear();
        rig.block.attach(&rig.cb);
        rig.cp.error_handling = tolerant ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT;
        rig.prefill(0x33);
        const uint32_t status = rig.decode();
        if (!tolerant) {
            EXPECT_EQ(status, uint32_t(OV_J2K_ERR_SYNTAX));
            continue;
        }
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(rig.cp.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
        // No plane can be kept, not even the top ones, which are arithmetic coded under bypass
        // too. The result is an empty block written over the prefill.
        EXPECT_TRUE(area_is(rig, 0));
    }
}

TEST_F(Tier1Decode, JobWhoseWorkArraysAreTooSmallIsRefused) {
    Rig rig(ctx, 32, 32, t1model::kLL);
    rig.load(t1model::random_block(32, 32, 6, 5), Style{}, 0, {100});
    CodeBlockWork work{};
    // Only the sample array is too small, sized for half the rows; the state array fits. The size
    // check has to cover each array separately.
    codeblock_work_init(ctx, &work, codeblock_sample_bytes(ctx, 16, 32), codeblock_state_bytes(ctx, 32, 32));
    EXPECT_EQ(rig.decode(&work), uint32_t(OV_J2K_ERR_INTERNAL));
    codeblock_work_release(ctx, &work);
    // An area outside the component's matrix is refused too.
    rig.list[1].row_offset = 1;
    EXPECT_EQ(rig.decode(), uint32_t(OV_J2K_ERR_INTERNAL));
}

// ---- Pass-level cases ----

struct PassArrays {
    // Hand-made versions of the two arrays the passes work on. The states have a border of one
    // column on each side and one stripe above and below, so a pass can reach the neighbours of an
    // edge column without leaving the array.
    uint32_t h, w;
    std::vector<uint64_t> samples;  // by stripe column, the last stripe padded to four rows
    std::vector<StripeColumnState> states;
    PassArrays(uint32_t hh, uint32_t ww)
        : h(hh), w(ww), samples((hh + 3) / 4 * 4 * size_t(ww)), states(((hh + 3) / 4 + 2) * size_t(ww + 2)) {
        init_stripe_states(states.data(), h, w);
    }
    // The four samples of a stripe column lie next to each other, then comes the next column. With
    // w = 16, row 5 and column 2 are in stripe 1 at index 4 * (1 * 16 + 2) + 1 = 73.
    uint64_t& sample(uint32_t i, uint32_t j) { return samples[4 * (size_t(i / 4) * w + j) + i % 4]; }
    // Skips the border stripe and the border column, so at(0, 0) is element w + 3. The passes take
    // this address as their origin.
    StripeColumnState* at(uint32_t stripe, uint32_t col) { return &states[(stripe + 1) * size_t(w + 2) + col + 1]; }
    StripeColumnState* origin() { return at(0, 0); }
};

TEST(Tier1Passes, RawReaderSkipsTheStuffedBitOnlyBeforeASmallByte) {
    struct Case {
        uint8_t bytes[3];
        const char* bits;  // the 16 refinement bits expected
    };
    const Case cases[] = {
        {{0xFF, 0x7F, 0x00}, "1111111111111110"},  // stuffed top bit of 0x7F skipped
        {{0xFF, 0x80, 0x00}, "1111111110000000"},  // 0x80 after 0xFF: nothing skipped
        {{0xA5, 0xFF, 0x3C}, "1010010111111111"},
    };
    for (const Case& c : cases) {
        // The reader must give the same bits whether or not the pass has a segment of its own.
        for (const uint8_t own_segment : {0, 1}) {
            PassArrays a(1, 16);
            for (uint32_t j = 0; j < 16; ++j) {
                a.at(0, j)->pass_flags |= 0x10;  // significant before plane 0
                // The mid-point bit left by plane 1. Refining in plane 0 keeps it for a 1 bit and
                // clears it for a 0 bit, then sets the new mid-point: 2 becomes 3 or 1.
                a.sample(0, j) = 2;
            }
            CodeBlock cb{};
            cb.height = 1;
            cb.width = 16;
            TileComponent tc{};
            tc.termall = own_segment;
            uint8_t seg[3];
            std::memcpy(seg, c.bytes, 3);
            MQDecoder mq{};
            mq.start = seg;
            mq.length = 3;
            // No bits are held yet, so the first read has to fetch a byte.
            mq.CT = 0;
            magnitude_refinement_decode_raw(nullptr, &cb, 0, a.samples.data(), a.origin(), &mq, &tc);
            for (uint32_t j = 0; j < 16; ++j)
                EXPECT_EQ(a.sample(0, j), c.bits[j] == '1' ? 3u : 1u) << c.bits << " " << j;
        }
    }
}

TEST(Tier1Passes, ShortRawSegmentMakesEveryVisitedSampleSignificantAndNegative) {
    PassArrays a(1, 8);
    // Column 0 significant (positive); column 1 knows its western neighbour.
    a.at(0, 0)->neighbourhood |= 0x10;
    a.at(0, 1)->neighbourhood |= 0x8;
    a.sample(0, 0) = 6;
    CodeBlock cb{};
    cb.height = 1;
    cb.width = 8;
    TileComponent tc{};
    uint8_t none[1] = {0};
    MQDecoder mq{};
    mq.start = none;
    mq.length = 0;
    // Past the end of the data the reader supplies ones, so each sample visited reads as
    // significant and then as negative. Column 1 is visited because of its neighbour; becoming
    // significant, it makes column 2 eligible, and so on to column 7.
    significance_propagation_decode_raw(nullptr, &cb, 2, a.samples.data(), a.origin(), &mq, &tc);
    EXPECT_EQ(a.sample(0, 0), 6u);
    for (uint32_t j = 1; j < 8; ++j) {
        // Significance in plane 2 sets the bit for magnitude 4, held doubled as 8, and the
        // mid-point 4 below it: 8 + 4 = 12. Column 0 was already significant, so this pass leaves
        // its 6 alone.
        EXPECT_EQ(a.sample(0, j), 12u) << j;
        EXPECT_TRUE(a.at(0, j)->neighbourhood & sign[0]) << j;
    }
    EXPECT_EQ(mq.length, 0);
}

TEST(Tier1Passes, SegmentationSymbolMustRead1010) {
    struct Case {
        int sym[4];
        int result;
    };
    const Case cases[] = {{{1, 0, 1, 0}, 0}, {{1, 0, 1, 1}, 2}, {{0, 0, 1, 0}, 2}};
    for (const Case& c : cases) {
        // An empty 4x4 cleanup: four run-length zeros, then the symbol.
        t1model::MqEncoder enc;
        enc.initenc();
        // A full column with no significant sample or neighbour takes a single run-length zero, so
        // four symbols cover the 16 samples.
        for (int col = 0; col < 4; ++col) enc.encode(0, t1model::kRunLength);
        for (int b : c.sym) enc.encode(b, t1model::kUniform);
        auto seg = enc.flush();
        const size_t n = seg.size();
        // Leaves two bytes behind the segment; the length given to the decoder is still n.
        seg.resize(n + 2);
        PassArrays a(4, 4);
        CodeBlock cb{};
        cb.height = cb.width = 4;
        TileComponent tc{};
        tc.segmentation_symbols = 1;
        MQDecoder mq{};
        reset_decoder_context_probabilities(nullptr, &mq);
        initializeArithDecoder(nullptr, &mq, seg.data(), int32_t(n));
        EXPECT_EQ(cleanup_decode(nullptr, &cb, 0, a.samples.data(), a.origin(), &mq, LL_context_table.data(), &tc),
                  c.result);
        for (uint64_t v : a.samples) EXPECT_EQ(v, 0u);
    }
}

// The SSE2 output kernels and the scalar form write the same bits: every output kind, shapes
// with partial stripes and column tails, spaced columns, magnitudes up to 31 bits (the 16-bit
// kind keeps the low bits), zeros that keep their sign bit.
TEST_F(Tier1Decode, VectorisedOutputMatchesTheScalarForm) {
    struct Shape {
        uint32_t h, w, step;
    };
    const Shape shapes[] = {{1, 1, 1}, {3, 5, 1}, {4, 4, 1}, {7, 9, 2}, {16, 16, 1}, {13, 64, 1}, {6, 11, 2}};
    for (Out o : {Out::kInt32, Out::kInt16, Out::kFloat}) {
        for (const Shape& sh : shapes) {
            t1model::Rng r(sh.h * 131 + sh.w + uint64_t(o));
            const uint32_t stripes = (sh.h + 3) / 4;
            std::vector<uint32_t> samples(size_t(stripes) * 4 * sh.w);
            // About a quarter are zero. The rest are shifted right by 1 to 31, which spreads them
            // over all sizes and keeps the top bit clear, so they can be converted to int32_t
            // without turning negative.
            for (auto& v : samples) v = (r.next() % 4 == 0) ? 0 : uint32_t(r.next()) >> (r.next() % 31 + 1);
            std::vector<StripeColumnState> states((stripes + 2) * (sh.w + 2));
            // Random state words set sign bits at random, also on samples that are zero.
            for (auto& st : states) st = {uint32_t(r.next()), uint32_t(r.next())};
            Rig a(ctx, sh.h, sh.w, t1model::kHL, o, sh.step, 1), b(ctx, sh.h, sh.w, t1model::kHL, o, sh.step, 1);
            for (Rig* rig : {&a, &b}) {
                rig->prefill(0xA5);
                rig->list[1].step = 0.37f;
                rig->list[1].gain = 1.3f;
            }
            const uint32_t planes = 30;
            auto write = [&](Rig& rig, bool vectorised) {
                CodeBlockDecodeJob job{};
                job.context = ctx;
                job.params = &rig.cp;
                job.component = &rig.tc;
                job.band = &rig.list[1];
                job.codeblock = &rig.cb;
                codeblock_write_samples(&job, planes, samples.data(), states.data() + sh.w + 3, vectorised);
            };
            write(a, false);
            write(b, true);
            const size_t elem = o == Out::kInt16 ? 2 : 4;
            // Whole matrix rows are compared, including the columns between spaced samples and the
            // margin, so a kernel that writes outside its own positions is caught against the
            // common prefill.
            for (uint32_t i = 0; i < a.rows; ++i)
                ASSERT_EQ(std::memcmp(a.tc.samples[i], b.tc.samples[i], a.cols * elem), 0)
                    << int(o) << " " << sh.h << "x" << sh.w << " row " << i;
            // The scalar form itself: the first sample as the reversible rule or the step gives it.
            const uint32_t neg = (states[sh.w + 3].neighbourhood >> 19) & 1 & (samples[0] != 0);
            if (o == Out::kFloat) {
                // The factor is step / (2 * gain) = 0.37 / (2 * 1.3), the 2 taking out the
                // mid-point bit.
                const float f = float(int32_t(samples[0])) * (0.37f / 2.6f);
                EXPECT_EQ(a.at<float>(0, 0), neg ? -f : f);
            } else {
                const int64_t m = t1rig::reversible_value(samples[0], neg);
                EXPECT_EQ(a.ival(0, 0), o == Out::kInt16 ? int64_t(int16_t(m)) : int64_t(int32_t(m)));
            }
        }
    }
}

// The passes built for processors with lzcnt and bmi2 and the baseline ones decode alike: every style,
// each band in turn, shapes with partial stripes, all layers or only the first ones, and a
// segment cut short (tolerant mode, so the damage handling runs as well).
TEST_F(Tier1Decode, BothInstructionFormsDecodeAlike) {
    struct Shape {
        uint32_t h, w;
    };
    const Shape shapes[] = {{5, 7}, {1, 37}, {32, 32}, {64, 64}};
    uint64_t seed = 500;
    for (const Shape& sh : shapes) {
        for (unsigned style = 0; style < 64; ++style) {
            ++seed;
            t1model::Rng r(seed);
            const auto coef = t1model::random_block(int(sh.h), int(sh.w), int(r.range(1, 14)), seed);
            const Band band = Band(style % 4);
            const std::string what = describe(sh.h, sh.w, band, style, seed);
            Rig rigs[2] = {Rig(ctx, sh.h, sh.w, band), Rig(ctx, sh.h, sh.w, band)};
            auto layers = random_layers(r, total_passes(coef));
            // Drawn once, outside the loop, so both rigs lose the same number of bytes; 0 leaves
            // the data whole.
            const uint32_t cut = uint32_t(r.range(0, 3));
            for (int f = 0; f < 2; ++f) {
                rigs[f].load(coef, style_from_bits(style), 0, layers);
                rigs[f].baseline_forms = uint8_t(f);
                rigs[f].cp.error_handling = OV_J2K_ERRORS_TOLERANT;
                // Every third style leaves out the last layer, but at least one stays, since the
                // line below indexes layer_count - 1.
                rigs[f].cp.layer_count = uint16_t(std::max<size_t>(1, layers.size() - (style % 3 == 0 ? 1 : 0)));
                // Some cases lose the end of their last layer.
                LayerContribution& last = rigs[f].block.layers[rigs[f].cp.layer_count - 1u];
                if (cut && last.bytes > cut) {
                    last.bytes -= cut;
                    last.truncated = 1;
                }
                // The same prefill in both, so an area that is not written still compares equal.
                rigs[f].prefill(0x3C);
            }
            const uint32_t s0 = rigs[0].decode(), s1 = rigs[1].decode();
            // The two forms are held to each other and not to the model, because a cut segment has
            // no single expected result here.
            ASSERT_EQ(s0, s1) << what;
            EXPECT_EQ(rigs[0].cp.decoder_status, rigs[1].cp.decoder_status) << what;
            for (uint32_t i = 0; i < sh.h; ++i)
                for (uint32_t j = 0; j < sh.w; ++j) ASSERT_EQ(rigs[0].ival(i, j), rigs[1].ival(i, j)) << what;
        }
    }
}

// ---- Real code-blocks from an external encoder ----

TEST_F(Tier1Decode, DecodesCodeBlocksOfAnExternalEncoder) {
    using namespace single_block;
    struct Fixture {
        const char* stream;
        const char* image;
        bool lossless;
        uint8_t style;
    };
    const Fixture fixtures[] = {
        {"cb_plain_16x16.j2k", "src_16x16.pgm", true, 0x00},
        {"cb_allstyles_3layers.j2k", "src_32x32.pgm", true, 0x3F},
        {"cb_allstyles_3layers_b.j2k", "src_32x32.pgm", true, 0x3F},
        {"cb_bypass_3layers.j2k", "src_32x32.pgm", true, 0x01},
        {"cb_causal_segsym_3layers.j2k", "src_32x32.pgm", true, 0x2A},
        {"cb_lossy97.j2k", "cb_lossy97_ref.pgm", false, 0x00},
    };
    const std::string dir = std::string(OVJ2K_TEST_DATA) + "/tier1/";
    for (const Fixture& f : fixtures) {
        SingleBlockStream s;
        ASSERT_TRUE(parse_single_block(dir + f.stream, &s)) << f.stream;
        EXPECT_EQ(s.style, f.style) << f.stream;
        uint32_t iw = 0, ih = 0;
        const auto px = read_pgm(dir + f.image, &iw, &ih);
        ASSERT_EQ(iw, s.w) << f.stream;
        ASSERT_EQ(ih, s.h) << f.stream;
        // Once with no work arrays passed in and once with arrays sized for 64x64, larger than
        // these blocks, so leftover room must not matter.
        for (const bool threads_like_reuse : {false, true}) {
            Rig rig(ctx, s.h, s.w, t1model::kLL, f.lossless ? Out::kInt32 : Out::kFloat);
            rig.tc.bypass = s.style & 1;
            rig.tc.reset = (s.style >> 1) & 1;
            rig.tc.termall = (s.style >> 2) & 1;
            rig.tc.vertically_causal = (s.style >> 3) & 1;
            rig.tc.predictable_termination = (s.style >> 4) & 1;
            rig.tc.segmentation_symbols = (s.style >> 5) & 1;
            rig.cb.Mb = s.guard + s.exponent - 1;
            rig.cb.zero_bitplanes = int32_t(s.zero_bitplanes);
            rig.block.layers = s.contrib;
            // One entry more than the 3 Mb - 2 passes, because records are indexed from 1 by pass.
            rig.block.records.assign(3 * rig.cb.Mb - 1, PassRecord{});
            for (size_t r = 0; r < s.records.size(); ++r) {
                PassRecord& pr = rig.block.records.at(size_t(s.records[r].first));
                pr.bytes = s.records[r].second;
                // With termination on each pass a segment is always one pass, and the count is
                // left at 0.
                pr.segment_passes = rig.tc.termall ? 0 : s.record_passes[r];
            }
            // Without bypass or termination the passes share one segment, so no record is needed.
            // This has to come before attach, which hands the array to the code-block.
            if (!rig.tc.termall && !rig.tc.bypass) rig.block.records.clear();
            rig.block.attach(&rig.cb);
            rig.cp.layer_count = s.layers;
            // Step of the band: 2^(8 - exponent) (1 + mantissa / 2^11); gain 1.
            rig.list[1].step = std::ldexp(1.0f + float(s.mantissa) / 2048.0f, 8 - int(s.exponent));
            CodeBlockWork work{};
            if (threads_like_reuse)
                codeblock_work_init(ctx, &work, codeblock_sample_bytes(ctx, 64, 64), codeblock_state_bytes(ctx, 64, 64));
            ASSERT_EQ(rig.decode(threads_like_reuse ? &work : nullptr), 0u) << f.stream;
            if (threads_like_reuse) codeblock_work_release(ctx, &work);
            for (uint32_t y = 0; y < s.h; ++y)
                for (uint32_t x = 0; x < s.w; ++x) {
                    const int src = px[size_t(y) * s.w + x];
                    if (f.lossless) {
                        // The pixels are unsigned 8-bit values, and the coded samples are those
                        // values moved down by 128.
                        ASSERT_EQ(rig.ival(y, x), src - 128) << f.stream << " at " << y << "," << x;
                    } else {
                        const int mine = std::clamp(int(std::lround(rig.at<float>(y, x) + 128.0f)), 0, 255);
                        // The reference is a decoded image already rounded to whole pixels, so
                        // floating-point results may differ from it by one level.
                        ASSERT_LE(std::abs(mine - src), 1) << f.stream << " at " << y << "," << x;
                    }
                }
        }
    }
}

}  // namespace
