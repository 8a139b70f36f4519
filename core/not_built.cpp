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

OV_J2K_API OvJ2kStatus ov_j2k_get_downsampled_image_raw(CodecHandle* h, unsigned char**, size_t*, uint64_t*, uint64_t*, uint64_t*, int32_t*, uint8_t, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jp2_add_metadata_box(CodecHandle* h, int32_t, const unsigned char*, size_t, const unsigned char*, size_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_enum_colorspace(CodecHandle* h, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jpg_options(CodecHandle* h, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jpg_max_size(CodecHandle* h, int64_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jpg_min_ratio(CodecHandle* h, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_raw_endianness(CodecHandle* h, uint32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_geometry_rotation(CodecHandle* h, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_image_size(CodecHandle* h, int64_t, int64_t, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_padding_value(CodecHandle* h, int32_t, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_padding_location(CodecHandle* h, int32_t, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_bit_depth(CodecHandle* h, int32_t, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_bit_depth_scaling_parameters(CodecHandle* h, int32_t, int32_t, float, float) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_com_capture_dpi(CodecHandle* h, uint64_t, uint64_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_style(CodecHandle* h, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_jpip_url(CodecHandle* h, const char*) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_copy_private_groups(CodecHandle* h, int32_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_dcm_reduce_extra_bit_depth(CodecHandle* h, int32_t) { return not_built(h); }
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
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jp2_add_UUIDInfo_box(CodecHandle* h, const unsigned char*, uint32_t, const char*, size_t) { return not_built(h); }
OV_J2K_API OvJ2kStatus ov_j2k_set_output_jp2_restricted_ICCProfile(CodecHandle* h, const unsigned char*, size_t) { return not_built(h); }
}  // extern "C"
