// The polynomial background of --level poly: Gram polynomials over the grid,
// the moments gathered row by row, each coefficient its moment over its norm.
#include "level/poly.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Adds p(x) z over n samples from column x0 on to lanes[x mod 4]: a lane for
// each column modulo 4, so that the sums part the same way whatever pieces
// the row comes in, and the vector unit adds four at a time.
STM2BMP_INLINE void weighed_sums(const std::uint8_t* in, std::size_t n, std::size_t x0, const double* p,
                                 double* lanes) {
  double l[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
  std::size_t i = 0;
  for (; i < n && (x0 + i) % 4 != 0; ++i) l[(x0 + i) % 4] += p[x0 + i] * sample_at(in + 2 * i);
  for (; i + 4 <= n; i += 4)
    for (std::size_t k = 0; k < 4; ++k) l[k] += p[x0 + i + k] * sample_at(in + 2 * (i + k));
  for (; i < n; ++i) l[(x0 + i) % 4] += p[x0 + i] * sample_at(in + 2 * i);
  for (std::size_t k = 0; k < 4; ++k) lanes[k] = l[k];
}

// The sum of n samples.
STM2BMP_INLINE std::int64_t height_sum(const std::uint8_t* in, std::size_t n) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += sample_at(in + 2 * i);
  return sum;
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
        weighed_(twice<weighed_sums>::pick(use)),
        sum_(twice<height_sum>::pick(use)) {}

  void piece(const std::uint8_t* in, std::size_t n) {
    row_sum_ += sum_(in, n);
    for (std::size_t k = 0; k < lanes_.size() / 4; ++k) weighed_(in, n, x_pos_, along_->data() + k * points_, &lanes_[4 * k]);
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
  decltype(twice<weighed_sums>::pick(kernels::best)) weighed_;
  decltype(twice<height_sum>::pick(kernels::best)) sum_;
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
