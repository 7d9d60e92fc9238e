#include "util/funciones_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/datetime.h"
#include "platform/xml_dom.h"

namespace scan {
namespace {

TDateTime Date(int y, int m, int d) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, v));
  return v;
}

// A document whose root holds one child <v> with `content` (raw markup).
class OneValue {
 public:
  explicit OneValue(const std::string& content) {
    doc_.Load("<r><v>" + content + "</v></r>");
  }
  XmlNode root() const { return doc_.Root(); }

 private:
  XmlDocument doc_;
};

TEST(IXmlValorStrTest, FindsTrimsAndReadsOnlyTextOnlyElements) {
  XmlDocument doc;
  doc.Load(
      "<Documento>"
      "<Tipo>  ABC  </Tipo>"
      "<ns:Numero>A-12</ns:Numero>"
      "<FECHA>20240131</FECHA>"
      "<a:obs>first</a:obs><OBS>last</OBS>"
      "<cdata><![CDATA[hidden]]></cdata>"
      "<vacio/>"
      "<anidado><x>1</x></anidado>"
      "<mezcla>a<!--c-->b</mezcla>"
      "<acento>\t ñandú \xC2\xA0</acento>"
      "<entidad>a &amp; b</entidad>"
      "</Documento>");
  struct Case { const char* name; const char* want; };
  const Case cases[] = {
      {"Tipo", "ABC"},
      {"Numero", "A-12"},       // exact lookup by local name
      {"Fecha", "20240131"},    // lenient: letter case
      {"Obs", "last"},          // lenient: prefix ignored, last match wins
      {"cdata", ""},
      {"vacio", ""},
      {"anidado", ""},
      {"mezcla", ""},
      {"falta", ""},
      {"acento", "ñandú \xC2\xA0"},  // U+00A0 is above code 32: kept
      {"entidad", "a & b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IXmlValorStr(doc.Root(), c.name), c.want) << c.name;
    EXPECT_EQ(IXmlValorStrView(doc.Root(), c.name), c.want) << c.name;
  }
}

TEST(IXmlValorIntTest, ScansLikeTheTable) {
  struct Case { const char* content; int32_t want; };
  const Case cases[] = {
      {"12abc", 12},
      {"-7x", 7},  // partial: the sign is not applied
      {"-7", -7},
      {"+5", 5},
      {"0x1F", 31},
      {"0X1f", 31},
      {"$ff", 255},
      {"X10", 16},
      {"-0x10", -16},
      {"0x", 0},
      {"abc", 0},
      {"", 0},
      {"  42  ", 42},
      {"4\n2", 42},           // line breaks are cleaned away first
      {"&lt;5&gt;", 5},       // so are "<" and ">"
      {"1&amp;2", 1},         // "&" becomes "&amp;", which stops the scan
      {"1 2", 1},
      {"<![CDATA[5]]>", 0},
      {"<n>5</n>", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", 0},      // beyond the range: 0
      {"99999999999999999999", 0},
      {"-2147483648x", 0},    // unsigned partial value out of range
      {"0x7FFFFFFF", 2147483647},
      {"0xFFFFFFFF", 0},
  };
  for (const auto& c : cases) {
    OneValue v(c.content);
    EXPECT_EQ(IXmlValorInt(v.root(), "v"), c.want) << c.content;
  }
}

TEST(IXmlValorRealTest, ScansWithAPointWhateverTheLocale) {
  struct Case { const char* content; double want; };
  const Case cases[] = {
      {"1.5", 1.5},
      {"1,5", 1},
      {"-2.5x", 25},  // partial: digits only, as a whole number
      {"", 0},
      {".5", 0.5},
      {"5.", 5},
      {"-.25", -0.25},
      {"-1e3", -1000},
      {"+2.5E-1", 0.25},
      {"1e", 1},
      {"1e+x", 1},
      {"1e5x", 15},
      {"1.2.3", 12},  // a second point does not fit
      {".", 0},
      {"-", 0},
      {"abc", 0},
      {"  3.25  ", 3.25},
      {"0.1", 0.1},
      {"1e999", 0},  // beyond the range of a double
      {"<x/>", 0},
  };
  for (const auto& c : cases) {
    OneValue v(c.content);
    EXPECT_EQ(IXmlValorReal(v.root(), "v"), c.want) << c.content;
  }
}

TEST(IXmlValorDateTest, CutsRebuildsAndReads) {
  struct Case { const char* text; const char* format; int y, m, d; };
  const Case cases[] = {
      {"2024-01-05T10:30:00", "yyyy-MM-dd", 2024, 1, 5},
      {"2024/01/05", "yyyy/MM/dd", 2024, 1, 5},
      {"20240105", "yyyyMMdd", 2024, 1, 5},
      {"20240105", "", 2024, 1, 5},
      {"2024-01-05", "yyyyMMdd", 0, 0, 0},  // separators stay: no date
      {"2024-01-05", "YYYY-MM-DD", 0, 0, 0},
      {"20241305", "yyyyMMdd", 0, 0, 0},
      {" 20240105", "yyyyMMdd", 0, 0, 0},   // not trimmed
      {"", "yyyy-MM-dd", 0, 0, 0},
  };
  for (const auto& c : cases) {
    OneValue v(c.text);
    const TDateTime want = c.y ? Date(c.y, c.m, c.d) : 0;
    EXPECT_EQ(IXmlValorDate(v.root(), "v", c.format), want) << c.text << " " << c.format;
  }
}

TEST(IXmlValorDateTest, UsesTheExactLookupOnly) {
  XmlDocument doc;
  doc.Load("<r><FECHA>20240105</FECHA><ns:Dia>20240106</ns:Dia></r>");
  EXPECT_EQ(IXmlValorDate(doc.Root(), "Fecha", "yyyyMMdd"), 0);
  EXPECT_EQ(IXmlValorStr(doc.Root(), "Fecha"), "20240105");
  EXPECT_EQ(IXmlValorDate(doc.Root(), "Dia", "yyyyMMdd"), Date(2024, 1, 6));
}

// Changes the process's regional settings and puts them back afterwards.
class RegionalSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = RegionalSettings(); }
  void TearDown() override { RegionalSettings() = saved_; }

 private:
  FormatSettings saved_;
};

TEST_F(RegionalSettingsTest, StrYYYYMMDDtodateReadsDayMonthYear) {
  // Whatever the process's settings, the text is read as day/month/year.
  RegionalSettings() = FormatSettings{"MM-dd-yyyy", '-', ':'};
  struct Case { const char* s; int y, m, d; };
  const Case cases[] = {
      {"20240131", 2024, 1, 31},
      {"20240229", 2024, 2, 29},
      {"202401311", 2024, 1, 31},  // characters past the 8th are not read
      {"2024013", 2024, 1, 3},     // a short day piece still reads
      {"20230229", 0, 0, 0},
      {"20241305", 0, 0, 0},
      {"20241331", 0, 0, 0},
      {"20240100", 0, 0, 0},
      {"2024", 0, 0, 0},
      {"", 0, 0, 0},
      {"2024ab01", 0, 0, 0},
      {"00000101", 0, 0, 0},
      {"ñ0240131", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const TDateTime want = c.y ? Date(c.y, c.m, c.d) : 0;
    EXPECT_EQ(strYYYYMMDDtodate(c.s), want) << c.s;
  }
}

TEST(StrYYYYMMDDtodateTest, ReadsWithGivenSettings) {
  // The text is always day "/" month "/" year; the settings decide how it
  // is read.
  const FormatSettings month_first{"MM/dd/yyyy", '/', ':'};
  const FormatSettings dashes{"dd/MM/yyyy", '-', ':'};
  EXPECT_EQ(strYYYYMMDDtodate("20240105", month_first), Date(2024, 5, 1));
  EXPECT_EQ(strYYYYMMDDtodate("20240131", month_first), 0);
  EXPECT_EQ(strYYYYMMDDtodate("20240131", dashes), 0);
}

TEST(IXMLFindChildNodeTest, IgnoresCaseAndPrefixAndTakesTheLast) {
  XmlDocument doc;
  doc.Load(
      "<r>text<!--Tipo--><ns:tipo>1</ns:tipo><TIPO>2</TIPO><x:Tipo>3</x:Tipo>"
      "<AÑO>4</AÑO><?Proc data?><Soap:Body>5</Soap:Body></r>");
  struct Case { const char* name; const char* want; };  // nullptr: not found
  const Case cases[] = {
      {"Tipo", "3"},
      {"tIPO", "3"},
      {"ns:tipo", nullptr},  // the searched name keeps its prefix
      {"año", nullptr},      // only ASCII letters fold
      {"AÑO", "4"},
      {"body", "5"},
      {"falta", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    XmlNode n = IXMLFind_Child_Node(doc.Root(), c.name);
    if (c.want == nullptr) {
      EXPECT_TRUE(n.IsNull()) << c.name;
    } else {
      ASSERT_FALSE(n.IsNull()) << c.name;
      EXPECT_EQ(n.Text(), c.want) << c.name;
    }
  }
  EXPECT_TRUE(IXMLFind_Child_Node(XmlNode(), "Tipo").IsNull());
}

TEST(NodeNameSinNSTest, Table) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {{"soap:Body", "Body"}, {"Body", "Body"}, {"a:b:c", "b"},
                        {"abc:", ""},          {":x", "x"},      {"", ""},
                        {"ñs:Año", "Año"}};
  for (const auto& c : cases) EXPECT_EQ(NodeName_sin_NS(c.in), c.want) << c.in;
}

TEST(SacoCampoTest, Table) {
  struct Case { const char* s; int i; char32_t del; bool cortar; const char* want; };
  const Case cases[] = {
      {"a,\"b,c\",d", 2, U',', false, "b,c"},   // quoted delimiter stays
      {"a,\"b,c\",d", 3, U',', false, "d"},
      {"a,b,c", 4, U',', false, ""},
      {"a,b,c", 3, U',', false, "c"},
      {"a|b", 2, U',', false, "b"},              // "|" always splits
      {"a|b", 2, U';', false, "b"},
      {"\"a|b\",c", 2, U',', false, "b"},        // also between quotes
      {"\"a|b\",c", 3, U',', false, "c"},
      {"x\"y\"z", 1, U',', false, "xyz"},        // every quote is removed
      {" a , b ", 2, U',', true, "b"},
      {" a , b ", 2, U',', false, " b "},
      {"", 1, U',', false, ""},
      {"a,b", 0, U',', false, ""},
      {"a,,b", 2, U',', false, ""},
      {"a,b,", 3, U',', false, ""},
      {"uno§dos§tres", 2, U'§', false, "dos"},   // a delimiter beyond ASCII
      {"ñ,é", 2, U',', false, "é"},
      {"a:b:c", 2, U':', false, "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saco_campo(c.s, c.i, c.del, U'\\', c.cortar), c.want)
        << c.s << " [" << c.i << "]";
  }
}

TEST(EscXmlTest, Table) {
  struct Case { const char* in; int largo; const char* want; };
  const Case cases[] = {
      {"Señal & ruido <ok>", 0, "Senal &amp; ruido ok"},
      {"  \xC3\x83\xC2\x81rea  ", 0, "Area"},  // Ã U+0081: a misread Á
      {"abcdef", 3, "abc"},
      {"ÁÉÍÓÚáéíóúÑñ", 0, "AEIOUaeiouNn"},
      {"a\xC3\x83\xC2\xB1o", 0, "ano"},             // Ã± → n
      {"\xC3\x83\xC2\xB3\xC3\x83\xC2\xAD", 0, "oi"},  // Ã³ Ã­ → o i
      {"\xC3\x83\xE2\x80\x98", 0, "N"},               // Ã‘ → N
      {"\xC3\x83", 0, "A"},
      {"x\xC2\x81y", 0, "xy"},
      {"a\r\nb\n", 0, "ab"},
      {"&amp;", 0, "&amp;amp;"},
      {"a&b", 3, "a&a"},          // the cut may split "&amp;"
      {"€€€€", 2, "€€"},          // the cut counts characters
      {"ñandú", 2, "na"},         // after the replacements
      {"ab   cd", 4, "ab"},       // trimmed after the cut
      {"abc", -1, "abc"},
      {"", 0, ""},
      {"\xC3\x83<\xC2\xB1", 0, "n"},   // "<" goes before Ã± is looked for
      {"\xC3\x83\n\xC2\xB1", 0, "A\xC2\xB1"},  // line feeds go after
      {"ü ç", 0, "ü ç"},               // other letters stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscXml(c.in, c.largo), c.want) << c.in << " / " << c.largo;
  }
}

TEST(AppendEscapedXmlTextTest, EscapesOnlyAmpersandAndAngleBrackets) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"", ""},
      {"plain ñ \"q\" 'a'\r\n", "plain ñ \"q\" 'a'\r\n"},
      {"<script>a&&b</script>", "&lt;script&gt;a&amp;&amp;b&lt;/script&gt;"},
      {"&amp;", "&amp;amp;"},
      {"]]>", "]]&gt;"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendEscapedXmlText(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want) << c.in;
  }
}

// The in-place form gives what appending gives, whatever the buffer's room.
TEST(AppendEscapedXmlTextTest, WrappingInPlaceMatchesAppending) {
  const std::string inputs[] = {
      "", "plain", "<a>&b</a>", std::string("x\0y\x01<\x1F>", 8),
      "\xEF\xBF\xBE<\xEF\xBF\xBF&\xEF\xBF\xBD<", "<<<<&&&&>>>>",
      "\xEF\xBF<", "\xEF<\xBF\xBE", "ñ € \xC2\x85 \r\n\t"};
  for (const std::string& in : inputs) {
    for (size_t room : {size_t{0}, size_t{300}}) {
      std::string expected = "<head>";
      AppendEscapedXmlText(expected, in);
      expected += "</tail>";
      std::string text;
      text.reserve(in.size() + room);
      text = in;
      WrapEscapedXmlText("<head>", text, "</tail>");
      EXPECT_EQ(text, expected) << in << " / room " << room;
    }
  }
}

TEST(AppendEscapedXmlTextTest, CharactersXmlCannotCarryBecomeQuestionMarks) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {std::string("a\0b", 3), "a?b"},
      {"\x01\x08\x0B\x0C\x1F", "?????"},
      {"\t\r\n", "\t\r\n"},               // the three controls XML allows
      {"\x7F \xC2\x85", "\x7F \xC2\x85"},   // DEL and the C1 controls it allows too
      {"a\xEF\xBF\xBE\xEF\xBF\xBF" "b", "a??b"},  // U+FFFE, U+FFFF
      {"\xEF\xBF\xBD \xEF\xBF", "\xEF\xBF\xBD \xEF\xBF"},  // U+FFFD; a cut sequence
      {"<\x01&", "&lt;?&amp;"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscapedXmlText(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace scan
