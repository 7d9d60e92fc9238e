-- Upgrades an existing PostgreSQL store for scan-indexer: the tables of the
-- pages' text, as scan.sql now creates them (see there). Every document
-- of the store is then "not yet read". Safe to run more than once; it
-- changes no other table. Run it as the login that owns the store's tables:
--
--   psql -d scan -f upgrade-text.sql
--   psql -d scan -c 'grant select, insert, delete on SCAN_TEXT_DOC, SCAN_TEXT to <the indexer login>'
CREATE TABLE IF NOT EXISTS SCAN_TEXT_DOC (
  id         INTEGER NOT NULL PRIMARY KEY,
  pages      INTEGER NOT NULL,
  state      VARCHAR(10) NOT NULL,
  reason     VARCHAR(1000),
  indexed_at TIMESTAMP NOT NULL
);

CREATE TABLE IF NOT EXISTS SCAN_TEXT (
  id     INTEGER NOT NULL,
  page   INTEGER NOT NULL,
  state  VARCHAR(10) NOT NULL,
  source VARCHAR(10) NOT NULL,
  reason VARCHAR(1000),
  body   TEXT NOT NULL,
  PRIMARY KEY (id, page)
);
