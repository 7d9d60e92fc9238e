#ifndef SCAN_TESTS_SUPPORT_STRICT_XML_H_
#define SCAN_TESTS_SUPPORT_STRICT_XML_H_

// A strict XML 1.0 check (expat) for what the service sends to clients:
// our own DOM is lenient and would accept what a client's parser refuses.

#include <string>
#include <string_view>

namespace scan::testing {

// Parses `document` (bytes, in the encoding its declaration names) as a
// whole XML document. Returns "" when it is well-formed, else the parser's
// message with the line and column.
std::string StrictXmlError(std::string_view document);

// The text content of the first element named `name` in a well-formed
// `document`, as UTF-8; "" when there is none.
std::string StrictXmlElementText(std::string_view document, std::string_view name);

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_STRICT_XML_H_
