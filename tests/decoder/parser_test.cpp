// The marker loop, the marker segment readers, the tile-part walk and the
// per-tile set-up, over small codestreams assembled here field by field.
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>

#include "decoder/codestream_builder.h"
#include "decoder/parse_harness.h"
#include "tile_setup.h"

namespace {

using namespace j2ktest;

using Parser = CodecFixture;

TEST_F(Parser, PlainStreamParses) {
    ParseResult r = parse(ctx, simple());
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.decoder_status, 0);
    EXPECT_EQ(r.tiles, 1);
    EXPECT_EQ(r.components, 1);
}

// Malformed headers, each with the status it must give (strict mode).
TEST_F(Parser, MalformedHeadersGiveTheirStatus) {
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        uint32_t status;
    };
    auto siz = [](std::function<void(Siz&)> f) {
        Siz s;
        f(s);
        return simple(s);
    };
    auto cod = [](std::function<void(Cod&)> f) {
        Cod c;
        f(c);
        return simple({}, c);
    };
    const uint32_t SYN = OV_J2K_ERR_SYNTAX, UNS = OV_J2K_ERR_UNSUPPORTED_FEATURE;
    const Case cases[] = {
        {"nothing but SOC", [] { return kSoc; }, SYN},
        {"SIZ before SOC", [] { Bytes b = simple(); return Bytes(b.begin() + 2, b.end()); }, SYN},
        {"COD before SIZ", [] { return cat({kSoc, Cod{}.bytes(), Siz{}.bytes(), qcd(1), tile_part(0, 0, 1, {}, kEmpty), kEoc}); }, SYN},
        {"second SIZ", [] { return simple({}, {}, Siz{}.bytes()); }, SYN},
        {"zero tile width", [&] { return siz([](Siz& s) { s.xt = 0; }); }, SYN},
        {"tile origin right of the image origin", [&] { return siz([](Siz& s) { s.xo = 2; s.xto = 3; s.xsiz = 9; }); }, SYN},
        {"first tile outside the image", [&] { return siz([](Siz& s) { s.xo = 4; s.xt = 4; s.xto = 0; s.xsiz = 9; }); }, SYN},
        {"XOsiz at Xsiz", [&] { return siz([](Siz& s) { s.xo = 8; }); }, SYN},
        {"Xsiz 0", [&] { return siz([](Siz& s) { s.xsiz = 0; }); }, SYN},
        {"Ysiz 2^31", [&] { return siz([](Siz& s) { s.ysiz = 0x80000000u; }); }, SYN},
        {"XTsiz 2^31", [&] { return siz([](Siz& s) { s.xt = 0x80000000u; }); }, SYN},
        {"more than 65535 tiles", [&] { return siz([](Siz& s) { s.xsiz = 70000; s.xt = 1; }); }, SYN},
        {"Csiz 0", [&] { return siz([](Siz& s) { s.comps.clear(); }); }, SYN},
        {"Csiz larger than the segment", [&] { return siz([](Siz& s) { s.csiz = 2; }); }, SYN},
        {"XRsiz 0", [&] { return siz([](Siz& s) { s.comps[0][1] = 0; }); }, SYN},
        {"YRsiz 0", [&] { return siz([](Siz& s) { s.comps[0][2] = 0; }); }, SYN},
        {"Rsiz 3", [&] { return siz([](Siz& s) { s.rsiz = 3; }); }, UNS},
        {"17-bit component", [&] { return siz([](Siz& s) { s.comps[0][0] = 16; }); }, UNS},
        {"33 levels", [&] { return cod([](Cod& c) { c.levels = 33; }); }, SYN},
        {"code-block width 2^11", [&] { return cod([](Cod& c) { c.xcb = 9; }); }, SYN},
        {"code-block area 2^14", [&] { return cod([](Cod& c) { c.xcb = 5; c.ycb = 5; }); }, SYN},
        {"PPx 0 above resolution 0", [&] { return cod([](Cod& c) { c.scod = 1; c.levels = 1; c.precincts = {0x77, 0x70}; }); }, SYN},
        {"MCT byte 2", [&] { return cod([](Cod& c) { c.mct = 2; }); }, UNS},
        {"transformation 2", [&] { return cod([](Cod& c) { c.wavelet = 2; }); }, UNS},
        {"COC code-block byte above bit 3",
         [] { Cod c; c.xcb = 0x12; return simple({}, {}, c.coc(0)); }, SYN},
        {"COD length one long", [] {
             Bytes c = Cod{}.bytes();
             c[3] += 1;  // declares a byte more than its fields
             return stream(cat({Siz{}.bytes(), c, qcd(1)}), tile_part(0, 0, 1, {}, kEmpty));
         }, SYN},
        {"QCD style 3", [] { return stream(cat({Siz{}.bytes(), Cod{}.bytes(), seg(0xFF5C, {0x43, 0x48})}), tile_part(0, 0, 1, {}, kEmpty)); }, UNS},
        {"QCD without Sqcd", [] { return stream(cat({Siz{}.bytes(), Cod{}.bytes(), seg(0xFF5C, {})}), tile_part(0, 0, 1, {}, kEmpty)); }, SYN},
        {"QCC without Cqcc", [] { return simple({}, {}, seg(0xFF5D, {})); }, SYN},
        {"QCD with fewer values than bands", [] {
             Cod c;
             c.levels = 1;
             return stream(cat({Siz{}.bytes(), c.bytes(), qcd(3)}), tile_part(0, 0, 1, {}, {0, 0}));
         }, SYN},
        {"no QCD", [] { return stream(cat({Siz{}.bytes(), Cod{}.bytes()}), tile_part(0, 0, 1, {}, kEmpty)); }, uint32_t(OV_J2K_ERR_NO_QUANTIZATION)},
        {"no COD", [] { return stream(cat({Siz{}.bytes(), qcd(1)}), tile_part(0, 0, 1, {}, kEmpty)); }, uint32_t(OV_J2K_ERR_MISSING_DATA)},
        {"RGN with Srgn 1", [] { return simple({}, {}, seg(0xFF5E, {0, 1, 3})); }, UNS},
        {"COM with Lcom 3", [] { return simple({}, {}, Bytes{0xFF, 0x64, 0x00, 0x03, 0x00}); }, SYN},
        {"COM past the end", [] { return cat({kSoc, Siz{}.bytes(), Bytes{0xFF, 0x64, 0x01, 0x00, 0x00, 0x01, 'a'}}); }, SYN},
        {"COM registration 2", [] { return simple({}, {}, seg(0xFF64, {0, 2, 'x'})); }, uint32_t(OV_J2K_ERR_INVALID_ARGUMENT)},
        {"POC length 1", [] { return simple({}, {}, Bytes{0xFF, 0x5F, 0x00, 0x01}); }, SYN},
        {"POC not a whole entry", [] { return simple({}, {}, seg(0xFF5F, {0, 0, 0, 1, 1, 1, 0, 9})); }, SYN},
        {"CBD not all-equal", [] { return simple({}, {}, seg(0xFF78, {0x00, 0x01, 0x07})); }, UNS},
        {"CBD count not Csiz", [] { return simple({}, {}, seg(0xFF78, {0x80, 0x02, 0x07})); }, UNS},
        {"MCC index outside Csiz", [] {
             Bytes p = {0, 0, 0, 0, 0, 0, 1, 3, 0, 1, 5, 0, 1, 5, 1, 0, 0, 0, 0, 0, 0};
             return simple({}, {}, seg(0xFF75, p));
         }, SYN},
        {"MCC collection of 0", [] {
             Bytes p = {0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
             return simple({}, {}, seg(0xFF75, p));
         }, SYN},
        {"PPM past the end", [] { return cat({kSoc, Siz{}.bytes(), Bytes{0xFF, 0x60, 0x01, 0x00, 0x00, 0, 0, 0, 1}}); }, SYN},
        {"PLT in the main header", [] { return simple({}, {}, seg(0xFF58, {0, 1})); }, SYN},
        {"PPT in the main header", [] { return simple({}, {}, seg(0xFF61, {0})); }, SYN},
        {"TLM in a tile-part header", [] { return simple({}, {}, {}, seg(0xFF55, {0, 0})); }, SYN},
        {"SOT with Lsot 9", [] {
             Bytes t = tile_part(0, 0, 1, {}, kEmpty);
             t[3] = 9;
             return stream(main_header(), t);
         }, SYN},
        {"Psot below a tile-part", [] {
             Bytes t = tile_part(0, 0, 1, {}, kEmpty);
             t[9] = 12;
             return stream(main_header(), t);
         }, SYN},
        {"Isot outside the tile table", [] { return stream(main_header(), tile_part(5, 0, 1, {}, kEmpty)); }, SYN},
        {"SOD without SOT", [] { return cat({kSoc, main_header(), kSod, kEmpty, kEoc}); }, SYN},
        {"EOC in the main header", [] { return cat({kSoc, main_header(), kEoc}); }, SYN},
        {"Mb below 1", [] {
             return stream(cat({Siz{}.bytes(), Cod{}.bytes(), seg(0xFF5C, {0x00, 0x00})}), tile_part(0, 0, 1, {}, kEmpty));
         }, SYN},
        {"ROI shift past 31 magnitude bit-planes", [] { return simple({}, {}, seg(0xFF5E, {0, 0, 40})); }, UNS},
        {"derived exponent below 0", [] {
             Cod c;
             c.levels = 3;
             c.wavelet = 0;
             return stream(cat({Siz{}.bytes(), c.bytes(), seg(0xFF5C, {0x41, 0x08, 0x00})}),
                           tile_part(0, 0, 1, {}, {0, 0, 0, 0}));
         }, SYN},
        {"selected tile beyond the tiles", [] { return simple(); }, uint32_t(OV_J2K_ERR_INVALID_ARGUMENT)},
    };
    for (const Case& c : cases) {
        Bytes b = c.make();
        bool select = std::string(c.what) == "selected tile beyond the tiles";
        ParseResult r = parse_with(ctx, b, [&](CodingParams& p) {
            p.parse_mode = OV_J2K_PARSE_PROGRESSION_INFO;
            if (select) p.selected_tile = 4;
        });
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

// What the readers keep: the later of two CODs, a tile COD over a main COC,
// TLM entries, and the depth limit with the wavelet multi-component transform.
TEST_F(Parser, RecordsAndTheirPrecedence) {
    {
        Cod first, second;
        first.levels = 1;
        second.levels = 2;
        Bytes b = stream(cat({Siz{}.bytes(), first.bytes(), second.bytes(), qcd(7)}), tile_part(0, 0, 1, {}, {0, 0, 0}));
        ParseResult r = parse(ctx, b);
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.levels, (std::vector<uint32_t>{2}));
    }
    {
        Siz s;
        s.comps = {{7, 1, 1}, {7, 1, 1}};
        Cod main_cod, coc, tile_cod;
        main_cod.levels = 1;
        coc.levels = 5;
        tile_cod.levels = 3;
        Bytes header = cat({s.bytes(), main_cod.bytes(), coc.coc(1), qcd(16)});
        Bytes data(8, 0x00);
        Bytes b = stream(header, tile_part(0, 0, 1, tile_cod.bytes(), data));
        ParseResult r = parse(ctx, b);
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.levels, (std::vector<uint32_t>{3, 3}));  // the tile COD comes before the main COC
        // Without the tile COD the main COC applies to component 1 only.
        b = stream(header, tile_part(0, 0, 1, {}, data));
        r = parse(ctx, b);
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.levels, (std::vector<uint32_t>{1, 5}));
    }
    {
        // QCD of style 0 for five bands is 8 bytes long; of style 2, 13.
        Cod c;
        c.levels = 1;
        Bytes q0 = seg(0xFF5C, {0x40, 0x48, 0x50, 0x50, 0x58, 0x99});
        Bytes q2 = seg(0xFF5C, {0x42, 0x48, 0x01, 0x50, 0x02, 0x50, 0x03, 0x58, 0x04, 0x60, 0x05});
        Bytes q1 = seg(0xFF5C, {0x42, 0x48, 0x01, 0x50, 0x02, 0x50, 0x03, 0x58});
        EXPECT_EQ(q0.size() - 2, 8u);
        EXPECT_EQ(q2.size() - 2, 13u);
        for (const Bytes& q : {q0, q2}) {
            Bytes b = stream(cat({Siz{}.bytes(), c.bytes(), q}), tile_part(0, 0, 1, {}, {0, 0}));
            EXPECT_EQ(parse(ctx, b).status, 0u);
        }
        Bytes b = stream(cat({Siz{}.bytes(), c.bytes(), q1}), tile_part(0, 0, 1, {}, {0, 0}));
        EXPECT_EQ(parse(ctx, b).status, uint32_t(OV_J2K_ERR_SYNTAX));  // three values for four bands
    }
    {
        // TLM: Stlm with ST = 1, SP = 0 gives three bytes per entry.
        Bytes tlm = seg(0xFF55, {0, 0x10, 0, 0, 14, 1, 0, 14});
        ParseResult r = parse(ctx, simple({}, {}, tlm));
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.tlm_entries, 2u);
    }
    {
        // Codestreams with the wavelet multi-component transform allow 17-bit components.
        Siz s;
        s.rsiz = OV_J2K_RSIZ_PART2_MCT;
        s.comps[0][0] = 16;
        EXPECT_EQ(parse(ctx, simple(s)).status, 0u);
    }
}

// Comments: main-header ones in every mode; tile-part ones in the header scan,
// found by walking tile-part to tile-part whatever the alignment; none kept by
// the rewrite when the output's comments were cleared.
TEST_F(Parser, Comments) {
    Bytes com_main = seg(0xFF64, {0, 1, 'm', 'a', 'i', 'n'});
    Bytes com_t0 = seg(0xFF64, {0, 1, 't', '0'});
    Bytes com_t1 = seg(0xFF64, {0, 1, 't', '1', '!'});
    Siz s;
    s.xsiz = 16;
    Bytes parts = cat({tile_part(0, 0, 1, com_t0, {0x00, 0x00, 0x00}), tile_part(1, 0, 1, com_t1, kEmpty)});
    Bytes b = stream(cat({s.bytes(), Cod{}.bytes(), qcd(1), com_main}), parts);
    ParseResult r = parse_with(ctx, b, [](CodingParams& p) { p.parse_mode = OV_J2K_PARSE_HEADER_INFO; });
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.comments, (std::vector<std::string>{"main", "t0", "t1!"}));
    EXPECT_EQ(r.comment_places[1], (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(r.comment_places[2], (std::pair<uint32_t, uint32_t>{1, 0}));

    r = parse(ctx, b);  // tile-part comments are read as main-header ones here
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.comments.size(), 3u);

    CodingParams out;
    default_params(&out);
    out.comments_cleared = 1;
    r = parse_with(ctx, b, [&](CodingParams& p) {
        p.parse_mode = OV_J2K_PARSE_TRANSCODE;
        p.rewrite_output = &out;
        p.region_x0 = 100;  // no tile to hand over: the main header is all that is read
    });
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(r.comments.empty());
}

// Where a marker is due but the data has something else: tolerant mode ends
// quietly with status 1 when that is the last two bytes; otherwise 24.
TEST_F(Parser, NonMarkerWhereAMarkerIsDue) {
    Bytes good = simple();
    Bytes tail = good;
    tail[tail.size() - 2] = 0x12;  // EOC replaced
    EXPECT_EQ(parse(ctx, tail, false).status, uint32_t(OV_J2K_ERR_SYNTAX));
    ParseResult t = parse(ctx, tail, true);
    EXPECT_EQ(t.status, 0u);
    EXPECT_EQ(t.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
    Bytes inner = cat({kSoc, main_header(), Bytes{0x12, 0x34}, tile_part(0, 0, 1, {}, kEmpty), kEoc});
    EXPECT_EQ(parse(ctx, inner, false).status, uint32_t(OV_J2K_ERR_SYNTAX));
    EXPECT_EQ(parse(ctx, inner, true).status, uint32_t(OV_J2K_ERR_SYNTAX));
    // Decode kind 5 treats it as the end.
    ParseResult k5 = parse_with(ctx, tail, [](CodingParams& p) { p.decode_kind = OV_J2K_DECODE_JPIP_CACHE; });
    EXPECT_EQ(k5.status, 0u);
}

// Tolerant mode passes over a tile-part of a tile that does not exist.
TEST_F(Parser, TilePartOfAMissingTile) {
    Bytes b = stream(main_header(), cat({tile_part(7, 0, 1, {}, kEmpty), tile_part(0, 0, 1, {}, kEmpty)}));
    EXPECT_EQ(parse(ctx, b, false).status, uint32_t(OV_J2K_ERR_SYNTAX));
    ParseResult r = parse(ctx, b, true);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
}

// PLT whose lengths run past the data: strict 24; tolerant keeps no lengths.
TEST_F(Parser, PltPastTheData) {
    Bytes b = stream(main_header(), cat({sot(0, 40, 0, 1), Bytes{0xFF, 0x58, 0x00, 0x20, 0x00, 0x01}}), false);
    EXPECT_EQ(parse(ctx, b, false).status, uint32_t(OV_J2K_ERR_SYNTAX));
    ParseResult r = parse(ctx, b, true);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
}

// Packed headers: a PPM whose Nppm promises more than the segments hold, and
// PPM packet headers that serve the tile.
TEST_F(Parser, PackedHeaderRuns) {
    Bytes ppm_ok = seg(0xFF60, {0, 0, 0, 0, 1, 0x00});          // one run of one empty packet
    Bytes ppm_long = seg(0xFF60, {0, 0, 0, 0x03, 0xE8, 0x00});  // Nppm 1000
    Bytes ppm_short = seg(0xFF60, {0, 0, 0});                   // Nppm cut short
    EXPECT_EQ(parse(ctx, stream(main_header({}, {}, ppm_ok), tile_part(0, 0, 1, {}, {}))).status, 0u);
    for (const Bytes& bad : {ppm_long, ppm_short}) {
        Bytes b = stream(main_header({}, {}, bad), tile_part(0, 0, 1, {}, {}));
        EXPECT_EQ(parse(ctx, b, false).status, uint32_t(OV_J2K_ERR_SYNTAX));
        ParseResult t = parse(ctx, b, true);
        EXPECT_EQ(t.status, 0u);
        EXPECT_EQ(t.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
    }
    // PPT with its header split over two segments (Z 1 read before Z 0).
    Cod c;
    c.layers = 2;
    Bytes ppt = cat({seg(0xFF61, {1, 0x00}), seg(0xFF61, {0, 0x00})});
    EXPECT_EQ(parse(ctx, stream(main_header({}, c), tile_part(0, 0, 1, ppt, {}))).status, 0u);
}

// Decode kind 5 takes the layers, the levels and the order from the COD when
// the caller's record has none.
TEST_F(Parser, JpipKindTakesCodValues) {
    Cod c;
    c.layers = 3;
    c.levels = 2;
    c.order = OV_J2K_PROGRESSION_RPCL;
    ParseResult r = parse_with(ctx, simple({}, c), [](CodingParams& p) { p.decode_kind = OV_J2K_DECODE_JPIP_CACHE; });
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.layers, 3u);
    EXPECT_EQ(r.levels[0], 2u);
    EXPECT_EQ(r.progression, OV_J2K_PROGRESSION_RPCL);
}

// Tile-part walks: Psot 0, TNsot limiting, a missing second part, a region that
// misses every tile, selected tiles in and out of the region and of the
// codestream, and more tile-parts than TNsot allows for.
TEST_F(Parser, TilePartWalks) {
    Cod c;
    c.layers = 2;
    const Bytes two = {0x00, 0x00};
    {
        Bytes t = tile_part(0, 0, 1, {}, two);
        t[9] = t[8] = t[7] = t[6] = 0;  // Psot 0: to the end of the data
        EXPECT_EQ(parse(ctx, stream(main_header({}, c), t)).status, 0u);
    }
    {
        // TNsot 2: a third tile-part of garbage is never read.
        Bytes parts = cat({tile_part(0, 0, 2, {}, {0x00}), tile_part(0, 1, 2, {}, {0x00}),
                           tile_part(0, 2, 2, seg(0xFF52, {1, 2, 3}), {0xFF, 0xFF})});
        ParseResult r = parse(ctx, stream(main_header({}, c), parts));
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.decoder_status, 0);
    }
    {
        // The second tile-part is missing and something else stands where its SOT is due.
        Bytes b = cat({kSoc, main_header({}, c), tile_part(0, 0, 2, {}, {0x00}), Bytes{0x00, 0x00}});
        ParseResult r = parse(ctx, b, true);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.decoder_status, OV_J2K_DECODER_DATA_LOST);
        // Ending at EOC instead is no loss.
        r = parse(ctx, stream(main_header({}, c), tile_part(0, 0, 2, {}, {0x00})), true);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.decoder_status, 0);
    }
    Siz s;
    s.xsiz = 16;  // two tiles
    Bytes two_tiles = stream(main_header(s), cat({tile_part(0, 0, 1, {}, kEmpty), tile_part(1, 0, 1, {}, kEmpty)}));
    auto with = [&](const Bytes& b, std::function<void(CodingParams&)> f) {
        return parse_with(ctx, b, [&](CodingParams& p) {
            p.parse_mode = OV_J2K_PARSE_PROGRESSION_INFO;
            f(p);
        });
    };
    EXPECT_EQ(with(two_tiles, [](CodingParams& p) { p.region_x0 = 100; }).status, 0u);
    EXPECT_EQ(with(two_tiles, [](CodingParams& p) { p.selected_tile = 1; }).status, 0u);
    // A selected tile outside the region: nothing to decode, and no endless jumping.
    EXPECT_EQ(with(two_tiles, [](CodingParams& p) {
                  p.selected_tile = 1;
                  p.region_x1 = 8;
              }).status,
              0u);
    Bytes only_tile0 = stream(main_header(s), tile_part(0, 0, 1, {}, kEmpty));
    EXPECT_EQ(with(only_tile0, [](CodingParams& p) { p.selected_tile = 1; }).status, uint32_t(OV_J2K_ERR_NOT_FOUND));
    {
        // Four tile-parts with TNsot 0 and repeated TPsot: the list grows past
        // (largest count x tiles).
        Bytes parts = cat({tile_part(0, 0, 0, {}, {0x00}), tile_part(0, 0, 0, {}, {0x00}), tile_part(0, 1, 0, {}, {}),
                           tile_part(0, 1, 0, {}, {})});
        ParseResult r = parse(ctx, stream(main_header({}, c), parts));
        EXPECT_TRUE(r.status == 0 || r.status == OV_J2K_ERR_SYNTAX);
    }
}

TEST(TileSetup, SubbandGainExponent) {
    EXPECT_EQ(get_subband_Rb_adjustment(OV_J2K_BAND_LL), 0u);
    EXPECT_EQ(get_subband_Rb_adjustment(OV_J2K_BAND_HL), 1u);
    EXPECT_EQ(get_subband_Rb_adjustment(OV_J2K_BAND_LH), 1u);
    EXPECT_EQ(get_subband_Rb_adjustment(OV_J2K_BAND_HH), 2u);
    EXPECT_EQ(get_subband_Rb_adjustment(-1), 0u);
}

// A one-tile, one-component record with a COD and a QCD frame, ready for setup_decoder.
struct SetupRig {
    CodecContext* ctx;
    CodingParams p;
    SetupRig(CodecContext* c, uint8_t wavelet, uint8_t levels, uint32_t style, uint8_t guard,
             std::vector<std::pair<uint16_t, uint16_t>> values, uint8_t roi = 0)
        : ctx(c) {
        default_params(&p);
        p.component_count = 1;
        p.components = tracked_new_array<TileComponent>(ctx, 1);
        p.components[0].XRsiz = p.components[0].YRsiz = 1;
        p.components[0].depth = p.components[0].coded_depth = 8;
        p.image_width = p.image_height = p.tile_width = p.tile_height = 32;
        p.nominal_tile_width = p.nominal_tile_height = 32;
        p.tile_count = p.tiles_across = p.tiles_down = 1;
        auto* cs = new_stack_frame<CodingStyleRecord>(ctx, -1, -1);
        cs->levels = levels;
        cs->wavelet = wavelet;
        cs->xcb = cs->ycb = 4;
        cs->layers = 2;
        for (int r = 0; r <= levels; ++r) cs->ppx[r] = cs->ppy[r] = 15;
        push_generic_stack(&p.coding_style_stack, &cs->header);
        size_t n = values.size();
        auto* q = static_cast<QuantRecord*>(SafeCallocInternal(ctx, sizeof(QuantRecord) + 4 * n + 4));
        q->header.tile = -1;
        q->header.component = -1;
        q->style = style;
        q->guard_bits = guard;
        q->value_count = n;
        q->exponents = reinterpret_cast<uint16_t*>(q + 1);
        q->mantissas = style ? q->exponents + n : nullptr;
        for (size_t i = 0; i < n; ++i) {
            q->exponents[i] = values[i].first;
            if (style) q->mantissas[i] = values[i].second;
        }
        q->scale = 1.0f;
        push_generic_stack(&p.quant_stack, &q->header);
        if (roi) {
            auto* rg = new_stack_frame<RoiRecord>(ctx, -1, 0);
            rg->shift = roi;
            push_generic_stack(&p.roi_stack, &rg->header);
        }
    }
    ~SetupRig() {
        ByteStream bs;
        bytestream_init(ctx, &bs);
        EXPECT_EQ(status_of([&] {
                      cleanup_decoder(ctx, &p, &bs, 0);
                      free_marker_records(ctx, &p);
                      params_destroy(ctx, &p);
                  }),
                  0u);
    }
    uint32_t setup() {
        return status_of([&] {
            setup_decoder(ctx, &p, &p.layer_count);
            complete_code_blocks(ctx, &p);
        });
    }
    Subband* bands() { return p.components[0].subbands->next; }
};

using TileSetupFixture = CodecFixture;

// Derived quantisation (e0 = 10, u0 = 100, two levels): LL and the level-2
// bands get exponent 10, level 1 gets 9; 9/7 keeps the mantissa, 5/3 drops it;
// each step is (1 + u / 2048) 2^(P + G - e); Mb = guard bits + e - 1.
TEST_F(TileSetupFixture, DerivedQuantisationAndMb) {
    for (uint8_t wavelet : {uint8_t(OV_J2K_WAVELET_9_7), uint8_t(OV_J2K_WAVELET_5_3)}) {
        SetupRig rig(ctx, wavelet, 2, OV_J2K_QUANT_DERIVED, 1, {{10, 100}});
        ASSERT_EQ(rig.setup(), 0u);
        int bands = 0;
        for (Subband* b = rig.bands(); b; b = b->next, ++bands) {
            uint32_t want_e = b->level == 1 ? 9 : 10;
            EXPECT_EQ(b->exponent, want_e) << b->level;
            uint32_t mu = wavelet == OV_J2K_WAVELET_9_7 ? 100 : 0;
            EXPECT_EQ(b->mantissa, mu);
            double step = (1 + mu / 2048.0) * std::ldexp(1.0, 8 + int(get_subband_Rb_adjustment(b->orientation)) - int(want_e));
            EXPECT_FLOAT_EQ(b->step, float(step));
            for (uint32_t i = 0; i < b->cb_count; ++i) {
                EXPECT_EQ(b->codeblocks[i].Mb, 1 + want_e - 1);
                // Layer records come with a code-block's first data, not with the set-up.
                EXPECT_EQ(b->codeblocks[i].layers, nullptr);
            }
        }
        EXPECT_EQ(bands, 7);
        EXPECT_EQ(rig.p.quant_marker_bits, (1u << 1) | (1u << 2));
        EXPECT_EQ(rig.p.layer_count, 2u);
    }
}

// Style 0 on an irreversible component: mantissa 0 in every band. Too few
// values for the bands, a negative derived exponent, Mb below 1 and an Mb past
// 31 bit-planes are refused.
TEST_F(TileSetupFixture, ExpoundedValuesAndRefusals) {
    {
        SetupRig rig(ctx, OV_J2K_WAVELET_9_7, 1, OV_J2K_QUANT_NONE, 2, {{8, 0}, {9, 0}, {9, 0}, {10, 0}});
        ASSERT_EQ(rig.setup(), 0u);
        const uint32_t want[] = {10, 9, 9, 8};  // HH, LH, HL of level 1, then LL
        int i = 0;
        for (Subband* b = rig.bands(); b; b = b->next, ++i) {
            EXPECT_EQ(b->exponent, want[i]);
            EXPECT_EQ(b->mantissa, 0u);
        }
    }
    {
        SetupRig rig(ctx, OV_J2K_WAVELET_9_7, 1, OV_J2K_QUANT_EXPOUNDED, 2, {{8, 0}, {9, 0}, {9, 0}});
        EXPECT_EQ(rig.setup(), uint32_t(OV_J2K_ERR_SYNTAX));
    }
    {
        SetupRig rig(ctx, OV_J2K_WAVELET_9_7, 3, OV_J2K_QUANT_DERIVED, 2, {{1, 0}});
        EXPECT_EQ(rig.setup(), uint32_t(OV_J2K_ERR_SYNTAX));
    }
    {
        SetupRig rig(ctx, OV_J2K_WAVELET_5_3, 0, OV_J2K_QUANT_NONE, 0, {{0, 0}});
        EXPECT_EQ(rig.setup(), uint32_t(OV_J2K_ERR_SYNTAX));
    }
    {
        SetupRig rig(ctx, OV_J2K_WAVELET_5_3, 0, OV_J2K_QUANT_NONE, 2, {{9, 0}}, 21);  // Mb 31: still fine
        EXPECT_EQ(rig.setup(), 0u);
    }
    {
        SetupRig rig(ctx, OV_J2K_WAVELET_5_3, 0, OV_J2K_QUANT_NONE, 2, {{9, 0}}, 22);
        EXPECT_EQ(rig.setup(), uint32_t(OV_J2K_ERR_UNSUPPORTED_FEATURE));
    }
}

// Regression inputs (from fuzzing) go through the parser in every mode the
// fuzz target tries; they must give a status, never a crash.
TEST_F(Parser, RegressionInputs) {
    const std::string dir = std::string(OVJ2K_TEST_DATA) + "/regress";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        Bytes b = read_file(entry.path().string());
        if (b.empty()) continue;
        ++files;
        const uint8_t knobs = b.back();
        b.pop_back();
        for (uint32_t k : {uint32_t(knobs), 0u, 4u, 1u, 5u, 0x40u, 0x90u}) {
            ParseResult r = parse_with(ctx, b, [&](CodingParams& p) {
                static const uint32_t kModes[] = {OV_J2K_PARSE_DECODE, OV_J2K_PARSE_PROGRESSION_INFO,
                                                  OV_J2K_PARSE_HEADER_INFO, OV_J2K_PARSE_PRECINCTS_IN_REGION};
                p.parse_mode = kModes[k & 3];
                if (p.parse_mode == OV_J2K_PARSE_DECODE) p.parse_mode = OV_J2K_PARSE_PROGRESSION_INFO;
                p.error_handling = (k & 4) ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT;
                if (k & 8) {
                    p.region_x0 = 5;
                    p.region_y0 = 3;
                    p.region_x1 = 40;
                    p.region_y1 = 30;
                }
                p.selected_tile = (k & 16) ? 1 : -1;
                p.component_first = (k & 32) ? 1 : -1;
                p.component_end = 2;
                if (k & 64) {
                    p.decode_kind = OV_J2K_DECODE_LOCATE_PRECINCT;
                    p.locate_precinct = 3;
                }
                p.resolution_level = (k & 128) ? 2 : 1;
            });
            (void)r;
        }
    }
    EXPECT_GT(files, 0u);
}

}  // namespace
