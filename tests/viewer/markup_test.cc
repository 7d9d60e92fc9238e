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

}  // namespace
}  // namespace scan
