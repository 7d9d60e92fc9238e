-- Document store (data source "dbScan"), PostgreSQL.
CREATE TABLE IF NOT EXISTS SCAN0002 (
  id            INTEGER NOT NULL PRIMARY KEY,
  DNA           INTEGER,
  tipo          INTEGER,
  pais          INTEGER,
  numero        VARCHAR(60),
  declarante    INTEGER,
  fecha         VARCHAR(20),
  observaciones VARCHAR(500),
  Enviado       VARCHAR(8),
  Recibido      VARCHAR(8),
  MsgError      VARCHAR(500),
  numero_img    VARCHAR(60),
  NomImgDNA     VARCHAR(120),
  Importe       NUMERIC(15, 2)
);

-- One row per 2000-character piece of a document's image text. A row
-- (about 2,070 bytes) is just above the size at which PostgreSQL starts
-- compressing fields and moving them out of line; base64 does not
-- compress, so fields went to the TOAST table at a cost on every write and
-- read. The storage settings keep every row whole in its page.
CREATE TABLE IF NOT EXISTS SCAN0006 (
  id     INTEGER NOT NULL,
  tipo   INTEGER NOT NULL,
  orden  INTEGER NOT NULL,
  dato1  VARCHAR(200), dato2 VARCHAR(200), dato3 VARCHAR(200),
  dato4  VARCHAR(200), dato5 VARCHAR(200), dato6 VARCHAR(200),
  dato7  VARCHAR(200), dato8 VARCHAR(200), dato9 VARCHAR(200),
  dato10 VARCHAR(200),
  PRIMARY KEY (id, tipo, orden)
) WITH (toast_tuple_target = 8160);
ALTER TABLE SCAN0006
  ALTER COLUMN dato1 SET STORAGE MAIN, ALTER COLUMN dato2 SET STORAGE MAIN,
  ALTER COLUMN dato3 SET STORAGE MAIN, ALTER COLUMN dato4 SET STORAGE MAIN,
  ALTER COLUMN dato5 SET STORAGE MAIN, ALTER COLUMN dato6 SET STORAGE MAIN,
  ALTER COLUMN dato7 SET STORAGE MAIN, ALTER COLUMN dato8 SET STORAGE MAIN,
  ALTER COLUMN dato9 SET STORAGE MAIN, ALTER COLUMN dato10 SET STORAGE MAIN;

-- Holds no rows: an upload on a libpq session locks it (EXCLUSIVE mode)
-- while it takes its ids and while it commits, so that uploads do both in
-- turn. That lock needs the right to change the table, which a login that
-- may only read the store lacks; the service's login needs it (UPDATE).
CREATE TABLE IF NOT EXISTS SCAN_ID_LOCK ();

-- The text of each document's pages, written by scan-indexer: one row per
-- document once it has been read (a document without one is not yet
-- read), and one per page, written with it in one transaction.
CREATE TABLE IF NOT EXISTS SCAN_TEXT_DOC (
  id         INTEGER NOT NULL PRIMARY KEY,
  pages      INTEGER NOT NULL,
  state      VARCHAR(10) NOT NULL,
  reason     VARCHAR(1000),
  indexed_at TIMESTAMP NOT NULL
);

-- Search
-- Spanish words with their accents taken off before stemming, so that
-- "declaracion" finds "DECLARACION" written with its accent. unaccent is a
-- trusted extension: the owner of the database may create it.
CREATE EXTENSION IF NOT EXISTS unaccent;
DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_ts_config WHERE cfgname = 'scan_spanish') THEN CREATE TEXT SEARCH CONFIGURATION scan_spanish (COPY = spanish); ALTER TEXT SEARCH CONFIGURATION scan_spanish ALTER MAPPING FOR hword, hword_part, word WITH unaccent, spanish_stem; END IF; END $$;
-- The words of each page kept beside it, so that ranking the matches reads
-- them rather than parsing every matching body again. They stand before
-- the body: ranking a common word reads the words of most rows, and reads
-- them faster at the row's start than past its body. (upgrade-search.sql
-- adds them last to an older store's table rather than make it anew:
-- there ranking is only slower.)
CREATE TABLE IF NOT EXISTS SCAN_TEXT (
  id         INTEGER NOT NULL,
  page       INTEGER NOT NULL,
  body_words tsvector GENERATED ALWAYS AS (to_tsvector('scan_spanish'::regconfig, body)) STORED,
  state      VARCHAR(10) NOT NULL,
  source     VARCHAR(10) NOT NULL,
  reason     VARCHAR(1000),
  body       TEXT NOT NULL,
  PRIMARY KEY (id, page)
);
CREATE INDEX IF NOT EXISTS SCAN_TEXT_SEARCH ON SCAN_TEXT USING gin (body_words);
