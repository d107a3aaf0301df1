// The contact sheet's page: head, cards and tail, each text escaped.
#include "report/gallery.h"

namespace stm2bmp {

std::string html_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string link_to(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

std::string gallery_head(const std::string& title) {
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" +
         html_escaped(title) +
         "</title>\n"
         "<style>\n"
         "body{font-family:sans-serif;margin:1em;background:#f4f4f4;color:#222}\n"
         "h1{font-size:1.2em;margin:0 0 .5em}\n"
         "#controls{margin:0 0 1em;display:flex;gap:.5em;align-items:center;flex-wrap:wrap}\n"
         "#controls button[aria-pressed=true]{font-weight:bold}\n"
         "#cards{display:flex;flex-wrap:wrap;gap:12px}\n"
         ".card{margin:0;width:200px;background:#fff;border:1px solid #ccc;border-radius:4px;padding:6px;"
         "font-size:12px;line-height:1.35}\n"
         ".card[hidden]{display:none}\n"
         ".card img{display:block;width:200px;height:200px;object-fit:contain;background:#000;"
         "image-rendering:pixelated}\n"
         ".card .name{font-weight:bold;word-break:break-all;margin-top:4px}\n"
         ".card .what{color:#555}\n"
         "</style>\n"
         "</head>\n"
         "<body>\n"
         "<h1>" +
         html_escaped(title) +
         "</h1>\n"
         "<div id=\"controls\">\n"
         "<span>Sort by</span>\n"
         "<button type=\"button\" id=\"sort-name\" aria-pressed=\"false\">name</button>\n"
         "<button type=\"button\" id=\"sort-date\" aria-pressed=\"false\">date</button>\n"
         "<label>Filter <input type=\"search\" id=\"filter\" placeholder=\"text in a card\"></label>\n"
         "<span id=\"shown\"></span>\n"
         "</div>\n"
         "<div id=\"cards\">\n";
}

std::string gallery_card_html(const gallery_card& c) {
  std::string card = "<figure class=\"card\" data-name=\"" + html_escaped(c.name) + "\" data-date=\"" +
                     html_escaped(c.date) + "\">\n";
  card += "<a href=\"" + html_escaped(link_to(c.picture)) + "\"><img src=\"" + html_escaped(link_to(c.thumbnail)) +
          "\" alt=\"" + html_escaped(c.name) + "\"></a>\n";
  card += "<figcaption>\n<div class=\"name\">" + html_escaped(c.name) + "</div>\n";
  const auto line = [&](const std::string& label, const std::string& value) {
    if (!value.empty())
      card += "<div><span class=\"what\">" + label + "</span> " + html_escaped(value) + "</div>\n";
  };
  line("scan", c.source);
  line("size", c.size);
  line("channel", c.channel);
  line("bias", c.bias);
  line("set-point", c.setpoint);
  line("height range", c.range);
  line("date", c.date);
  return card + "</figcaption>\n</figure>\n";
}

std::string gallery_tail() {
  return "</div>\n"
         "<script>\n"
         "(function () {\n"
         "  'use strict';\n"
         "  var box = document.getElementById('cards');\n"
         "  var cards = Array.prototype.slice.call(box.querySelectorAll('.card'));\n"
         "  var buttons = {name: document.getElementById('sort-name'), date: document.getElementById('sort-date')};\n"
         "  var filter = document.getElementById('filter');\n"
         "  var shown = document.getElementById('shown');\n"
         "  var natural = new Intl.Collator(undefined, {numeric: true});\n"
         "  function sortBy(key) {\n"
         "    var sorted = cards.slice().sort(function (a, b) {\n"
         "      var x = a.dataset[key], y = b.dataset[key];\n"
         // Cards without a date go last, in their order.
         "      if (key === 'date' && (x === '' || y === '')) return (x === '') - (y === '');\n"
         "      return natural.compare(x, y) || natural.compare(a.dataset.name, b.dataset.name);\n"
         "    });\n"
         "    sorted.forEach(function (card) { box.appendChild(card); });\n"
         "    Object.keys(buttons).forEach(function (k) {\n"
         "      buttons[k].setAttribute('aria-pressed', String(k === key));\n"
         "    });\n"
         "  }\n"
         "  function applyFilter() {\n"
         "    var words = filter.value.toLowerCase().trim();\n"
         "    var n = 0;\n"
         "    cards.forEach(function (card) {\n"
         "      var hit = words === '' || card.textContent.toLowerCase().indexOf(words) >= 0;\n"
         "      card.hidden = !hit;\n"
         "      if (hit) n += 1;\n"
         "    });\n"
         "    shown.textContent = n + ' of ' + cards.length;\n"
         "  }\n"
         "  buttons.name.addEventListener('click', function () { sortBy('name'); });\n"
         "  buttons.date.addEventListener('click', function () { sortBy('date'); });\n"
         "  filter.addEventListener('input', applyFilter);\n"
         "  applyFilter();\n"
         "})();\n"
         "</script>\n"
         "</body>\n"
         "</html>\n";
}

}  // namespace stm2bmp
