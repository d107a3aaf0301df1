// The one door to levelling: the method chosen from its table, and the count
// of the heights written set up for it.
#include "level.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "level/auto.h"
#include "level/edges.h"
#include "level/estimate.h"
#include "level/passes.h"
#include "level/poly.h"
#include "level/terraces.h"
#include "workers.h"

namespace stm2bmp {
namespace {

// The methods that estimate their terms. A new one is a file of src/level/
// and a row here.
struct method_row {
  level_method method;
  estimating_method how;
};

constexpr method_row estimating_methods[] = {
    {level_method::plane, {estimate_plane, 1, false}},
    {level_method::rows, {estimate_rows, 2, false}},
    {level_method::none, {estimate_none, 1, true}},
    {level_method::terraces, {estimate_terraces, 1, false}},
    {level_method::poly, {estimate_poly, 1, false}},
    {level_method::automatic, {estimate_auto, 2, false}},
    // The edges as terms, for heights that are fitted rather than wrapped.
    {level_method::edges, {estimate_edges, 0, false}},
};

const estimating_method& estimating(level_method method) {
  const auto* row = std::find_if(std::begin(estimating_methods), std::end(estimating_methods),
                                 [&](const method_row& r) { return r.method == method; });
  return row->how;
}

}  // namespace

std::string level_text(level_method method, std::int32_t degree, std::optional<level_method> chose) {
  const std::string name = name_of(level_names, method);
  if (chose) return level_text(*chose, degree) + " (" + name + ")";
  return method == level_method::poly ? name + ":" + std::to_string(degree) : name;
}

level_report level(file_reader& ipt, file_writer& opt, const geometry& g, const level_request& request,
                   progress& meter) {
  sample_walker image(ipt);
  // A large image whose file holds it all is counted beside the pass.
  const bool beside = request.count_heights && image_bytes(g) >= request.threads_from && ipt.size() >= image_end(g);
  histogram halves(request.count_heights && !beside ? 2 * 65536 : 0), counts(beside ? 65536 : 0);
  counting c;
  if (request.count_heights) {
    if (beside) {
      c.beside = &counts;
      c.threads = std::max(1u, reading_threads(g, request) - 1);  // one reads for the pass
    } else {
      c.in_pass = &halves;
    }
  }
  level_report report;
  if (request.method == level_method::edges && !request.fit_span) {
    report.written = level_by_edges(ipt, opt, image, g, request.use, meter, c);
  } else {
    report = level_by_terms(ipt, opt, image, g, request, meter, c, estimating(request.method));
  }
  if (c.in_pass != nullptr) {
    for (std::size_t v = 0; v < 65536; ++v) halves[v] += halves[65536 + v];
    report.counts.assign(halves.begin(), halves.begin() + 65536);
  }
  if (c.beside != nullptr && c.whole) report.counts = std::move(counts);
  return report;
}

}  // namespace stm2bmp
