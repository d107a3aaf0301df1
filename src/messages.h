// Every fixed text the program shows, in the order a run shows them, so they
// can be read against the dialogue at a glance. "\n" starts a new line; the
// failure texts end without one, as they always have.
#pragma once

#include <string_view>

namespace stm2bmp::text {

inline constexpr std::string_view banner = "STM to Windows conversion program Version 7\n\n";
inline constexpr std::string_view number_prompt = "\nEnter STM image file number: ";
inline constexpr std::string_view direction_prompt = "\nForwards or backwards image [f/b]: ";
inline constexpr std::string_view saving_before = "\n\n\nSaving image to ";  // then the bitmap name
inline constexpr std::string_view saving_after = "\n";
inline constexpr std::string_view levelling = "\n\nLevelling the image...\n";
inline constexpr std::string_view done_levelling = "\nDone levelling\n";
inline constexpr std::string_view complete = "\n\nConversion complete!";

inline constexpr std::string_view param_open = "Paramater file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view image_open = "Image file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view level_open = "Levelling file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view level_reopen = "Levelling file cannot be re-opened\n\nDOH!!!";
inline constexpr std::string_view bitmap_open = "Bitmap file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view temp_open = "Temporary file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view temp_reopen = "Whoops! I cannot re-open the temporary file";

// Refusals on standard error, each on a line of its own.
inline constexpr std::string_view no_number = "no image number given: input ended";
inline constexpr std::string_view no_direction = "no direction given: input ended";
inline constexpr std::string_view number_with_directory =
    "the image number may not contain '/' or a zero byte: every file stays in this directory";

}  // namespace stm2bmp::text
