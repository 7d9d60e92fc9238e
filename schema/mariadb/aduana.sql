-- Reference database (data source "aduana"): document type codes. MariaDB.
CREATE TABLE IF NOT EXISTS DUA00175 (
  codigo     INTEGER NOT NULL PRIMARY KEY,
  codigo_dna VARCHAR(20) NOT NULL UNIQUE,
  descripcion VARCHAR(100)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO DUA00175 (codigo, codigo_dna, descripcion) VALUES
  (2, 'FAC', 'Factura comercial'),
  (3, 'DUA', 'Declaracion unica aduanera'),
  (4, 'BL', 'Conocimiento de embarque'),
  (5, 'CRT', 'Carta de porte'),
  (6, 'CO', 'Certificado de origen');
