-- Adds the search index of the pages' text to an existing MariaDB store
-- that has the text tables. Safe to run more than once:
--
--   mariadb scan < upgrade-search.sql

-- The words of the pages; the body's collation (utf8mb4's default, _ci and
-- accent-blind) makes the matches blind to letter case and accents.
CREATE FULLTEXT INDEX IF NOT EXISTS SCAN_TEXT_SEARCH ON SCAN_TEXT (body);
