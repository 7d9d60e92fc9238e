// search_bench: the search of the pages' text (archive/search.h) over a
// store of many documents' text, on SQLite and on PostgreSQL (when the
// test cluster's settings are in the environment). The text rows are
// generated as the indexer would write them: one page a document, 60
// words drawn from a vocabulary of Spanish customs words (frequent ones
// often, rare ones seldom) and a container code. Prints, per engine, the
// time to write the rows and the median and 95th percentile of a one-word
// and of a three-word query (the 20 best pages each), asserting nothing.
//
// Needs ODBCSYSINI naming a folder with the unixODBC driver list
// (bench/run_search_bench.sh sets everything up). Arguments: the engine
// (sqlite or postgresql: one a process, as unixODBC keeps what it read of
// the first data sources), then optionally documents (100000) and runs
// per query kind (50).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/search.h"
#include "archive/store.h"
#include "bench/bench_client.h"
#include "bench/median.h"
#include "tests/support/scan_service.h"
#include "tests/support/scoped_env.h"

namespace {

using scan::bench::Median;
using scan::bench::Percentile95;
using scan::bench::Now;
using scan::testing::ServiceDatabases;
using scan::testing::TestEngine;

const std::vector<std::string> kWords = {
    "de", "la", "el", "en", "y", "del", "los", "por", "con", "para", "mercancia", "aduana",
    "declaración", "importación", "exportación", "factura", "comercial", "contenedor",
    "embarque", "conocimiento", "origen", "destino", "valor", "peso", "bruto", "neto", "bultos",
    "partida", "arancelaria", "régimen", "depósito", "tránsito", "certificado", "país",
    "puerto", "transporte", "marítimo", "aéreo", "terrestre", "importador", "exportador",
    "agente", "despacho", "liquidación", "impuesto", "derechos", "franquicia", "textil",
    "maquinaria", "repuestos", "electrónicos", "alimentos", "químicos", "farmacéuticos",
    "muestras", "sin", "valor", "comercial", "precinto", "inspección", "aforo", "canal",
    "verde", "rojo", "naranja", "manifiesto", "carga", "consignatario", "remitente",
    "seguro", "flete", "incoterm", "fob", "cif", "exw", "moneda", "dólares", "euros",
    "cantidad", "unidades", "kilogramos", "litros", "descripción", "código", "número",
    "fecha", "firma", "sello", "autorización", "licencia", "permiso", "sanitario",
    "fitosanitario", "veterinario", "cuarentena", "rectificación", "anulación", "garantía"};

// A pseudo-random generator of its own, so that every run writes the same text.
struct Rng {
  uint64_t x;
  uint64_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  // Skewed towards the first words of the vocabulary.
  const std::string& Word() {
    const double u = static_cast<double>(Next() % 1000000) / 1000000.0;
    return kWords[static_cast<size_t>(u * u * kWords.size())];
  }
};

std::string Body(Rng& rng, int id) {
  std::string body;
  for (int k = 0; k < 60; ++k) {
    body += (k ? " " : "") + rng.Word();
    if (k == 30) body += " MSCU" + std::to_string(1000000 + id);
  }
  return body;
}

void Fill(ServiceDatabases& db, int docs) {
  Rng rng{88172645463325252ull};
  auto store = db.OpenStore();
  constexpr int kBatch = 500;
  for (int first = 1; first <= docs; first += kBatch) {
    std::string headers = "insert into SCAN0002 (id, tipo, pais, numero, fecha) values ";
    std::string texts = "insert into SCAN_TEXT (id, page, state, source, reason, body) values ";
    std::string done = "insert into SCAN_TEXT_DOC values ";
    for (int id = first; id < first + kBatch && id <= docs; ++id) {
      const std::string sep = id == first ? "" : ", ";
      const std::string n = std::to_string(id);
      headers += sep + "(" + n + ", " + std::to_string(2 + id % 5) + ", " +
                 std::to_string(1 + id % 3) + ", 'N-" + n + "', '2024" +
                 (id % 12 < 9 ? "0" : "") + std::to_string(1 + id % 12) + "15')";
      texts += sep + "(" + n + ", 1, 'read', 'ocr', null, '" + Body(rng, id) + "')";
      done += sep + "(" + n + ", 1, 'read', null, '2024-03-03 10:00:00')";
    }
    store->ExecDirect(headers);
    store->ExecDirect(texts);
    store->ExecDirect(done);
  }
}

void Run(TestEngine engine, int docs, int runs) {
  ServiceDatabases db(engine);
  const double t0 = Now();
  Fill(db, docs);
  std::printf("%s: %d documents' text written in %.1f s\n", scan::testing::EngineName(engine),
              docs, Now() - t0);
  // This store's data sources and login, for this engine's run alone.
  std::vector<std::unique_ptr<scan::testing::ScopedEnv>> env;
  for (const auto& [name, value] : db.Environment()) {
    env.push_back(std::make_unique<scan::testing::ScopedEnv>(name, value));
  }
  auto conn = scan::OpenStore(scan::kStoreDataSource);
  scan::TImpQuery q(*conn);
  const std::vector<std::vector<std::string>> kinds = {
      {"declaracion", "contenedor", "fitosanitario", "aduana", "garantia"},
      {"factura comercial textil", "certificado origen pais", "despacho aduana inspeccion",
       "valor flete seguro", "licencia permiso sanitario"}};
  const char* labels[] = {"one word", "three words"};
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::vector<double> times;
    size_t found = 0;
    scan::Search(q, {}, scan::ParseSearchQuery(kinds[k][0]), 20);  // warm
    for (int r = 0; r < runs; ++r) {
      const std::string& text = kinds[k][r % kinds[k].size()];
      const double s = Now();
      found += scan::Search(q, {}, scan::ParseSearchQuery(text), 20).size();
      times.push_back((Now() - s) * 1000);
    }
    std::printf("  %-12s median %8.2f ms  p95 %8.2f ms  (%d runs, %.1f pages found a run)\n",
                labels[k], Median(times), Percentile95(times), runs,
                static_cast<double>(found) / runs);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string engine = argc > 1 ? argv[1] : "";
  if (engine != "sqlite" && engine != "postgresql") {
    std::fprintf(stderr, "usage: search_bench sqlite|postgresql [documents] [runs]\n");
    return 2;
  }
  const int docs = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 50;
  Run(engine == "sqlite" ? TestEngine::kSqlite : TestEngine::kPostgres, docs, runs);
  return 0;
}
