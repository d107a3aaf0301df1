// What a batch writes of its pictures beside them, if asked: the table
// (--table) and the contact sheet (--gallery) with its thumbnails. Each is
// written as the batch goes, a row or a card for each picture in the
// batch's order, and gets its name only when the batch ends
// (io/finished_file.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "conversion.h"
#include "io/finished_file.h"
#include "options.h"
#include "report/table.h"

namespace stm2bmp {

// A picture's row and card, made beside its conversion, added in its turn.
struct reported_picture {
  std::string row, card;
};

class batch_reports {
 public:
  // Opens the table and the page that `settings` asks for, and the
  // thumbnails' folder; throws open_failure or run_error if one cannot be.
  explicit batch_reports(const options& settings);

  bool any() const { return table_ || page_; }

  // The thumbnail of the picture `n` names, written (throws run_error if it
  // cannot be), and its row and card; `warnings` as the conversion said
  // them. Safe on any thread, for different pictures.
  reported_picture report(const std::string& scan, const scan_names& n, const converted& c,
                          const std::vector<std::string>& warnings) const;
  // The row and card of a picture added, in the batch's order.
  void add(const reported_picture& p);
  // Both files named.
  void finish();

  // Where the thumbnail of `picture` goes beside the page `page`:
  // PAGE.thumbs/PICTURE-STEM.png, PAGE without its ending.
  static std::string thumbnail_path(const std::string& page, const std::string& picture);

 private:
  std::optional<table_kind> kind_;
  std::optional<finished_file> table_, page_;
  std::string page_name_;
};

// The row of the table of a converted picture.
table_row row_of(const std::string& scan, const scan_names& n, const converted& c,
                 const std::vector<std::string>& warnings);

}  // namespace stm2bmp
