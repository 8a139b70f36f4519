/*
 * Converts images with the codec's public interface, both ways.
 *
 *   j2k_convert [options] INPUT OUTPUT [threads]
 *
 * The input type is detected from its first bytes (a JPEG 2000 codestream, PNM or PGX).
 * The output type follows the output name's ending:
 *   .j2k .j2c .jpc   JPEG 2000 codestream (the input is encoded)
 *   .jp2             JP2 file
 *   .pgm .ppm .pnm   PNM
 *   .pgx             PGX
 *   .raw             planar samples, one byte per sample up to 8 bits, two above, host order
 *
 * Encoding options (lossless 5/3 coding in one layer when none is given):
 *   -r R[,R...]      compression ratio of each layer, lowest first (0: lossless)
 *   -rate B[,B...]   bits per pixel of each layer
 *   -q DB[,DB...]    PSNR of each layer in dB
 *   -size BYTES      size of the whole codestream
 *   -layers N        number of quality layers
 *   -n LEVELS        decomposition levels
 *   -I               irreversible 9/7 wavelet (lossy)
 *   -p ORDER         progression: LRCP, RLCP, RPCL, PCRL or CPRL
 *   -b W,H           code-block width and height (powers of two, 4 to 1024)
 *   -c W,H           precinct width and height at every resolution (powers of two; with -n)
 *   -t W,H           tile width and height
 *   -to X,Y          tile offset;  -io X,Y  image offset
 *   -TP DEPTH        tile-parts: 1 one per layer (with -p LRCP) or resolution (RLCP),
 *                    2 per layer and resolution, 3 and component, 4 one packet each
 *   -SOP -EPH        start-of-packet and end-of-packet-header markers
 *   -TLM -PLT        tile-part and packet length markers
 *   -M BITS          code-block style: 2 reset, 4 terminate each pass, 8 vertically causal,
 *                    16 predictable termination, 32 segmentation symbols
 *   -mct 0|1         colour transform of the first three components off or on
 *   -com TEXT        a comment in the main header
 * Decoding options:
 *   -reduce N        decode at 1/2^N of the size;  -l N  decode the first N layers only
 * Both:
 *   -threads N       worker threads
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ov_j2k.h"

/* What each status says, for the message of a failure. */
static const struct {
    OvJ2kStatus code;
    const char* name;
    const char* meaning;
} kStatus[] = {
    {OV_J2K_ERR_GENERAL, "OV_J2K_ERR_GENERAL", "out of memory or a damaged block"},
    {OV_J2K_ERR_UNSUPPORTED_FEATURE, "OV_J2K_ERR_UNSUPPORTED_FEATURE", "the codestream uses a feature this codec lacks"},
    {OV_J2K_ERR_MISSING_DATA, "OV_J2K_ERR_MISSING_DATA", "a component has no coding style"},
    {OV_J2K_ERR_NO_QUANTIZATION, "OV_J2K_ERR_NO_QUANTIZATION", "a component has no quantisation"},
    {OV_J2K_ERR_NULL_ARGUMENT, "OV_J2K_ERR_NULL_ARGUMENT", "a required name or pointer is missing"},
    {OV_J2K_ERR_UNEXPECTED_MARKER, "OV_J2K_ERR_UNEXPECTED_MARKER", "a marker stands where a header segment belongs"},
    {OV_J2K_ERR_ABORTED, "OV_J2K_ERR_ABORTED", "the work was cancelled"},
    {OV_J2K_ERR_DATA_PAST_END, "OV_J2K_ERR_DATA_PAST_END", "code-block data runs past its tile-part"},
    {OV_J2K_ERR_NOT_FOUND, "OV_J2K_ERR_NOT_FOUND", "the tile or progression step is not there"},
    {OV_J2K_ERR_SYNTAX, "OV_J2K_ERR_SYNTAX", "the codestream is damaged or malformed"},
    {OV_J2K_ERR_PRECINCT_SIZE, "OV_J2K_ERR_PRECINCT_SIZE", "a precinct size is out of range"},
    {OV_J2K_ERR_INVALID_HANDLE, "OV_J2K_ERR_INVALID_HANDLE", "the codec object is not valid"},
    {OV_J2K_ERR_NO_NAME, "OV_J2K_ERR_NO_NAME", "a file name is missing"},
    {OV_J2K_ERR_BUFFER_TOO_SMALL, "OV_J2K_ERR_BUFFER_TOO_SMALL", "the output does not fit the buffer"},
    {OV_J2K_ERR_FILE_OPEN, "OV_J2K_ERR_FILE_OPEN", "the file cannot be opened or is empty"},
    {OV_J2K_ERR_FILE_READ, "OV_J2K_ERR_FILE_READ", "the file is shorter than it claims"},
    {OV_J2K_ERR_FILE_WRITE, "OV_J2K_ERR_FILE_WRITE", "the output file could not be written"},
    {OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE, "OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE", "the input type lacks this information"},
    {OV_J2K_ERR_NO_INPUT, "OV_J2K_ERR_NO_INPUT", "there is no image to work on"},
    {OV_J2K_ERR_UNKNOWN_TYPE, "OV_J2K_ERR_UNKNOWN_TYPE", "the input is not an image type this codec knows"},
    {OV_J2K_ERR_UNSUPPORTED_FORMAT, "OV_J2K_ERR_UNSUPPORTED_FORMAT", "this variant of the format is not supported"},
    {OV_J2K_ERR_BAD_HEADER, "OV_J2K_ERR_BAD_HEADER", "the file's header is malformed"},
    {OV_J2K_ERR_INVALID_ARGUMENT, "OV_J2K_ERR_INVALID_ARGUMENT", "an option or the image geometry is out of range"},
    {OV_J2K_ERR_BAD_ICC, "OV_J2K_ERR_BAD_ICC", "a JP2 box or ICC profile is inconsistent"},
    {OV_J2K_ERR_NO_ICC, "OV_J2K_ERR_NO_ICC", "the JP2 input has no ICC profile"},
    {OV_J2K_ERR_ICC_COLORSPACE, "OV_J2K_ERR_ICC_COLORSPACE", "the colour space is given by an ICC profile"},
    {OV_J2K_ERR_NOT_IN_BUILD, "OV_J2K_ERR_NOT_IN_BUILD", "this library was built without what the request needs"},
    {OV_J2K_ERR_OUTPUT_FILE, "OV_J2K_ERR_OUTPUT_FILE", "the output file cannot be created (or is the input)"},
    {OV_J2K_ERR_INPUT_FILE, "OV_J2K_ERR_INPUT_FILE", "the input file cannot be opened or mapped"},
    {OV_J2K_ERR_INTERNAL, "OV_J2K_ERR_INTERNAL", "an internal inconsistency"},
};

static int fail(const char* what, OvJ2kStatus st) {
    size_t i;
    for (i = 0; i < sizeof(kStatus) / sizeof(kStatus[0]); ++i)
        if (kStatus[i].code == st) {
            fprintf(stderr, "j2k_convert: %s: %s (%s)\n", what, kStatus[i].meaning, kStatus[i].name);
            return 1;
        }
    fprintf(stderr, "j2k_convert: %s: failed (status %d)\n", what, (int)st);
    return 1;
}

static int ends_with(const char* s, const char* tail) {
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

static int output_type(const char* name) {
    if (ends_with(name, ".j2k") || ends_with(name, ".j2c") || ends_with(name, ".jpc")) return OV_J2K_TYPE_J2K;
    if (ends_with(name, ".jp2")) return OV_J2K_TYPE_JP2;
    if (ends_with(name, ".pgm") || ends_with(name, ".ppm") || ends_with(name, ".pnm")) return OV_J2K_TYPE_PNM;
    if (ends_with(name, ".pgx")) return OV_J2K_TYPE_PGX;
    if (ends_with(name, ".raw")) return OV_J2K_TYPE_RAW;
    return 0;
}

static int two_numbers(const char* s, long* a, long* b) { return sscanf(s, "%ld,%ld", a, b) == 2; }

static int exponent_of(long v) {
    int e = 0;
    while (v > 1 && (v & 1) == 0) v >>= 1, ++e;
    return v == 1 ? e : -1;
}

/* One value per layer from a list "a,b,c": each goes to `set` (codec, layer, value). */
static OvJ2kStatus per_layer(CodecHandle* h, const char* list, OvJ2kStatus (*set)(CodecHandle*, int32_t, float)) {
    int layer = 0;
    const char* p = list;
    while (*p) {
        char* end;
        double v = strtod(p, &end);
        OvJ2kStatus st;
        if (end == p) return OV_J2K_ERR_INVALID_ARGUMENT;
        st = set(h, layer++, (float)v);
        if (st != OV_J2K_OK) return st;
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return OV_J2K_ERR_INVALID_ARGUMENT;
    }
    return layer ? OV_J2K_OK : OV_J2K_ERR_INVALID_ARGUMENT;
}

static int usage(const char* self) {
    fprintf(stderr, "usage: %s [options] INPUT OUTPUT [threads]   (the options: see the head of j2k_convert.c)\n", self);
    return 2;
}

int main(int argc, char** argv) {
    CodecHandle* codec = NULL;
    OvJ2kStatus st = OV_J2K_OK;
    const char *in = NULL, *out = NULL, *threads = NULL, *what = NULL;
    int type, i, reversible = 1, rate_given = 0, levels = -1, reduce = 0, decode_layers = 0;
    int sop = 0, eph = 0, segsym = 0;
    long pw = 0, ph = 0;
    static const char* kFlags[] = {"-I", "-SOP", "-EPH", "-TLM", "-PLT"};
    /* The two names first: the options are set once the input has been read. */
    for (i = 1; i < argc; ++i) {
        size_t k;
        int flag = 0;
        if (argv[i][0] != '-' || !argv[i][1]) {
            if (!in) in = argv[i];
            else if (!out) out = argv[i];
            else if (!threads) threads = argv[i];
            else return usage(argv[0]);
            continue;
        }
        for (k = 0; k < sizeof(kFlags) / sizeof(kFlags[0]); ++k) flag |= strcmp(argv[i], kFlags[k]) == 0;
        if (!flag && ++i >= argc) return usage(argv[0]);
    }
    if (!in || !out) return usage(argv[0]);
    type = output_type(out);
    if (!type) {
        fprintf(stderr, "j2k_convert: unknown output type for %s\n", out);
        return 2;
    }
    if ((st = ov_j2k_create(&codec)) != OV_J2K_OK) return fail("create", st);
    if (threads) st = ov_j2k_set_internal_option(codec, OV_J2K_OPTION_THREADS, atoi(threads));
    what = "the thread count";
    if (st == OV_J2K_OK) what = in, st = ov_j2k_set_input_image_file(codec, in);
    for (i = 1; i < argc && st == OV_J2K_OK; ++i) {
        const char* o = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        long a = 0, b = 0;
        if (o[0] != '-' || !o[1]) continue;
        what = o;
        if (!strcmp(o, "-I")) { reversible = 0; continue; }
        if (!strcmp(o, "-SOP")) { sop = 1; continue; }
        if (!strcmp(o, "-EPH")) { eph = 1; continue; }
        if (!strcmp(o, "-TLM")) { st = ov_j2k_set_output_j2k_tile_toc(codec); continue; }
        if (!strcmp(o, "-PLT")) { st = ov_j2k_set_output_j2k_tile_data_toc(codec); continue; }
        ++i; /* the options with a value */
        if (!strcmp(o, "-r")) st = per_layer(codec, v, ov_j2k_set_output_j2k_layer_ratio), rate_given = 1;
        else if (!strcmp(o, "-rate")) st = per_layer(codec, v, ov_j2k_set_output_j2k_layer_bitrate), rate_given = 1;
        else if (!strcmp(o, "-q")) st = per_layer(codec, v, ov_j2k_set_output_j2k_layer_psnr), rate_given = 1;
        else if (!strcmp(o, "-size")) st = ov_j2k_set_output_j2k_filesize(codec, (uint32_t)strtoul(v, NULL, 10)), rate_given = 1;
        else if (!strcmp(o, "-layers")) st = ov_j2k_set_output_j2k_layers(codec, atoi(v));
        else if (!strcmp(o, "-n")) levels = atoi(v);
        else if (!strcmp(o, "-p")) {
            static const char* kOrders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
            int k, order = -2;
            for (k = 0; k < 5; ++k)
                if (!strcmp(v, kOrders[k])) order = k;
            st = order < 0 ? OV_J2K_ERR_INVALID_ARGUMENT : ov_j2k_set_output_j2k_progression_order(codec, order);
        } else if (!strcmp(o, "-b")) {
            st = two_numbers(v, &a, &b) && exponent_of(a) >= 0 && exponent_of(b) >= 0
                     ? ov_j2k_set_output_j2k_codeblock_size(codec, exponent_of(b), exponent_of(a))
                     : OV_J2K_ERR_INVALID_ARGUMENT;
        } else if (!strcmp(o, "-c")) {
            if (!two_numbers(v, &pw, &ph) || exponent_of(pw) < 0 || exponent_of(ph) < 0) st = OV_J2K_ERR_INVALID_ARGUMENT;
        } else if (!strcmp(o, "-t")) {
            st = two_numbers(v, &a, &b) ? ov_j2k_set_output_j2k_tile_size(codec, (uint64_t)a, (uint64_t)b)
                                        : OV_J2K_ERR_INVALID_ARGUMENT;
        } else if (!strcmp(o, "-to")) {
            st = two_numbers(v, &a, &b) ? ov_j2k_set_output_j2k_tile_offset(codec, (uint64_t)a, (uint64_t)b)
                                        : OV_J2K_ERR_INVALID_ARGUMENT;
        } else if (!strcmp(o, "-io")) {
            st = two_numbers(v, &a, &b) ? ov_j2k_set_output_j2k_image_offset(codec, (uint64_t)a, (uint64_t)b)
                                        : OV_J2K_ERR_INVALID_ARGUMENT;
        } else if (!strcmp(o, "-TP")) {
            st = ov_j2k_set_output_j2k_tile_partition_depth(codec, atoi(v));
        } else if (!strcmp(o, "-M")) {
            static const int kOption[] = {0, OV_J2K_CODING_RESET, OV_J2K_CODING_TERMALL, OV_J2K_CODING_VERTICALLY_CAUSAL,
                                          OV_J2K_CODING_PREDICTABLE_TERMINATION};
            long bits = strtol(v, NULL, 10);
            int k;
            st = bits < 0 || bits > 63 || (bits & 1) ? OV_J2K_ERR_INVALID_ARGUMENT : OV_J2K_OK;
            for (k = 1; k <= 4 && st == OV_J2K_OK; ++k)
                if (bits & (1 << k)) st = ov_j2k_set_output_j2k_arithmetic_coding_option(codec, kOption[k], 1);
            segsym = (bits & 32) != 0;
        } else if (!strcmp(o, "-mct")) st = ov_j2k_set_output_j2k_color_xform(codec, atoi(v));
        else if (!strcmp(o, "-com"))
            st = ov_j2k_set_output_j2k_add_comment(codec, (const unsigned char*)v, OV_J2K_COMMENT_LATIN, strlen(v), -1);
        else if (!strcmp(o, "-reduce")) reduce = atoi(v);
        else if (!strcmp(o, "-l")) decode_layers = atoi(v);
        else if (!strcmp(o, "-threads")) st = ov_j2k_set_internal_option(codec, OV_J2K_OPTION_THREADS, atoi(v));
        else {
            fprintf(stderr, "j2k_convert: unknown option %s\n", o);
            ov_j2k_destroy(codec);
            return 2;
        }
    }
    if (st == OV_J2K_OK && (type == OV_J2K_TYPE_J2K || type == OV_J2K_TYPE_JP2)) {
        int r;
        what = "the coding options";
        if (sop || eph || segsym) st = ov_j2k_set_output_j2k_error_resilience(codec, (uint8_t)sop, (uint8_t)eph, (uint8_t)segsym);
        /* The reversible wavelet codes losslessly unless a rate is asked for. */
        if (st == OV_J2K_OK)
            st = ov_j2k_set_output_j2k_xform(codec, reversible ? OV_J2K_WAVELET_5_3 : OV_J2K_WAVELET_9_7, levels);
        if (st == OV_J2K_OK && reversible && !rate_given) st = ov_j2k_set_output_j2k_ratio(codec, 0.0f);
        if (st == OV_J2K_OK && pw) {
            if (levels < 0) {
                fprintf(stderr, "j2k_convert: -c needs the level count (-n)\n");
                st = OV_J2K_ERR_INVALID_ARGUMENT;
            }
            for (r = 0; st == OV_J2K_OK && r <= levels; ++r)
                st = ov_j2k_set_output_j2k_channel_precinct_size(codec, OV_J2K_ANY, (uint32_t)r, (uint32_t)exponent_of(ph),
                                                                 (uint32_t)exponent_of(pw));
        }
    }
    if (st == OV_J2K_OK && reduce > 0) what = "-reduce", st = ov_j2k_set_input_j2k_resolution_level(codec, reduce + 1, 0);
    if (st == OV_J2K_OK && decode_layers > 0) what = "-l", st = ov_j2k_set_input_j2k_quality_level(codec, decode_layers);
    if (st == OV_J2K_OK) what = out, st = ov_j2k_get_output_image_file_type(codec, out, type);
    if (st != OV_J2K_OK) {
        fail(what, st);
        ov_j2k_destroy(codec);
        return 1;
    }
    return ov_j2k_destroy(codec) == OV_J2K_OK ? 0 : 1;
}
