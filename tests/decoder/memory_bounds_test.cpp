// Memory that a codestream's header declares but its data cannot use: tiny precincts over a wide
// image with many layers, many tiles, many components and outputs too large to hold. Each file
// must end with a clear status while the memory it takes stays in step with its data and the
// output asked for: counted through a caller's memory manager, and again in a child process
// whose address space is capped.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include "decoder/codestream_builder.h"
#include "fuzz/fuzz_budget.h"
#include "test_util.h"

namespace {

using namespace j2ktest;

// Decodes to raw planes; returns the status of the first call that failed (0: decoded).
uint32_t decode(CodecHandle* h, const Bytes& b, bool tolerant) {
    uint32_t st = ov_j2k_set_input_image(h, b.data(), b.size());
    if (!st && tolerant) st = ov_j2k_set_input_j2k_error_handling(h, OV_J2K_ERRORS_TOLERANT);
    if (st) return st;
    unsigned char* buf = nullptr;
    size_t len = 0;
    uint64_t rows = 0, cols = 0, channels = 0;
    int32_t bits = 0;
    st = ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, 0);
    if (buf) ov_j2k_free(h, buf);
    return st;
}

Siz wide_siz(uint32_t xsiz, uint32_t ysiz, uint32_t xt, uint32_t yt, size_t comps) {
    Siz s;
    s.xsiz = xsiz;
    s.ysiz = ysiz;
    s.xt = xt;
    s.yt = yt;
    s.comps.assign(comps, {7, 1, 1});
    return s;
}

// No wavelet levels, precincts of one sample (exponent 0) at the one resolution.
Cod tiny_precincts(uint16_t layers) {
    Cod c;
    c.scod = 1;
    c.layers = layers;
    c.precincts = {0x00};
    return c;
}

// One packet that includes its precinct's only code-block with one pass of one byte.
const Bytes kOnePass = {0xE1, 0x00};

Bytes repeated(const Bytes& unit, size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.insert(b.end(), unit.begin(), unit.end());
    return b;
}

struct Fixture {
    const char* what;
    std::function<Bytes()> make;
    uint32_t strict, tolerant;  // the statuses expected
};

const Fixture kFixtures[] = {
    // The reported file: 67,108,960 x 3, two components, 1041 tiles of 64523 x 12, 65,281 layers:
    // 387,138 precincts in its first tile and 56 bytes of data. More precincts than bytes.
    {"tiny precincts x many layers x huge width",
     [] {
         Bytes data(56, 0x00);
         return stream(main_header(wide_siz(67108960, 3, 64523, 12, 2), tiny_precincts(65281)),
                       tile_part(0, 0, 1, {}, data), false);
     },
     OV_J2K_ERR_GENERAL, OV_J2K_ERR_GENERAL},
    // Below that refusal: 40,000 one-sample precincts and 65,281 layers, every code-block with a
    // pass in layer 0. Layer records come with the data: none for the layers never read.
    {"tiny precincts x many layers, every code-block with data",
     [] {
         return stream(main_header(wide_siz(40000, 1, 40000, 1, 1), tiny_precincts(65281)),
                       tile_part(0, 0, 1, {}, repeated(kOnePass, 40000)));
     },
     0, 0},
    // 64 tiles of 30,000 one-sample precincts and 65,281 layers, each tile with a few packets.
    {"many tiles x tiny precincts x many layers",
     [] {
         Bytes parts;
         for (uint32_t t = 0; t < 64; ++t) {
             Bytes p = tile_part(t, 0, 1, {}, repeated(kOnePass, 3));
             parts.insert(parts.end(), p.begin(), p.end());
         }
         return stream(main_header(wide_siz(64 * 30000, 1, 30000, 1, 1), tiny_precincts(65281)), parts);
     },
     0, 0},
    // The same tiles 1041 times over the reported geometry: refused at the first.
    {"many tiles over the reported geometry",
     [] {
         Bytes parts;
         for (uint32_t t = 0; t < 1041; ++t) {
             Bytes p = tile_part(t, 0, 1, {}, Bytes(8, 0x00));
             parts.insert(parts.end(), p.begin(), p.end());
         }
         return stream(main_header(wide_siz(67108960, 3, 64523, 12, 2), tiny_precincts(65281)), parts);
     },
     OV_J2K_ERR_GENERAL, OV_J2K_ERR_GENERAL},
    // 16,384 components of 16 x 16, one empty packet each: decodes.
    {"many components",
     [] {
         return stream(main_header(wide_siz(16, 16, 16, 16, 16384), Cod{}), tile_part(0, 0, 1, {}, Bytes(16384, 0)));
     },
     0, 0},
    // 16,384 components of 65,536 x 65,536: 64 TiB of output, refused before the tile is set up.
    {"many components, output too large to hold",
     [] {
         return stream(main_header(wide_siz(65536, 65536, 65536, 65536, 16384), Cod{}),
                       tile_part(0, 0, 1, {}, Bytes(64, 0)));
     },
     OV_J2K_ERR_GENERAL, OV_J2K_ERR_GENERAL},
    // 65,535 tiles and a first tile-part that claims 255 parts and 4 GiB: the tile-part list is
    // sized by the bytes there are, not by the part count times the tiles nor by its Psot.
    {"tile-part claiming 4 GiB among 65,535 tiles",
     [] {
         return stream(main_header(wide_siz(65535, 1, 1, 1, 1), Cod{}),
                       cat({sot(0, 0xFFFFFF00u, 0, 255), kSod, Bytes(14, 0x00)}));
     },
     0, 0},
    // One component of 2^20 x 2^20 in one tile: a TiB of output, and 2^28 code-blocks that would
    // be set up first.
    {"output too large to hold",
     [] {
         return stream(main_header(wide_siz(1u << 20, 1u << 20, 1u << 20, 1u << 20, 1), Cod{}),
                       tile_part(0, 0, 1, {}, Bytes(8, 0)));
     },
     OV_J2K_ERR_GENERAL, OV_J2K_ERR_GENERAL},
};

// What each decode may hold at once: the files above need a few tens of megabytes at most.
constexpr size_t kPeakBound = size_t(96) << 20;
// The memory manager's budget: far above the bound, so a file that claims memory by its
// header reaches the bound long before it is stopped.
constexpr size_t kBudget = size_t(1) << 30;

TEST(MemoryBounds, DeclaredGeometryTakesMemoryOnlyWithData) {
    for (const Fixture& f : kFixtures) {
        const Bytes b = f.make();
        for (bool tolerant : {false, true}) {
            SCOPED_TRACE(std::string(f.what) + (tolerant ? " (tolerant)" : " (strict)"));
            PeakBudget pb{FuzzBudget{kBudget}};
            CodecHandle* h = nullptr;
            ASSERT_EQ(ov_j2k_create_with_memory_manager(&h, &pb, peak_budget_alloc, peak_budget_free), OV_J2K_OK);
            EXPECT_EQ(decode(h, b, tolerant), tolerant ? f.tolerant : f.strict);
            EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
            EXPECT_EQ(pb.budget.used, 0u);
            EXPECT_LT(pb.peak, kPeakBound);
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVJ2K_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OVJ2K_NO_ADDRESS_LIMIT 1
#endif
#endif

// The same files with the library's own allocator, in a child process whose address space may
// grow by 2 GiB (and that has a minute, so a hang shows as a failure rather than a stuck run).
TEST(MemoryBounds, CappedAddressSpaceEndsWithAClearStatus) {
#ifdef OVJ2K_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "the sanitizers reserve more address space than the cap";
#else
    for (const Fixture& f : kFixtures) {
        const Bytes b = f.make();
        for (bool tolerant : {false, true}) {
            SCOPED_TRACE(std::string(f.what) + (tolerant ? " (tolerant)" : " (strict)"));
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // 2 GiB for the decode, beyond what the process maps already.
                unsigned long pages = 0;
                if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
                    std::fclose(f);
                }
                const rlim_t limit = (rlim_t(2) << 30) + rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
                const rlimit cap{limit, limit};
                setrlimit(RLIMIT_AS, &cap);
                alarm(60);
                CodecHandle* h = nullptr;
                if (ov_j2k_create(&h) != OV_J2K_OK) _exit(255);
                const uint32_t st = decode(h, b, tolerant);
                ov_j2k_destroy(h);
                _exit(int(std::min<uint32_t>(st, 254)));
            }
            int ws = 0;
            ASSERT_EQ(waitpid(child, &ws, 0), child);
            ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
            EXPECT_EQ(uint32_t(WEXITSTATUS(ws)), tolerant ? f.tolerant : f.strict);
        }
    }
#endif
}

}  // namespace
