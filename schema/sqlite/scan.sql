-- Document store (data source "dbScan"), SQLite.
CREATE TABLE IF NOT EXISTS SCAN0002 (
  id            INTEGER PRIMARY KEY,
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

-- One row per 2000-character piece of a document's image text.
CREATE TABLE IF NOT EXISTS SCAN0006 (
  id     INTEGER NOT NULL,
  tipo   INTEGER NOT NULL,
  orden  INTEGER NOT NULL,
  dato1  VARCHAR(200), dato2 VARCHAR(200), dato3 VARCHAR(200),
  dato4  VARCHAR(200), dato5 VARCHAR(200), dato6 VARCHAR(200),
  dato7  VARCHAR(200), dato8 VARCHAR(200), dato9 VARCHAR(200),
  dato10 VARCHAR(200),
  PRIMARY KEY (id, tipo, orden)
);

-- Text of the pages
-- What the indexer recognised of each document, and of each of its pages.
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

-- Search
-- The words of SCAN_TEXT's pages, letter case and accents folded; the
-- rows stay in SCAN_TEXT (external content) and the triggers keep the
-- index in step with them. A REPLACE that deletes a row fires no delete
-- trigger unless recursive_triggers is on: the indexer updates instead.
CREATE VIRTUAL TABLE IF NOT EXISTS SCAN_TEXT_FTS USING fts5(body, content = 'SCAN_TEXT', content_rowid = 'rowid', tokenize = "unicode61 remove_diacritics 2");
CREATE TRIGGER IF NOT EXISTS SCAN_TEXT_FTS_INSERT AFTER INSERT ON SCAN_TEXT BEGIN INSERT INTO SCAN_TEXT_FTS (rowid, body) VALUES (new.rowid, new.body); END;
CREATE TRIGGER IF NOT EXISTS SCAN_TEXT_FTS_DELETE AFTER DELETE ON SCAN_TEXT BEGIN INSERT INTO SCAN_TEXT_FTS (SCAN_TEXT_FTS, rowid, body) VALUES ('delete', old.rowid, old.body); END;
CREATE TRIGGER IF NOT EXISTS SCAN_TEXT_FTS_UPDATE AFTER UPDATE ON SCAN_TEXT BEGIN INSERT INTO SCAN_TEXT_FTS (SCAN_TEXT_FTS, rowid, body) VALUES ('delete', old.rowid, old.body); INSERT INTO SCAN_TEXT_FTS (rowid, body) VALUES (new.rowid, new.body); END;
