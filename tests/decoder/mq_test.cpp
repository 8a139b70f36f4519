#include <algorithm>
#include <vector>

#include "decoder/t1_model.h"
#include "mqdecoder.h"
#include "test_util.h"

namespace {

using t1model::random_symbols;
using t1model::Symbol;

std::vector<uint8_t> encode(const std::vector<Symbol>& syms) { return t1model::encode_symbols(syms); }

// Decodes `syms.size()` symbols; the buffer gets the two spare bytes the decoder needs.
struct DecodeEnd {
    size_t cursor;  // offset of the cursor in the buffer
    uint32_t uniform_word;
};

std::vector<int> decode(const std::vector<uint8_t>& seg, const std::vector<Symbol>& syms, DecodeEnd* end = nullptr) {
    std::vector<uint8_t> buf(seg);
    buf.resize(seg.size() + 2);
    MQDecoder mq{};
    reset_decoder_context_probabilities(nullptr, &mq);
    initializeArithDecoder(nullptr, &mq, buf.data(), int32_t(seg.size()));
    std::vector<int> bits;
    MqRegisters r(&mq);
    for (const Symbol& s : syms) bits.push_back(int(s.cx == 17 ? r.decode_uniform() : r.decode(uint32_t(s.cx))));
    r.store(&mq);
    if (end) *end = {size_t(mq.cursor - buf.data()), mq.contexts[17]};
    return bits;
}

TEST(MqDecoder, DecodesWhatTheModelEncoderWrote) {
    for (size_t n : {1, 2, 17, 300, 5000, 60000}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            const auto syms = random_symbols(n, seed * 100 + n);
            const auto seg = encode(syms);
            const auto bits = decode(seg, syms);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits[i], syms[i].bit) << "n=" << n << " i=" << i;
        }
    }
}

TEST(MqDecoder, EmptySegmentFeedsOnesFromTheAppendedPair) {
    uint8_t buf[2] = {0x12, 0x34};
    MQDecoder mq{};
    initializeArithDecoder(nullptr, &mq, buf, 0);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(mq.C, (0xFF00u + 0xFFu) << 7);
    EXPECT_EQ(mq.CT, 1u);
    EXPECT_EQ(mq.A, 0x800000u);
    EXPECT_EQ(mq.cursor, buf + 1);
    // Any number of decisions stays inside the two bytes.
    reset_decoder_context_probabilities(nullptr, &mq);
    MqRegisters r(&mq);
    for (int i = 0; i < 10000; ++i) r.decode(uint32_t(i % 17));
    r.store(&mq);
    EXPECT_EQ(mq.cursor, buf + 1);
}

TEST(MqDecoder, LeadingFFWithSmallSecondByteStartsWithoutBits) {
    uint8_t buf[4] = {0xFF, 0x7F, 0, 0};
    MQDecoder mq{};
    initializeArithDecoder(nullptr, &mq, buf, 2);
    EXPECT_EQ(mq.CT, 0u);
    EXPECT_EQ(mq.B, 0x7Fu);
    EXPECT_EQ(mq.C, (0xFF00u + 2 * 0x7Fu) << 7);
    EXPECT_EQ(mq.cursor, buf + 2);
    uint8_t buf2[4] = {0xFF, 0x90, 0, 0};
    initializeArithDecoder(nullptr, &mq, buf2, 2);
    EXPECT_EQ(mq.CT, 1u);
    EXPECT_EQ(mq.cursor, buf2 + 1);  // a marker-like pair: the cursor stays
}

TEST(MqDecoder, NeverReadsPastTheAppendedPair) {
    // Segments ending in 0xFF and segments decoded far beyond their symbols.
    for (uint64_t seed = 1; seed < 40; ++seed) {
        auto syms = random_symbols(200 + seed * 13, seed);
        auto seg = encode(syms);
        seg.push_back(0xFF);  // a trailing 0xFF as the last data byte
        auto extra = syms;
        for (int i = 0; i < 3000; ++i) extra.push_back({0, i % 17});
        DecodeEnd end{};
        decode(seg, extra, &end);
        EXPECT_LE(end.cursor, seg.size() + 1);
    }
}

TEST(MqDecoder, SameSymbolsAfterResetAndNewInitialisation) {
    const auto syms = random_symbols(4000, 99);
    const auto seg = encode(syms);
    std::vector<uint8_t> buf(seg);
    buf.resize(seg.size() + 2);
    MQDecoder mq{};
    std::vector<int> runs[2];
    for (auto& run : runs) {
        reset_decoder_context_probabilities(nullptr, &mq);
        initializeArithDecoder(nullptr, &mq, buf.data(), int32_t(seg.size()));
        MqRegisters r(&mq);
        for (const Symbol& s : syms) run.push_back(int(s.cx == 17 ? r.decode_uniform() : r.decode(uint32_t(s.cx))));
        r.store(&mq);
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// The branch-free decision and the plain-register forms decode the same symbols, move the
// contexts the same way and end with the same registers as the decision with a fast path.
// Forms: 0 fast path, 1 branch-free, 2 branch-free alternating with the plain branch-free
// form, 3 plain with a fast path, 4 plain alternating fast path and branch-free. Uniform
// decisions go through each form's own uniform decision.
TEST(MqDecoder, EveryDecisionFormAgrees) {
    constexpr int kForms = 5;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        const auto syms = random_symbols(8000, seed * 31);
        const auto seg = encode(syms);
        std::vector<uint8_t> buf(seg);
        buf.resize(seg.size() + 2);
        MQDecoder ends[kForms];
        std::vector<int> bits[kForms];
        for (int form = 0; form < kForms; ++form) {
            MQDecoder& mq = ends[form];
            mq = MQDecoder{};
            reset_decoder_context_probabilities(nullptr, &mq);
            initializeArithDecoder(nullptr, &mq, buf.data(), int32_t(seg.size()));
            // Switching forms midway also checks that the stored registers carry over.
            for (size_t at = 0; at < syms.size(); at += 1000) {
                const size_t end = std::min(syms.size(), at + 1000);
                const bool odd = (at / 1000) % 2 == 1;
                if (form >= 3 || (form == 2 && odd)) {
                    MqPlainRegisters r(&mq);
                    for (size_t i = at; i < end; ++i) {
                        const uint32_t cx = uint32_t(syms[i].cx);
                        const bool balanced = form == 2 || (form == 4 && odd);
                        bits[form].push_back(int(cx == kCtxUniform ? r.decode_uniform()
                                                 : balanced        ? r.decode_balanced(cx)
                                                                   : r.decode(cx)));
                    }
                    r.store(&mq);
                } else {
                    MqRegisters r(&mq);
                    for (size_t i = at; i < end; ++i) {
                        const uint32_t cx = uint32_t(syms[i].cx);
                        bits[form].push_back(int(cx == kCtxUniform ? r.decode_uniform()
                                                 : form == 0       ? r.decode(cx)
                                                                   : r.decode_balanced(cx)));
                    }
                    r.store(&mq);
                }
            }
        }
        for (size_t i = 0; i < syms.size(); ++i) ASSERT_EQ(bits[0][i], syms[i].bit) << seed << " " << i;
        for (int form = 1; form < kForms; ++form) {
            EXPECT_EQ(bits[form], bits[0]) << form;
            EXPECT_EQ(ends[form].A, ends[0].A) << form;
            EXPECT_EQ(ends[form].C, ends[0].C) << form;
            EXPECT_EQ(ends[form].CT, ends[0].CT) << form;
            EXPECT_EQ(ends[form].B, ends[0].B) << form;
            EXPECT_EQ(ends[form].cursor, ends[0].cursor) << form;
            for (int k = 0; k < kMqContexts; ++k) EXPECT_EQ(ends[form].contexts[k], ends[0].contexts[k]) << form;
        }
    }
}

TEST(MqDecoder, UniformContextNeverChangesState) {
    std::vector<Symbol> syms;
    t1model::Rng r(5);
    for (int i = 0; i < 20000; ++i) syms.push_back({int(r.next() & 1), 17});
    const auto seg = encode(syms);
    DecodeEnd end{};
    const auto bits = decode(seg, syms, &end);
    for (size_t i = 0; i < syms.size(); ++i) ASSERT_EQ(bits[i], syms[i].bit);
    EXPECT_EQ(end.uniform_word, INIT_DEC[17]);
    EXPECT_EQ(INIT_DEC[17] & 0xFFFF00u, 0x560100u);
}

}  // namespace
