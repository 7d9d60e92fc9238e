#include "app/webPrincipal.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "app/document_store.h"
#include "app/request_log.h"
#include "app/respuesta.h"
#include "db/DBobj.h"
#include "platform/codepage.h"
#include "platform/connection.h"
#include "platform/errors.h"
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
// Every step works in the buffer of `content`: a body can be tens of
// megabytes, and every copy of it shows in the process's memory.
std::string DecodeBody(std::string content) {
  return RoundTripAnsi(UrlDecode(RoundTripAnsi(std::move(content))));
}

// The code-1 reply for `request`: the envelope with `texto` and, as help
// text, the decoded body followed by CR LF (the document text), built in
// the body's own buffer. Takes the body out of `request`.
std::string EchoReply(TWebRequest& request, std::string_view texto) {
  std::string document = DecodeBody(request.TakeContent());
  document.append("\r\n");
  return respuesta_en_sitio(1, texto, std::move(document));
}

// What failed, for an exception that ends a request.
std::string_view FailureOf(const std::exception& e) {
  if (dynamic_cast<const LockDeadlineError*>(&e)) return kFailedLockDeadline;
  if (dynamic_cast<const DuplicateKeyError*>(&e)) return kFailedDuplicateKey;
  if (const auto* db = dynamic_cast<const DatabaseError*>(&e)) {
    return db->sqlstate() == kCommitOutcomeUnknown ? kFailedCommitUnknown : kFailedStore;
  }
  if (dynamic_cast<const DecodeError*>(&e)) return kFailedDecode;
  return kFailedOther;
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
  // The service runs only its own statements; its transactions end where
  // they begin.
  p.OwnStatementsOnly = true;
  // No new login try begins once an upload's deadline would have passed.
  p.ConnectBudget = std::min<std::chrono::milliseconds>(
      p.ConnectBudget, std::chrono::seconds(LockWaitSetting()));

  TDBParameters aduana = p;
  aduana.Alias = "aduana";
  // The store's writes by PostgreSQL's own protocol, where it leads there.
  p.PgDirect = PgDirectSetting();

  // A failed open shows when a statement runs. A process that serves many
  // requests keeps a connection that still works, and opens a new one in
  // place of one that broke. As CGI, where both are opened for every
  // request, they open side by side: a database server's login takes tens
  // of milliseconds, most of it waiting. A persistent process opens them
  // rarely and stays single-threaded: once a process has made a thread,
  // every allocation of every later request takes the allocator's locks.
  std::future<bool> opening;
  if (!TWebApplication::IsFastCgi() && !(dbScan && dbScan->Serves(p)) &&
      !(dbAduana && dbAduana->Serves(aduana))) {
    opening = std::async(std::launch::async, [&] { return ConnectSlot(dbAduana, aduana); });
  }
  ConnectSlot(dbScan, p);
  if (opening.valid()) {
    opening.get();
  } else {
    ConnectSlot(dbAduana, aduana);
  }
  cons = std::make_unique<TImpQuery>(*dbScan);
  consAduana = std::make_unique<TImpQuery>(*dbAduana);

  imagenes = std::make_unique<TImagenes>();
}

void Tprincipal::HandleRequest(TWebRequest& request, TWebResponse& response) {
  const auto start = std::chrono::steady_clock::now();
  RequestLogEntry entry;
  entry.body_bytes = request.RawContent.size();
  auto log = [&] {
    entry.documents = imagenes->Count();
    entry.skipped_ids = skipped_ids_;
    for (size_t i = 0; i < imagenes->Count(); ++i) {
      if (imagenes->get_Item(i).id != 0) entry.ids.push_back(imagenes->get_Item(i).id);
    }
    entry.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start).count();
    LogRequest(entry);
  };
  try {
    bool handled = true;  // the framework marks the request handled first
    WebModule1DefaultHandlerAction(request, response, handled);
  } catch (const std::exception& e) {
    entry.failure = FailureOf(e);
    if (const auto* db = dynamic_cast<const DatabaseError*>(&e)) entry.sqlstate = db->sqlstate();
    log();
    throw;  // the framework's server-error reply
  }
  entry.failure = failure_;
  log();
}

std::string Tprincipal::respuesta(int32_t codigo, std::string_view texto,
                                  std::string_view ayuda) const {
  return scan::respuesta(codigo, texto, ayuda);
}

int32_t Tprincipal::doy_codigo_tipo(std::string_view tipo) {
  bool failed = false;
  const int32_t codigo = scan::doy_codigo_tipo(
      *consAduana, tipo, &failed,
      [this](const std::exception& e) { return first_run_ && dbAduana->MayRerunAfter(e); });
  if (failed && failure_.empty()) failure_ = kFailedLookup;
  return codigo;
}

void Tprincipal::ingresarImagenes() {
  scan::ingresarImagenes(*cons, *imagenes, &skipped_ids_);
}

void Tprincipal::WebModule1DefaultHandlerAction(TWebRequest& Request,
                                                TWebResponse& Response,
                                                bool& /*Handled*/) {
  // The document text is the decoded body as the one line of a string
  // list. The parser works in place on its own copy of it (the line end
  // after the root element changes nothing there). The raw body, the
  // smallest form of the text, stays until the parse is done: a failure
  // reply decodes it again rather than keeping a second decoded copy of a
  // large body around.
  try {
    xml.Load(DecodeBody(Request.Content()));
  } catch (const XmlError&) {
    failure_ = kFailedXml;
    xml.Clear();
    Response.Content = EchoReply(Request, kNoXml);
    return;
  }

  XmlNode documentos = xml.Root().ChildByName("Documentos");
  if (documentos.IsNull()) {
    failure_ = kFailedXml;
    xml.Clear();
    Response.Content = EchoReply(Request, kNoDocumentos);
    return;
  }
  // The raw body is done with: its memory, already touched, serves the
  // pieces of the images next (see TWebApplication::Initialize).
  std::string().swap(Request.RawContent);
  GuardarDocumentos(documentos);
  if (imagenes->Count() == 0) return;  // empty reply, status 200

  const TImagen& last = imagenes->get_Item(imagenes->Count() - 1);
  Response.Content = respuesta(0, "Image Id: " + std::to_string(last.id), "");
}

void Tprincipal::GuardarDocumentos(XmlNode documentos) {
  for (;;) {
    try {
      LeerDocumentos(documentos);
      if (imagenes->Count() > 0) ingresarImagenes();
      return;
    } catch (const DatabaseError& e) {
      if (!first_run_ || !(dbScan->MayRerunAfter(e) || dbAduana->MayRerunAfter(e))) throw;
    }
    // The upload's transaction did not commit: nothing of it is stored.
    first_run_ = false;
    failure_ = {};
    skipped_ids_.clear();
    cons.reset();
    consAduana.reset();
    dbScan.reset();
    dbAduana.reset();
    WebModuleCreate();
  }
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
