// The polynomial background of --level poly: Gram polynomials over the grid,
// the moments gathered row by row, each coefficient its moment over its norm.
#include "level/poly.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "simd.h"

namespace stm2bmp {
namespace {

// The polynomials orthogonal over n equally spaced points scaled onto
// [-1, 1], monic in t, up to `degree`:
//
//   P0 = 1, P1 = t, P(k+1) = t Pk - beta(k) P(k-1),
//   beta(k) = k^2 (n^2 - k^2) / (4 (4 k^2 - 1) h^2),  h = (n - 1) / 2,
//
// and |Pk|^2 over the points = n beta(1) ... beta(k). A degree of n - 1 or
// more has no polynomial that vanishes nowhere on the grid: the degree is
// at most n - 1.
class gram {
 public:
  gram(std::int32_t n, std::int32_t degree)
      : n_(n), degree_(std::min(degree, n - 1)), beta_(static_cast<std::size_t>(degree_) + 1, 0.0) {
    const double nn = n, h = (nn - 1) / 2;
    norm_.push_back(nn);
    for (std::int32_t k = 1; k <= degree_; ++k) {
      const double kk = k;
      beta_[static_cast<std::size_t>(k)] = kk * kk * (nn * nn - kk * kk) / (4 * (4 * kk * kk - 1) * h * h);
      norm_.push_back(norm_.back() * beta_[static_cast<std::size_t>(k)]);
    }
  }

  std::int32_t degree() const { return degree_; }
  double norm(std::int32_t k) const { return norm_[static_cast<std::size_t>(k)]; }

  // P0 to P(degree) at point i, into `p`.
  void at(std::int32_t i, double* p) const {
    const double t = n_ > 1 ? (2.0 * i - (n_ - 1)) / (n_ - 1) : 0.0;
    p[0] = 1;
    if (degree_ >= 1) p[1] = t;
    for (std::int32_t k = 1; k < degree_; ++k) {
      const auto j = static_cast<std::size_t>(k);
      p[j + 1] = t * p[j] - beta_[j] * p[j - 1];
    }
  }

 private:
  std::int32_t n_, degree_;
  std::vector<double> beta_, norm_;
};

constexpr std::int32_t most_terms = most_poly_degree + 1;

// Four doubles that the vector unit adds as one (two halves without AVX),
// each lane on its own, in the order written.
using four = double __attribute__((vector_size(32)));

// One pass over n samples of a row from column x0 on, for `bends` x
// polynomials beyond P0: adds each sample to `sum` and p_k(x) z to
// lanes[4 k + x mod 4], p_k's values at along[k stride] on. A lane for each
// column modulo 4, so that the sums part the same way whatever pieces the
// row comes in; every sample is loaded once for all the polynomials, whose
// sums go on side by side, none waiting for the last add of another.
template <std::size_t bends>
STM2BMP_INLINE void row_moments(const std::uint8_t* in, std::size_t n, std::size_t x0, const double* along,
                                std::size_t stride, double* lanes, std::int64_t* sum) {
  four l[bends + 1];  // one spare, so that no array is empty
  for (std::size_t k = 0; k < bends; ++k) std::memcpy(&l[k], lanes + 4 * k, sizeof(four));
  // A row of 32767 samples of 65535 at most sums below 2^31.
  std::uint32_t s = 0;
  const auto one = [&](std::size_t i) {
    const std::uint16_t z = sample_at(in + 2 * i);
    s += z;
    for (std::size_t k = 0; k < bends; ++k) l[k][(x0 + i) % 4] += along[k * stride + x0 + i] * z;
  };
  std::size_t i = 0;
  for (; i < n && (x0 + i) % 4 != 0; ++i) one(i);
  // A block of samples turned to doubles first, which the vector unit does
  // many at a time, then weighed four columns at a time.
  constexpr std::size_t block = 256;
  double z[block];
  while (i + 4 <= n) {
    const std::size_t m = std::min(block, (n - i) / 4 * 4);
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint16_t v = sample_at(in + 2 * (i + j));
      s += v;
      z[j] = v;
    }
    const double* at = along + x0 + i;
    for (std::size_t a = 0; a < m; a += 4) {
      four zs, p;
      std::memcpy(&zs, z + a, sizeof(four));
      for (std::size_t k = 0; k < bends; ++k) {
        std::memcpy(&p, at + k * stride + a, sizeof(four));
        l[k] += p * zs;
      }
    }
    i += m;
  }
  for (; i < n; ++i) one(i);
  for (std::size_t k = 0; k < bends; ++k) std::memcpy(lanes + 4 * k, &l[k], sizeof(four));
  *sum += s;
}

using moments_kernel = void (*)(const std::uint8_t*, std::size_t, std::size_t, const double*, std::size_t, double*,
                                std::int64_t*);

// The kernel for `bends` x polynomials beyond P0, as `use` asks.
template <std::size_t... bends>
moments_kernel pick_moments(std::size_t count, kernels use, std::index_sequence<bends...>) {
  moments_kernel picked = nullptr;
  ((picked = bends == count ? twice<row_moments<bends>>::pick(use) : picked), ...);
  return picked;
}

// Each product of a row's moment and a y polynomial is added in fixed
// point, 16 bits after the point: whole numbers add up the same in any
// order, so threads that take the rows in bands find the same sums as one.
// The polynomials stay within [-1, 1] on the grid, so a product is at most
// 32767 x 65535 < 2^31, 2^47 in fixed point, and 32767 rows of them stay
// below 2^62.
constexpr double fixed_one = 65536.0;

// The pass's work on rows, one for each thread it runs on.
class moments {
 public:
  moments(const gram& x, const gram& y, const std::vector<double>& along, std::size_t points, kernels use)
      : x_(&x), y_(&y), along_(&along), points_(points),
        sums_(static_cast<std::size_t>((x.degree() + 1) * (y.degree() + 1)), 0),
        lanes_(4 * static_cast<std::size_t>(x.degree()), 0.0),
        kernel_(pick_moments(static_cast<std::size_t>(x.degree()), use,
                             std::make_index_sequence<static_cast<std::size_t>(most_terms)>())) {}

  void piece(const std::uint8_t* in, std::size_t n) {
    kernel_(in, n, x_pos_, along_->data(), points_, lanes_.data(), &row_sum_);
    x_pos_ += n;
  }

  void end_row(std::int32_t y) {
    double q[most_terms];
    y_->at(y, q);
    const std::int32_t kx = x_->degree(), ky = y_->degree();
    for (std::int32_t k = 0; k <= kx; ++k) {
      const std::size_t at = 4 * static_cast<std::size_t>(k - 1);
      const double m = k == 0 ? static_cast<double>(row_sum_) : (lanes_[at] + lanes_[at + 1]) + (lanes_[at + 2] + lanes_[at + 3]);
      for (std::int32_t j = 0; j <= ky; ++j)
        sums_[static_cast<std::size_t>(k * (ky + 1) + j)] += std::llround(m * q[j] * fixed_one);
    }
    std::fill(lanes_.begin(), lanes_.end(), 0.0);
    row_sum_ = 0;
    x_pos_ = 0;
  }

  void add(const moments& other) {
    for (std::size_t i = 0; i < sums_.size(); ++i) sums_[i] += other.sums_[i];
  }

  // sum over x, y of Pk(x) Qj(y) z, in fixed point.
  std::int64_t sum(std::int32_t k, std::int32_t j) const {
    return sums_[static_cast<std::size_t>(k * (y_->degree() + 1) + j)];
  }

 private:
  const gram* x_;
  const gram* y_;
  const std::vector<double>* along_;  // P1 to P(degree) at every column, one after the other
  std::size_t points_;
  std::vector<std::int64_t> sums_;
  std::vector<double> lanes_;  // four lanes for each x polynomial but P0
  moments_kernel kernel_;
  std::int64_t row_sum_ = 0;
  std::size_t x_pos_ = 0;
};

}  // namespace

terms estimate_poly(const scan_pass& s) {
  const std::int32_t degree = std::clamp(s.request.degree, least_poly_degree, most_poly_degree);
  const gram x(s.g.points, degree), y(s.g.lines, degree);
  const std::int32_t kx = x.degree(), ky = y.degree();
  const auto points = static_cast<std::size_t>(s.g.points), lines = static_cast<std::size_t>(s.g.lines);

  // P1 to P(kx) at every column: the shapes along the rows.
  std::vector<double> along(static_cast<std::size_t>(kx) * points);
  double p[most_terms];
  for (std::size_t c = 0; c < points; ++c) {
    x.at(static_cast<std::int32_t>(c), p);
    for (std::int32_t k = 1; k <= kx; ++k) along[static_cast<std::size_t>(k - 1) * points + c] = p[k];
  }
  const moments found = read_rows<moments>(s, [&] { return moments(x, y, along, points, s.request.use); });

  // The normal equations are diagonal in these polynomials.
  std::vector<double> coefficient(static_cast<std::size_t>((kx + 1) * (ky + 1)));
  for (std::int32_t k = 0; k <= kx; ++k)
    for (std::int32_t j = 0; j <= ky; ++j)
      coefficient[static_cast<std::size_t>(k * (ky + 1) + j)] =
          static_cast<double>(found.sum(k, j)) / fixed_one / (x.norm(k) * y.norm(j));

  terms t;
  t.row.assign(lines, 0.0);
  t.column.assign(points, 0.0);
  t.bends = static_cast<std::size_t>(kx);
  t.along.assign(along.begin(), along.end());  // single precision is enough to take them off
  along = {};
  // Row y's weight of Pk: the sum over j of its coefficient times Qj(y).
  t.weigh = [y, ky, kx, coefficient](std::int32_t row, double* weights) {
    double q[most_terms];
    y.at(row, q);
    for (std::int32_t k = 1; k <= kx; ++k) {
      double w = 0;
      for (std::int32_t j = 0; j <= ky; ++j) w += coefficient[static_cast<std::size_t>(k * (ky + 1) + j)] * q[j];
      weights[k - 1] = w;
    }
  };
  for (std::size_t r = 0; r < lines; ++r) {
    double q[most_terms];
    y.at(static_cast<std::int32_t>(r), q);
    for (std::int32_t j = 0; j <= ky; ++j) t.row[r] += coefficient[static_cast<std::size_t>(j)] * q[j];
  }
  return t;
}

}  // namespace stm2bmp
