// The contact sheet of --gallery: one HTML page that needs nothing but
// itself and the thumbnails beside it (its style and its script inline, no
// font, no other file, no network), a card a picture, in the batch's order:
// the thumbnail, which links to the full picture, its name, its size, its
// channel, bias and set-point, its height range and its date. Buttons sort
// the cards by name or by date, and a field hides the cards that do not
// hold its text. The page is written as the batch goes: its head, a card
// each, its tail.
#pragma once

#include <string>

namespace stm2bmp {

// A card: every value is UTF-8 text as it is to be read, empty where there
// is none; the links are relative to the page, with '/' between folders.
struct gallery_card {
  std::string name;       // the picture's name, without its folders
  std::string picture;    // link to the picture
  std::string thumbnail;  // link to the thumbnail
  std::string size;       // "100 × 100 nm, 256 × 256 samples"
  std::string channel, bias, setpoint, range, date;
  std::string source;     // the scan it shows
};

// The page up to its first card; `title` names the batch.
std::string gallery_head(const std::string& title);
std::string gallery_card_html(const gallery_card& card);
// The page after its last card.
std::string gallery_tail();

// `text` with every character that HTML gives a meaning (&, <, >, " and ')
// as a character reference.
std::string html_escaped(const std::string& text);

// `path` as a link from a page: each byte that a URL path may not hold as
// it is, %-encoded (UTF-8 bytes too), '/' kept.
std::string link_to(const std::string& path);

}  // namespace stm2bmp
