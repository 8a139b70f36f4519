/* Compiles the public header as C and makes a minimal round trip over the interface. */
#include <stdio.h>
#include <string.h>

#include "ov_j2k.h"

int main(void) {
    CodecHandle* h = NULL;
    char text[64];
    uint64_t number = 0;
    if (ov_j2k_get_library_version(&number, text, sizeof text) != OV_J2K_OK) return 1;
    if (number != OV_J2K_VERSION_NUMBER || strlen(text) != 44) return 1;
    if (ov_j2k_create(&h) != OV_J2K_OK || h == NULL) return 1;
    if (ov_j2k_destroy(h) != OV_J2K_OK) return 1;
    return 0;
}
