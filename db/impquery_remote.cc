// The remote kind of the query object: open and execute through the
// connection's request object, and the loader of result documents.

#include <cmath>
#include <cstdint>
#include <string_view>

#include "db/impquery.h"
#include "platform/errors.h"
#include "util/funciones_xml.h"

namespace scan {
namespace {

constexpr std::string_view kDateFormat = "yyyyMMdd";

// Calls `f` with each child element of `parent` (none when it is null).
// Comments and text between them are neither columns, rows nor cells.
template <typename F>
void ForEachElement(XmlNode parent, F f) {
  for (XmlNode n = parent.FirstChild(); n; n = n.NextSibling()) {
    if (n.IsElement()) f(n);
  }
}

// Puts `lines` into the connection's request object and sends them.
std::string SendLines(DBConn& db, const TStringList& lines, TDBAction action) {
  TDBRequest& request = *db.Request;
  request.Query.Clear();
  for (const std::string& line : lines) request.Query.Add(line);
  return request.Send(action);
}

// A reply whose root holds an "Error" other than 0 (read as the connect
// reply is) means the service refused the request; that must not pass for
// an empty result or a statement done.
void CheckNotRefused(XmlNode root, const std::string& reply, std::string_view what) {
  const int32_t code = IXmlValorInt(root, "Error");
  if (code != 0) {
    throw DatabaseError("the remote data service refused the " + std::string(what) +
                            ": " + reply,
                        "", code);
  }
}

// Sets the field that `cell` names, if the table has it, from the cell's
// "FieldValue", read as the field's type requires.
void LoadCell(TMemTable& data, XmlNode cell) {
  TField* f = data.FindField(IXmlValorStr(cell, "FieldName"));
  if (f == nullptr) return;
  switch (f->DataType()) {
    case ftString:
      f->SetAsString(IXmlValorStr(cell, "FieldValue"));
      break;
    case ftSmallint:
    case ftInteger:
    case ftWord:
      f->SetAsInteger(IXmlValorInt(cell, "FieldValue"));
      break;
    case ftFloat:
    case ftCurrency:
      f->SetAsFloat(IXmlValorReal(cell, "FieldValue"));
      break;
    case ftDate:
    case ftDateTime:
      f->SetAsDateTime(IXmlValorDate(cell, "FieldValue", kDateFormat));
      break;
    case ftTime: {
      // A time field keeps the time of day only, which the date text lacks.
      const TDateTime d = IXmlValorDate(cell, "FieldValue", kDateFormat);
      f->SetAsDateTime(d - std::trunc(d));
      break;
    }
    default:
      break;  // no column of the result has another type
  }
}

}  // namespace

TFieldType Get_FieldTypeD(std::string_view s) {
  if (s == "ftSmallint" || s == "ftInteger" || s == "ftWord") return ftInteger;
  if (s == "ftFloat") return ftFloat;
  if (s == "ftCurrency") return ftCurrency;
  if (s == "tDate") return ftDate;
  if (s == "ftTime") return ftTime;
  if (s == "ftDateTime") return ftDateTime;
  return ftString;  // "ftString", and any type the service may add
}

void TImpQuery::AddData(const std::string& S, TMemTable& Data) {
  Data.Close();
  if (!Xml) Xml = std::make_unique<XmlDocument>();
  const XmlNode root = LoadServiceReply(*Xml, S, DbActive);
  CheckNotRefused(root, S, "query");

  // The columns of this result only: definitions left from an earlier one
  // would come first and hide the new columns of the same name.
  TFieldDefs& defs = Data.FieldDefs();
  defs.Clear();
  ForEachElement(IXMLFind_Child_Node(root, "Fields"), [&](XmlNode field) {
    defs.Add(IXmlValorStr(field, "FieldName"),
             Get_FieldTypeD(IXmlValorStr(field, "FieldType")),
             IXmlValorInt(field, "FieldSize"));
  });
  Data.Open();

  ForEachElement(IXMLFind_Child_Node(root, "Data"), [&](XmlNode row) {
    Data.Append();
    ForEachElement(row, [&](XmlNode cell) { LoadCell(Data, cell); });
    Data.Post();
  });
  Data.First();
}

void TImpQuery::RemoteOpen() {
  AddData(SendLines(*Database, *WebSql, DbActive), *ConsWeb);
}

void TImpQuery::RemoteExecSQL() {
  const std::string reply = SendLines(*Database, *WebSql, DbExecSql);
  XmlDocument doc;
  CheckNotRefused(LoadServiceReply(doc, reply, DbExecSql), reply, "statement");
}

}  // namespace scan
