#include "app/respuesta.h"

#include <utility>

#include "util/funciones_xml.h"

namespace scan {
namespace {

// The envelope's lines up to the help text, and the lines after it; each
// line ends in "\r\n", as a string list's text would.
std::string Head(int32_t codigo, std::string_view texto) {
  std::string out;
  out.reserve(160 + texto.size());
  out.append("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\r\n");
  out.append("<Respuesta>\r\n");
  out.append("<Codigo>").append(std::to_string(codigo)).append("</Codigo>\r\n");
  out.append("<Descripcion>");
  AppendEscapedXmlText(out, texto);
  out.append("</Descripcion>\r\n");
  out.append("<Ayuda>");
  return out;
}

constexpr std::string_view kTail = "</Ayuda>\r\n</Respuesta>\r\n";

}  // namespace

std::string respuesta(int32_t codigo, std::string_view texto, std::string_view ayuda) {
  // Written straight into one buffer: the help text of a failed upload is
  // the whole request body, and every copy of it shows.
  std::string out = Head(codigo, texto);
  out.reserve(out.size() + ayuda.size() + ayuda.size() / 16 + kTail.size());
  AppendEscapedXmlText(out, ayuda);
  out.append(kTail);
  return out;
}

std::string respuesta_en_sitio(int32_t codigo, std::string_view texto, std::string&& ayuda) {
  WrapEscapedXmlText(Head(codigo, texto), ayuda, kTail);
  return std::move(ayuda);
}

}  // namespace scan
