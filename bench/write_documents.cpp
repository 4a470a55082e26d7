// Writes the benchmark's world documents: mixed-content JSON padded with
// trailing white space to exactly the sizes asked for.
// Usage: write_documents <dir> <bytes>...   (writes <dir>/world-<bytes>.json)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/mixed_document.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dir> <bytes>...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const long size = std::atol(argv[i]);
    if (size < 1024) {
      std::fprintf(stderr, "write_documents: sizes start at 1024 bytes\n");
      return 2;
    }
    // An entity is under 400 bytes, so this stays below the size.
    std::string document = strov::bench::mixed_document(static_cast<std::size_t>(size) - 400);
    document.resize(static_cast<std::size_t>(size), ' ');
    std::ofstream(std::string(argv[1]) + "/world-" + argv[i] + ".json", std::ios::binary) << document;
  }
  return 0;
}
