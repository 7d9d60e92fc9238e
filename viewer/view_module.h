#ifndef SCAN_VIEWER_VIEW_MODULE_H_
#define SCAN_VIEWER_VIEW_MODULE_H_

// The web module of scan-viewer: read-only pages over the document store
// ("dbScan") and the type names of the reference database ("aduana").
//
//   /                         the list: filters, newest first, 50 a page,
//                             keyset paged ("before" / "after" an id)
//   /doc/ID                   one document: its header, the verdict of the
//                             checks scan-admin verify makes, every page
//   /doc/ID/original          the decoded bytes, as an attachment, only
//                             once a checking pass found them whole
//   /doc/ID/page/N.png?w=W    page N rendered W pixels wide (64 to 2000)
//   /health[?format=json]     the archive at a glance, and the server it
//                             is read from (on a standby, how far behind)
//   /style.css                the stylesheet
//
// A request whose Host is not the viewer's own (SCAN_VIEWER_NAMES, see
// HostNames) gets 421, one without a Host or with a malformed one 400,
// before anything is read. Every answer carries the safety headers
// (SafetyHeaders). Pages are not to be stored; page images and originals
// are kept by the browser alone and asked again with their ETag (304 while
// the client holds them). A bad id or parameter gets a 400 page, a missing
// document or page 404, an image that will not render or a damaged
// document 422.
//
// As FastCGI the connections live on from request to request (ConnectSlot);
// everything else is the request's own.

#include <memory>
#include <string>

#include "db/DBobj.h"
#include "db/impquery.h"
#include "platform/cgi.h"

namespace scan {

class TViewModule : public TWebModule {
 public:
  TViewModule();
  void HandleRequest(TWebRequest& request, TWebResponse& response) override;

 private:
  struct Params;
  void List(const Params& params, TWebResponse& response);
  void Document(int32_t id, TWebResponse& response);
  void Original(int32_t id, const TWebRequest& request, TWebResponse& response);
  void Page(int32_t id, int page, const Params& params, const TWebRequest& request,
            TWebResponse& response);
  void Health(const Params& params, TWebResponse& response);
  TImpQuery& Store();
  TImpQuery& Pieces();
  TImpQuery& Reference();

  std::unique_ptr<TImpQuery> store_, pieces_, reference_;
};

// Adds the headers every answer of the viewer carries: a content security
// policy that allows nothing but images and the stylesheet from the viewer
// itself, no content sniffing, no referrer, and no reading of the answer
// by a page of another origin (Cross-Origin-Resource-Policy).
void SafetyHeaders(TWebResponse& response);

// The web module class handed to the application object.
extern const TWebApplication::ModuleFactory ViewModuleClass;

}  // namespace scan

#endif  // SCAN_VIEWER_VIEW_MODULE_H_
