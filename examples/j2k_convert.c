/*
 * Converts an image with the codec's public interface.
 *
 *   j2k_convert INPUT OUTPUT [threads]
 *
 * The input type is detected from its first bytes (a JPEG 2000 codestream, PNM or PGX);
 * the output type follows the output name's ending: .pgm/.ppm/.pnm (PNM), .pgx (PGX),
 * .raw (planar samples, one byte per sample up to 8 bits, two above, host order).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ov_j2k.h"

static int ends_with(const char* s, const char* tail) {
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

static int fail(const char* what, OvJ2kStatus st) {
    fprintf(stderr, "j2k_convert: %s failed with status %d\n", what, (int)st);
    return 1;
}

int main(int argc, char** argv) {
    CodecHandle* codec = NULL;
    OvJ2kStatus st;
    int type;
    if (argc < 3) {
        fprintf(stderr, "usage: %s INPUT OUTPUT [threads]\n", argv[0]);
        return 2;
    }
    if (ends_with(argv[2], ".pgm") || ends_with(argv[2], ".ppm") || ends_with(argv[2], ".pnm"))
        type = OV_J2K_TYPE_PNM;
    else if (ends_with(argv[2], ".pgx"))
        type = OV_J2K_TYPE_PGX;
    else if (ends_with(argv[2], ".raw"))
        type = OV_J2K_TYPE_RAW;
    else {
        fprintf(stderr, "j2k_convert: unknown output type for %s\n", argv[2]);
        return 2;
    }
    if ((st = ov_j2k_create(&codec)) != OV_J2K_OK) return fail("create", st);
    if (argc > 3) ov_j2k_set_internal_option(codec, OV_J2K_OPTION_THREADS, atoi(argv[3]));
    st = ov_j2k_set_input_image_file(codec, argv[1]);
    if (st == OV_J2K_OK) st = ov_j2k_get_output_image_file_type(codec, argv[2], type);
    if (st != OV_J2K_OK) {
        ov_j2k_destroy(codec);
        return fail(argv[1], st);
    }
    return ov_j2k_destroy(codec) == OV_J2K_OK ? 0 : 1;
}
