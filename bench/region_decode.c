/*
 * Decodes a window of a JPEG 2000 codestream at a chosen reduction, for the region benchmark.
 *
 *   region_decode INPUT OUTPUT THREADS REDUCE [X0 Y0 X1 Y1]
 *
 * The window is on the reference grid (X1, Y1 exclusive); without one the whole image is
 * decoded. REDUCE drops that many finest resolutions. The output type follows OUTPUT's ending:
 * .pgm/.ppm (PNM) or .raw (planar samples).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ov_j2k.h"

static int ends_with(const char* s, const char* tail) {
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

int main(int argc, char** argv) {
    CodecHandle* codec = NULL;
    OvJ2kStatus st;
    int type = ends_with(argv[argc > 2 ? 2 : 0], ".raw") ? OV_J2K_TYPE_RAW : OV_J2K_TYPE_PNM;
    if (argc != 5 && argc != 9) {
        fprintf(stderr, "usage: %s INPUT OUTPUT THREADS REDUCE [X0 Y0 X1 Y1]\n", argv[0]);
        return 2;
    }
    if ((st = ov_j2k_create(&codec)) != OV_J2K_OK) return 1;
    ov_j2k_set_internal_option(codec, OV_J2K_OPTION_THREADS, atoi(argv[3]));
    st = ov_j2k_set_input_image_file(codec, argv[1]);
    if (st == OV_J2K_OK && atoi(argv[4]) > 0) st = ov_j2k_set_input_j2k_resolution_level(codec, atoi(argv[4]) + 1, 0);
    if (st == OV_J2K_OK && argc == 9)
        st = ov_j2k_set_input_j2k_region_level(codec, strtoull(argv[5], NULL, 10), strtoull(argv[6], NULL, 10),
                                               strtoull(argv[7], NULL, 10), strtoull(argv[8], NULL, 10));
    if (st == OV_J2K_OK) st = ov_j2k_get_output_image_file_type(codec, argv[2], type);
    ov_j2k_destroy(codec);
    if (st != OV_J2K_OK) {
        fprintf(stderr, "region_decode: %s failed with status %d\n", argv[1], (int)st);
        return 1;
    }
    return 0;
}
