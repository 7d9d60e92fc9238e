-- Adds the search index of the pages' text to an existing PostgreSQL store
-- that has the text tables. Safe to run more than once. Run it as the
-- login that owns the store's tables:
--
--   psql -d scan -f upgrade-search.sql
--
-- Adding the words column makes SCAN_TEXT anew under an exclusive lock: on
-- a large store, run it while the indexer is stopped.

-- Spanish words with their accents taken off before stemming, so that
-- "declaracion" finds "DECLARACION" written with its accent. unaccent is a
-- trusted extension: the owner of the database may create it.
CREATE EXTENSION IF NOT EXISTS unaccent;
DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_ts_config WHERE cfgname = 'scan_spanish') THEN CREATE TEXT SEARCH CONFIGURATION scan_spanish (COPY = spanish); ALTER TEXT SEARCH CONFIGURATION scan_spanish ALTER MAPPING FOR hword, hword_part, word WITH unaccent, spanish_stem; END IF; END $$;
-- The words of each page kept beside it, so that ranking the matches reads
-- them rather than parsing every matching body again; they stand before
-- the body, where ranking reads them faster (see scan.sql). A table without
-- them, or with them after the body, is made anew in that order, with its
-- rows and the rights granted on it.
DO $$ DECLARE g record; BEGIN IF NOT EXISTS (SELECT 1 FROM pg_attribute w JOIN pg_attribute b ON b.attrelid = w.attrelid WHERE w.attrelid = 'scan_text'::regclass AND w.attname = 'body_words' AND b.attname = 'body' AND w.attnum < b.attnum) THEN ALTER TABLE SCAN_TEXT RENAME TO SCAN_TEXT_OLD; ALTER INDEX IF EXISTS scan_text_pkey RENAME TO scan_text_old_pkey; DROP INDEX IF EXISTS SCAN_TEXT_SEARCH; CREATE TABLE SCAN_TEXT (id INTEGER NOT NULL, page INTEGER NOT NULL, body_words tsvector GENERATED ALWAYS AS (to_tsvector('scan_spanish'::regconfig, body)) STORED, state VARCHAR(10) NOT NULL, source VARCHAR(10) NOT NULL, reason VARCHAR(1000), body TEXT NOT NULL, PRIMARY KEY (id, page)); INSERT INTO SCAN_TEXT (id, page, state, source, reason, body) SELECT id, page, state, source, reason, body FROM SCAN_TEXT_OLD; FOR g IN SELECT a.privilege_type, a.is_grantable, CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(r.rolname) END AS who FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a LEFT JOIN pg_roles r ON r.oid = a.grantee WHERE c.oid = 'scan_text_old'::regclass AND a.grantee <> c.relowner LOOP EXECUTE format('GRANT %s ON SCAN_TEXT TO %s%s', g.privilege_type, g.who, CASE WHEN g.is_grantable THEN ' WITH GRANT OPTION' ELSE '' END); END LOOP; DROP TABLE SCAN_TEXT_OLD; END IF; END $$;
CREATE INDEX IF NOT EXISTS SCAN_TEXT_SEARCH ON SCAN_TEXT USING gin (body_words);
