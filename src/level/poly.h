// --level poly: the least-squares polynomial background of degree N in x
// and in y (every product x^i y^j with i, j <= N), for scans that bow
// (thermal drift, piezo creep along the slow axis) and for lattices whose
// background a plane cannot follow.
//
// The coordinates are scaled onto [-1, 1], and the polynomials are those
// orthogonal over the scan's own grid of columns and of rows (the discrete
// Chebyshev, or Gram, polynomials, by their exact three-term recurrence):
// in them the normal equations of the fit are diagonal, so each coefficient
// is its moment over its norm, with no system to solve and nothing to lose
// to conditioning. The moments sum_x sum_y P_i(x) Q_j(y) z are gathered in
// one pass, a row at a time: each row's sums along it of P_i(x) z, then
// weighed by Q_j(y).
//
// Memory: a table of the x polynomials, one value a column and degree.
#pragma once

#include "level/passes.h"

namespace stm2bmp {

terms estimate_poly(const scan_pass& s);

}  // namespace stm2bmp
