-- Adds the search index of the pages' text to an existing PostgreSQL store
-- that has the text tables. Safe to run more than once. Run it as the
-- login that owns the store's tables:
--
--   psql -d scan -f upgrade-search.sql
--
-- Adding the words column rewrites SCAN_TEXT under an exclusive lock: on a
-- large store, run it while the indexer is stopped.

-- Spanish words with their accents taken off before stemming, so that
-- "declaracion" finds "DECLARACION" written with its accent. unaccent is a
-- trusted extension: the owner of the database may create it.
CREATE EXTENSION IF NOT EXISTS unaccent;
DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_ts_config WHERE cfgname = 'scan_spanish') THEN CREATE TEXT SEARCH CONFIGURATION scan_spanish (COPY = spanish); ALTER TEXT SEARCH CONFIGURATION scan_spanish ALTER MAPPING FOR hword, hword_part, word WITH unaccent, spanish_stem; END IF; END $$;
-- The words of each page kept beside it, so that ranking the matches reads
-- them rather than parsing every matching body again.
ALTER TABLE SCAN_TEXT ADD COLUMN IF NOT EXISTS body_words tsvector GENERATED ALWAYS AS (to_tsvector('scan_spanish'::regconfig, body)) STORED;
CREATE INDEX IF NOT EXISTS SCAN_TEXT_SEARCH ON SCAN_TEXT USING gin (body_words);
