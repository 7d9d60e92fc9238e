#ifndef SCAN_UTIL_FUNCIONES_XML_H_
#define SCAN_UTIL_FUNCIONES_XML_H_

// Readers of typed values out of the child elements of an XML element, and
// the small text functions they rest on. Every XML value the system reads
// goes through them.
//
// The readers never fail: a missing child, an empty element, an element
// holding CDATA, a comment or other elements, and text that is not a number
// or a date all read as "", 0 or the zero date. They find a child by its
// exact name first and then, failing that, with IXMLFind_Child_Node (letter
// case and namespace prefixes ignored); IXmlValorDate uses the exact lookup
// only.
//
// Text is UTF-8; every length and position counts characters. The readers
// must be given an element node (a null node reads as missing). They keep no
// reference to it and hold no state.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "platform/xml_dom.h"

namespace scan {

// The text of the child `nombre_nodo` of `nodo`, trimmed of leading and
// trailing characters of code 32 and below; "" when the child is missing or
// is not a text-only element.
std::string IXmlValorStr(XmlNode nodo, std::string_view nombre_nodo);

// Same as IXmlValorStr, without the copy: a view into the document, valid
// while the document lives and is not reloaded. For large values (images).
std::string_view IXmlValorStrView(XmlNode nodo, std::string_view nombre_nodo);

// The child's text, cleaned by EscXml(text, 0), read as a 32-bit integer:
// optional blanks, an optional "+" or "-", then decimal digits, or
// hexadecimal digits after "$", "x", "X", "0x" or "0X". When the text is not
// such a number in full, the value of the digits before the first character
// that does not fit, without the sign (0 when there are none): "12abc" is
// 12, "-7x" is 7. A value beyond the 32-bit signed range reads as 0.
int32_t IXmlValorInt(XmlNode nodo, std::string_view nombre_nodo);

// The child's text, cleaned by EscXml(text, 0), read as a real number with
// "." as decimal point whatever the locale: optional blanks, an optional
// sign, digits holding at most one "." (".5" and "5." are numbers), an
// optional exponent ("e" or "E", optional sign, at least one digit). When
// the text is not such a number in full, the digits read before the first
// character that does not fit, taken as a whole number without sign, point
// or exponent ("1,5" is 1, "-2.5x" is 25); 0 when there are none. A value
// beyond the range of a double reads as 0.
double IXmlValorReal(XmlNode nodo, std::string_view nombre_nodo);

// The child's text as a date, found by the exact lookup only and read
// untrimmed: cut to its first 10 characters; for `formatDate` "yyyy-MM-dd"
// or "yyyy/MM/dd" the separators are dropped (characters 1-4, 6-7, 9-10);
// any other format leaves the text as it is. Then strYYYYMMDDtodate.
TDateTime IXmlValorDate(XmlNode nodo, std::string_view nombre_nodo,
                        std::string_view formatDate);

// The last child of `Root` (of any kind) whose name, without its namespace
// prefix and with ASCII letters folded to upper case, equals `Nodename`
// folded the same way; null when none matches or `Root` is null. `Nodename`
// keeps any prefix of its own, so a prefixed name never matches.
XmlNode IXMLFind_Child_Node(XmlNode Root, std::string_view Nodename);

// `NodeName` without its namespace prefix: the part after the first ":" up
// to the next one ("a:b:c" gives "b", "abc:" gives ""); a name without ":"
// unchanged.
std::string NodeName_sin_NS(std::string_view NodeName);

// Field number `i` (from 1) of `s`, fields separated by `del`. A `del`
// between double quotes does not separate; a "|" always separates, quoted
// or not; every double quote is removed from the field. When `cortar` is
// true the field is trimmed. "" for an empty text and for an index below 1
// or beyond the last field. `escape` is not used.
std::string saco_campo(std::string_view s, int i, char32_t del,
                       char32_t escape, bool cortar);

// Cleans text for the numeric readers, in this order: "&" becomes "&amp;";
// "<" and ">" are removed; the Spanish accented vowels and "ñ"/"Ñ" fold to
// their plain letters; the sequences "Ã±", "Ã³", "Ã" U+00AD and "Ã‘" (the
// UTF-8 encodings of "ñ", "ó", "í" and "Ñ" read as Windows-1252 text)
// become "n", "o", "i" and "N"; line feeds and carriage returns are removed;
// any remaining "Ã" becomes "A"; U+0081 is removed (so "Ã" U+0081, the
// misread "Á", becomes "A"). Then, when `largo` > 0, only the first `largo`
// characters are kept; the result is trimmed.
std::string EscXml(std::string_view source, int largo);

// The date of text in the form "yyyyMMdd": the text day "/" month "/" year
// built from characters 7-8, 5-6 and 1-4 (shorter or empty where `s` is
// shorter), read as a day-month-year date with "/" between the parts. 0
// when that is no date. Does not depend on the process's regional settings.
TDateTime strYYYYMMDDtodate(std::string_view s);

// The same text day "/" month "/" year read with the settings `fs` (the
// order of the parts from its short date pattern, its date separator);
// 0 when that fails.
TDateTime strYYYYMMDDtodate(std::string_view s, const FormatSettings& fs);

// Appends `text` to `out` with "&", "<" and ">" written as "&amp;", "&lt;"
// and "&gt;", so that it stands as element content in XML markup; every
// character that XML 1.0 cannot carry at all (the controls other than tab,
// CR and LF; U+FFFE and U+FFFF in UTF-8) as "?"; everything else as is.
void AppendEscapedXmlText(std::string& out, std::string_view text);

// Makes `text` into `before`, then `text` escaped as by AppendEscapedXmlText,
// then `after`, in its own buffer: no copy of a large text is made when the
// buffer has room for `before`, `after` and the escapes.
void WrapEscapedXmlText(std::string_view before, std::string& text,
                        std::string_view after);

}  // namespace scan

#endif  // SCAN_UTIL_FUNCIONES_XML_H_
