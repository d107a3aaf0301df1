// The contact sheet's text: every text from a file escaped where it goes,
// links %-encoded, the page whole around its cards. (The page in a
// browser: test_gallery_browser.py.)
#include "report/gallery.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

TEST(gallery, html_escapes_every_character_with_a_meaning) {
  EXPECT_EQ(stm2bmp::html_escaped("<a href=\"x\">&'</a> \xc2\xb5m"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt; \xc2\xb5m");
}

TEST(gallery, links_are_percent_encoded_but_for_their_slashes) {
  EXPECT_EQ(stm2bmp::link_to("../pictures/a b#1?%\xc2\xb5.png"), "../pictures/a%20b%231%3F%25%C2%B5.png");
}

TEST(gallery, a_card_holds_no_markup_of_its_texts) {
  stm2bmp::gallery_card c;
  c.name = "<script>x</script>.png";
  c.picture = "p/\"q\".png";
  c.thumbnail = "t/q.png";
  c.channel = "Z & <b>";
  c.date = "2000-01-01 00:00:00";
  c.bias = "0.5 V";
  const std::string card = stm2bmp::gallery_card_html(c);
  EXPECT_EQ(card.find("<script"), std::string::npos);
  EXPECT_EQ(card.find("<b>"), std::string::npos);
  EXPECT_NE(card.find("data-name=\"&lt;script&gt;x&lt;/script&gt;.png\""), std::string::npos);
  EXPECT_NE(card.find("href=\"p/%22q%22.png\""), std::string::npos);
  EXPECT_NE(card.find("src=\"t/q.png\""), std::string::npos);
  EXPECT_NE(card.find("data-date=\"2000-01-01 00:00:00\""), std::string::npos);
  EXPECT_NE(card.find("Z &amp; &lt;b&gt;"), std::string::npos);
  EXPECT_NE(card.find("0.5 V"), std::string::npos);
  EXPECT_EQ(card.find("set-point"), std::string::npos);  // an empty value has no line
}

TEST(gallery, the_page_needs_nothing_from_elsewhere) {
  const std::string page = stm2bmp::gallery_head("a <day>") + stm2bmp::gallery_tail();
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(page.find("<title>a &lt;day&gt;</title>"), std::string::npos);
  for (const char* outside : {"http:", "https:", "//", "src=", "@import", "url(", "<link"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  EXPECT_EQ(test::count(page, "<script>"), 1u);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}
