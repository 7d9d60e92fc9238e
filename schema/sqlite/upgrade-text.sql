-- Upgrades an existing SQLite store for scan-indexer: the tables of the
-- pages' text, as scan.sql now creates them (see there). Every document
-- of the store is then "not yet read". Safe to run more than once; it
-- changes no other table. Run it as the login that owns the store's tables:
--
--   sqlite3 scan.db < upgrade-text.sql
CREATE TABLE IF NOT EXISTS SCAN_TEXT_DOC (
  id         INTEGER NOT NULL PRIMARY KEY,
  pages      INTEGER NOT NULL,
  state      VARCHAR(10) NOT NULL,
  reason     VARCHAR(1000),
  indexed_at TIMESTAMP NOT NULL
);

-- seq names the rowid, which the search index keys its rows by: a VACUUM
-- renumbers the rowids of a table that names none, and the index would
-- point at other pages.
CREATE TABLE IF NOT EXISTS SCAN_TEXT (
  seq    INTEGER PRIMARY KEY,
  id     INTEGER NOT NULL,
  page   INTEGER NOT NULL,
  state  VARCHAR(10) NOT NULL,
  source VARCHAR(10) NOT NULL,
  reason VARCHAR(1000),
  body   TEXT NOT NULL,
  UNIQUE (id, page)
);
