#ifndef SCAN_APP_WEBPRINCIPAL_H_
#define SCAN_APP_WEBPRINCIPAL_H_

// The web module: one default action that takes an upload, stores its
// documents and answers with the "Respuesta" envelope.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/document_store.h"
#include "app/imagenes.h"
#include "db/impquery.h"
#include "platform/cgi.h"
#include "platform/xml_dom.h"

namespace scan {

class Tprincipal : public TWebModule {
 public:
  // Creates the module and runs its creation handler.
  Tprincipal();
  ~Tprincipal() override;

  // The component name of the module.
  static constexpr std::string_view kName = "principal";

  // Creation handler: connects "dbScan" and "aduana" (kind FireDAC, user
  // and password from the settings) into the process slots, whatever the
  // outcome, and makes the two query objects and the empty collection. A
  // connection that an earlier request of this process opened is kept
  // while it still works (see ConnectSlot).
  void WebModuleCreate();

  // The action `ingresar`: default, path "/", any method; every request
  // reaches it. Reads the upload, stores its documents and sets the reply.
  // `Handled` is left as the framework set it.
  void WebModule1DefaultHandlerAction(TWebRequest& Request,
                                      TWebResponse& Response, bool& Handled);

  // Runs the action and writes the request's log line (app/request_log.h).
  void HandleRequest(TWebRequest& request, TWebResponse& response) override;

  // The reply envelope (see app/respuesta.h).
  std::string respuesta(int32_t codigo, std::string_view texto,
                        std::string_view ayuda) const;

  // Type code for an uploaded type text (see app/document_store.h).
  int32_t doy_codigo_tipo(std::string_view tipo);

  // Stores every document of `imagenes` (see app/document_store.h).
  void ingresarImagenes();

  XmlDocument xml;
  std::unique_ptr<TImagenes> imagenes;
  std::unique_ptr<TImpQuery> consAduana;
  std::unique_ptr<TImpQuery> cons;

 private:
  // Reads every element child of "Documentos" into `imagenes`.
  void LeerDocumentos(XmlNode documentos);

  // Reads the documents and stores them. Connections kept from earlier
  // requests are not probed first: a request that finds one lost before
  // anything was committed runs once more on new connections.
  void GuardarDocumentos(XmlNode documentos);

  // What failed in a request that still got a reply of its own (see
  // app/request_log.h); empty when nothing did.
  std::string_view failure_;
  // Ids the store passed over for pieces without a header, for the log.
  std::vector<IdRange> skipped_ids_;
  bool first_run_ = true;  // false while the request runs again
};

// The web module class handed to the application object.
extern const TWebApplication::ModuleFactory WebModuleClass;

}  // namespace scan

#endif  // SCAN_APP_WEBPRINCIPAL_H_
