#ifndef SCAN_APP_RESPUESTA_H_
#define SCAN_APP_RESPUESTA_H_

// The reply envelope "Respuesta" the service answers every upload with.

#include <cstdint>
#include <string>
#include <string_view>

namespace scan {

// The envelope for result code `codigo`, description `texto` and help text
// `ayuda`: six lines, each followed by "\r\n":
//
//   <?xml version="1.0" encoding="ISO-8859-1" ?>
//   <Respuesta>
//   <Codigo>codigo</Codigo>
//   <Descripcion>texto</Descripcion>
//   <Ayuda>ayuda</Ayuda>
//   </Respuesta>
//
// In `texto` and `ayuda`, "&", "<" and ">" are written as "&amp;", "&lt;"
// and "&gt;": the code-1 reply echoes the client's body, which must neither
// become markup in a browser nor break the envelope. Everything else goes
// in as given. The result is UTF-8; the web layer converts it to the ANSI
// code page that the declaration names when it sends it.
std::string respuesta(int32_t codigo, std::string_view texto, std::string_view ayuda);

// The same envelope, built in the buffer of `ayuda`, which it takes: for a
// help text of many megabytes (the echoed body), whose copy would double the
// memory the reply takes. No copy is made when that buffer has room for the
// rest of the envelope and the escapes.
std::string respuesta_en_sitio(int32_t codigo, std::string_view texto, std::string&& ayuda);

}  // namespace scan

#endif  // SCAN_APP_RESPUESTA_H_
