#ifndef SCAN_PLATFORM_ERRORS_H_
#define SCAN_PLATFORM_ERRORS_H_

// The system's one exception hierarchy. Every failure is one of these; it is
// caught only where the system deals with it (a failed open, a dropped
// statement, the server-error reply).

#include <stdexcept>
#include <string>

namespace scan {

// Base of every failure the system raises itself.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A database failure. For ODBC failures `sqlstate()` is the five-character
// SQLSTATE of the first diagnostic record and `native()` the driver's native
// error code; failures raised by our own layer carry an empty SQLSTATE.
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, std::string sqlstate = "",
                long native = 0)
      : Error(message), sqlstate_(std::move(sqlstate)), native_(native) {}
  const std::string& sqlstate() const { return sqlstate_; }
  long native() const { return native_; }

 private:
  std::string sqlstate_;
  long native_;
};

// A unit of work that met locks held by others and found them still held
// when its deadline for lock waits had passed. Nothing of it was kept.
class LockDeadlineError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A document that does not parse as XML.
class XmlError : public Error {
 public:
  using Error::Error;
};

// A transport failure: no connection, refused certificate, time-out, broken
// transfer. The HTTP client takes an HTTP error status for a reply like
// any other; the remote data client, whose service answers 200, raises
// this for any other status.
class HttpError : public Error {
 public:
  using Error::Error;
};

// Text that cannot be decoded (a malformed URL escape, for instance).
class DecodeError : public Error {
 public:
  using Error::Error;
};

}  // namespace scan

#endif  // SCAN_PLATFORM_ERRORS_H_
