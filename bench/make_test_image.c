/*
 * Writes a deterministic photo-like test image for the decode benchmark.
 *
 *   make_test_image OUTPUT.ppm|OUTPUT.pgm WIDTH HEIGHT BITS
 *
 * .ppm gives three channels, .pgm one; BITS is 8 or 16. The content is a few smooth, slowly
 * varying shapes (gradients, soft blobs, low-frequency waves) plus mild noise from a fixed
 * generator, so lossless ratios land near those of real photographs rather than of flat or
 * random images. The same arguments always give the same bytes.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t rng_state = 0x2545F491u;

static uint32_t next_random(void) {
    /* xorshift32: fixed sequence on every machine */
    uint32_t x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_state = x;
    return x;
}

/* Roughly triangular noise in [-amp, amp]. */
static double noise(double amp) {
    double a = (next_random() >> 8) * (1.0 / 16777216.0);
    double b = (next_random() >> 8) * (1.0 / 16777216.0);
    return (a + b - 1.0) * amp;
}

/* Smooth field in [0, 1] for channel c at (u, v) in [0, 1]^2. */
static double field(int c, double u, double v) {
    const double pi = 3.14159265358979323846;
    double s = 0.35 + 0.25 * u + 0.15 * v * (c == 1 ? -1.0 : 1.0);
    s += 0.10 * sin(2 * pi * (1.3 * u + 0.4 * v) + c);
    s += 0.06 * sin(2 * pi * (3.1 * v - 0.7 * u) + 2.0 * c) * cos(2 * pi * 0.9 * u);
    s += 0.03 * sin(2 * pi * (11.0 * u * v + 5.0 * u));
    /* a few soft blobs, like objects in a scene */
    static const double blobs[5][4] = {
        {0.30, 0.35, 0.12, 0.25}, {0.70, 0.30, 0.08, -0.20}, {0.55, 0.75, 0.15, 0.18},
        {0.15, 0.80, 0.05, -0.15}, {0.85, 0.85, 0.10, 0.12}};
    for (int i = 0; i < 5; ++i) {
        double dx = u - blobs[i][0], dy = v - blobs[i][1], r = blobs[i][2];
        s += blobs[i][3] * (1.0 - 0.3 * c) * exp(-(dx * dx + dy * dy) / (r * r));
    }
    /* sharp edge, as at an object's outline */
    if (u + 0.5 * v > 0.9 && u + 0.5 * v < 1.1) s += 0.08;
    return s < 0 ? 0 : s > 1 ? 1 : s;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s OUTPUT.ppm|OUTPUT.pgm WIDTH HEIGHT BITS\n", argv[0]);
        return 2;
    }
    const char* name = argv[1];
    size_t len = strlen(name);
    int channels = len > 4 && strcmp(name + len - 4, ".ppm") == 0 ? 3 : 1;
    long w = atol(argv[2]), h = atol(argv[3]);
    int bits = atoi(argv[4]);
    if (w <= 0 || h <= 0 || w > 65536 || h > 65536 || (bits != 8 && bits != 16)) {
        fprintf(stderr, "make_test_image: bad size or depth\n");
        return 2;
    }
    FILE* f = fopen(name, "wb");
    if (!f) {
        perror(name);
        return 1;
    }
    const double maxv = bits == 8 ? 255.0 : 65535.0;
    /* mild sensor-like noise: a few steps at 8 bits, about 6 bits' worth at 16 */
    const double amp = bits == 8 ? 2.5 : 100.0;
    const int bytes = bits / 8;
    fprintf(f, "P%c\n%ld %ld\n%d\n", channels == 3 ? '6' : '5', w, h, (int)maxv);
    unsigned char* row = malloc((size_t)w * channels * bytes);
    if (!row) return 1;
    for (long y = 0; y < h; ++y) {
        double v = (double)y / (double)h;
        unsigned char* o = row;
        for (long x = 0; x < w; ++x) {
            double u = (double)x / (double)w;
            for (int c = 0; c < channels; ++c) {
                double s = field(c, u, v) * maxv + noise(amp);
                long q = lround(s);
                if (q < 0) q = 0;
                if (q > (long)maxv) q = (long)maxv;
                if (bytes == 2) *o++ = (unsigned char)(q >> 8);  /* PNM is big-endian */
                *o++ = (unsigned char)q;
            }
        }
        if (fwrite(row, 1, (size_t)w * channels * bytes, f) != (size_t)w * channels * bytes) {
            perror(name);
            return 1;
        }
    }
    free(row);
    return fclose(f) == 0 ? 0 : 1;
}
