-- Document store (data source "dbScan"), MariaDB (InnoDB, utf8mb4).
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
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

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
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Text of the pages
-- What the indexer recognised of each document, and of each of its pages.
CREATE TABLE IF NOT EXISTS SCAN_TEXT_DOC (
  id         INTEGER NOT NULL PRIMARY KEY,
  pages      INTEGER NOT NULL,
  state      VARCHAR(10) NOT NULL,
  reason     VARCHAR(1000),
  indexed_at TIMESTAMP NOT NULL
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

-- Search
-- The words of the pages; the body's collation (utf8mb4's default, _ci and
-- accent-blind) makes the matches blind to letter case and accents.
CREATE FULLTEXT INDEX IF NOT EXISTS SCAN_TEXT_SEARCH ON SCAN_TEXT (body);
