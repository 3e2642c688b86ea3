#pragma once

// Shared helpers for the audit tests: a ledger in a temporary folder, events,
// and file tampering.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/ledger/ledger.hpp"
#include "audit/ledger/ledger_files.hpp"
#include "audit/ledger/record.hpp"
#include "core/time/clock.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::audit::testing {

namespace fs = std::filesystem;

inline AuditEvent event(std::string action = "task.update", std::string target = "kanban-task", std::string request = "req-1") {
  return AuditEvent{std::move(request), AuditActor{"user-1", "op@example.com", "password"}, std::move(action),
                    std::move(target), "authorized", "api", std::nullopt, std::nullopt};
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

inline std::vector<AuditRecord> retained(const fs::path& log, std::uint64_t max_files = kAuditMaxFiles,
                                         std::uint64_t bytes = kAuditBytesPerFile) {
  auto r = read_retained_audit_records(log, max_files, bytes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : std::vector<AuditRecord>{};
}

// Replaces the first occurrence of `from` in the file with `to`.
inline void edit_file(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = slurp(path);
  auto pos = text.find(from);
  ASSERT_NE(pos, std::string::npos) << from;
  text.replace(pos, from.size(), to);
  spit(path, text);
}

// A ledger folder with a live file path and a fresh handle.
struct LedgerDir {
  test::TempDir dir;
  fs::path log = dir.path() / "logs" / "ombrel-security-audit.jsonl";

  // Stamped on `clock`, the real one unless given.
  std::shared_ptr<SecurityAuditLog> handle(SecurityAuditLog::Options options = {},
                                           core::Clock* clock = nullptr) const {
    auto records = read_retained_audit_records(log, options.max_files, options.bytes_per_file);
    std::string head = records && !records->empty() ? records->back().record_hash : std::string(kAuditGenesisHash);
    return SecurityAuditLog::create(log, head, clock != nullptr ? *clock : core::real_clock(), options);
  }
};

}  // namespace ombrel::audit::testing
