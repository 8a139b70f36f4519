// The stages of the full library, for the pipeline in core.
#include "encoder.h"
#include "jp2.h"
#include "pgx.h"
#include "pipeline_entries.h"
#include "pnm2.h"
#include "read_headers2.h"
#include "rewrite.h"

namespace {

constexpr FormatEntry kFormats[] = {
    {OV_J2K_TYPE_PNM, pnm_record_info, pnm_load_record, pnm_write_record},
    {OV_J2K_TYPE_PGX, pgx_record_info, pgx_load_record, pgx_write_record},
};

constexpr PipelineEntries kEntries{parse_j2k_file,      kFormats,    image_info_from_jp2, JP2_write_codestream,
                                   internal_encode_j2k, rewrite_j2k, reformat_data};

}  // namespace

const PipelineEntries& pipeline_entries() { return kEntries; }
