// The numbers the bars print: the round length of a scale bar, and lengths
// and heights written with the SI prefix that suits them ("10 nm",
// "500 pm", "2.35 nA"). Every step is exact or one IEEE operation, never a
// call into the system's mathematics library, so each system prints the
// same text.
#pragma once

#include <string>

namespace stm2bmp {

// A length of 1, 2 or 5 times a power of ten metres.
struct round_length {
  int mantissa = 1;  // 1, 2 or 5
  int exponent = 0;  // of ten, from -15 (femtometres) to 8
  double metres() const;
};

// The round length nearest `target` metres by ratio, the larger of two
// equally near; the ends of the range for a target beyond them.
round_length round_length_near(double target);

// "10 nm", "500 pm", "2 µm" (UTF-8).
std::string length_label(const round_length& length);

// The labels of the two ends of a range of heights in `unit`, as the bars'
// ends show them: the same prefix and the same places after the point for
// both, three significant digits for the larger. Only the SI units (m, A,
// V, Hz, ...) take a prefix; others (counts, ...) keep three significant
// digits as they are. Zero is "0", a negative number starts with a minus
// sign (U+2212).
struct range_labels {
  std::string low, high;
};
range_labels height_labels(double low, double high, const std::string& unit);

}  // namespace stm2bmp
