// The rows of the table of formats, each defined by its reader. A new format
// is a reader of its own beside these, its rows listed here.
#include "formats/scan_formats.h"

#include "formats/createc.h"
#include "formats/gwy.h"
#include "formats/matrix.h"
#include "formats/nanonis_spectrum.h"
#include "formats/sm4.h"
#include "formats/sxm.h"
#include "formats/wsxm.h"

namespace stm2bmp {
namespace {

// Rows that no first bytes tell (a variant chosen by the header) may stand
// anywhere: they are never tried.
constexpr const scan_format* formats[] = {
    &sxm_format,        &createc_int16_format, &createc_float_format, &createc_packed_format,
    &sxm_f32le_format,  &sxm_f64be_format,     &sxm_f64le_format,     &matrix_format,
    &sm4_format,        &wsxm_int16_format,    &wsxm_float_format,    &wsxm_double_format,
    &gwy_format,
};

constexpr not_a_scan neighbours[] = {
    {"a Nanonis spectrum", is_nanonis_spectrum},
    {"a Nanonis data file", is_nanonis_data},
    {"an Omicron MATRIX parameter file", is_matrix_parameters},
    {"a WSxM file of another kind than an image", is_wsxm_other},
};

}  // namespace

std::span<const scan_format* const> scan_formats() { return formats; }

std::span<const not_a_scan> scan_neighbours() { return neighbours; }

}  // namespace stm2bmp
