// core::decode_web_text on 1 MiB bodies beside ICU doing the same conversion
// itself (ucnv_toUChars into UTF-16, then u_strToUTF8WithSub), on the same
// bytes: UTF-8 text (mostly ASCII with two- and three-byte characters),
// UTF-16LE behind its byte-order mark, and windows-1252 named by a charset
// label. Target: each decode at most 1.3x its ICU reference.
//
//   build/bench/bench_web_text --benchmark_min_time=0.5

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <string>
#include <vector>

#include "core/text/web_text.hpp"

namespace {

constexpr std::size_t kBody = 1024 * 1024;

std::string utf8_body() {
  const std::string piece = "{\"run_id\":\"r-1\",\"output\":\"caf\xC3\xA9 \xE2\x82\xAC 42\",\"status\":\"running\"}\n";
  std::string out;
  while (out.size() + piece.size() <= kBody) out += piece;
  out.append(kBody - out.size(), ' ');
  return out;
}

std::string utf16le_body() {
  const std::string utf8 = utf8_body();
  std::string out("\xFF\xFE", 2);
  // ASCII, é and € as UTF-16LE units.
  for (std::size_t i = 0; i < utf8.size() && out.size() < kBody; ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      out.push_back('\0');
    } else if (b == 0xC3) {
      out += std::string("\xE9\x00", 2);
      ++i;
    } else if (b == 0xE2) {
      out += std::string("\xAC\x20", 2);
      i += 2;
    }
  }
  return out;
}

std::string latin_body() {
  const std::string piece = "{\"output\":\"caf\xE9 \x80 \x93quoted\x94\"}\n";
  std::string out;
  while (out.size() + piece.size() <= kBody) out += piece;
  out.append(kBody - out.size(), ' ');
  return out;
}

// What ICU itself does for the same conversion.
std::string icu_decode(const char* converter_name, const std::string& bytes, std::size_t skip) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(converter_name, &status);
  std::vector<UChar> units(bytes.size() * 2 + 16);
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()), bytes.data() + skip,
                                  static_cast<int32_t>(bytes.size() - skip), &status);
  ucnv_close(converter);
  std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), n, 0xFFFD, nullptr,
                     &status);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

void run_ours(benchmark::State& state, const std::string& body, const char* content_type) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrel::core::decode_web_text(body, content_type));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void run_icu(benchmark::State& state, const std::string& body, const char* converter, std::size_t skip) {
  for (auto _ : state) benchmark::DoNotOptimize(icu_decode(converter, body, skip));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Utf8_Ours(benchmark::State& s) { run_ours(s, utf8_body(), "application/json"); }
void BM_Utf8_Icu(benchmark::State& s) { run_icu(s, utf8_body(), "UTF-8", 0); }
void BM_Utf16le_Ours(benchmark::State& s) { run_ours(s, utf16le_body(), "application/json"); }
void BM_Utf16le_Icu(benchmark::State& s) { run_icu(s, utf16le_body(), "UTF-16LE", 2); }
void BM_Windows1252_Ours(benchmark::State& s) { run_ours(s, latin_body(), "application/json; charset=latin1"); }
void BM_Windows1252_Icu(benchmark::State& s) { run_icu(s, latin_body(), "windows-1252", 0); }

}  // namespace

BENCHMARK(BM_Utf8_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Utf8_Icu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Utf16le_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Utf16le_Icu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Windows1252_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Windows1252_Icu)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
