/* Prints the library version and makes one codec object: the smallest program over the interface. */
#include <stdio.h>

#include "ov_j2k.h"

int main(void) {
    char text[64];
    uint64_t number = 0;
    CodecHandle* codec = NULL;
    if (ov_j2k_get_library_version(&number, text, sizeof text) != OV_J2K_OK) return 1;
    printf("%s (%llu)\n", text, (unsigned long long)number);
    if (ov_j2k_create(&codec) != OV_J2K_OK) return 1;
    printf("codec object created\n");
    return ov_j2k_destroy(codec) == OV_J2K_OK ? 0 : 1;
}
