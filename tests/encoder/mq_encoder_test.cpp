#include <algorithm>
#include <vector>

#include "decoder/t1_model.h"
#include "mqcoder.h"
#include "mqdecoder.h"
#include "test_util.h"

namespace {

using t1model::random_symbols;
using t1model::Symbol;

// A coder over its own working buffer.
struct Coder {
    CodecContext* ctx;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kMqWorkingBufferBytes);
    MQEncoder mq{};
    explicit Coder(CodecContext* c) : ctx(c) { mq_encoder_init(&mq, ctx, buffer.data()); }
    ~Coder() { mq_encoder_release(&mq); }

    void code(const Symbol* s, size_t n) {
        MqEncodeRegisters r(&mq);
        for (size_t i = 0; i < n; ++i) {
            if (s[i].cx == 17) {
                r.encode_uniform(uint32_t(s[i].bit));
            } else {
                r.encode(uint32_t(s[i].cx), uint32_t(s[i].bit) << 30);
            }
        }
        r.store();
    }
    void code(const std::vector<Symbol>& s) { code(s.data(), s.size()); }

    // The codeword after the last termination: stored bytes, pending byte included.
    std::vector<uint8_t> finish(bool predictable = false) {
        if (predictable) {
            mq_encoder_predictable_termination(&mq);
        } else {
            mq_encoder_flush(&mq);
        }
        if (mq.B != 0xFF) mq_encoder_store_pending(&mq);
        return bytes();
    }
    std::vector<uint8_t> bytes() {
        const int32_t n = getCompressedBufferLength(&mq);
        uint8_t* h = mq_encoder_take_bytes(&mq);
        std::vector<uint8_t> out(h, h + n);
        if (h) SafeFreeInternal(ctx, h);
        return out;
    }
};

std::vector<uint8_t> model_encode(const std::vector<Symbol>& syms) { return t1model::encode_symbols(syms); }

// Decodes `count` symbols from `seg` (the decoder pads with its 0xFF pair).
std::vector<int> decode(const std::vector<uint8_t>& seg, const std::vector<Symbol>& syms, size_t count,
                        MQDecoder* carry = nullptr) {
    std::vector<uint8_t> buf(seg);
    buf.resize(seg.size() + 2);
    MQDecoder mq{};
    if (carry) {
        mq = *carry;
    } else {
        reset_decoder_context_probabilities(nullptr, &mq);
    }
    initializeArithDecoder(nullptr, &mq, buf.data(), int32_t(seg.size()));
    std::vector<int> bits;
    MqRegisters r(&mq);
    for (size_t i = 0; i < count; ++i)
        bits.push_back(int(syms[i].cx == 17 ? r.decode_uniform() : r.decode(uint32_t(syms[i].cx))));
    r.store(&mq);
    if (carry) *carry = mq;
    return bits;
}

void expect_symbols(const std::vector<int>& bits, const std::vector<Symbol>& syms, size_t count) {
    ASSERT_EQ(bits.size(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(bits[i], syms[i].bit) << "symbol " << i;
}

using MqEncoderTest = CodecFixture;

// The 256-bit test sequence of the MQ coder's standard, coded in one context starting at state 0
// with MPS 0. The published codeword ends in 0xFF 0xAC, that standard's own end of data; the
// bytes before them are what the flush writes.
TEST_F(MqEncoderTest, CodesThePublishedTestSequence) {
    const uint8_t input[32] = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                               0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                               0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
    const std::vector<uint8_t> published = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                                            0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                                            0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF, 0xFF, 0xAC};
    std::vector<Symbol> syms;
    for (int i = 0; i < 256; ++i) syms.push_back({(input[i / 8] >> (7 - i % 8)) & 1, 1});  // context 1: state 0
    Coder c(ctx);
    c.code(syms);
    const auto out = c.finish();
    EXPECT_EQ(out, std::vector<uint8_t>(published.begin(), published.end() - 2));
    expect_symbols(decode(out, syms, syms.size()), syms, syms.size());
}

TEST_F(MqEncoderTest, CodewordsEqualTheModelEncoders) {
    for (size_t n : {1, 2, 17, 300, 5000, 60000}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            const auto syms = random_symbols(n, seed * 31 + n);
            Coder c(ctx);
            c.code(syms);
            ASSERT_EQ(c.finish(), model_encode(syms)) << "n=" << n << " seed=" << seed;
        }
    }
}

// The passes code a symbol either with a branch on its value or with selects only (with or without
// additions pending from the branching form): every mix gives the model coder's codeword.
TEST_F(MqEncoderTest, BranchFreeSymbolFormCodesTheSameCodeword) {
    for (size_t n : {1, 40, 5000, 60000}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            std::vector<Symbol> syms = random_symbols(n, seed * 17 + n);
            for (auto& x : syms)
                if (x.cx == 17) x.cx = 16;  // the branch-free form codes context symbols only
            const auto expect = model_encode(syms);
            // Only the branch-free form, nothing pending: the form of the significance and
            // refinement passes.
            Coder exact(ctx);
            {
                MqEncodeRegisters r(&exact.mq);
                for (const Symbol& x : syms) r.encode_balanced<true>(uint32_t(x.cx), uint32_t(x.bit) << 30);
                r.store_exact();
            }
            ASSERT_EQ(exact.finish(), expect) << "exact n=" << n << " seed=" << seed;
            // The forms in turn, and the one the context's state picks, as in the cleanup pass.
            Coder mixed(ctx);
            {
                MqEncodeRegisters r(&mixed.mq);
                t1model::Rng pick(seed);
                for (const Symbol& x : syms) {
                    const uint32_t k = uint32_t(x.cx), d = uint32_t(x.bit) << 30;
                    switch (pick.next() % 3) {
                        case 0: r.encode_balanced(k, d); break;
                        case 1: r.encode(k, d); break;
                        default: r.encode_adaptive(k, d); break;
                    }
                }
                r.store();
            }
            ASSERT_EQ(mixed.finish(), expect) << "mixed n=" << n << " seed=" << seed;
        }
    }
}

TEST_F(MqEncoderTest, LengthAfterInitialisationIsZeroNotMinusOne) {
    Coder c(ctx);
    EXPECT_EQ(getRealCompressedBufferLength(&c.mq), -1);
    EXPECT_EQ(getCompressedBufferLength(&c.mq), 0);
    // MPS symbols without renormalisation leave nothing but the flush bytes.
    const std::vector<Symbol> syms = {{0, 9}};
    c.code(syms);
    EXPECT_EQ(c.mq.CT, 11);  // the first MPS from 0x8000 renormalises once
    const auto out = c.finish();
    EXPECT_EQ(out, model_encode(syms));
    EXPECT_FALSE(out.empty());
}

TEST_F(MqEncoderTest, PredictableTerminationOfNothingIsEmpty) {
    Coder flushed(ctx), predictable(ctx);
    EXPECT_TRUE(predictable.finish(true).empty());
    const auto f = flushed.finish(false);
    EXPECT_GE(f.size(), 1u);
    EXPECT_LE(f.size(), 2u);
}

TEST_F(MqEncoderTest, PredictableTerminationDecodes) {
    for (size_t n : {1, 5, 40, 999, 20000}) {
        const auto syms = random_symbols(n, n + 7);
        Coder c(ctx);
        c.code(syms);
        const auto out = c.finish(true);
        expect_symbols(decode(out, syms, n), syms, n);
    }
}

// A flush whose last byte would be 0xFF ends one byte earlier, with the byte before it last.
TEST_F(MqEncoderTest, FinalFFIsTakenBack) {
    int found = 0;
    for (uint64_t seed = 1; seed < 4000 && found < 3; ++seed) {
        const auto syms = random_symbols(1 + seed % 97, seed);
        t1model::MqEncoder m;
        m.initenc();
        for (const Symbol& s : syms) m.encode(s.bit, s.cx);
        const auto seg = m.flush();
        if (m.out.empty() || m.out.back() != 0xFF) continue;
        ++found;
        Coder c(ctx);
        c.code(syms);
        const auto out = c.finish();
        EXPECT_EQ(out, seg);
        EXPECT_EQ(out.size() + 1, m.out.size());
        expect_symbols(decode(out, syms, syms.size()), syms, syms.size());
    }
    EXPECT_GT(found, 0);
}

// Segments after intermediate terminations: each segment's length includes its pending byte, the
// next begins after it, and the contexts run on.
TEST_F(MqEncoderTest, RestartedSegmentsDecodeOneByOne) {
    for (bool predictable : {false, true}) {
        const auto syms = random_symbols(3000, predictable ? 5 : 6);
        const size_t cuts[] = {0, 1, 2, 700, 701, 2500, 3000};
        Coder c(ctx);
        std::vector<int32_t> ends;
        for (size_t s = 0; s + 1 < std::size(cuts); ++s) {
            c.code(syms.data() + cuts[s], cuts[s + 1] - cuts[s]);
            if (predictable) {
                mq_encoder_predictable_termination(&c.mq);
            } else {
                mq_encoder_flush(&c.mq);
            }
            if (s + 2 < std::size(cuts)) {
                ends.push_back(getCompressedBufferLength(&c.mq) + 1);
                mq_encoder_restart(&c.mq);
            } else {
                if (c.mq.B != 0xFF) mq_encoder_store_pending(&c.mq);
                ends.push_back(getCompressedBufferLength(&c.mq));
            }
        }
        const auto all = c.bytes();
        ASSERT_EQ(int32_t(all.size()), ends.back());
        MQDecoder carry{};
        reset_decoder_context_probabilities(nullptr, &carry);
        int32_t from = 0;
        for (size_t s = 0; s + 1 < std::size(cuts); ++s) {
            const std::vector<uint8_t> seg(all.begin() + from, all.begin() + ends[s]);
            const std::vector<Symbol> part(syms.begin() + cuts[s], syms.begin() + cuts[s + 1]);
            expect_symbols(decode(seg, part, part.size(), &carry), part, part.size());
            from = ends[s];
        }
    }
}

// Truncation lengths: the prefix, padded by the decoder's 0xFF bytes, decodes every symbol up to
// the snapshot, and so does any longer prefix of the codeword (what later layers add).
TEST_F(MqEncoderTest, TruncationPrefixDecodesTheCodedSymbols) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        const auto syms = random_symbols(4000, seed);
        Coder c(ctx);
        std::vector<size_t> at;
        std::vector<PassSnapshot> snaps;
        size_t done = 0;
        for (size_t step : {1, 1, 2, 3, 5, 8, 30, 200, 400, 1000, 2350}) {
            c.code(syms.data() + done, step);
            done += step;
            PassSnapshot s{};
            mq_encoder_snapshot(&c.mq, &s);
            snaps.push_back(s);
            at.push_back(done);
        }
        ASSERT_EQ(done, syms.size());
        const auto all = c.finish();
        for (size_t j = 0; j < snaps.size(); ++j) {
            const int32_t L = std::max(0, snaps[j].length);
            const int32_t t = mq_truncation_length(&snaps[j], L, all.data(), int32_t(all.size()));
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " snapshot " << j << " at " << t);
            ASSERT_GE(t, L);
            ASSERT_LE(t, int32_t(all.size()));
            // Never more than the bytes a flush would add at that point.
            EXPECT_LE(t, L + 3);
            for (int32_t n = t; n <= std::min<int32_t>(t + 2, int32_t(all.size())); ++n) {
                const std::vector<uint8_t> prefix(all.begin(), all.begin() + n);
                expect_symbols(decode(prefix, syms, at[j]), syms, at[j]);
            }
        }
    }
}

// A codeword far longer than the working buffer holds: moved to the heap between passes, or
// inside one when a pass alone outgrows the buffer, it stays the same codeword.
TEST_F(MqEncoderTest, SpilledCodewordIsTheSameCodeword) {
    t1model::Rng r(5);
    std::vector<Symbol> syms(400000);
    for (auto& s : syms) s = {int(r.next() & 1), 17};
    const auto expect = model_encode(syms);
    ASSERT_GT(expect.size(), kMqWorkingBufferBytes);
    for (bool between_passes : {true, false}) {
        Coder c(ctx);
        for (size_t i = 0; i < syms.size(); i += 1000) {
            c.code(syms.data() + i, std::min<size_t>(1000, syms.size() - i));
            if (between_passes) mq_encoder_spill(&c.mq);
        }
        EXPECT_EQ(c.finish(), expect);
    }
}

TEST_F(MqEncoderTest, RestoredCoderContinuesTheCodeword) {
    const auto syms = random_symbols(6000, 17);
    Coder a(ctx);
    a.code(syms.data(), 2500);
    MqEncodeRegisters(&a.mq).store();
    PassSnapshot s{};
    mq_encoder_snapshot(&a.mq, &s);
    auto head = a.bytes();
    Coder b(ctx);
    mq_encoder_restore(&b.mq, ctx, b.buffer.data(), &s, false);
    b.code(syms.data() + 2500, syms.size() - 2500);
    const auto tail = b.finish();
    head.insert(head.end(), tail.begin(), tail.end());
    EXPECT_EQ(head, model_encode(syms));
}

}  // namespace
