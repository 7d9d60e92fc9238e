// The remote kind of the connection object: the request object that talks
// to the remote data service, and the connect exchange.

#include <cstdlib>
#include <string_view>

#include "db/DBobj.h"
#include "platform/codepage.h"
#include "util/funciones_xml.h"

namespace scan {
namespace {

constexpr char kDefaultRemoteHost[] = "datos.intranet";

}  // namespace

std::string_view ActionWord(TDBAction Operacion) {
  switch (Operacion) {
    case DbConnect: return "CONNECT";
    case DbActive: return "ACTIVE";
    case DbExecSql: return "EXECSQL";
  }
  return "";
}

std::string DefaultServiceUrl() {
  const char* host = std::getenv("SCAN_REMOTE_HOST");
  if (host == nullptr || *host == '\0') host = kDefaultRemoteHost;
  return std::string("http://") + host + "/ws/qorvel.exe";
}

void TDBRequest::CreateRequest(TDBAction Operacion, TMemoryStream& Ms) const {
  std::string text = "<xml>\r\n";
  text += "<Alias>" + Alias + "</Alias>\r\n";
  text += "<Username>" + UserName + "</Username>\r\n";
  text += "<Password>" + Password + "</Password>\r\n";
  text += "<Action>";
  text += ActionWord(Operacion);
  text += "</Action>\r\n";
  text += "<Query>" + Query.Text() + "</Query>\r\n";
  text += "</xml>\r\n";
  Ms.Clear();
  Ms.Write(Utf8ToAnsi(text));
  Ms.Rewind();
}

void TDBRequest::CreateRequest(TDBAction Operacion,
                               std::unique_ptr<TMemoryStream>& Ms) const {
  if (!Ms) Ms = std::make_unique<TMemoryStream>();
  CreateRequest(Operacion, *Ms);
}

std::string TDBRequest::Execute(TMemoryStream& Ms) {
  Ms.Rewind();
  return Pag.Post(Host, Ms);
}

std::string TDBRequest::Send(TDBAction Operacion) {
  TMemoryStream ms;
  CreateRequest(Operacion, ms);
  return Execute(ms);
}

bool DBConn::RemoteConnect(const TDBParameters& Parameters) {
  Request->UserName = Parameters.Username;
  Request->Alias = Parameters.Alias;
  Request->Password = Parameters.Password;
  Request->Host = Host;
  Xml.Load(Request->Send(DbConnect));
  return IXmlValorInt(Xml.Root(), "Error") == 0;
}

}  // namespace scan
