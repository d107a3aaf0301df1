#include "picture/quantities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using stm2bmp::height_labels;
using stm2bmp::length_label;
using stm2bmp::round_length;
using stm2bmp::round_length_near;

// The scale bar's length: the nearest of 1, 2 and 5 times a power of ten,
// by ratio, and its label.
TEST(quantities, round_lengths_are_the_nearest_by_ratio) {
  struct length_case {
    double target;
    int mantissa, exponent;
    const char* label;
  };
  const length_case cases[] = {
      {11.2503e-9 / 5, 2, -9, "2 nm"},    // createc_11nm: a fifth of its width
      {10e-9 / 5, 2, -9, "2 nm"},         // exactly
      {200.201e-9 / 5, 5, -8, "50 nm"},   // 40 nm: 50 is 1.25 above, 20 two below
      {3.1e-9, 2, -9, "2 nm"},            // below the mean of 2 and 5 (3.16)
      {3.2e-9, 5, -9, "5 nm"},            // above it
      {7.0e-9, 5, -9, "5 nm"},            // below the mean of 5 and 10 (7.07)
      {7.2e-9, 1, -8, "10 nm"},
      {1.4e-10, 1, -10, "100 pm"},        // below the mean of 1 and 2 (1.41)
      {4.4e-10, 5, -10, "500 pm"},
      {2.1e-6, 2, -6, "2 \u00B5m"},
      {0.9e-3, 1, -3, "1 mm"},
      {1.0, 1, 0, "1 m"},
      {2.2e3, 2, 3, "2 km"},
      {1e-30, 1, -15, "1 fm"},            // beyond the ends: the ends
      {1e30, 5, 8, "500 Mm"},
      {std::numeric_limits<double>::infinity(), 5, 8, "500 Mm"},
      {0, 1, -15, "1 fm"},                // no length at all
      {-1e-9, 1, -15, "1 fm"},
      {std::nan(""), 1, -15, "1 fm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const round_length l = round_length_near(c.target);
    EXPECT_EQ(l.mantissa, c.mantissa);
    EXPECT_EQ(l.exponent, c.exponent);
    EXPECT_EQ(length_label(l), c.label);
  }
  EXPECT_DOUBLE_EQ((round_length{5, -10}.metres()), 5e-10);
  EXPECT_DOUBLE_EQ((round_length{2, 8}.metres()), 2e8);
}

// The colour bar's two ends: one prefix and the same places for both,
// three significant digits for the larger.
TEST(quantities, height_labels_share_a_prefix_and_their_places) {
  struct label_case {
    double low, high;
    const char* unit;
    const char* low_label;
    const char* high_label;
  };
  const label_case cases[] = {
      {0, 23.8e-12, "m", "0 pm", "23.8 pm"},
      {0, 344.4e-12, "m", "0 pm", "344 pm"},
      {0, 13.44e-9, "m", "0 nm", "13.4 nm"},
      {0, 2e-9, "m", "0 nm", "2.00 nm"},
      {0, 999.7e-12, "m", "0 nm", "1.00 nm"},          // would round to 1000 pm
      {0, 99.96e-9, "m", "0 nm", "100 nm"},            // three digits once rounded
      {0, 9.996e-9, "m", "0 nm", "10.0 nm"},
      {1.25e-9, 3.5e-9, "m", "1.25 nm", "3.50 nm"},
      {-0.25e-9, 2e-9, "m", "\u22120.25 nm", "2.00 nm"},  // a minus sign, not a hyphen
      {-1e-12, 2e-9, "m", "0.00 nm", "2.00 nm"},       // no sign on a rounded zero
      {-3e-9, 1e-9, "m", "\u22123.00 nm", "1.00 nm"},  // the larger by size
      {0, 1.5e-9, "A", "0 nA", "1.50 nA"},
      {0, 250e-12, "A", "0 pA", "250 pA"},
      {0, 0.75, "V", "0 mV", "750 mV"},
      {0, 2.5e6, "Hz", "0 MHz", "2.50 MHz"},
      {0, 5e9, "Hz", "0 MHz", "5000 MHz"},             // past the largest prefix
      {0, 3e-17, "m", "0 fm", "0.03 fm"},              // below the smallest
      {0, 0, "m", "0 m", "0 m"},                       // a flat picture
      {0, 1234, "counts", "0 counts", "1.23e+03 counts"},  // no prefix for counts
      {-0.5, 12.5, "counts", "\u22120.5 counts", "12.5 counts"},
      {0, 0.5, "", "0", "0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " " + std::to_string(c.high));
    const auto labels = height_labels(c.low, c.high, c.unit);
    EXPECT_EQ(labels.low, c.low_label);
    EXPECT_EQ(labels.high, c.high_label);
  }
}
