#include "uquant.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "params.h"
#include "tile_setup.h"

namespace {

// L2 norms of the synthesis basis functions of a band at levels 1 to 32: LL is
// |phi_n|^2, HH |psi_n|^2 and HL/LH |phi_n| |psi_n|, with phi_n and psi_n the
// one-dimensional low-pass and high-pass bases after n - 1 low-pass stages.
constexpr double LL_xform_norm53[32] = {
    1.5, 2.75, 5.375, 10.6875,
    21.34375, 42.671875, 85.3359375, 170.66796875,
    341.333984375, 682.6669921875, 1365.33349609375, 2730.666748046875,
    5461.3333740234375, 10922.666687011719, 21845.333343505859, 43690.66667175293,
    87381.333335876465, 174762.66666793823, 349525.33333396912, 699050.66666698456,
    1398101.3333334923, 2796202.6666667461, 5592405.3333333731, 11184810.666666687,
    22369621.333333343, 44739242.666666672, 89478485.333333343, 178956970.66666666,
    357913941.33333331, 715827882.66666663, 1431655765.3333333, 2863311530.6666665,
};
constexpr double HL_LH_xform_norm53[32] = {
    1.0383279828647594, 1.5922174003571246, 2.9196599224053474, 5.7027825239636307,
    11.336712800847796, 22.638924207705333, 45.260588234362977, 90.512545190322314,
    181.0207745928835, 362.03939127331421, 724.07770358808034, 1448.1548676965965,
    2896.3094656533744, 5792.6187964368355, 11585.237525438713, 23170.475017159948,
    46340.95001746116, 92681.900026492949, 185363.80004877123, 370727.6000954351,
    741455.20018981653, 1482910.4003791062, 2965820.8007579488, 5931641.6015157662,
    11863283.203031467, 23726566.406062901, 47453132.81212578, 94906265.624251559,
    189812531.24850312, 379625062.49700624, 759250124.99401248, 1518500249.988025,
};
constexpr double HH_xform_norm53[32] = {
    0.71875, 0.921875, 1.5859375, 3.04296875,
    6.021484375, 12.0107421875, 24.00537109375, 48.002685546875,
    96.0013427734375, 192.00067138671875, 384.00033569335938, 768.00016784667969,
    1536.0000839233398, 3072.0000419616699, 6144.000020980835, 12288.000010490417,
    24576.000005245209, 49152.000002622604, 98304.000001311302, 196608.00000065565,
    393216.00000032783, 786432.00000016391, 1572864.000000082, 3145728.000000041,
    6291456.0000000205, 12582912.000000011, 25165824.000000004, 50331648,
    100663296, 201326592, 402653184, 805306368,
};
constexpr double LL_xform_norm[32] = {
    1.965907314575289, 4.1224098739690005, 8.4167441779526744, 16.935572073021611,
    33.924926802207281, 67.877165259516872, 135.76804711720894, 271.5429609989792,
    543.08935653010724, 1086.1804304796924, 2172.3617196893188, 4344.723868746235,
    8689.4479521766098, 17378.896011695335, 34757.79207706172, 69515.584180958962,
    139031.16837533569, 278062.33675738022, 556124.67351811484, 1112249.3470379065,
    2224498.6940766517, 4448997.3881537216, 8897994.7763076518, 17795989.552615404,
    35591979.105230853, 71183958.210461721, 142367916.42092347, 284735832.84184694,
    569471665.68369389, 1138943331.3673878, 2277886662.7347755, 4555773325.4695511,
};
constexpr double HL_LH_xform_norm[32] = {
    1.0112864756268725, 1.9968124571549635, 4.1833673344507671, 8.5341155119410885,
    17.166725762439501, 34.38520161758295, 68.796662948255246, 137.60651154570536,
    275.21962370864719, 550.44254878650497, 1100.8867483993197, 2201.7743222304698,
    4403.5490571792916, 8807.0983207180743, 17614.196744615932, 35228.393540821751,
    70456.787107438446, 140913.57422777434, 281827.14846199739, 563654.29692721914,
    1127308.5938560504, 2254617.1877129064, 4509234.3754262161, 9018468.7508526314,
    18036937.50170536, 36073875.003410771, 72147750.006821573, 144295500.01364315,
    288591000.02728623, 577182000.05457246, 1154364000.1091447, 2308728000.2182894,
};
constexpr double HH_xform_norm[32] = {
    0.5202179818974646, 0.96721580603298007, 2.0792555749516235, 4.3004822781967658,
    8.6867239278355655, 17.418848971687957, 34.860785975140679, 69.733172055413831,
    139.47215198302311, 278.94720896488172, 557.89587057101835, 1115.7924674813423,
    2231.5852981347725, 4463.170777855903, 8926.341646505025, 17852.683338406663,
    35705.366699511622, 71410.733410372399, 142821.46682641935, 285642.93365567602,
    571285.86731277069, 1142571.7346262503, 2285143.4692528555, 4570286.938505888,
    9140573.8770118635, 18281147.754023772, 36562295.508047566, 73124591.016095132,
    146249182.03219023, 292498364.06438047, 584996728.12876081, 1169993456.2575214,
};

// Correlation of a one-dimensional synthesis basis (the low-pass phi_n or the
// high-pass psi_n of level n = 1 ... 10) with itself moved by one and by two
// coefficients of its band, relative to its energy; deeper levels have
// converged to the last row.
constexpr double kAutocorrelation53[2][10][2] = {
    {{0.16666666666666666, 0.0}, {0.22727272727272727, 0.0}, {0.2441860465116279, 0.0}, {0.24853801169590642, 0.0},
     {0.24963396778916544, 0.0}, {0.24990845844013182, 0.0}, {0.24997711251487686, 0.0}, {0.24999427799775698, 0.0},
     {0.24999856949125387, 0.0}, {0.24999964237230188, 0.0}},
    {{-0.17391304347826086, 0.021739130434782608}, {-0.2711864406779661, 0.0423728813559322},
     {-0.31527093596059114, 0.05172413793103448}, {-0.3286264441591784, 0.05455712451861361},
     {-0.3321440155692507, 0.055303276029841066}, {-0.33303520611431825, 0.05549231644849175},
     {-0.33325875150011186, 0.0555397351666904}, {-0.3333146847456248, 0.05555159979452647},
     {-0.33332867099077745, 0.05555456657380128}, {-0.3333321677354669, 0.05555530830752329}},
};
constexpr double kAutocorrelation97[2][10][2] = {
    {{0.0576514377440139, -0.05321795916387887}, {0.03658542432818568, -0.05760991552984962},
     {0.024677487020280376, -0.05560384398059947}, {0.021036811439804393, -0.05476058257716156},
     {0.020070078853492903, -0.05451991622676758}, {0.01982398359623416, -0.05445740301277127},
     {0.019762135824653786, -0.05444160187764381}, {0.019746651052034624, -0.05443763939478509},
     {0.01974277829512117, -0.05443664793765747}, {0.019741810000925994, -0.054436400017193784}},
    {{-0.06977542804804535, 0.05646536314664277}, {-0.16321745393192472, 0.06525363692666065},
     {-0.15546933302417545, 0.06132830681170227}, {-0.14585765192585046, 0.05966320394250757},
     {-0.14268712818738238, 0.059192749387144375}, {-0.14182874925553582, 0.059070800341263954},
     {-0.14160897609937015, 0.05903997892705838}, {-0.14155364945267765, 0.05903224903281621},
     {-0.14153979061214803, 0.059030314826242526}, {-0.1415363240323109, 0.059029831155656846}},
};

// Squared coefficients of the inverse colour transforms, [output channel][component]:
// R = Y + 1.402 Cr, G = Y - 0.34413 Cb - 0.71414 Cr, B = Y + 1.772 Cb; and
// G = Y - (Cb + Cr) / 4, R = Cr + G, B = Cb + G.
constexpr double kIctEnergy[3][3] = {{1.0, 0.0, 1.402 * 1.402},
                                     {1.0, 0.34413 * 0.34413, 0.71414 * 0.71414},
                                     {1.0, 1.772 * 1.772, 0.0}};
constexpr double kRctEnergy[3][3] = {{1.0, 1.0 / 16, 9.0 / 16}, {1.0, 1.0 / 16, 1.0 / 16}, {1.0, 9.0 / 16, 1.0 / 16}};

constexpr uint32_t kNormLevels = 32;
constexpr uint32_t kMantissaMax = 2047;

// Mb = guard bits + exponent - 1 must stay within 1 ... 31: a band without
// magnitude bit-planes cannot be read back, and larger magnitudes overflow the
// 32-bit sign-magnitude coefficients of the code-block coder.
constexpr uint32_t kMaxMagnitudeBitplanes = 31;

struct ExponentRange {
    uint32_t lo, hi;
};

ExponentRange exponent_range(uint32_t guard_bits) {
    ExponentRange r;
    r.lo = guard_bits >= 2 ? 0 : 2 - guard_bits;
    r.hi = std::min<uint32_t>(31, kMaxMagnitudeBitplanes + 1 - std::min<uint32_t>(guard_bits, kMaxMagnitudeBitplanes));
    return r;
}

// Moves an exponent into [lo, hi]: a larger exponent takes the smallest
// mantissa (the step nearest the one asked for is the smallest it can be), a
// smaller one the largest.
void clamp_exponent(QuantisedStep* q, uint32_t lo, uint32_t hi, int32_t Rb) {
    if (q->exponent < lo) {
        q->exponent = lo;
        q->mantissa = kMantissaMax;
    } else if (q->exponent > hi) {
        q->exponent = hi;
        q->mantissa = 0;
    } else {
        return;
    }
    q->step = std::ldexp(1.0f + float(q->mantissa) / 2048.0f, Rb - int32_t(q->exponent));
}

// Fixed-point form of a step: relative to 2^Rb, scaled by 2^13.
float fixed_form(uint32_t exponent, uint32_t mantissa) {
    return std::ldexp(8192.0f * (1.0f + float(mantissa) / 2048.0f), -int32_t(exponent));
}

// The norm table of a band: [reversible][LL, HL and LH, HH].
constexpr const double* kNormTables[2][3] = {{LL_xform_norm, HL_LH_xform_norm, HH_xform_norm},
                                             {LL_xform_norm53, HL_LH_xform_norm53, HH_xform_norm53}};

const double* norm_table(bool reversible, int32_t orientation) {
    switch (orientation) {
        case OV_J2K_BAND_LL: return kNormTables[reversible][0];
        case OV_J2K_BAND_HL:
        case OV_J2K_BAND_LH: return kNormTables[reversible][1];
        case OV_J2K_BAND_HH: return kNormTables[reversible][2];
        default: return nullptr;
    }
}

double norm_of(const double* table, uint32_t level) {
    if (!table || level == 0) return 1.0;
    return table[std::min(level, kNormLevels) - 1];
}

void set_band_mb(Subband* b, uint32_t guard_bits, uint32_t exponent) {
    const uint32_t mb = guard_bits + exponent - 1;
    for (uint32_t i = 0; i < b->cb_count; ++i) b->codeblocks[i].Mb = mb;
}

void reversible_component(CodingParams* cp, uint32_t c) {
    TileComponent* tc = &cp->components[c];
    const int32_t p = tc->depth & 0x7F;
    const double colour = colour_weight(cp, c);
    for (Subband* b = tc->subbands->next; b; b = b->next) {
        b->exponent = uint32_t(p + (cp->component_transform ? 1 : 0)) + get_subband_Rb_adjustment(b->orientation);
        b->mantissa = 0;
        const float factor = transform_weight(cp, c, b->level, b->orientation);
        b->weight = float(norm_of(norm_table(true, b->orientation), b->level) * colour / std::ldexp(1.0, p)) * factor;
        set_band_mb(b, tc->guard_bits, b->exponent);
    }
}

void derived_component(CodingParams* cp, uint32_t c) {
    TileComponent* tc = &cp->components[c];
    const int32_t p = tc->depth & 0x7F;
    const uint32_t L = tc->levels;
    const float base = float(tc->binwidth_scale * colour_weight(cp, c) / std::ldexp(1.0, p - 1));
    Subband* ll = tc->subbands->next;
    while (ll->next) ll = ll->next;  // the LL band ends the list
    const double ll_norm = L == 0 ? 1.0 : norm_of(LL_xform_norm, L);
    QuantisedStep q0 = quantise_step(float(2.0 * double(tc->binwidth_scale) / ll_norm), p);
    // Every band's exponent is e0 - L + level: the finest bands need e0 >= L - 1
    // and the range of their Mb as well.
    const ExponentRange r = exponent_range(tc->guard_bits);
    const uint32_t lo = r.lo + (L > 0 ? L - 1 : 0);
    clamp_exponent(&q0, lo, std::max(lo, r.hi), p);
    for (Subband* b = tc->subbands->next; b; b = b->next) {
        const uint32_t n = b == ll ? L : b->level;
        const uint32_t g = get_subband_Rb_adjustment(b->orientation);
        b->exponent = q0.exponent - L + n;
        b->mantissa = q0.mantissa;
        if (cp->fixed_point) b->step = fixed_form(b->exponent, b->mantissa);
        else b->step = b == ll ? q0.step : std::ldexp(q0.step, int32_t(L - n + g));
        b->weight = transform_weight(cp, c, b->level, b->orientation) * base;
        set_band_mb(b, tc->guard_bits, b->exponent);
    }
}

void expounded_component(CodingParams* cp, uint32_t c) {
    TileComponent* tc = &cp->components[c];
    const int32_t p = tc->depth & 0x7F;
    const ExponentRange r = exponent_range(tc->guard_bits);
    const float base = float(tc->binwidth_scale * colour_weight(cp, c) / std::ldexp(1.0, p - 1));
    for (Subband* b = tc->subbands->next; b; b = b->next) {
        const int32_t Rb = p + int32_t(get_subband_Rb_adjustment(b->orientation));
        const double norm = norm_of(norm_table(false, b->orientation), b->level);
        QuantisedStep q = quantise_step(float(2.0 * double(tc->binwidth_scale) / norm), Rb);
        clamp_exponent(&q, r.lo, r.hi, Rb);
        b->exponent = q.exponent;
        b->mantissa = q.mantissa;
        b->step = cp->fixed_point ? fixed_form(q.exponent, q.mantissa) : q.step;
        b->weight = transform_weight(cp, c, b->level, b->orientation) * base;
        set_band_mb(b, tc->guard_bits, b->exponent);
    }
}

}  // namespace

QuantisedStep quantise_step(float step, int32_t Rb) {
    QuantisedStep q;
    const float low = std::ldexp(1.0f, Rb - 31), high = std::ldexp(1.0f, Rb + 1);
    if (step <= low) {
        q = {31, 0, low};
    } else if (!(step < high)) {
        // 2^(Rb + 1) itself would need the exponent -1 (and a NaN any exponent).
        // The step is the one (0, 2047) signals, which the decoders multiply by.
        q = {0, kMantissaMax, std::ldexp(1.0f + float(kMantissaMax) / 2048.0f, Rb)};
    } else {
        uint32_t bits;
        std::memcpy(&bits, &step, sizeof(bits));
        const int32_t E = int32_t((bits >> 23) & 0xFF) - 127;
        // The fraction rounded at its twelfth bit; a carry out of it is dropped.
        const uint32_t m = ((bits & 0x7FFFFF) + 0x800) & 0x7FF000;
        q.mantissa = m >> 12;
        q.exponent = uint32_t(Rb - E);
        q.step = std::ldexp(1.0f + float(q.mantissa) / 2048.0f, E);
    }
    return q;
}

double colour_energy(bool reversible, uint32_t c, uint32_t k) {
    if (c > 2 || k > 2) return c == k ? 1.0 : 0.0;
    return reversible ? kRctEnergy[c][k] : kIctEnergy[c][k];
}

double colour_weight(const CodingParams* cp, uint32_t c) {
    if (!cp->component_transform || cp->component_count < 3 || c > 2) return 1.0;
    const bool reversible = cp->components[0].wavelet == OV_J2K_WAVELET_5_3;
    return std::sqrt(colour_energy(reversible, 0, c) + colour_energy(reversible, 1, c) + colour_energy(reversible, 2, c));
}

double basis_autocorrelation(uint8_t wavelet, bool highpass, uint32_t level, uint32_t lag) {
    if (level == 0 || lag == 0 || lag > 2) return lag == 0 ? 1.0 : 0.0;
    const auto& t = wavelet == OV_J2K_WAVELET_5_3 ? kAutocorrelation53 : kAutocorrelation97;
    return t[highpass][std::min<uint32_t>(level, 10) - 1][lag - 1];
}

double band_norm(uint8_t wavelet, int32_t orientation, uint32_t level) {
    return norm_of(norm_table(wavelet == OV_J2K_WAVELET_5_3, orientation), level);
}

float transform_weight(const CodingParams* cp, uint32_t component, uint32_t level, int32_t orientation) {
    if (!cp->transform_weights) return 1.0f;
    constexpr uint32_t kAny = uint32_t(-1);
    for (const StackFrame* f = cp->transform_weights->next; f; f = f->next) {
        const auto* w = reinterpret_cast<const TransformWeightRecord*>(f);
        if (f->tile != -1 && f->tile != int32_t(cp->current_tile)) continue;
        if (f->component != -1 && f->component != int32_t(component)) continue;
        if (w->level != kAny && w->level != level) continue;
        if (w->orientation != kAny && w->orientation != uint32_t(orientation)) continue;
        return w->weight;
    }
    return 1.0f;
}

void choose_binwidths(CodecContext* ctx, CodingParams* cp) {
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        cp->current_component = int32_t(c);
        TileComponent* tc = &cp->components[c];
        if (tc->quant_style == uint32_t(-1)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        if (!tc->subbands || !tc->subbands->next) continue;
        switch (tc->quant_style) {
            case OV_J2K_QUANT_NONE: reversible_component(cp, c); break;
            case OV_J2K_QUANT_DERIVED: derived_component(cp, c); break;
            case OV_J2K_QUANT_EXPOUNDED: expounded_component(cp, c); break;
            default: break;
        }
    }
}
