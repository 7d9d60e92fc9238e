#include "app/webPrincipal.h"

#include <vector>

#include "app/document_store.h"
#include "app/respuesta.h"
#include "db/DBobj.h"
#include "platform/codepage.h"
#include "platform/url_decode.h"
#include "util/funciones_xml.h"
#include "util/settings.h"

namespace scan {
namespace {

constexpr std::string_view kNoXml = "No se pudo activar Xml";
constexpr std::string_view kNoDocumentos =
    "No se encontró el elemento Documentos";

// The body as the handler sees it: through the ANSI code page, URL-decoded,
// through the code page again. A character the code page lacks becomes "?".
// ASCII text passes through the code page unchanged, so a plain body (the
// usual one: base64 images) is not copied for it.
std::string DecodeBody(const std::string& content) {
  std::string decoded =
      IsAscii(content) ? UrlDecode(content) : UrlDecode(RoundTripAnsi(content));
  return RoundTripAnsi(std::move(decoded));
}

}  // namespace

const TWebApplication::ModuleFactory WebModuleClass = [] {
  return std::make_unique<Tprincipal>();
};

Tprincipal::Tprincipal() { WebModuleCreate(); }

Tprincipal::~Tprincipal() = default;

void Tprincipal::WebModuleCreate() {
  TDBParameters p;
  p.Alias = "dbScan";
  p.Username = DbUserSetting();
  p.Password = DbPasswordSetting();
  p.Tipo = BDFireDac;
  p.UniDirectional = false;

  // A failed open shows when a statement runs. A process that serves many
  // requests keeps a connection that still works, and opens a new one in
  // place of one that broke.
  ConnectSlot(dbScan, p);
  cons = std::make_unique<TImpQuery>(*dbScan);

  p.Alias = "aduana";
  ConnectSlot(dbAduana, p);
  consAduana = std::make_unique<TImpQuery>(*dbAduana);

  imagenes = std::make_unique<TImagenes>();
}

void Tprincipal::HandleRequest(TWebRequest& request, TWebResponse& response) {
  bool handled = true;  // the framework marks the request handled first
  WebModule1DefaultHandlerAction(request, response, handled);
}

std::string Tprincipal::respuesta(int32_t codigo, std::string_view texto,
                                  std::string_view ayuda) const {
  return scan::respuesta(codigo, texto, ayuda);
}

int32_t Tprincipal::doy_codigo_tipo(std::string_view tipo) {
  return scan::doy_codigo_tipo(*consAduana, tipo);
}

void Tprincipal::ingresarImagenes() {
  scan::ingresarImagenes(*cons, *imagenes);
}

void Tprincipal::WebModule1DefaultHandlerAction(TWebRequest& Request,
                                                TWebResponse& Response,
                                                bool& /*Handled*/) {
  std::string content = Request.TakeContent();

  // The document text is the decoded body as the one line of a string list.
  // The parser works in place on its own copy of it; the failure replies
  // decode the body again rather than keeping a second copy of a large
  // upload around on the common path.
  try {
    xml.Load(DecodeBody(content) + "\r\n");
  } catch (const XmlError&) {
    Response.Content = respuesta(1, kNoXml, DecodeBody(content) + "\r\n");
    return;
  }

  XmlNode documentos = xml.Root().ChildByName("Documentos");
  if (documentos.IsNull()) {
    Response.Content =
        respuesta(1, kNoDocumentos, DecodeBody(content) + "\r\n");
    return;
  }
  // The raw body is done with: its memory, already touched, serves the
  // pieces of the images next (see TWebApplication::Initialize).
  std::string().swap(content);
  LeerDocumentos(documentos);
  if (imagenes->Count() == 0) return;  // empty reply, status 200

  ingresarImagenes();
  const TImagen& last = imagenes->get_Item(imagenes->Count() - 1);
  Response.Content = respuesta(0, "Image Id: " + std::to_string(last.id), "");
}

void Tprincipal::LeerDocumentos(XmlNode documentos) {
  std::vector<std::string_view> piezas;
  for (XmlNode doc = documentos.FirstChild(); !doc.IsNull();
       doc = doc.NextSibling()) {
    // Comments and processing instructions between documents are no
    // documents.
    if (!doc.IsElement()) continue;
    TImagen& t = imagenes->add();
    t.tipo = doy_codigo_tipo(IXmlValorStr(doc, "Tipo"));  // looked up at once
    leer_documento(doc, t, piezas);
  }
}

}  // namespace scan
