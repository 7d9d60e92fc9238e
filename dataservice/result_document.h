#ifndef SCAN_DATASERVICE_RESULT_DOCUMENT_H_
#define SCAN_DATASERVICE_RESULT_DOCUMENT_H_

// The replies of the remote data service, written the way the client's
// connect exchange and result loader (db/impquery.h, AddData) read them.
// Every reply is well-formed XML declared "ISO-8859-1": characters of that
// code page go out as its single bytes, every other character as a
// character reference, so that the bytes read the same in the system's
// ANSI code page and nothing is lost. "&", "<", ">" and carriage returns
// are written as references; characters XML cannot carry at all (control
// characters other than tab, line feed and carriage return, and invalid
// UTF-8) become U+FFFD.

#include <string>
#include <string_view>

#include "platform/cgi.h"
#include "platform/dataset.h"

namespace scan {

// What the root's "Error" says. 0 is success; any other value a refusal.
enum TReplyCode : int {
  kReplyOk = 0,
  kReplyBadEnvelope = 1,  // the body is no request envelope
  kReplyTooLarge = 2,     // the body is larger than the service takes
  kReplyRefused = 3,      // the alias is not served or the login failed
  kReplyFailed = 4,       // the database refused the query or statement
};

// Appends `utf8` to `out` as XML character data in the reply's encoding.
void AppendReplyText(std::string& out, std::string_view utf8);

// A whole status reply: the declaration, then root "Respuesta" holding
// "Error" with `code` and, when `message` is not empty, "Descripcion".
std::string StatusReply(int code, std::string_view message);

// The type name a column of type `type` is announced with, as the client
// knows them: text, long text, decimals kept as text, 64-bit integers (as
// text, so that no digit is lost), binary data (as hexadecimal text) and
// anything unknown are "ftString"; 16-bit integers and Booleans (1 or 0)
// "ftSmallint"; 32-bit integers "ftInteger"; unsigned 16-bit "ftWord";
// floating point "ftFloat"; exact decimals "ftFloat" (their digits are
// sent as the database gives them); currency "ftCurrency"; dates "tDate";
// times "ftTime"; date-times "ftDateTime".
std::string_view ReplyTypeName(TFieldType type);

// A result document, written to `sink` piece by piece as rows come, in
// blocks of about 64 KiB: the declaration; root "Resultado"; "Fields" with
// one "Field" per column ("FieldName", "FieldType", "FieldSize": the
// length for text columns, else 0); "Data" with one "R" per row and one
// "C" per value that is not null ("FieldName", "FieldValue"; the client
// does not look at the names of row and cell elements, and short ones
// keep a large result small). Numbers
// use "." as decimal point and the shortest digits that read back equal;
// dates, times and date-times are "yyyyMMdd" (the time of day is not
// carried); non-finite floats are "NaN", "Infinity" or "-Infinity".
//
// Call Begin once, Row for each row, then End, or Fail when the rows
// cannot all be read (a Row that throws, for a value it cannot read, has
// written nothing of its row): it closes "Data" and adds "Error" and "Descripcion"
// after it, so the document stays well-formed and the client, which reads
// "Error" before anything else, does not take the rows sent for the whole
// result.
class TResultWriter {
 public:
  explicit TResultWriter(TWebResponse::ContentSink sink);
  TResultWriter(const TResultWriter&) = delete;
  TResultWriter& operator=(const TResultWriter&) = delete;

  void Begin(TFields& fields);
  void Row(TFields& fields);
  void End();
  void Fail(int code, std::string_view message);

  // Rows written so far.
  long long rows() const { return rows_; }

 private:
  void AppendValue(const TField& field);
  void FlushIfFull();
  void Flush();

  TWebResponse::ContentSink sink_;
  std::string buf_;
  std::vector<std::string> names_;  // the columns' names, escaped
  long long rows_ = 0;
};

}  // namespace scan

#endif  // SCAN_DATASERVICE_RESULT_DOCUMENT_H_
