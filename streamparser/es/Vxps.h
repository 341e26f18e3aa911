// The H.265 parameter-set parser: free functions over one large context
// block that split Annex B data at start codes, remove emulation
// prevention, keep every VPS, SPS and PPS in tables by id and parse slice
// segment headers against them. Messages go to standard output. A context
// is used by one thread at a time; there is no global state.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamParser {

// Success is zero and each failure is negative, so a caller can test the sign. The values have
// gaps and must not be used as table indexes. The 1 that VXPS_parse returns is not one of these
// codes.
enum {
    VXPS_OK = 0,
    VXPS_ERR_NULL = -2,
    VXPS_ERR_NO_START = -6,
    VXPS_ERR_VPS = -10,
    VXPS_ERR_SPS = -11,
    VXPS_ERR_PPS = -12,
    VXPS_ERR_SLICE = -13,
    VXPS_ERR_PROFILE_SPACE = -18,
};

// Most of these size the fixed arrays below, so an id or count read from the stream has to be held
// against its limit before it is used: a PPS id must be 0 to 63. VXPS_MAX_LAYER_SETS, VXPS_MAX_CPB
// and VXPS_MAX_ENTRY_POINTS size no array here. Changing an array size changes the layout of
// VXPS_CONTEXT for all code that shares it.
enum {
    VXPS_MAX_SUB_LAYERS = 8,
    VXPS_MAX_VPS = 16,
    VXPS_MAX_SPS = 16,
    VXPS_MAX_PPS = 64,
    VXPS_MAX_ST_RPS = 64,
    VXPS_MAX_RPS_PICS = 32,
    VXPS_MAX_LT_PICS = 32,
    VXPS_MAX_TILE_COLUMNS = 22,
    VXPS_MAX_TILE_ROWS = 20,
    VXPS_MAX_LAYER_SETS = 1024,
    VXPS_MAX_CPB = 32,
    VXPS_MAX_ENTRY_POINTS = 50,
};

struct VXPS_PIC_INFO {
    int32_t width;
    int32_t height;
    int32_t slice_type;
    int32_t frame_rate;
};

// Only points at the bytes, which are const; the struct holds nothing that would release them.
struct VXPS_STREAM {
    int32_t length;
    const uint8_t* data;
};

// Where VXPS_getNalu is in the data.
struct VXPS_CURSOR {
    int32_t length;
    int32_t position;
};

struct VXPS_BITREADER {
    const uint8_t* base;
    int32_t index;
    // Unread bits of the cached byte.
    int32_t bits_left;
    uint8_t cached;
    // Wider than the byte length because a count in bits overflows first: 268435456 bytes are
    // already 2147483648 bits, one more than an int32_t can hold.
    int64_t total_bits;
    int32_t length;
    // A read went past the payload.
    uint8_t overrun;
};

struct VXPS_PROFILE_TIER {
    uint8_t profile_space;
    uint8_t tier_flag;
    uint8_t profile_idc;
    uint32_t compatibility_flags;
    uint8_t progressive_source_flag;
    uint8_t interlaced_source_flag;
    uint8_t non_packed_constraint_flag;
    uint8_t frame_only_constraint_flag;
};

// H.265 codes a sub-layer's profile and its level independently, so sub_layer[i] and
// sub_layer_level_idc[i] each depend on their own present flag at the same index.
struct VXPS_PTL {
    VXPS_PROFILE_TIER general;
    // H.265 codes thirty times the level number, so level 4.1 is 123.
    uint8_t general_level_idc;
    uint8_t sub_layer_profile_present[VXPS_MAX_SUB_LAYERS];
    uint8_t sub_layer_level_present[VXPS_MAX_SUB_LAYERS];
    VXPS_PROFILE_TIER sub_layer[VXPS_MAX_SUB_LAYERS];
    uint8_t sub_layer_level_idc[VXPS_MAX_SUB_LAYERS];
};

// One slot per temporal sub-layer. The minus1 and plus1 names follow the H.265 syntax: a buffering
// value of 4 means five pictures, and a latency value of 0 means that no latency limit is given.
struct VXPS_ORDERING {
    uint32_t max_dec_pic_buffering_minus1[VXPS_MAX_SUB_LAYERS];
    uint32_t max_num_reorder_pics[VXPS_MAX_SUB_LAYERS];
    uint32_t max_latency_increase_plus1[VXPS_MAX_SUB_LAYERS];
};

// Has no field for the bit rates and buffer sizes of the single CPB entries, only their scales
// and, per sub-layer, their count less one.
struct VXPS_HRD {
    uint8_t nal_hrd_present;
    uint8_t vcl_hrd_present;
    uint8_t sub_pic_hrd_params_present;
    uint8_t bit_rate_scale;
    uint8_t cpb_size_scale;
    uint8_t fixed_pic_rate_within_cvs[VXPS_MAX_SUB_LAYERS];
    uint32_t elemental_duration_in_tc_minus1[VXPS_MAX_SUB_LAYERS];
    uint8_t low_delay_hrd[VXPS_MAX_SUB_LAYERS];
    uint32_t cpb_cnt_minus1[VXPS_MAX_SUB_LAYERS];
};

struct VXPS_VPS {
    // Tells a filled slot from an empty one. The id cannot do that, since 0 is a valid id and also
    // what a cleared slot holds.
    uint8_t present;
    uint8_t id;
    uint8_t max_sub_layers;
    uint8_t temporal_id_nesting;
    VXPS_PTL ptl;
    VXPS_ORDERING ordering;
    uint8_t max_layer_id;
    uint32_t num_layer_sets;
    uint8_t timing_info_present;
    // H.265 gives the picture rate as time_scale / num_units_in_tick, for example 25000 / 1000 =
    // 25. Both count only when timing_info_present is set, and a zero divisor has to be ruled out
    // first.
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint8_t poc_proportional_to_timing;
    uint32_t num_ticks_poc_diff_one_minus1;
    uint32_t num_hrd_parameters;
    // Of the first HRD block.
    VXPS_HRD hrd;
};

// The s0 arrays are for pictures before the current one in output order and the s1 arrays for
// those after it. Only the first num_negative and num_positive entries count.
struct VXPS_ST_RPS {
    int32_t num_negative;
    int32_t num_positive;
    int32_t delta_poc_s0[VXPS_MAX_RPS_PICS];
    uint8_t used_s0[VXPS_MAX_RPS_PICS];
    int32_t delta_poc_s1[VXPS_MAX_RPS_PICS];
    uint8_t used_s1[VXPS_MAX_RPS_PICS];
};

// Indexed by transform size, from 4x4 to 32x32, then by matrix. H.265 codes at most 64
// coefficients for a matrix and gives the 16x16 and 32x32 sizes a separate DC value.
struct VXPS_SCALING_LIST {
    uint8_t list[4][6][64];
    uint8_t dc[4][6];
};

struct VXPS_SPS {
    uint8_t present;
    uint8_t vps_id;
    uint8_t max_sub_layers;
    uint8_t temporal_id_nesting;
    VXPS_PTL ptl;
    uint8_t id;
    uint8_t chroma_format_idc;
    uint8_t separate_colour_plane_flag;
    uint16_t pic_width_in_luma_samples;
    uint16_t pic_height_in_luma_samples;
    uint8_t conformance_window_flag;
    // H.265 codes these offsets in chroma units: in 4:2:0 a coded height of 1088 with a bottom
    // offset of 4 shows 1088 - 2 * 4 = 1080 lines.
    uint32_t conf_win_left_offset;
    uint32_t conf_win_right_offset;
    uint32_t conf_win_top_offset;
    uint32_t conf_win_bottom_offset;
    uint8_t bit_depth_y;
    uint8_t bit_depth_c;
    uint8_t qp_bd_offset_y;
    uint8_t qp_bd_offset_c;
    uint8_t log2_max_poc_lsb;
    uint32_t max_poc_lsb;
    VXPS_ORDERING ordering;
    uint8_t min_cb_log2_size;
    uint8_t log2_diff_max_min_cb_size;
    // In H.265 this is the sum of the two fields before it: 3 + 3 = 6 gives blocks of 64 samples,
    // and a picture of 1920x1080 then takes 30 by 17 of them, partial blocks included.
    uint8_t ctb_log2_size;
    uint32_t ctb_size;
    uint32_t pic_width_in_ctbs;
    uint32_t pic_height_in_ctbs;
    uint8_t log2_min_tb_size;
    uint8_t log2_max_tb_size;
    uint8_t max_transform_hierarchy_depth_inter;
    uint8_t max_transform_hierarchy_depth_intra;
    uint8_t scaling_list_enabled_flag;
    uint8_t scaling_list_data_present_flag;
    VXPS_SCALING_LIST scaling;
    uint8_t amp_enabled_flag;
    uint8_t sample_adaptive_offset_enabled_flag;
    uint8_t pcm_enabled_flag;
    uint8_t pcm_bit_depth_y;
    uint8_t pcm_bit_depth_c;
    uint8_t log2_min_pcm_cb_size;
    uint8_t log2_max_pcm_cb_size;
    uint8_t pcm_loop_filter_disabled_flag;
    uint32_t num_short_term_ref_pic_sets;
    VXPS_ST_RPS st_rps[VXPS_MAX_ST_RPS];
    uint8_t long_term_ref_pics_present_flag;
    uint32_t num_long_term_ref_pics_sps;
    uint32_t lt_ref_pic_poc_lsb_sps[VXPS_MAX_LT_PICS];
    uint8_t used_by_curr_pic_lt_sps_flag[VXPS_MAX_LT_PICS];
    uint8_t temporal_mvp_enabled_flag;
    uint8_t strong_intra_smoothing_enabled_flag;
};

struct VXPS_PPS {
    uint8_t present;
    uint8_t id;
    uint8_t sps_id;
    uint8_t dependent_slice_segments_enabled_flag;
    uint8_t output_flag_present_flag;
    uint8_t num_extra_slice_header_bits;
    uint8_t sign_data_hiding_enabled_flag;
    uint8_t cabac_init_present_flag;
    uint8_t num_ref_idx_l0_default_active;
    uint8_t num_ref_idx_l1_default_active;
    int8_t init_qp_minus26;
    uint8_t constrained_intra_pred_flag;
    uint8_t transform_skip_enabled_flag;
    uint8_t cu_qp_delta_enabled_flag;
    uint8_t diff_cu_qp_delta_depth;
    int8_t cb_qp_offset;
    int8_t cr_qp_offset;
    uint8_t slice_chroma_qp_offsets_present_flag;
    uint8_t weighted_pred_flag;
    uint8_t weighted_bipred_flag;
    uint8_t transquant_bypass_enabled_flag;
    uint8_t tiles_enabled_flag;
    uint8_t entropy_coding_sync_enabled_flag;
    uint8_t num_tile_columns;
    uint8_t num_tile_rows;
    uint8_t uniform_spacing_flag;
    // Counted in coding tree blocks, so the widths depend on the SPS as well. H.265's uniform
    // spacing splits 30 blocks over four columns as 7, 8, 7 and 8.
    int32_t column_width[VXPS_MAX_TILE_COLUMNS];
    int32_t row_height[VXPS_MAX_TILE_ROWS];
    uint8_t loop_filter_across_tiles_enabled_flag;
    uint8_t loop_filter_across_slices_enabled_flag;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t deblocking_filter_override_enabled_flag;
    uint8_t deblocking_filter_disabled_flag;
    int8_t beta_offset_div2;
    int8_t tc_offset_div2;
    uint8_t scaling_list_data_present_flag;
    VXPS_SCALING_LIST scaling;
    uint8_t lists_modification_present_flag;
    uint8_t log2_parallel_merge_level;
    uint8_t slice_segment_header_extension_present_flag;
    // Borrowed, and copied along with the record. It must not refer to the context's scratch
    // record, which the next parameter set reuses.
    const VXPS_SPS* sps;
};

// A dependent slice segment omits most header fields and takes them from the independent segment
// before it, so these values have to survive from one unit to the next.
struct VXPS_SLICE {
    uint8_t first_slice_segment_in_pic_flag;
    uint8_t no_output_of_prior_pics_flag;
    uint32_t pps_id;
    uint8_t dependent_slice_segment_flag;
    uint32_t segment_address;
    int32_t slice_type;
    uint8_t pic_output_flag;
    uint8_t colour_plane_id;
    uint32_t poc_lsb;
    // H.265 codes only the low bits and infers the rest from the previous picture with TemporalId
    // 0: with max_poc_lsb 256, a previous POC of 250 and poc_lsb 2, the low bits have wrapped and
    // the POC is 258.
    int64_t poc;
    // The POC of the last slice with TemporalId 0.
    int64_t prev_tid0_poc;
    uint8_t short_term_ref_pic_set_sps_flag;
    uint32_t short_term_ref_pic_set_idx;
    VXPS_ST_RPS st_rps;
    uint32_t num_long_term_sps;
    uint32_t num_long_term_pics;
    uint32_t poc_lsb_lt[VXPS_MAX_LT_PICS];
    uint8_t used_by_curr_pic_lt[VXPS_MAX_LT_PICS];
    uint32_t delta_poc_msb_cycle_lt[VXPS_MAX_LT_PICS];
    uint8_t temporal_mvp_enabled_flag;
    uint8_t sao_luma_flag;
    uint8_t sao_chroma_flag;
    uint32_t num_ref_idx_l0_active;
    uint32_t num_ref_idx_l1_active;
    uint8_t mvd_l1_zero_flag;
    uint8_t cabac_init_flag;
    uint8_t collocated_from_l0_flag;
    uint32_t collocated_ref_idx;
    uint32_t max_num_merge_cand;
    int32_t qp_delta;
    int32_t cb_qp_offset;
    int32_t cr_qp_offset;
    uint8_t deblocking_filter_disabled_flag;
    int32_t beta_offset_div2;
    int32_t tc_offset_div2;
    uint8_t loop_filter_across_slices_enabled_flag;
    uint32_t num_entry_point_offsets;
};

// Holds pointers beside its tables. A byte copy would leave both contexts with the same work
// buffer, active sets and PPS links.
struct VXPS_CONTEXT {
    uint8_t forbidden_zero_bit;
    uint8_t nal_unit_type;
    uint8_t nuh_layer_id;
    uint8_t temporal_id;
    VXPS_SLICE slice;
    VXPS_VPS* active_vps;
    VXPS_SPS* active_sps;
    VXPS_PPS* active_pps;
    VXPS_VPS vps[VXPS_MAX_VPS];
    VXPS_SPS sps[VXPS_MAX_SPS];
    VXPS_PPS pps[VXPS_MAX_PPS];
    uint8_t* nal_buffer;
    VXPS_BITREADER reader;
    int32_t payload_length;
    void* (*malloc_hook)(int32_t size);
    void (*free_hook)(void* pointer);
    // The cleared record a parameter set is parsed into before it is stored.
    union {
        // The three members overlap, so a finished record must be copied to its table before the
        // next parameter set is begun.
        VXPS_VPS vps;
        VXPS_SPS sps;
        VXPS_PPS pps;
    } scratch;
    // The size of the work buffer, and the length of the unit in it.
    int32_t nal_capacity;
    int32_t nal_length;
};

extern "C" {

VXPS_CONTEXT* VXPS_create();
int VXPS_destroy(VXPS_CONTEXT* context);
int VXPS_getMemSize();
// The block must hold VXPS_getMemSize bytes.
VXPS_CONTEXT* VXPS_attachBuffer(VXPS_CONTEXT* context);
void VXPS_reset(VXPS_CONTEXT* context);
// Parses every NAL unit of the data; always 1.
int VXPS_parse(VXPS_CONTEXT* context, VXPS_STREAM* stream, VXPS_PIC_INFO* info);
// Copies the next unit into the context's work buffer; a unit longer than
// the buffer is cut to its size.
int VXPS_getNalu(VXPS_CURSOR* cursor, VXPS_CONTEXT* context, const uint8_t* start);
// Has to run before any bits are read: 00 00 03 01 stands for 00 00 01, and a 03 left in place
// would shift every field behind it.
int VXPS_ebspToRbsp(int32_t length, uint8_t* buffer);
// Takes no data of its own. The unit is the one VXPS_getNalu last put in the context's work
// buffer.
int VXPS_parseNalu(VXPS_CONTEXT* context, VXPS_PIC_INFO* info);
void* VXPS_malloc(int32_t size);
void VXPS_free(void* pointer);
// H.265 reserves the types 16 to 23 for these pictures; the IDR types 19 and 20 are among them.
int VXPS_isIrap(uint8_t nalUnitType);
int VXPS_isIdr(uint8_t nalUnitType);

} // extern "C"

} // namespace StreamParser
} // namespace Orvik
