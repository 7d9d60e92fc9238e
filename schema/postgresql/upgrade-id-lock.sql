-- Upgrades an existing PostgreSQL store for uploads that take their ids in
-- turn under a lock of table SCAN_ID_LOCK, as scan.sql now creates it; until
-- it exists, uploads on a libpq session fail. Safe to run more than once.
-- Run it as the login that owns the store's tables; a service that logs in
-- as another needs UPDATE on the table:
--
--   psql -d scan -f upgrade-id-lock.sql
--   psql -d scan -c 'grant update on SCAN_ID_LOCK to <the service login>'
CREATE TABLE IF NOT EXISTS SCAN_ID_LOCK ();
