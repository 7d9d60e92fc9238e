-- Upgrades an existing PostgreSQL store so that piece rows (SCAN0006) stay
-- whole in their pages instead of moving fields to the TOAST table, as
-- scan.sql now creates the table. Safe to run more than once. New rows are
-- stored so at once; VACUUM FULL SCAN0006 rewrites the old ones (it locks
-- the table while it runs).
--
--   psql -d scan -f upgrade-inline-pieces.sql
ALTER TABLE SCAN0006 SET (toast_tuple_target = 8160);
ALTER TABLE SCAN0006
  ALTER COLUMN dato1 SET STORAGE MAIN, ALTER COLUMN dato2 SET STORAGE MAIN,
  ALTER COLUMN dato3 SET STORAGE MAIN, ALTER COLUMN dato4 SET STORAGE MAIN,
  ALTER COLUMN dato5 SET STORAGE MAIN, ALTER COLUMN dato6 SET STORAGE MAIN,
  ALTER COLUMN dato7 SET STORAGE MAIN, ALTER COLUMN dato8 SET STORAGE MAIN,
  ALTER COLUMN dato9 SET STORAGE MAIN, ALTER COLUMN dato10 SET STORAGE MAIN;
