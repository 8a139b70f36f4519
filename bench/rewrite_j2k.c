/*
 * Rewrites a JPEG 2000 codestream without decoding it, for the rewrite benchmark.
 *
 *   rewrite_j2k INPUT OUTPUT THREADS REDUCE QUALITY [ORDER]
 *
 * REDUCE drops that many finest resolutions, QUALITY drops QUALITY - 1 quality layers (1: none),
 * ORDER (LRCP, RLCP, RPCL, PCRL or CPRL) is the new progression order.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ov_j2k.h"

int main(int argc, char** argv) {
    static const char* const kOrders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    CodecHandle* codec = NULL;
    OvJ2kStatus st;
    int k;
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: %s INPUT OUTPUT THREADS REDUCE QUALITY [ORDER]\n", argv[0]);
        return 2;
    }
    if ((st = ov_j2k_create(&codec)) != OV_J2K_OK) return 1;
    ov_j2k_set_internal_option(codec, OV_J2K_OPTION_THREADS, atoi(argv[3]));
    st = ov_j2k_set_input_image_file(codec, argv[1]);
    if (st == OV_J2K_OK && atoi(argv[4]) > 0) st = ov_j2k_set_input_j2k_resolution_level(codec, atoi(argv[4]) + 1, 0);
    if (st == OV_J2K_OK && atoi(argv[5]) > 1) st = ov_j2k_set_input_j2k_quality_level(codec, atoi(argv[5]));
    for (k = 0; st == OV_J2K_OK && argc == 7 && k < 5; ++k)
        if (!strcmp(argv[6], kOrders[k])) st = ov_j2k_set_output_j2k_progression_order(codec, k);
    if (st == OV_J2K_OK) st = ov_j2k_get_output_image_file_type(codec, argv[2], OV_J2K_TYPE_J2K);
    ov_j2k_destroy(codec);
    if (st != OV_J2K_OK) {
        fprintf(stderr, "rewrite_j2k: %s failed with status %d\n", argv[1], (int)st);
        return 1;
    }
    return 0;
}
