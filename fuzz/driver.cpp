// Runs a fuzz target outside any fuzzing engine. Without arguments it reads one input from
// standard input (how AFL++ hands inputs to a program built with afl-g++); with arguments it
// runs every regular file named, or found directly inside a named directory, in turn, so that a
// seed corpus doubles as a regression test. Inputs are cut at kMaxInputBytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMaxInputBytes = 1 << 20;

std::string ReadBounded(std::istream& in) {
  std::string data(kMaxInputBytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

void RunOne(const std::string& data) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::ios::sync_with_stdio(false);
    RunOne(ReadBounded(std::cin));
    return 0;
  }
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::cerr << "no inputs found\n";
    return 1;
  }
  for (const auto& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::cerr << "cannot read " << path.string() << "\n";
      return 1;
    }
    std::cerr << "running " << path.filename().string() << "\n";
    RunOne(ReadBounded(file));
  }
  std::cout << inputs.size() << " inputs ran\n";
  return 0;
}
