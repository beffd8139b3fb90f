// Build-time generator: writes the row records and their codecs from the
// tables of schema.cpp (the rules are in models/rowgen.h). A file whose text
// is unchanged is left alone, so that a schema change that touches no column
// (an index, say) recompiles nothing that includes the records.
#include "internal/infrastructure/persistence/models/rowgen.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "internal/infrastructure/persistence/models/schema.h"

namespace fs = std::filesystem;
namespace models = kestrune::infrastructure::persistence::models;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kestrune_rowgen OUTDIR\n";
    return 2;
  }
  const fs::path dir = argv[1];
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::cerr << "kestrune_rowgen: " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  for (const auto& file : models::rowgen::Files(models::Tables())) {
    const fs::path path = dir / file.name;
    {
      std::ifstream in(path, std::ios::binary);
      const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.is_open() && old == file.text) continue;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file.text;
    out.close();
    if (!out) {
      std::cerr << "kestrune_rowgen: cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
