// Encoder tile loading: working formats, forward colour transforms, tiles at the edges,
// subsampled components, region inputs, mapped raw files and the region-of-interest mask.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "matrix.h"
#include "my_utils.h"
#include "test_util.h"
#include "tile_input.h"

namespace {

class Loader : public CodecFixture {
protected:
    CodingParams cp{};
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::vector<const uint8_t*>> rows;
    std::vector<ChannelRows> list;
    uint8_t transform = 0;

    void TearDown() override {
        EXPECT_EQ(status_of([&] { params_destroy(ctx, &cp); }), 0u);
        CodecFixture::TearDown();
    }

    // An image of `w` x `h` with channels of the given depth bytes and subsampling; each
    // channel's plane on its own grid, filled by `value(c, x, y)`.
    void image(uint32_t w, uint32_t h, std::vector<uint8_t> depths, std::function<int32_t(uint32_t, uint32_t, uint32_t)> value,
               uint8_t wavelet = OV_J2K_WAVELET_5_3, std::vector<std::pair<uint32_t, uint32_t>> sub = {}) {
        ImageRecord* D = &h_()->decoded;
        const uint32_t n = uint32_t(depths.size());
        ensure_channel_array(ctx, D, n);
        D->channels = n;
        D->rows = h;
        D->cols = w;
        h_()->output.wavelet = wavelet;
        data.assign(n, {});
        rows.assign(n, {});
        list.clear();
        for (uint32_t c = 0; c < n; ++c) {
            ImageChannel& ch = D->channel_info[c];
            ch.precision = depths[c];
            ch.x_subsampling = c < sub.size() ? sub[c].first : 1;
            ch.y_subsampling = c < sub.size() ? sub[c].second : 1;
            const uint32_t pw = uint32_t(ceil_div(w, ch.x_subsampling)), ph = uint32_t(ceil_div(h, ch.y_subsampling));
            const uint32_t b = (depths[c] & 0x7F) > 8 ? 2 : 1;
            data[c].assign(size_t(pw) * ph * b, 0);
            for (uint32_t y = 0; y < ph; ++y)
                for (uint32_t x = 0; x < pw; ++x) {
                    const int32_t v = value(c, x, y);
                    if (b == 1)
                        data[c][size_t(y) * pw + x] = uint8_t(v);
                    else {
                        const uint16_t s = uint16_t(v);
                        std::memcpy(&data[c][2 * (size_t(y) * pw + x)], &s, 2);
                    }
                }
            for (uint32_t y = 0; y < ph; ++y) rows[c].push_back(data[c].data() + size_t(y) * pw * b);
        }
        for (auto& r : rows) list.push_back(r.data());
    }
    CodecHandle* h_() { return h; }
    void init(int32_t tile) {
        ImageRecord* D = &h->decoded;
        params_init(ctx, &cp, tile, uint32_t(D->channels), D->rows, D->cols, nullptr, D, &h->output, transform, 0, 0,
                    1.0f);
    }
    uint32_t load(uint32_t tile, const RoiMaskView* mask = nullptr, const RegionBuffer* regions = nullptr, int* result = nullptr) {
        return status_of([&] {
            init(int32_t(tile));
            int r = load_image_tile(ctx, &cp, tile, list.data(), regions, mask);
            if (result) *result = r;
        });
    }
    // A reversible sample, in the storage its component took.
    int32_t i32(uint32_t c, uint64_t y, uint64_t x) {
        TileComponent* tc = &cp.components[c];
        return tc->storage16 ? samples_i16(tc)[y][x] : samples_i32(tc)[y][x];
    }
    float f32(uint32_t c, uint64_t y, uint64_t x) { return samples_f32(&cp.components[c])[y][x]; }
};

TEST_F(Loader, FloatColourTransformOfWhite) {
    transform = 1;
    image(4, 3, {8, 8, 8}, [](uint32_t, uint32_t, uint32_t) { return 255; }, OV_J2K_WAVELET_9_7);
    ASSERT_EQ(load(0), 0u);
    EXPECT_EQ(cp.component_transform, 1);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 4; ++x) {
            EXPECT_FLOAT_EQ(f32(0, y, x), 127.0f);
            EXPECT_NEAR(f32(1, y, x), 0.0f, 0.002f);
            EXPECT_NEAR(f32(2, y, x), 0.0f, 0.002f);
        }
}

TEST_F(Loader, ReversibleColourTransformOfRed) {
    transform = 1;
    image(5, 2, {8, 8, 8}, [](uint32_t c, uint32_t, uint32_t) { return c == 0 ? 255 : 0; });
    ASSERT_EQ(load(0), 0u);
    EXPECT_EQ(i32(0, 1, 4), -65);
    EXPECT_EQ(i32(1, 1, 4), 0);
    EXPECT_EQ(i32(2, 1, 4), 255);
}

TEST_F(Loader, FusedAndSeparateTransformsAgree) {
    // 8-bit samples take the fused path, 9-bit ones load first and transform in place;
    // both must give the same values for the same colours (shifted by the extra bit).
    for (uint8_t wavelet : {uint8_t(OV_J2K_WAVELET_5_3), uint8_t(OV_J2K_WAVELET_9_7)}) {
        SCOPED_TRACE(int(wavelet));
        transform = 1;
        auto colour = [](uint32_t c, uint32_t x, uint32_t y) { return int32_t((x * 37 + y * 11 + c * 89) % 256); };
        image(9, 7, {8, 8, 8}, colour, wavelet);
        ASSERT_EQ(load(0), 0u);
        std::vector<float> fused;
        for (uint32_t c = 0; c < 3; ++c)
            for (uint64_t y = 0; y < 7; ++y)
                for (uint64_t x = 0; x < 9; ++x) fused.push_back(wavelet == OV_J2K_WAVELET_5_3 ? float(i32(c, y, x)) : f32(c, y, x));
        image(9, 7, {9, 9, 9}, [&](uint32_t c, uint32_t x, uint32_t y) { return 2 * colour(c, x, y); }, wavelet);
        ASSERT_EQ(load(0), 0u);
        size_t i = 0;
        for (uint32_t c = 0; c < 3; ++c)
            for (uint64_t y = 0; y < 7; ++y)
                for (uint64_t x = 0; x < 9; ++x, ++i) {
                    const float sep = wavelet == OV_J2K_WAVELET_5_3 ? float(i32(c, y, x)) : f32(c, y, x);
                    if (wavelet == OV_J2K_WAVELET_5_3 && c == 0)
                        EXPECT_NEAR(sep, 2 * fused[i], 1.0f);  // the floor of a doubled sum
                    else
                        EXPECT_NEAR(sep, 2 * fused[i], 0.01f);
                }
    }
}

TEST_F(Loader, SubsampledThirdChannelSwitchesTheTransformOff) {
    transform = 1;
    image(6, 6, {8, 8, 8}, [](uint32_t c, uint32_t x, uint32_t) { return int32_t(c * 10 + x); }, OV_J2K_WAVELET_5_3,
          {{1, 1}, {1, 1}, {2, 1}});
    ASSERT_EQ(load(0), 0u);
    EXPECT_EQ(cp.component_transform, 0);
    EXPECT_EQ(cp.components[2].width, 3u);
    EXPECT_EQ(i32(0, 0, 5), 5 - 128);
    EXPECT_EQ(i32(2, 0, 2), 22 - 128);
}

TEST_F(Loader, EdgeTilesAreClipped) {
    image(10, 7, {8}, [](uint32_t, uint32_t x, uint32_t y) { return int32_t(x + 16 * y); });
    h->output.tile_width = 4;
    h->output.tile_height = 4;
    ASSERT_EQ(load(5), 0u);  // tile (2, 1): columns 8..9, rows 4..6
    EXPECT_EQ(cp.tile_x0, 8u);
    EXPECT_EQ(cp.tile_y0, 4u);
    EXPECT_EQ(cp.tile_width, 2u);
    EXPECT_EQ(cp.tile_height, 3u);
    EXPECT_EQ(cp.components[0].width, 2u);
    EXPECT_EQ(cp.components[0].height, 3u);
    EXPECT_EQ(i32(0, 2, 1), int32_t(9 + 16 * 6) - 128);
}

TEST_F(Loader, SubsampledComponentWithUnalignedTileOriginStaysInItsPlane) {
    // A 2 x 2 subsampled plane of 3 x 3 samples; tile (1, 1) starts at (3, 3): its part of
    // the component is the one sample (2, 2), not the rows and columns after it.
    image(6, 6, {8, 8}, [](uint32_t c, uint32_t x, uint32_t y) { return int32_t(c * 100 + x + 10 * y); },
          OV_J2K_WAVELET_5_3, {{1, 1}, {2, 2}});
    h->output.tile_width = h->output.tile_height = 3;
    ASSERT_EQ(load(3), 0u);
    EXPECT_EQ(cp.components[1].width, 1u);
    EXPECT_EQ(cp.components[1].height, 1u);
    EXPECT_EQ(i32(1, 0, 0), 100 + 2 + 20 - 128);
    // With an odd image offset the first tile's part starts at component sample 1.
    h->output.tile_width = h->output.tile_height = 0;
    h->output.image_offset_x = h->output.image_offset_y = 1;
    ASSERT_EQ(load(0), 0u);
    EXPECT_EQ(cp.components[1].width, 2u);
    EXPECT_EQ(i32(1, 0, 0), 100 + 1 + 10 - 128);
}

TEST_F(Loader, SamplesAreCutToTheirPrecision) {
    // 12-bit samples in two-byte planes may carry bits above their precision; they must not
    // reach the coder. Signed 10-bit samples are sign-extended from bit 9.
    image(3, 1, {12, 0x80 | 10}, [](uint32_t c, uint32_t x, uint32_t) {
        if (c == 0) return int32_t(0xF000 | (x * 1000));
        return int32_t(x == 0 ? 0x3FF : x == 1 ? 0xFE00 : 0x01FF);  // -1, -512, 511
    });
    ASSERT_EQ(load(0), 0u);
    EXPECT_EQ(i32(0, 0, 2), 2000 - 2048);
    EXPECT_EQ(i32(1, 0, 0), -1);
    EXPECT_EQ(i32(1, 0, 1), -512);
    EXPECT_EQ(i32(1, 0, 2), 511);
}

TEST_F(Loader, FixedPointAndGenericConverters) {
    image(2, 1, {8, 0x80 | 8, 12}, [](uint32_t c, uint32_t x, uint32_t) {
        return c == 0 ? int32_t(200 + x) : c == 1 ? int32_t(uint8_t(int8_t(-3))) : 4095;
    });
    void** m = nullptr;
    EXPECT_EQ(status_of([&] { m = IntToFixed16Matrix(ctx, 1, 2, 0, 0, list[0], 8, 8); }), 0u);
    EXPECT_EQ(reinterpret_cast<int16_t**>(m)[0][1], int16_t((201 - 128) << 5));
    Free2D(ctx, m);
    m = IntToFixed16Matrix(ctx, 1, 2, 0, 0, list[2], 12, 12);
    EXPECT_EQ(reinterpret_cast<int16_t**>(m)[0][0], int16_t(2047 << 1));
    Free2D(ctx, m);
    m = IntToFloatMatrix(ctx, 1, 2, 0, 0, list[1], 0x80 | 8, 0x80 | 8);
    EXPECT_EQ(reinterpret_cast<float**>(m)[0][0], -3.0f);
    Free2D(ctx, m);
    EXPECT_EQ(LoadIntMatrix_16bit(ctx, 1, 2, 0, 0, list[1], 0x80 | 8, 0x80 | 8), nullptr);
    EXPECT_EQ(LoadIntMatrix(ctx, 1, 2, 0, 0, list[1], 0, 0), nullptr);
    m = LoadIntMatrix_16bit(ctx, 1, 2, 0, 0, list[0], 8, 8);
    EXPECT_EQ(reinterpret_cast<int16_t**>(m)[0][1], 201 - 128);
    Free2D(ctx, m);
}

TEST_F(Loader, MaskOfEachTileComesFromItsPlace) {
    image(8, 8, {8}, [](uint32_t, uint32_t, uint32_t) { return 0; });
    std::vector<uint8_t> bits(64);
    std::vector<const uint8_t*> mrows;
    for (uint32_t i = 0; i < 64; ++i) bits[i] = (i % 8 >= 5 && i / 8 >= 6) ? 9 : 0;
    for (uint32_t y = 0; y < 8; ++y) mrows.push_back(bits.data() + 8 * y);
    RoiMaskView mask{mrows.data(), 8, 8};
    h->output.tile_width = h->output.tile_height = 4;
    ASSERT_EQ(load(3, &mask), 0u);
    ASSERT_NE(cp.roi_mask, nullptr);
    EXPECT_EQ(cp.roi_mask[2][1], 1);
    EXPECT_EQ(cp.roi_mask[1][1], 0);
    EXPECT_EQ(cp.roi_mask[3][0], 0);
    ASSERT_EQ(load(0, &mask), 0u);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(cp.roi_mask[y][x], 0);
    // A mask smaller than the image it is to cover is refused, not read past.
    RoiMaskView small{mrows.data(), 6, 8};
    EXPECT_EQ(load(3, &small), uint32_t(OV_J2K_ERR_INVALID_ARGUMENT));
}

TEST_F(Loader, RegionsFillTheirPartAndLeaveTheRestZero) {
    image(8, 6, {8}, [](uint32_t, uint32_t, uint32_t) { return 0; });
    h->output.tile_width = 4;
    // One region of 3 x 2 at (row 1, column 2).
    RegionBuffer region{};
    region.row = 1;
    region.col = 2;
    region.height = 2;
    region.width = 3;
    region.channels = 1;
    region.planes = tracked_new_array<ImageChannel>(ctx, 1);
    auto* p = static_cast<uint8_t*>(SafeMallocInternal(ctx, 6));
    for (int i = 0; i < 6; ++i) p[i] = uint8_t(200 + i);
    region.planes[0].plane = p;
    int r = -1;
    ASSERT_EQ(load(0, nullptr, &region, &r), 0u);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(i32(0, 1, 2), 200 - 128);
    EXPECT_EQ(i32(0, 2, 3), 204 - 128);
    EXPECT_EQ(i32(0, 0, 0), -128);  // uncovered: zero samples
    ASSERT_EQ(load(1, nullptr, &region, &r), 0u);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(i32(0, 1, 0), 202 - 128);
    // A region meeting no tile of the image part asked for: the tile is skipped.
    region.col = 7;
    region.width = 1;
    ASSERT_EQ(load(0, nullptr, &region, &r), 0u);
    EXPECT_EQ(r, 1);
    SafeFreeInternal(ctx, p);
    SafeFreeInternal(ctx, region.planes);
}

TEST_F(Loader, RangeOfTheTileSamples) {
    image(4, 2, {8}, [](uint32_t, uint32_t x, uint32_t y) { return int32_t(10 + x * 3 + y * 40); });
    ASSERT_EQ(load(0), 0u);
    GetMatrixRange(&cp);
    EXPECT_EQ(cp.components[0].peak, 49);
}

// The vectorised rows of the fused colour transforms against their scalar forms, bit for bit:
// every colour, and rows whose length leaves a tail at every lane offset.
TEST(FusedColourRows, VectorisedEqualsScalarForEveryColour) {
    std::vector<uint8_t> r(256), g(256), b(256);
    std::vector<float> fv(3 * 256), fs(3 * 256);
    std::vector<int32_t> iv(3 * 256), is(3 * 256);
    std::vector<int16_t> hv(3 * 256), hs(3 * 256);
    for (int x = 0; x < 256; ++x) r[x] = uint8_t(x);
    for (int gv = 0; gv < 256; ++gv)
        for (int bv = 0; bv < 256; ++bv) {
            std::fill(g.begin(), g.end(), uint8_t(gv));
            std::fill(b.begin(), b.end(), uint8_t(bv));
            ict_row_u8(r.data(), g.data(), b.data(), &fv[0], &fv[256], &fv[512], 256);
            ict_row_u8_scalar(r.data(), g.data(), b.data(), &fs[0], &fs[256], &fs[512], 256);
            ASSERT_EQ(std::memcmp(fv.data(), fs.data(), fv.size() * sizeof(float)), 0) << gv << " " << bv;
            rct_row_u8(r.data(), g.data(), b.data(), &iv[0], &iv[256], &iv[512], 256);
            rct_row_u8_scalar(r.data(), g.data(), b.data(), &is[0], &is[256], &is[512], 256);
            ASSERT_EQ(iv, is) << gv << " " << bv;
            rct_row_u8(r.data(), g.data(), b.data(), &hv[0], &hv[256], &hv[512], 256);
            rct_row_u8_scalar(r.data(), g.data(), b.data(), &hs[0], &hs[256], &hs[512], 256);
            ASSERT_EQ(hv, hs) << gv << " " << bv;
        }
    for (size_t n = 0; n <= 19; ++n) {
        for (size_t x = 0; x < n; ++x) r[x] = uint8_t(x * 53), g[x] = uint8_t(x * 97 + 3), b[x] = uint8_t(255 - x * 31);
        std::vector<float> a(3 * 19, -1.0f), c(3 * 19, -1.0f);
        ict_row_u8(r.data(), g.data(), b.data(), &a[0], &a[19], &a[38], n);
        ict_row_u8_scalar(r.data(), g.data(), b.data(), &c[0], &c[19], &c[38], n);
        EXPECT_EQ(std::memcmp(a.data(), c.data(), a.size() * sizeof(float)), 0) << n;
        std::vector<int16_t> p(3 * 19, -1), q(3 * 19, -1);
        rct_row_u8(r.data(), g.data(), b.data(), &p[0], &p[19], &p[38], n);
        rct_row_u8_scalar(r.data(), g.data(), b.data(), &q[0], &q[19], &q[38], n);
        EXPECT_EQ(p, q) << n;
    }
}

// A tile loaded in bands of rows on several threads holds the samples one thread loads: the fused
// 8-bit colour path, and the separate converters with the colour transform in place after them
// (deeper samples, one channel).
TEST_F(Loader, RowBandsOnThreadsEqualOneThread) {
    for (uint8_t wavelet : {uint8_t(OV_J2K_WAVELET_5_3), uint8_t(OV_J2K_WAVELET_9_7)})
        for (uint32_t channels : {3u, 1u})
            for (uint8_t depth : {uint8_t(8), uint8_t(12)}) {
                SCOPED_TRACE(int(wavelet) * 100 + int(channels) * 10 + depth);
                transform = channels == 3;
                const uint32_t range = 1u << depth;
                image(301, 259, std::vector<uint8_t>(channels, depth),
                      [range](uint32_t c, uint32_t x, uint32_t y) { return int32_t((x * x * 7 + y * 13 + c * 101 + x * y) % range); },
                      wavelet);
                std::vector<std::vector<uint8_t>> bytes[2];
                for (int run = 0; run < 2; ++run) {
                    ASSERT_EQ(status_of([&] {
                                  init(0);
                                  cp.worker_threads = run ? 5 : 1;
                                  load_image_tile(ctx, &cp, 0, list.data(), nullptr, nullptr);
                              }),
                              0u);
                    for (uint32_t c = 0; c < channels; ++c) {
                        const TileComponent& tc = cp.components[c];
                        const size_t row = tc.width * (tc.storage16 ? sizeof(int16_t) : sizeof(float));
                        for (uint64_t y = 0; y < tc.height; ++y) {
                            const auto* p = static_cast<const uint8_t*>(tc.samples[y]);
                            bytes[run].emplace_back(p, p + row);
                        }
                    }
                }
                EXPECT_EQ(bytes[0], bytes[1]);
            }
}

class MappedFile : public Loader {
protected:
    std::string path = ::testing::TempDir() + "ovj2k_tile_input_" + std::to_string(getpid()) + ".raw";
    void TearDown() override {
        std::remove(path.c_str());
        Loader::TearDown();
    }
    // The input record of a mapped raw file of the given type.
    uint32_t load_file(int32_t type, uint64_t endianness, uint32_t tile = 0) {
        ImageRecord* S = &h->input;
        return status_of([&] {
            S->type = type;
            S->raw_endianness = endianness;
            S->data = internal_set_memory_mapped_input_file_UNIX(ctx, path.c_str(), &S->mapping);
            S->length = S->mapping.length;
            init(int32_t(tile));
            load_image_tile_from_file(ctx, &cp, tile, nullptr, S);
        });
    }
};

TEST_F(MappedFile, BigEndianInterleavedEqualsHostOrder) {
    image(3, 2, {12, 12}, [](uint32_t, uint32_t, uint32_t) { return 0; });
    std::vector<uint8_t> host, big;
    for (int i = 0; i < 12; ++i) {
        const uint16_t v = uint16_t(100 * i + 7);
        host.push_back(uint8_t(v));
        host.push_back(uint8_t(v >> 8));
        big.push_back(uint8_t(v >> 8));
        big.push_back(uint8_t(v));
    }
    write_file_bytes(path, big);
    ASSERT_EQ(load_file(OV_J2K_TYPE_RAW_INTERLEAVED, OV_J2K_ENDIAN_BIG), 0u);
    const int32_t b = i32(1, 1, 2);
    internal_reset_image(ctx, &h->input);
    write_file_bytes(path, host);
    ASSERT_EQ(load_file(OV_J2K_TYPE_RAW_INTERLEAVED, OV_J2K_ENDIAN_DEFAULT), 0u);
    EXPECT_EQ(i32(1, 1, 2), b);
    EXPECT_EQ(b, 100 * 11 + 7 - 2048);
    EXPECT_EQ(i32(0, 0, 1), 100 * 2 + 7 - 2048);
    internal_reset_image(ctx, &h->input);
}

TEST_F(MappedFile, PlanarTilesAndAShortFile) {
    image(4, 4, {8, 8}, [](uint32_t, uint32_t, uint32_t) { return 0; });
    std::vector<uint8_t> b(32);
    for (int i = 0; i < 32; ++i) b[i] = uint8_t(i);
    write_file_bytes(path, b);
    h->output.tile_width = h->output.tile_height = 2;
    ASSERT_EQ(load_file(OV_J2K_TYPE_RAW, 0, 3), 0u);
    EXPECT_EQ(i32(0, 0, 0), 10 - 128);
    EXPECT_EQ(i32(1, 1, 1), 16 + 15 - 128);
    internal_reset_image(ctx, &h->input);
    // A file shorter than its layout is refused before it is read.
    b.resize(31);
    write_file_bytes(path, b);
    EXPECT_EQ(load_file(OV_J2K_TYPE_RAW, 0, 3), uint32_t(OV_J2K_ERR_FILE_READ));
    internal_reset_image(ctx, &h->input);
    // A mapped file of another type is not silently left unread.
    write_file_bytes(path, std::vector<uint8_t>(32));
    EXPECT_EQ(load_file(OV_J2K_TYPE_PNM, 0), uint32_t(OV_J2K_ERR_UNSUPPORTED_FORMAT));
    internal_reset_image(ctx, &h->input);
}

}  // namespace
