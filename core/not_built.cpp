// Interface functions whose stage is not part of this build yet: each checks
// the object and returns OV_J2K_ERR_NOT_IN_BUILD, so that every declared
// function links. A stage that arrives removes its lines here.
#include "codec.h"

namespace {

OvJ2kStatus not_built(CodecHandle* h) {
    return guarded_call(h, [](CodecContext*) { return OV_J2K_ERR_NOT_IN_BUILD; });
}

}  // namespace

extern "C" {

OV_J2K_API OvJ2kStatus ov_j2k_get_input_tif_info(CodecHandle* h, uint32_t*, uint64_t*, uint32_t*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_get_input_tif_resolution_info(CodecHandle* h, uint64_t*, uint64_t*, uint64_t*, uint64_t*, uint64_t*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_main_header(CodecHandle* h, unsigned char**, size_t*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_tile_header(CodecHandle* h, uint32_t, unsigned char**, size_t*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_tile_data(CodecHandle* h, uint32_t, unsigned char**, size_t*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_precinct_data(CodecHandle* h, uint32_t, unsigned char**, size_t*, uint32_t*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_meta_data(CodecHandle* h, unsigned char**, size_t*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_main_header(CodecHandle* h, const unsigned char*, size_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_tile_header(CodecHandle* h, uint32_t, const unsigned char*, size_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_tile_data(CodecHandle* h, uint32_t, const unsigned char*, size_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_precinct_data(CodecHandle* h, uint32_t, const unsigned char*, size_t, uint32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_input_j2k_jpip_meta_data(CodecHandle* h) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_jpip_precinct_in_tile_region(CodecHandle* h, uint32_t, uint32_t**, uint32_t*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_get_input_j2k_tiles_in_region(CodecHandle* h, uint64_t**, uint64_t*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_jpip_reset_new_data_in_tile(CodecHandle* h) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_jpip_image_data_in_image(CodecHandle* h, int32_t*) { return not_built(h); }
}  // extern "C"
