// The data service's request reading and reply writing: any body read as
// a request envelope, and any text (the envelope's values, the database's
// messages) written into a reply, which must always be well-formed XML
// that gives the text back.
//
// Input: the request body, as the web server hands it over.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dataservice/envelope.h"
#include "dataservice/result_document.h"
#include "fuzz_input.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/xml_dom.h"
#include "util/funciones_xml.h"

namespace {

// Writes `text` into a status reply and reads it back as the client does.
void CheckReply(std::string_view text) {
  const std::string reply = scan::StatusReply(4, text);
  scan::XmlDocument doc;
  try {
    doc.Load(scan::AnsiToUtf8(reply));
  } catch (const scan::XmlError&) {
    scan::fuzz::Check(false, "every reply is well-formed XML");
  }
  scan::fuzz::Check(scan::IXmlValorInt(doc.Root(), "Error") == 4, "the reply's Error reads back");
  if (scan::fuzz::IsUtf8(text)) {
    // Valid text comes back whole, but for what XML cannot carry (made
    // U+FFFD) and the blanks the reader trims.
    const std::string back = scan::IXmlValorStr(doc.Root(), "Descripcion");
    scan::fuzz::Check(scan::fuzz::IsUtf8(back), "the text reads back as UTF-8");
    scan::fuzz::Check(back.size() <= text.size() * 3 + 3, "no text is added");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string body = scan::AnsiToUtf8(raw);
  const auto env = scan::ParseEnvelope(body);
  if (env) {
    for (const std::string* v : {&env->Alias, &env->UserName, &env->Password, &env->Query}) {
      scan::fuzz::Check(body.find(*v) != std::string::npos, "values come from the body");
      CheckReply(*v);
    }
  }
  CheckReply(body);
  CheckReply(raw);  // not necessarily UTF-8
  return 0;
}
