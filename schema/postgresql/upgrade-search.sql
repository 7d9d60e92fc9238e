-- Adds the search index of the pages' text to an existing PostgreSQL store
-- that has the text tables. Safe to run more than once. Run it as the
-- login that owns the store's tables:
--
--   psql -d scan -f upgrade-search.sql

-- Spanish words with their accents taken off before stemming, so that
-- "declaracion" finds "DECLARACION" written with its accent. unaccent is a
-- trusted extension: the owner of the database may create it.
CREATE EXTENSION IF NOT EXISTS unaccent;
DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_ts_config WHERE cfgname = 'scan_spanish') THEN CREATE TEXT SEARCH CONFIGURATION scan_spanish (COPY = spanish); ALTER TEXT SEARCH CONFIGURATION scan_spanish ALTER MAPPING FOR hword, hword_part, word WITH unaccent, spanish_stem; END IF; END $$;
-- Queries name the same expression to be served by it.
CREATE INDEX IF NOT EXISTS SCAN_TEXT_SEARCH ON SCAN_TEXT USING gin (to_tsvector('scan_spanish'::regconfig, body));
