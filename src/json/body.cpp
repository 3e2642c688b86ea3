#include "json/body.hpp"

namespace ombrel::json {

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string_view media = trim_ows(content_type.substr(0, content_type.find(';')));
  std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (iequals(type, "application") && iequals(subtype, "json")) return true;
  std::size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && plus > 0 && iequals(subtype.substr(plus + 1), "json");
}

BodyRejection not_json_content_type() { return {415, std::string(kJsonContentTypeRequired)}; }

BodyRejection body_too_large() {
  return {413, std::string(kBufferFailurePrefix) + std::string(kLengthLimitExceeded)};
}

BodyRejection body_not_received(std::string_view error) {
  return {400, std::string(kBufferFailurePrefix) + std::string(error)};
}

BodyRejection body_read_rejection(const ReadError& e) {
  if (e.is_syntax()) return {400, std::string(kSyntaxFailurePrefix) + e.text()};
  std::string body(kDataFailurePrefix);
  if (!e.path.empty()) {
    body += e.path;
    body += ": ";
  }
  body += e.text();
  return {422, std::move(body)};
}

}  // namespace ombrel::json
