-- Adds the search index of the pages' text to an existing SQLite store that
-- has the text tables, and fills it from the rows already there. Safe to
-- run more than once:
--
--   sqlite3 scan.db < upgrade-search.sql

-- The words of SCAN_TEXT's pages, letter case and accents folded; the
-- rows stay in SCAN_TEXT (external content) and the triggers keep the
-- index in step with them. A REPLACE that deletes a row fires no delete
-- trigger unless recursive_triggers is on: the indexer updates instead.
CREATE VIRTUAL TABLE IF NOT EXISTS SCAN_TEXT_FTS USING fts5(body, content = 'SCAN_TEXT', content_rowid = 'rowid', tokenize = "unicode61 remove_diacritics 2");
CREATE TRIGGER IF NOT EXISTS SCAN_TEXT_FTS_INSERT AFTER INSERT ON SCAN_TEXT BEGIN INSERT INTO SCAN_TEXT_FTS (rowid, body) VALUES (new.rowid, new.body); END;
CREATE TRIGGER IF NOT EXISTS SCAN_TEXT_FTS_DELETE AFTER DELETE ON SCAN_TEXT BEGIN INSERT INTO SCAN_TEXT_FTS (SCAN_TEXT_FTS, rowid, body) VALUES ('delete', old.rowid, old.body); END;
CREATE TRIGGER IF NOT EXISTS SCAN_TEXT_FTS_UPDATE AFTER UPDATE ON SCAN_TEXT BEGIN INSERT INTO SCAN_TEXT_FTS (SCAN_TEXT_FTS, rowid, body) VALUES ('delete', old.rowid, old.body); INSERT INTO SCAN_TEXT_FTS (rowid, body) VALUES (new.rowid, new.body); END;
-- The rows written before the index existed.
INSERT INTO SCAN_TEXT_FTS (SCAN_TEXT_FTS) VALUES ('rebuild');
