-- Upgrades an existing MariaDB store for scan-indexer: the tables of the
-- pages' text, as scan.sql now creates them (see there). Every document
-- of the store is then "not yet read". Safe to run more than once; it
-- changes no other table. Run it as the login that owns the store's tables:
--
--   mariadb scan < upgrade-text.sql
-- indexed_at is a DATETIME, in UTC as written: a TIMESTAMP would be
-- shifted to each session's time zone.
CREATE TABLE IF NOT EXISTS SCAN_TEXT_DOC (
  id         INTEGER NOT NULL PRIMARY KEY,
  pages      INTEGER NOT NULL,
  state      VARCHAR(10) NOT NULL,
  reason     VARCHAR(1000),
  indexed_at DATETIME NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS SCAN_TEXT (
  id     INTEGER NOT NULL,
  page   INTEGER NOT NULL,
  state  VARCHAR(10) NOT NULL,
  source VARCHAR(10) NOT NULL,
  reason VARCHAR(1000),
  body   MEDIUMTEXT NOT NULL,
  PRIMARY KEY (id, page)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
