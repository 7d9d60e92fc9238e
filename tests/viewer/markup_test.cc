/*
 * Pins down how stored text becomes page markup: special characters are escaped, bytes that XML
 * cannot hold become U+FFFD, and control bytes 1 and 2 turn into mark tags.
 */
#include "viewer/markup.h"

#include <gtest/gtest.h>

namespace scan {
namespace {

TEST(MarkupTest, XmlTextEscapesAndReplacesWhatXmlCannotHold) {
  EXPECT_EQ(XmlText("<a href='x'>&\"</a>"),
            "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(XmlText("a\tb\nc\rd"), "a\tb\nc\rd");
  EXPECT_EQ(XmlText(std::string("a\x01" "b\x7f", 4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(XmlText("\xFF"), "\xEF\xBF\xBD");               // no UTF-8
  EXPECT_EQ(XmlText("\xEF\xBF\xBF"), "\xEF\xBF\xBD");       // U+FFFF
  EXPECT_EQ(XmlText("\xC3\xB1"), "\xC3\xB1");               // n with tilde stays
}

TEST(MarkupTest, MarkedTextEscapesBeforeItMarks) {
  EXPECT_EQ(MarkedText("a <b> \x01" "DECLARACI\xC3\x93N\x02 & \x01<script>\x02"),
            "a &lt;b&gt; <mark>DECLARACI\xC3\x93N</mark> &amp; <mark>&lt;script&gt;</mark>");
  // A closing byte with no open mark is dropped, and a mark still open at the end of the text is
  // closed, so the output stays well-formed.
  EXPECT_EQ(MarkedText("\x02x\x01y"), "x<mark>y</mark>");
}

TEST(MarkupTest, DatesShowAsDates) {
  EXPECT_EQ(ShownDate("20240303"), "2024-03-03");
  EXPECT_EQ(ShownDate("19000101"), "");
  EXPECT_EQ(ShownDate("20240303 10:15"), "2024-03-03 10:15");
  EXPECT_EQ(ShownDate("ayer"), "ayer");
  EXPECT_EQ(ShownDate(""), "");
}

}  // namespace
}  // namespace scan
