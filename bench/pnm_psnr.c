/*
 * PSNR of a decoded image against its original, for the encode benchmark.
 *
 *   pnm_psnr ORIGINAL DECODED
 *
 * Both are binary PNM (P5 or P6, any maxval up to 65535) of the same size and channel count.
 * Prints the PSNR in dB over every sample with the peak at maxval, or "exact" when every sample
 * is equal. Exit status 1 when the files cannot be read or do not match in shape.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
    unsigned width, height, channels, maxval;
    FILE* f;
} Pnm;

/* The next number of the header, past white space and comments. */
static int header_number(FILE* f, unsigned* v) {
    int c = fgetc(f);
    while (c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (c == '#')
            while (c != '\n' && c != EOF) c = fgetc(f);
        c = fgetc(f);
    }
    if (c < '0' || c > '9') return 0;
    ungetc(c, f);
    return fscanf(f, "%u", v) == 1;
}

static int open_pnm(const char* path, Pnm* p) {
    p->f = fopen(path, "rb");
    if (!p->f) return 0;
    if (fgetc(p->f) != 'P') return 0;
    const int kind = fgetc(p->f);
    if (kind != '5' && kind != '6') return 0;
    p->channels = kind == '6' ? 3 : 1;
    if (!header_number(p->f, &p->width) || !header_number(p->f, &p->height) || !header_number(p->f, &p->maxval))
        return 0;
    fgetc(p->f); /* the single white-space byte before the samples */
    return p->width && p->height && p->maxval && p->maxval <= 65535;
}

static int next_sample(const Pnm* p, unsigned* v) {
    const int hi = fgetc(p->f);
    if (hi == EOF) return 0;
    if (p->maxval < 256) {
        *v = (unsigned)hi;
        return 1;
    }
    const int lo = fgetc(p->f);
    if (lo == EOF) return 0;
    *v = ((unsigned)hi << 8) | (unsigned)lo;
    return 1;
}

int main(int argc, char** argv) {
    Pnm a, b;
    if (argc != 3) {
        fprintf(stderr, "usage: %s ORIGINAL DECODED\n", argv[0]);
        return 2;
    }
    if (!open_pnm(argv[1], &a) || !open_pnm(argv[2], &b)) {
        fprintf(stderr, "pnm_psnr: cannot read the images\n");
        return 1;
    }
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.maxval != b.maxval) {
        fprintf(stderr, "pnm_psnr: the images differ in shape\n");
        return 1;
    }
    const uint64_t n = (uint64_t)a.width * a.height * a.channels;
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        unsigned x, y;
        if (!next_sample(&a, &x) || !next_sample(&b, &y)) {
            fprintf(stderr, "pnm_psnr: an image ends early\n");
            return 1;
        }
        const double d = (double)x - (double)y;
        sum += d * d;
    }
    if (sum == 0.0) {
        printf("exact\n");
    } else {
        const double mse = sum / (double)n;
        printf("%.2f\n", 10.0 * log10((double)a.maxval * a.maxval / mse));
    }
    return 0;
}
