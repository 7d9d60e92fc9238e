#ifndef SCAN_VIEWER_MARKUP_H_
#define SCAN_VIEWER_MARKUP_H_

// The viewer's pages: HTML that is also well-formed XML (XHTML syntax), in
// UTF-8, with one stylesheet of the viewer's own and no script. Every value
// from the store or the request goes in through XmlText or XmlAttribute.

#include <string>
#include <string_view>

namespace scan {

// `text` as XML character data or attribute value: "&", "<", ">", '"' and
// "'" as character references; bytes that are no valid UTF-8 and
// characters that XML 1.0 does not allow (control characters but tab,
// line feed and carriage return) as U+FFFD.
std::string XmlText(std::string_view text);

// A search snippet (archive/search.h) as escaped text with each match in
// <mark>.
std::string MarkedText(std::string_view snippet);

// A store date "yyyyMMdd" (with whatever follows it) as "yyyy-MM-dd"; the
// store's placeholder for no date, 19000101, as ""; anything else as it is.
std::string ShownDate(std::string_view date);

// A page under construction: the head with `title` and the stylesheet,
// then what is appended to body(), then the end.
class HtmlPage {
 public:
  explicit HtmlPage(std::string_view title);
  std::string& body() { return body_; }
  // The whole document.
  std::string Finish() const;

 private:
  std::string title_;
  std::string body_;
};

// The stylesheet the pages link to (served at kStylePath).
inline constexpr const char* kStylePath = "/style.css";
std::string_view StyleSheet();

// The icon the pages name (served at kIconPath, and at /favicon.ico where
// browsers look without being told), an SVG of the viewer's own.
inline constexpr const char* kIconPath = "/favicon.svg";
std::string_view Icon();

}  // namespace scan

#endif  // SCAN_VIEWER_MARKUP_H_
