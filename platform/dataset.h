#ifndef SCAN_PLATFORM_DATASET_H_
#define SCAN_PLATFORM_DATASET_H_

// The dataset abstraction every query and the memory table share: a cursor
// over rows with named, typed fields. The current row's values live in the
// fields; a field may be null and reads as integer, float, text or
// date-time whatever its own type, converting as needed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"
#include "platform/string_list.h"

namespace scan {

// The data type of a field.
enum TFieldType : uint8_t {
  ftUnknown,
  ftString,    // text of bounded length
  ftSmallint,  // 16-bit integer
  ftInteger,   // 32-bit integer
  ftWord,      // unsigned 16-bit integer
  ftBoolean,
  ftFloat,     // double
  ftCurrency,  // double holding an amount
  ftBCD,       // exact decimal, held as its text
  ftDate,      // TDateTime without time of day
  ftTime,      // TDateTime without date
  ftDateTime,
  ftBlob,      // bytes
  ftMemo,      // long text
  ftLargeint,  // 64-bit integer
};

// The definition of one field: its name, type and, for text, its length.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
};

// An ordered list of field definitions.
class TFieldDefs {
 public:
  // Appends a definition. Names are not checked for uniqueness.
  void Add(std::string name, TFieldType type, int size = 0);
  void Clear() { defs_.clear(); }
  size_t Count() const { return defs_.size(); }
  const TFieldDef& operator[](size_t i) const { return defs_[i]; }
  // Index of the definition named `name` (ASCII case ignored), or -1.
  int IndexOf(std::string_view name) const;

  std::vector<TFieldDef>::const_iterator begin() const { return defs_.begin(); }
  std::vector<TFieldDef>::const_iterator end() const { return defs_.end(); }

 private:
  std::vector<TFieldDef> defs_;
};

// A field's value as a dataset stores it: by the field's type, in `i`
// (integers, Booleans), `d` (floats, date-times) or `s` (text, decimals,
// bytes). `other_type`: the database gave a numeric field a value that is
// no number of the field's kind (SQLite keeps a text in an INTEGER column
// as a text), held as it came in `s`.
struct TFieldValue {
  bool null = true;
  bool other_type = false;
  int64_t i = 0;
  double d = 0;
  std::string s;
};

class TDataSet;

// One column of the current row. Reading a null field gives 0, "" or the
// zero date. A conversion that cannot be made (text that is no number)
// raises DatabaseError naming the field. Values can be set only while the
// owning dataset lets them (a memory table between Append and Post);
// otherwise the setters raise DatabaseError.
class TField {
 public:
  TField(std::string name, TFieldType type, int size);

  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return type_; }
  int Size() const { return size_; }
  bool IsNull() const { return value_.null; }
  // True when the value is not of the field's type (see TFieldValue): then
  // AsString gives it as the database holds it, and the other readers
  // convert it as they convert a text field's value, raising when they
  // cannot. Such a value is never passed off as null or as a number.
  bool HoldsOtherType() const { return !value_.null && value_.other_type; }

  // 32-bit integer; raises when the value lies outside that range.
  int AsInteger() const;
  int64_t AsLargeInt() const;
  // Dates and times in the process's regional format; floats in the
  // shortest form that reads back equal, with "." as decimal point;
  // Booleans as "True" or "False".
  std::string AsString() const;
  double AsFloat() const;
  // Text is read as "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss[.fff]" or
  // "hh:nn:ss[.fff]" (a "T" may stand for the blank).
  TDateTime AsDateTime() const;

  void SetAsInteger(int64_t value);
  void SetAsString(std::string_view value);
  void SetAsFloat(double value);
  void SetAsDateTime(TDateTime value);
  // Makes the field null.
  void Clear();

 private:
  friend class TDataSet;
  enum class Storage : uint8_t { kInteger, kFloat, kText };

  void CheckWritable() const;
  // How the current value is held: as text when it is of another type.
  Storage Held() const { return value_.other_type ? Storage::kText : storage_; }
  [[noreturn]] void ConversionError(std::string_view text,
                                    std::string_view kind) const;

  std::string name_;
  TFieldType type_;
  Storage storage_;
  int size_;
  bool writable_ = false;
  TFieldValue value_;
};

// The fields of a dataset's current row, in column order.
class TFields {
 public:
  size_t Count() const { return fields_.size(); }
  TField& operator[](size_t i) { return *fields_[i]; }
  const TField& operator[](size_t i) const { return *fields_[i]; }
  // The field named `name` (ASCII case ignored), or null.
  TField* Find(std::string_view name);

 private:
  friend class TDataSet;
  std::vector<std::unique_ptr<TField>> fields_;
};

// A dataset: closed or open; when open, positioned on a row or past the
// last one (Eof). Fields exist while the dataset is open.
class TDataSet {
 public:
  virtual ~TDataSet() = default;
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  bool Active() const { return active_; }
  void SetActive(bool value) { value ? Open() : Close(); }
  virtual void Open() = 0;
  virtual void Close() = 0;

  // True past the last row, on an empty result and while closed.
  bool Eof() const { return eof_; }
  // Moves to the next row; at the last row, sets Eof instead.
  virtual void Next() = 0;
  // Moves to the first row; a forward-only dataset raises once it has
  // left its first row.
  virtual void First() = 0;
  // Number of rows of the open dataset.
  virtual int RecordCount() = 0;

  // The field named `name`; raises DatabaseError naming it when there is
  // none. FindField returns null instead.
  TField& FieldByName(std::string_view name);
  TField* FindField(std::string_view name) { return fields_.Find(name); }
  TFields& Fields() { return fields_; }

  // The definitions the fields are (or, for a memory table, will be) made
  // from.
  TFieldDefs& FieldDefs() { return field_defs_; }
  const TFieldDefs& FieldDefs() const { return field_defs_; }

  // Replaces the lines of `list` with the field names, in column order.
  void GetFieldNames(TStringList& list) const;

 protected:
  TDataSet() = default;

  // Makes one field per definition (dropping earlier fields).
  void CreateFields();
  void DestroyFields() { fields_.fields_.clear(); }
  // Direct access to a field's storage, for the dataset filling its rows.
  static TFieldValue& ValueOf(TField& f) { return f.value_; }
  static void SetWritable(TField& f, bool on) { f.writable_ = on; }
  // Raises unless the dataset is open.
  void CheckActive() const;

  TFieldDefs field_defs_;
  TFields fields_;
  bool active_ = false;
  bool eof_ = true;
};

}  // namespace scan

#endif  // SCAN_PLATFORM_DATASET_H_
